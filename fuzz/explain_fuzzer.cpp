// libFuzzer entry over the explaining path: with the observer the run gives the same verdict
// as without it, the reason explains that verdict, the facts are the same whether the plain
// lines are taken by the block or, beside a --lines listing, one by one, and no report shows
// the code computed for the file unless the file itself holds it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/x25519.h"
#include "explain/explanation.h"
#include "explain/line_marks.h"
#include "explain/report_json.h"
#include "explain/report_text.h"
#include "explain/terminal_text.h"
#include "fuzz/fuzz_input.h"
#include "validator/validate_file.h"

namespace {

// Upper case, spaces and tabs dropped, each line end a '|': "any spacing, either case",
// and no run of digits can continue from one line of the output into the next.
std::string folded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\t') continue;
    out += c == '\n' ? '|' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Every 16-digit run of the computed code, in either byte order, that the file itself does
// not show must be absent from what was written (both folded).
void check_no_code_shown(const std::uint8_t digest[32], const std::string& file_shown,
                         const std::string& shown) {
  std::uint8_t code[32];
  if (compute_security_code(code, digest, fuzz_point.bytes) != security_code_written) std::abort();
  static const char digits[] = "0123456789ABCDEF";
  std::string forward;
  std::string backward;
  for (std::size_t i = 0; i < 32; ++i) {
    forward += digits[code[i] >> 4];
    forward += digits[code[i] & 15];
    backward += digits[code[31 - i] >> 4];
    backward += digits[code[31 - i] & 15];
  }
  for (const std::string* text : {&forward, &backward}) {
    for (std::size_t at = 0; at + 16 <= text->size(); at += 4) {
      const std::string window = text->substr(at, 16);
      if (file_shown.find(window) == std::string::npos && shown.find(window) != std::string::npos) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> padded;
  file_of_input(data, size, padded);

  std::FILE* plain = stream_over(data, size);
  if (plain == nullptr) std::abort();
  const verdict without_observer = validate_stream(plain, fuzz_point);

  char* listing_text = nullptr;
  std::size_t listing_size = 0;
  std::FILE* listing = open_memstream(&listing_text, &listing_size);
  std::FILE* observed = stream_over(data, size);
  if (listing == nullptr || observed == nullptr) std::abort();
  line_marks marks{listing, true, 0};
  const scan_observer also = line_marks_observer(marks);
  static explanation e;  // large: kept off the stack
  explain_stream(observed, fuzz_point, e, &also);

  if (e.result != without_observer) std::abort();
  if (verdict_of_reason(e.reason) != e.result) std::abort();
  if (e.result != verdict_passed && e.result != verdict_failed && e.result != verdict_wrong_manufacturer) {
    std::abort();
  }
  // The facts agree with the reason.
  const bool rule_reason = e.reason < reason_count && reason_table[e.reason].list_key != nullptr;
  const bool record_reason = e.reason == reason_passed || e.reason == reason_code_mismatch ||
                             e.reason == reason_fix_after_security_record || rule_reason;
  if (record_reason != e.security_record_found) std::abort();
  if (e.reason == reason_fix_after_security_record && e.after[after_b_records].count == 0) std::abort();
  if (rule_reason && e.rule_lines[e.reason].count == 0) std::abort();
  if (e.reason == reason_wrong_manufacturer && e.manufacturer_line == 0) std::abort();
  // A passed file breaks no rule anywhere.
  std::uint64_t rule_lines = e.after[after_b_records].count;
  for (const line_list& list : e.rule_lines) rule_lines += list.count;
  if (e.reason == reason_passed && rule_lines != 0) std::abort();
  if (e.physical_lines > e.pieces || e.signed_lines > e.pieces) std::abort();

  const point_fingerprint fingerprint = fingerprint_of(fuzz_point);
  const std::string object = json_report("fuzz.igc", e, &fingerprint);
  std::FILE* by_block = stream_over(data, size);
  if (by_block == nullptr) std::abort();
  static explanation without_listing;
  explain_stream(by_block, fuzz_point, without_listing);
  if (json_report("fuzz.igc", without_listing, &fingerprint) != object) std::abort();

  write_text_report(listing, "fuzz.igc", e, &fingerprint);
  std::fclose(listing);
  std::string shown(listing_text, listing_size);
  std::free(listing_text);
  shown += object + "\n";

  if (e.digest_complete) {
    // The file as the listing shows it: every line of the listing is a piece of this.
    const std::string file_shown =
        terminal_text(reinterpret_cast<const char*>(data), size, escape_all_but_ascii);
    check_no_code_shown(e.signed_content_sha256, folded(file_shown), folded(shown));
  }
  return 0;
}
