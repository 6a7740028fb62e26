// libFuzzer entry over the explaining path: with the observer the run gives the same verdict
// as without it, the reason explains that verdict, and no report shows the code computed for
// the file unless the file itself holds it.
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
#include "fuzz/fuzz_input.h"
#include "validator/validate_file.h"

namespace {

std::string hex_digits_upper(const char* text, std::size_t length) {
  std::string digits;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isxdigit(c)) digits += static_cast<char>(std::toupper(c));
  }
  return digits;
}

// Every 16-digit run of the computed code, in either byte order, that the file does not hold
// must be absent from what was written.
void check_no_code_shown(const std::uint8_t digest[32], const std::string& file_digits,
                         const std::string& shown) {
  std::uint8_t code[32];
  if (compute_security_code(code, digest, fuzz_point.bytes) != 0) std::abort();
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
      if (file_digits.find(window) == std::string::npos && shown.find(window) != std::string::npos) {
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
  const bool record_reason = e.reason == explain_passed || e.reason == explain_code_mismatch ||
                             e.reason == explain_fix_after_security_record || e.reason == explain_broken_fix;
  if (record_reason != e.security_record_found) std::abort();
  if (e.reason == explain_fix_after_security_record && e.after_fixes.count == 0) std::abort();
  if (e.reason == explain_broken_fix && e.broken_fixes.count == 0) std::abort();
  if (e.reason == explain_wrong_manufacturer && e.manufacturer_line == 0) std::abort();
  if (e.physical_lines > e.pieces || e.signed_lines > e.pieces) std::abort();

  write_text_report(listing, "fuzz.igc", e);
  std::fclose(listing);
  std::string shown(listing_text, listing_size);
  std::free(listing_text);
  shown += json_report("fuzz.igc", e);

  if (e.digest_complete) {
    check_no_code_shown(e.signed_content_sha256,
                        hex_digits_upper(reinterpret_cast<const char*>(data), size),
                        hex_digits_upper(shown.data(), shown.size()));
  }
  return 0;
}
