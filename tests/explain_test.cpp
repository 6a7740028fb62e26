// rizuzov-explain: the facts it reports, its agreement with rizuzov, and that it never shows
// a code it computed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "explain/explanation.h"
#include "explain/report_json.h"
#include "explain/report_text.h"
#include "fixture_signer.h"
#include "real_log_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

run_result run_explain(const std::vector<std::string>& arguments) {
  return run_program(RIZUZOV_EXPLAIN_EXECUTABLE, arguments);
}

verification_point the_demo_point() {
  verification_point point;
  demo_point(point.bytes);
  return point;
}

std::string signed_with_demo(const std::string& file) {
  const verification_point point = the_demo_point();
  return sign_flight(file, point.bytes);
}

// Ten records, LF line ends: line 3 and 4 are HO/HP headers, line 6 an L record, lines 7, 8
// and 10 fixes of 38 characters. Signed, the security record is line 11.
const std::vector<std::string> base_records = {
    "AKZM001ABC FLIGHT:1",
    "HFDTE150717",
    "HOCCLCOMPETITION CLASS:Club",
    "HPGTYGLIDERTYPE:Ka6",
    "I013638FXA",
    "LXCSOAR start of task",
    "B1101355206343N00006198WA0058700558000",
    "B1101365206344N00006199WA0058800559000",
    "E110140PEV",
    "B1101375206345N00006200WA0058900560000",
};

std::string joined(const std::vector<std::string>& records, const std::string& end = "\n") {
  std::string file;
  for (const auto& record : records) file += record + end;
  return file;
}

std::string base(const std::string& end = "\n") { return joined(base_records, end); }

std::string with_record(std::size_t index, const std::string& record) {
  std::vector<std::string> records = base_records;
  records[index] = record;
  return joined(records);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) std::abort();
  return text.replace(at, from.size(), to);
}

// What a fixture must report, written out by hand. Lists are line numbers as an editor counts
// them (at most the first five); 0 is "none" for single lines.
struct expected {
  run_reason reason;
  std::uint64_t lines;
  std::uint64_t signed_lines;
  std::vector<std::uint64_t> comments = {};
  std::vector<std::uint64_t> headers = {};
  std::vector<std::uint64_t> too_short = {};
  std::uint64_t security_record = 0;
  std::size_t code_digits = 0;
  std::vector<std::uint64_t> after_fixes = {};
  std::vector<std::uint64_t> after_g = {};
  std::vector<std::uint64_t> after_l = {};
  std::vector<std::uint64_t> after_blank = {};
  std::vector<std::uint64_t> after_other = {};
  std::vector<std::uint64_t> broken_fixes = {};
  std::vector<std::uint64_t> inside = {};  // lines with a fix shape inside
  std::vector<std::uint64_t> nul_cut = {};
  std::vector<std::uint64_t> split = {};
  std::uint64_t split_pieces = 0;
  std::vector<std::uint64_t> odd_fixes = {};
  std::size_t usual_fix_length = 0;
  std::vector<std::uint64_t> gapped = {};
  std::string line_ends = "lf";
  bool unterminated = false;
  bool eof_mark = false;
  std::uint64_t eof_mark_offset = 0;
  std::uint64_t manufacturer_line = 0;
  std::string manufacturer_code = "";
};

struct fixture {
  const char* name;
  std::string bytes;
  expected facts;
};

std::vector<std::uint64_t> numbers(const line_list& list) {
  return std::vector<std::uint64_t>(list.first, list.first + list.shown);
}

void expect_list(const line_list& list, const std::vector<std::uint64_t>& lines, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(numbers(list), lines);
  if (lines.size() < first_lines_kept) {
    EXPECT_EQ(list.count, lines.size());
  }
}

explanation explain_bytes(const std::string& bytes) {
  explanation e;
  explain_stream(stream_of(bytes), the_demo_point(), e);
  return e;
}

std::vector<fixture> fixtures() {
  const std::string genuine = signed_with_demo(base());
  const std::string genuine_crlf = signed_with_demo(base("\r\n"));
  const std::string code = genuine.substr(genuine.rfind("\nG") + 1);
  const std::string fix = "B1101385206346N00006201WA0059000561000";
  // The broken fix is signed as what the validator reads of it: the text before the NUL.
  const std::string nul_fix =
      replaced(signed_with_demo(with_record(7, "B1101365206344N")), "B1101365206344N\n",
               std::string("B1101365206344N\0", 16) + "00006199WA0058800559000\n");
  const std::string padded_l = "LXCSOAR start of task" + std::string(255 - 21, ' ');

  return {
      {"genuine, LF", genuine,
       {.reason = reason_passed, .lines = 11, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .usual_fix_length = 38}},
      {"genuine, CR LF, G, L, blank and other lines after the security record",
       genuine_crlf + "G0123\r\nLXCS after\r\n\r\nHFXX\r\n",
       {.reason = reason_passed, .lines = 15, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .after_g = {12}, .after_l = {13},
        .after_blank = {14}, .after_other = {15}, .usual_fix_length = 38, .line_ends = "cr_lf"}},
      // A CR CR LF is one line end for editors and grep -n: the reader's empty line between
      // the CR and the CR LF is no line of its own, and is not listed as a short line.
      {"CR CR LF line ends, also after the security record",
       signed_with_demo(base("\r\r\n")) + "\r\nLXCS after\r\r\n\r\r\n",
       {.reason = reason_passed, .lines = 13, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .after_l = {12}, .after_blank = {13},
        .usual_fix_length = 38, .line_ends = "mixed"}},
      {"one fix digit changed", replaced(genuine, "5206344N", "5206354N"),
       {.reason = reason_code_mismatch, .lines = 11, .signed_lines = 7, .comments = {6},
        .headers = {3, 4}, .security_record = 11, .code_digits = 64, .usual_fix_length = 38}},
      {"security record of 40 digits", genuine.substr(0, genuine.size() - 25) + "\n",
       {.reason = reason_code_mismatch, .lines = 11, .signed_lines = 7, .comments = {6},
        .headers = {3, 4}, .security_record = 11, .code_digits = 40, .usual_fix_length = 38}},
      {"cut off in the last fix", base().substr(0, base().size() - 31),
       {.reason = reason_no_security_record, .lines = 10, .signed_lines = 7, .comments = {6},
        .headers = {3, 4}, .odd_fixes = {10}, .usual_fix_length = 38, .unterminated = true}},
      {"empty file", "", {.reason = reason_no_security_record, .lines = 0, .signed_lines = 0, .line_ends = "none"}},
      {"0x1A before the security record", base() + "\x1A" + code,
       {.reason = reason_no_security_record, .lines = 10, .signed_lines = 7, .comments = {6},
        .headers = {3, 4}, .usual_fix_length = 38, .eof_mark = true, .eof_mark_offset = base().size()}},
      {"fix behind a tab after the security record", genuine + "LXCS\n\t" + fix + "\n",
       {.reason = reason_fix_after_security_record, .lines = 13, .signed_lines = 7, .comments = {6},
        .headers = {3, 4}, .security_record = 11, .code_digits = 64, .after_fixes = {13},
        .after_l = {12}, .usual_fix_length = 38}},
      {"fixes behind a 0x1A after the security record", genuine + "\x1A" + fix + "\n" + fix + "\n",
       {.reason = reason_fix_after_security_record, .lines = 13, .signed_lines = 7, .comments = {6},
        .headers = {3, 4}, .security_record = 11, .code_digits = 64, .after_fixes = {12, 13},
        .usual_fix_length = 38}},
      // An editor ends no line at a 0x1A: the fix behind it stands in the security record's line.
      {"a fix behind a 0x1A in the security record's line", genuine.substr(0, genuine.size() - 1) + "\x1A" + fix + "\n",
       {.reason = reason_fix_inside_line, .lines = 11, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .after_fixes = {11}, .inside = {11}, .usual_fix_length = 38,
        .eof_mark = true, .eof_mark_offset = genuine.size() - 1}},
      {"white space before G and L lines after the security record", genuine + " G0123\n\tLXCS after\n",
       {.reason = reason_passed, .lines = 13, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .after_g = {12}, .after_l = {13}, .usual_fix_length = 38}},
      {"an L alone at the end, after the security record", genuine + "L",
       {.reason = reason_passed, .lines = 12, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .after_l = {12}, .usual_fix_length = 38, .unterminated = true}},
      {"a NUL as the file's last byte", base() + std::string(1, '\0'),
       {.reason = reason_no_security_record, .lines = 11, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .too_short = {11}, .nul_cut = {11}, .usual_fix_length = 38, .unterminated = true}},
      {"a trailing 0x1A", genuine + "\x1A",
       {.reason = reason_passed, .lines = 12, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .after_blank = {12}, .usual_fix_length = 38,
        .unterminated = true}},
      {"two spaces inside a fix", signed_with_demo(with_record(7, "B1101365206344N000061  99WA0058800559000")),
       {.reason = reason_broken_fix, .lines = 11, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .broken_fixes = {8}, .odd_fixes = {8},
        .usual_fix_length = 38}},
      {"a NUL inside a fix", nul_fix,
       {.reason = reason_broken_fix, .lines = 11, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .broken_fixes = {8}, .nul_cut = {8},
        .odd_fixes = {8}, .usual_fix_length = 38}},
      {"another manufacturer in the third line", "AKZM001\n" + fix + "\nAXCS002\n" + fix + "\n",
       {.reason = reason_wrong_manufacturer, .lines = 3, .signed_lines = 2, .usual_fix_length = 38,
        .manufacturer_line = 3, .manufacturer_code = "XCS"}},
      {"two fixes joined on one line", signed_with_demo(base() + fix + fix + "\n"),
       {.reason = reason_fix_inside_line, .lines = 12, .signed_lines = 8, .comments = {6}, .headers = {3, 4},
        .security_record = 12, .code_digits = 64, .inside = {11}, .odd_fixes = {11}, .usual_fix_length = 38}},
      {"a fix with more columns than the others", signed_with_demo(base() + fix + "12\n"),
       {.reason = reason_passed, .lines = 12, .signed_lines = 8, .comments = {6}, .headers = {3, 4},
        .security_record = 12, .code_digits = 64, .odd_fixes = {11}, .usual_fix_length = 38}},
      {"a fix glued behind an L record padded to 255 characters",
       replaced(base(), "LXCSOAR start of task\n", padded_l + fix + "\n"),
       {.reason = reason_no_security_record, .lines = 10, .signed_lines = 8, .comments = {6},
        .headers = {3, 4}, .broken_fixes = {6}, .inside = {6}, .split = {6}, .split_pieces = 2,
        .usual_fix_length = 38}},
      {"NUL in a header, short lines, mixed line ends",
       std::string("AKZM001\r\nHFPLTPILOT:Ann\0Smith\n\nX\r", 33) + fix + "\n",
       {.reason = reason_no_security_record, .lines = 5, .signed_lines = 3, .too_short = {3, 4},
        .nul_cut = {2}, .usual_fix_length = 38, .line_ends = "mixed"}},
      // Of two fix lengths met equally often, the one met first is the usual one, also when
      // the other is shorter.
      {"as many shorter fixes as usual ones, after them",
       signed_with_demo(base() + joined({fix.substr(0, 36), fix.substr(0, 36), fix.substr(0, 36)})),
       {.reason = reason_passed, .lines = 14, .signed_lines = 10, .comments = {6}, .headers = {3, 4},
        .security_record = 14, .code_digits = 64, .odd_fixes = {11, 12, 13}, .usual_fix_length = 38}},
      {"as many longer fixes as usual ones, after them",
       signed_with_demo(base() + joined({fix + "12", fix + "12", fix + "12"})),
       {.reason = reason_passed, .lines = 14, .signed_lines = 10, .comments = {6}, .headers = {3, 4},
        .security_record = 14, .code_digits = 64, .odd_fixes = {11, 12, 13}, .usual_fix_length = 38}},
      // Fixes of other lengths are listed by line, whatever their lengths.
      {"fixes of two other lengths, the longer first",
       signed_with_demo(base() + joined({fix + "12", fix.substr(0, 36)})),
       {.reason = reason_passed, .lines = 13, .signed_lines = 9, .comments = {6}, .headers = {3, 4},
        .security_record = 13, .code_digits = 64, .odd_fixes = {11, 12}, .usual_fix_length = 38}},
      // Only the empty line between a CR and a CR LF is a joined line end, not a line that
      // ends in CR LF after a line ended by a lone CR.
      {"a lone CR, then a header ended by CR LF",
       signed_with_demo(replaced(base(), "HFDTE150717\nHOCCLCOMPETITION CLASS:Club\n",
                                 "HFDTE150717\rHOCCLCOMPETITION CLASS:Club\r\n")),
       {.reason = reason_passed, .lines = 11, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .security_record = 11, .code_digits = 64, .usual_fix_length = 38, .line_ends = "mixed"}},
      // Two lone CRs are two line ends: the empty line between them is a line of its own.
      {"an empty line in a CR file", signed_with_demo(replaced(base("\r"), "\rLXCSOAR", "\r\rLXCSOAR")),
       {.reason = reason_passed, .lines = 12, .signed_lines = 7, .comments = {7}, .headers = {3, 4},
        .too_short = {6}, .security_record = 12, .code_digits = 64, .usual_fix_length = 38, .line_ends = "cr"}},
      // Pieces of 255 characters: "LXCSOAR start of task" and spaces, then an L record again.
      {"a long L record in a CR CR LF file",
       replaced(base("\r\r\n"), "LXCSOAR start of task", padded_l + "LXCS more"),
       {.reason = reason_no_security_record, .lines = 10, .signed_lines = 7, .comments = {6}, .headers = {3, 4},
        .split = {6}, .split_pieces = 2, .usual_fix_length = 38, .line_ends = "mixed"}},
      {"white space inside E, K and F records",
       "AKZM001\nE110140 PEV\nK110141\t123\nF1101 0102\nE110142PEV \n",
       {.reason = reason_no_security_record, .lines = 5, .signed_lines = 5, .gapped = {2, 3, 4}}},
  };
}

// Each fixture reports the facts worked out by hand for it, and its verdict is the reason's.
TEST(Explain, FixtureFacts) {
  for (const fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const explanation e = explain_bytes(f.bytes);
    const expected& x = f.facts;
    EXPECT_STREQ(reason_word(e.reason), reason_word(x.reason));
    EXPECT_EQ(e.result, verdict_of_reason(x.reason));
    EXPECT_EQ(e.physical_lines, x.lines);
    EXPECT_EQ(e.signed_lines, x.signed_lines);
    expect_list(e.comments, x.comments, "L records");
    expect_list(e.excluded_headers, x.headers, "HO/HP headers");
    expect_list(e.too_short, x.too_short, "short lines");
    EXPECT_EQ(e.security_record_found, x.security_record != 0);
    if (x.security_record != 0) {
      EXPECT_EQ(e.security_record_line, x.security_record);
      EXPECT_EQ(e.code_digits, x.code_digits);
    }
    expect_list(e.after[after_b_records], x.after_fixes, "fixes after the security record");
    expect_list(e.after[after_g_lines], x.after_g, "G lines after");
    expect_list(e.after[after_l_records], x.after_l, "L records after");
    expect_list(e.after[after_blank], x.after_blank, "blank lines after");
    expect_list(e.after[after_other], x.after_other, "other lines after");
    expect_list(e.rule_lines[reason_broken_fix], x.broken_fixes, "broken fixes");
    expect_list(e.rule_lines[reason_fix_inside_line], x.inside, "fixes inside lines");
    expect_list(e.nul_cut, x.nul_cut, "NUL-cut lines");
    expect_list(e.split_lines, x.split, "long lines");
    EXPECT_EQ(e.split_pieces, x.split_pieces);
    expect_list(e.odd_fixes, x.odd_fixes, "fixes of another length");
    EXPECT_EQ(e.usual_fix_length, x.usual_fix_length);
    expect_list(e.gapped_records, x.gapped, "E, F, K records with gaps");
    EXPECT_EQ(e.eof_mark_found, x.eof_mark);
    if (x.eof_mark) {
      EXPECT_EQ(e.eof_mark_offset, x.eof_mark_offset);
    }
    EXPECT_EQ(e.manufacturer_line, x.manufacturer_line);
    if (x.manufacturer_line != 0) {
      EXPECT_EQ(std::string(e.manufacturer_code), x.manufacturer_code);
    }
    EXPECT_FALSE(e.read_error);
    EXPECT_STREQ(line_end_word(line_ends_of(e)), x.line_ends.c_str());
    EXPECT_EQ(e.last_line_unterminated, x.unterminated);
  }
}

// The digest of the signed content is the one OpenSSL gives for the content as the fixture
// signer derives it.
TEST(Explain, SignedContentDigest) {
  for (const std::string& file : {signed_with_demo(base()), signed_with_demo(base("\r\n")) + "LXCS\r\n",
                                  replaced(signed_with_demo(base()), "Club", "Open")}) {
    const explanation e = explain_bytes(file);
    ASSERT_TRUE(e.digest_complete);
    EXPECT_EQ(to_hex(e.signed_content_sha256, 32), to_hex(openssl_sha256(reference_signed_content(file))));
  }
}

// Lines counted in pieces: a line of 300 characters is two pieces, one physical line.
TEST(Explain, LongLinesCountedOnce) {
  const std::string file = "AKZM001\nL" + std::string(299, 'x') + "\nHFDTE150717\n";
  const explanation e = explain_bytes(file);
  EXPECT_EQ(e.physical_lines, 3u);
  EXPECT_EQ(e.pieces, 4u);
  expect_list(e.split_lines, {2}, "long lines");
  EXPECT_EQ(e.split_pieces, 2u);
  // The second piece starts with 'x': a signed line of its own, as the validator reads it.
  EXPECT_EQ(e.signed_lines, 3u);
  expect_list(e.comments, {2}, "L records");
}

// A line split into pieces counts once in every list, also once the first five numbers are
// kept: 21 L records and then seven of 300 characters, each read as two L pieces (the second
// piece starts with L too), are 28 L records, not 35.
TEST(Explain, LongLinesCountedOnceBeyondTheShownFive) {
  std::string file = "AKZM001\n";
  for (int i = 0; i < 21; ++i) file += "LXCS comment " + std::to_string(i) + "\n";
  const std::string long_comment = "LXCS" + std::string(251, '.') + "LXCS" + std::string(41, '.');
  ASSERT_EQ(long_comment.size(), 300u);
  for (int i = 0; i < 7; ++i) file += long_comment + "\n";
  const explanation e = explain_bytes(file);
  EXPECT_EQ(e.comments.count, 28u);
  expect_list(e.comments, {2, 3, 4, 5, 6}, "L records");
  EXPECT_EQ(e.split_lines.count, 7u);
  expect_list(e.split_lines, {23, 24, 25, 26, 27}, "long lines");
  EXPECT_EQ(e.physical_lines, 29u);
}

// A stated code written with a sign or white space is read as the check reads it (sscanf's
// "%02X" at fixed columns): "+E" is 0E, and a file so written passes. The report counts the
// pairs read and names the first that was not two hexadecimal digits. Worked out by hand from
// the genuine code: the pair at column c (c = 2, 4, ..., 64) is replaced.
TEST(Explain, StatedCodeReadAsTheCheckReadsIt) {
  const std::string genuine = signed_with_demo(base());
  const std::size_t g = genuine.rfind("\nG") + 1;  // the G; pair i stands at g + 1 + 2i
  std::size_t zero_pair = 32;  // the first pair whose first digit is 0
  for (std::size_t i = 0; i < 32 && zero_pair == 32; ++i) {
    if (genuine[g + 1 + 2 * i] == '0') zero_pair = i;
  }
  if (zero_pair == 32) GTEST_SKIP() << "the demo code of this flight has no pair 0x";
  std::string signed_pair = genuine;
  signed_pair[g + 1 + 2 * zero_pair] = '+';
  const explanation e = explain_bytes(signed_pair);
  EXPECT_EQ(e.reason, reason_passed);
  EXPECT_EQ(e.code_digits, 2 * zero_pair);
  EXPECT_EQ(e.code_pairs, 32u);
  EXPECT_EQ(e.code_odd_pairs, 1u);
  EXPECT_EQ(e.code_first_odd_column, 2 + 2 * zero_pair);

  // The validator itself passes it; the report says so and why the digits look short.
  const std::string folder = make_temp_folder();
  write_file(folder + "/signed-pair.igc", signed_pair);
  EXPECT_EQ(run_rizuzov({folder + "/signed-pair.igc"}).out, "RIZUZOV:PASSED,1\n");
  const run_result shown = run_explain({folder + "/signed-pair.igc"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("Security record: line 11, all 32 pairs read;\n  1 of them (the first at column " +
                           std::to_string(2 + 2 * zero_pair) + ") not written as two hexadecimal digits"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find("only"), std::string::npos) << shown.out;

  // A code cut after 41 digits: pair 21 is one digit and a line end, and converts; pair 22
  // does not. 21 pairs read, one of them odd, decoding stops at column 44.
  const std::string cut = genuine.substr(0, g + 1 + 41) + "\n";
  const explanation c = explain_bytes(cut);
  EXPECT_EQ(c.code_digits, 41u);
  EXPECT_EQ(c.code_pairs, 21u);
  EXPECT_EQ(c.code_odd_pairs, 1u);
  EXPECT_EQ(c.code_first_odd_column, 42u);
  EXPECT_EQ(c.reason, reason_code_mismatch);
}

// Files that cannot be opened, and a missing verification point, before any line is read.
TEST(Explain, NoRun) {
  const std::string folder = make_temp_folder();
  const verification_point point = the_demo_point();
  point_lookup_report lookup{};
  explanation e;
  explain_path((folder + "/missing.igc").c_str(), &point, lookup, e);
  EXPECT_EQ(e.reason, reason_cannot_open);
  EXPECT_EQ(e.open_error, open_failure_missing);
  EXPECT_EQ(e.result, verdict_bad_input);
  explain_path(folder.c_str(), &point, lookup, e);
  EXPECT_EQ(e.reason, reason_cannot_open);
  EXPECT_EQ(e.open_error, open_failure_directory);
  EXPECT_FALSE(e.observed);
  explain_path("/dev/zero", &point, lookup, e);  // endless: refused, never read
  EXPECT_EQ(e.reason, reason_cannot_open);
  EXPECT_EQ(e.open_error, open_failure_not_a_file);

  write_file(folder + "/f.igc", signed_with_demo(base()));
  lookup.count = 1;
  std::snprintf(lookup.steps[0].path, sizeof lookup.steps[0].path, "%s", "/nowhere/verification_point.hex");
  lookup.steps[0].status = point_file_absent;
  explain_path((folder + "/f.igc").c_str(), nullptr, lookup, e);
  EXPECT_EQ(e.reason, reason_no_verification_point);
  EXPECT_EQ(e.result, verdict_bad_input);
  EXPECT_EQ(e.lookup->count, 1u);
}

// A flight's facts come from the bytes the run reads, through the one descriptor: every byte
// once and in order (the digest is OpenSSL's of the whole file), also where the lines stop
// short of the end (a 0x1A, another maker's A record: in a small file the first read holds it
// all, in a larger one the rest is read for the facts alone), across many blocks, and with a
// CR LF split between two of them. A file that cannot be opened has none.
TEST(Explain, FactsFromTheRunsOwnReads) {
  const std::string folder = make_temp_folder();
  const verification_point point = the_demo_point();
  const point_lookup_report lookup{};
  // 54 bytes of headers, 35 of comment, then fixes of 40 bytes: the CR of the 817th fix is
  // byte 32,767, the last of the first read (32 KiB), and its LF the first of the second.
  std::string long_flight = "AKZM001ABC\r\nHFDTE150717\r\nHFPLTPILOTINCHARGE:A. Pilot\r\nL" +
                            std::string(32, 'x') + "\r\n";
  for (int i = 0; i < 4000; ++i) long_flight += "B1101355206343N00006198WA0058700558000\r\n";
  EXPECT_EQ(long_flight.substr(32767, 2), "\r\n");
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t fixes;
  } cases[] = {
      {"signed", signed_with_demo(base()), 3},
      {"eof mark", replaced(signed_with_demo(base()), "E110140PEV", "E110\x1a" "140PEV"), 3},
      {"other maker", replaced(signed_with_demo(base()), "AKZM", "AXCT"), 3},
      {"many blocks", signed_with_demo(long_flight), 4000},
      {"eof mark, many blocks", replaced(signed_with_demo(long_flight), "Lxx", "Lx\x1a"), 4000},
      {"other maker, many blocks", signed_with_demo(replaced(long_flight, "AKZM", "AXCT")), 4000},
  };
  // Lines the run reads otherwise than split at every CR and LF: in pieces of 255 (a pilot's
  // name of 300 characters), with NUL bytes, lone CRs, CR CR LF, a 0x1A inside a line, a G line
  // that is the security record to the facts and not to the validator, one of 15 characters
  // that is none, no line end at the end.
  const std::string long_name = "HFPLTPILOTINCHARGE:" + std::string(300, 'n') + "\r\n";
  const std::string shapes[] = {
      "AKZM001\r\nHFDTE150717\r\nHFGIDGLIDERID:D-1234\r\n" + long_name + "G12345678901234\r\n" +
          "B1101355206343N00006198WA0058700558000\r\n",
      "AKZM001\rHFDTE150717\r\r\nHFGTYGLIDERTYPE:Ka\x00" "6\nB1101355206343N\r\rB1201355206343N\n",
      "AKZM001\nHFDTE150717\nB11013\x1a" "55206343N\nB1201355206343N\nG0123\n",
      "AKZM001\nHFDTE150717\nB1101355206343N\nG\x00" "0123456789ABCDEF\nB1201355206343N\nG00",
      "HFDTE150717\n\x1a\nB1101355206343N\n" + std::string(40000, 'L') + "\nB1201355206343N\n",
  };
  for (const std::string& bytes : shapes) {
    SCOPED_TRACE(to_hex(bytes.substr(0, 40)));
    const std::string path = folder + "/shape.igc";
    write_file(path, bytes);
    explanation e;
    flight_facts facts;
    explain_path(path.c_str(), &point, lookup, e, nullptr, &facts);
    flight_facts apart;
    facts_of_bytes(bytes.data(), bytes.size(), apart);
    EXPECT_TRUE(facts.read);
    EXPECT_EQ(to_hex(facts.sha256, 32), to_hex(openssl_sha256(bytes)));
    for (const auto field : {&flight_facts::maker, &flight_facts::serial, &flight_facts::date, &flight_facts::pilot,
                             &flight_facts::glider_type, &flight_facts::glider_id, &flight_facts::first_fix, &flight_facts::last_fix}) {
      EXPECT_EQ(facts.*field, apart.*field);
    }
    EXPECT_EQ(facts.fixes, apart.fixes);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/f.igc";
    write_file(path, c.bytes);
    explanation e;
    flight_facts facts;
    explain_path(path.c_str(), &point, lookup, e, nullptr, &facts);
    EXPECT_TRUE(facts.read);
    EXPECT_EQ(to_hex(facts.sha256, 32), to_hex(openssl_sha256(c.bytes)));
    EXPECT_EQ(facts.date, "2017-07-15");
    EXPECT_EQ(facts.fixes, c.fixes);
    flight_facts apart;
    facts_of_bytes(c.bytes.data(), c.bytes.size(), apart);
    EXPECT_EQ(facts.maker, apart.maker);
    EXPECT_EQ(facts.last_fix, apart.last_fix);
  }
  explanation e;
  flight_facts facts;
  explain_path((folder + "/missing.igc").c_str(), &point, lookup, e, nullptr, &facts);
  EXPECT_FALSE(facts.read);
  // Without a point no run reads the file: its facts are read all the same.
  explain_path((folder + "/f.igc").c_str(), nullptr, lookup, e, nullptr, &facts);
  EXPECT_TRUE(facts.read);
  EXPECT_EQ(facts.fixes, 4000u);
}

// --- The program -------------------------------------------------------------------------

std::vector<std::string> split_output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}


// The middle fix with its seconds digit changed, or the file unchanged when it has no fix.
std::string doctored(const std::string& file) {
  std::vector<std::size_t> fixes;
  for (std::size_t at = file.find("\nB"); at != std::string::npos; at = file.find("\nB", at + 1)) {
    fixes.push_back(at + 1);
  }
  if (fixes.empty()) return file;
  std::string changed = file;
  char& digit = changed[fixes[fixes.size() / 2] + 6];
  digit = digit == '9' ? '0' : static_cast<char>(digit + 1);
  return changed;
}

// Every real log as it is, signed, doctored, with a fix appended, behind a 0x1A, cut off.
std::vector<std::pair<std::string, std::string>> real_variants() {
  std::vector<std::pair<std::string, std::string>> variants;
  for (const auto& log : real_logs()) {
    const std::string original = read_file(log.string());
    const std::string genuine = signed_with_demo(rehead(original).file);
    const std::string name = log.stem().string();
    const auto first_fix = genuine.find("\nB");
    const std::string fix = first_fix == std::string::npos
                                ? "B1101355206343N00006198WA0058700558000\r\n"
                                : genuine.substr(first_fix + 1, genuine.find('\n', first_fix + 1) - first_fix);
    variants.push_back({name + "-original", original});
    variants.push_back({name + "-genuine", genuine});
    variants.push_back({name + "-doctored", doctored(genuine)});
    variants.push_back({name + "-appended", genuine + fix});
    variants.push_back({name + "-eofmark", genuine + "\x1A" + fix});
    variants.push_back({name + "-cut", genuine.substr(0, genuine.size() / 2)});
  }
  return variants;
}

// Every file the tests know: fixtures, examples, real flight variants, the fuzzing corpus.
std::vector<std::string> every_test_file() {
  const std::string folder = make_temp_folder();
  std::vector<std::string> paths;
  int counter = 0;
  for (const fixture& f : fixtures()) {
    paths.push_back(folder + "/fixture" + std::to_string(counter++) + ".igc");
    write_file(paths.back(), f.bytes);
  }
  for (const auto& [name, bytes] : real_variants()) {
    paths.push_back(folder + "/" + name + ".igc");
    write_file(paths.back(), bytes);
  }
  for (const char* where : {RIZUZOV_SOURCE_DIR "/examples", RIZUZOV_SOURCE_DIR "/fuzz/corpus"}) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(where)) {
      if (entry.is_regular_file() && entry.path().extension() != ".md") found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    paths.insert(paths.end(), found.begin(), found.end());
  }
  paths.push_back(folder + "/missing.igc");
  // A directory is walked for its files (ExplainBatch): it is no file of its own.
  return paths;
}

// Every field of an explanation but its pointers, as text to compare.
std::string every_field(const explanation& e) {
  std::ostringstream out;
  auto list = [&](const char* name, const line_list& l) {
    out << name << ' ' << l.count << ':';
    for (std::size_t i = 0; i < l.shown; ++i) out << ' ' << l.first[i];
    out << '\n';
  };
  out << e.result << ' ' << e.reason << ' ' << e.observed << ' ' << e.igc_records_seen << ' ' << e.pieces << ' '
      << e.physical_lines << ' ' << e.endings[0] << ' ' << e.endings[1] << ' ' << e.endings[2] << ' '
      << e.endings[3] << ' ' << e.signed_lines << ' ' << e.split_pieces << '\n';
  list("comments", e.comments);
  list("headers", e.excluded_headers);
  list("short", e.too_short);
  list("split", e.split_lines);
  list("nul", e.nul_cut);
  list("gapped", e.gapped_records);
  list("odd fixes", e.odd_fixes);
  for (std::size_t r = 0; r < reason_count; ++r) {
    list("rule", e.rule_lines[r]);
    out << "at " << e.rule_line_offset[r] << '\n';
  }
  for (const line_list& after : e.after) list("after", after);
  for (std::size_t n = 0; n < line_capacity; ++n) {
    if (e.fix_lengths[n].count == 0) continue;
    out << "fixes of " << n << ": " << e.fix_lengths[n].count << ':';
    for (std::size_t i = 0; i < first_lines_kept && i < e.fix_lengths[n].count; ++i) out << ' ' << e.fix_lengths[n].first[i];
    out << '\n';
  }
  out << int{e.first_broken_end} << ' ' << e.first_broken_at_start << ' ' << e.first_broken_next << ' '
      << int{e.first_broken_lead_kind} << ' ' << int{e.file_lead_kind} << ' ' << e.lead_kind_line << ' '
      << e.eof_mark_found << ' ' << e.eof_mark_offset << ' ' << e.last_line_unterminated << ' '
      << e.security_record_found << ' ' << e.security_record_line << ' ' << e.code_digits << ' ' << e.code_pairs
      << ' ' << e.zip_signature << ' ' << e.zip_signature_offset << ' ' << e.zip_signature_line << ' '
      << e.manufacturer_line << ' ' << e.manufacturer_offset << ' ' << e.usual_fix_length << ' '
      << e.after_fix_offset << ' ' << e.digest_complete << ' ' << to_hex(e.signed_content_sha256, 32) << ' '
      << e.facts_complete << '\n';
  return out.str();
}

void see_nothing(void*, const scanned_line&) {}

// The explaining observer takes most plain lines (a file's fixes) by the block; a --lines
// listing beside it sees every line whole, so the same run then goes through every line one
// by one. Both tell the same facts of every file the tests know, and of files whose plain
// lines stand among lines that are not: lone CRs and CR CR LF between fixes, pieces of 255,
// lines of 253 and 254 characters, a zip signature among the fixes, fixes led otherwise; and
// long runs of fixes (past the digest's 8 KiB stage) that settled LF or CR LF ends break off
// at a space, a lone CR, a B inside a line, a line of 253, a header or a comment, then resume.
TEST(Explain, PlainLinesByTheBlockTellWhatEveryLineTells) {
  const verification_point point = the_demo_point();
  const point_lookup_report lookup{};
  const scan_observer listing{nullptr, see_nothing, nullptr, nullptr};
  std::vector<std::string> paths = every_test_file();
  const std::string folder = make_temp_folder();
  const std::string fix = "B1101355206343N00006198WA0058700558000";
  auto fixes = [&fix](std::size_t count, const char* end) {
    std::string run;
    for (std::size_t i = 0; i < count; ++i) run += fix + end;
    return run;
  };
  const std::string shapes[] = {
      "AKZM001\n" + fixes(300, "\n") + fix + " \n" + fixes(40, "\n") + std::string(253, 'K') + "\n" +
          fixes(40, "\n") + fix + "B1\n" + fixes(250, "\n"),
      "AKZM001\r\n" + fixes(300, "\r\n") + fix + "\r" + fixes(40, "\r\n") + "HFDTE150717\r\n" +
          fixes(40, "\r\n") + "LXXX\r\n" + fixes(250, "\r\n") + fix + "\n" + fixes(30, "\r\n"),
      "AKZM001\n" + fix + "\n" + fix + "\r" + fix + "\n" + fix + "\r\r\n" + fix + "\n" + fix + "\n",
      "AKZM001\r\n" + fix + "\r\n" + fix + "\r\n" + fix + "\n" + fix + "\r\n" + fix + "\r\n",
      "AKZM001\r" + fix + "\r" + fix + "\r\r" + fix + "\r" + std::string(300, 'E') + "\r" + fix + "\r",
      "AKZM001\n" + std::string(253, 'K') + "\n" + std::string(254, 'K') + "\n" + std::string(255, 'K') + "\n" +
          std::string(510, 'K') + "\n" + fix + "\n" + std::string(256, 'K') + fix + "\n" + fix + "\n" +
          std::string(257, 'K') + "\n" + fix + "\n" + std::string(255, 'E') + fix + "\n" + fix + "\n",
      "AKZM001\n" + fix + "\n" + fix + "\n" + fix + "\n" + fix + "\n\x1A" + "PK\x05\x06\n",
      "AKZM001\n" + fix + "\n" + fix + "PK\x05\x06" + "\n" + fix + "\n" + fix + "\n" + fix,
      "AKZM001\nHFDTE150717\n" + fix + "\n" + fix + "\n\n" + fix + "\n" + fix + "\n\r" + fix + "\n" + fix + "\n",
      "AKZM001\n" + fix + "\n " + fix + "\n" + fix + "\n" + fix + "\tX\n" + fix + "\n" + fix + "B1\n" + fix + "\n",
      fix + "\n" + fix + "\r\n" + fix + "\n" + fix + "\n",
  };
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    // The fixture signer signs no line over 254 characters and no 0x1A.
    std::size_t longest = 0;
    for (std::size_t from = 0, to; from < shapes[i].size(); from = to + 1) {
      to = std::min(shapes[i].find_first_of("\r\n", from), shapes[i].size());
      longest = std::max(longest, to - from);
    }
    const bool unsignable = longest > 254 || shapes[i].find('\x1A') != std::string::npos;
    for (const bool signed_file : {false, true}) {
      if (signed_file && unsignable) continue;
      paths.push_back(folder + "/shape" + std::to_string(i) + (signed_file ? "-signed" : "") + ".igc");
      write_file(paths.back(), signed_file ? signed_with_demo(shapes[i]) : shapes[i]);
    }
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    explanation by_block;
    explanation by_line;
    flight_facts block_facts;
    flight_facts line_facts;
    explain_path(path.c_str(), &point, lookup, by_block, nullptr, &block_facts);
    explain_path(path.c_str(), &point, lookup, by_line, &listing, &line_facts);
    EXPECT_EQ(every_field(by_block), every_field(by_line));
    EXPECT_EQ(json_report(path.c_str(), by_block, nullptr), json_report(path.c_str(), by_line, nullptr));
    for (const auto field : {&flight_facts::maker, &flight_facts::serial, &flight_facts::date, &flight_facts::pilot,
                             &flight_facts::first_fix, &flight_facts::last_fix}) {
      EXPECT_EQ(block_facts.*field, line_facts.*field);
    }
    EXPECT_EQ(block_facts.fixes, line_facts.fixes);
    EXPECT_EQ(to_hex(block_facts.sha256, 32), to_hex(line_facts.sha256, 32));
  }
}

// On every file the tests know, --json gives rizuzov's own line and status; the reason agrees
// with them; the output is JSON Lines that a JSON parser reads back.
TEST(ExplainProgram, AgreesWithTheValidator) {
  const std::vector<std::string> paths = every_test_file();
  ASSERT_GT(paths.size(), 100u);
  std::vector<std::string> arguments = {"--json", "--"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  const run_result explained = run_explain(arguments);
  EXPECT_EQ(explained.err, "");
  const std::vector<std::string> lines = split_output_lines(explained.out);
  ASSERT_EQ(lines.size(), paths.size());

  bool all_passed = true;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const run_result validated = run_rizuzov({paths[i]});
    const json object = json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(object.is_object()) << lines[i];
    EXPECT_EQ(object["file"], paths[i]);
    EXPECT_EQ(object["result"].get<std::string>() + "\n", validated.out);
    EXPECT_EQ(object["status"].get<int>(), validated.status);
    const std::string reason = object["reason"].get<std::string>();
    const auto known = std::find_if(std::begin(reason_table), std::end(reason_table),
                                    [&](const reason_entry& r) { return reason == r.word; });
    ASSERT_NE(known, std::end(reason_table)) << reason;
    EXPECT_EQ(static_cast<int>(known->result), validated.status);
    EXPECT_TRUE(object["warnings"].is_array());
    EXPECT_TRUE(object["signed_content_sha256"].is_null() ||
                object["signed_content_sha256"].get<std::string>().size() == 64);
    all_passed = all_passed && validated.status == 1;
  }
  EXPECT_FALSE(all_passed);
  EXPECT_EQ(explained.status, 3);  // the missing file could not be checked
}

// The two rules that other programs' line splitting asks for: a fix behind a separator is
// named on its own line; a fix whose line end they do not see is named, and the line they
// read as part of it is the one marked. The line named is found at the offset of its first
// byte (where the service shows its text from).
TEST(Explain, SeparatorAndLineEndRulesNameTheirLines) {
  const std::string genuine = signed_with_demo(base());
  const std::string fix = "B1101365206344N00006199WA0058800559000";
  const std::string first_fix = "B1101345206342N00006197WA0058600557000";  // a fix before base()'s
  struct rule_case {
    const char* name;
    std::string bytes;
    run_reason reason;
    std::vector<std::uint64_t> broken;
    std::vector<std::uint64_t> behind_separator;
    fix_line_end end;
    const char* says;      // in the text report
    std::uint64_t next;    // the line they read as part of the broken fix; 0: none is said
    std::string named;     // the text the named line starts with, found once in the file
  };
  const std::vector<rule_case> cases = {
      {"a fix behind a VT in an L record", replaced(genuine, "start of task", "start\x0B" + fix),
       reason_fix_behind_separator, {}, {6}, fix_line_end_kept, "  First one: line 6.\n", 0, "LXCSOAR"},
      {"a fix behind LS after the security record", genuine + "LXCS\xE2\x80\xA8 " + fix + "\n",
       reason_fix_behind_separator, {}, {12}, fix_line_end_kept, "  First one: line 12.\n", 0, "LXCS\xE2"},
      {"fixes behind a VT and an FF after the security record",
       genuine + "LXCS\x0B" + fix + "\nLXCS\x0C" + fix + "\n", reason_fix_behind_separator, {}, {12, 13},
       fix_line_end_kept, "  First one: line 12.\n", 0, "LXCS\x0B"},
      {"a lone CR inside a fix", replaced(genuine, "WA00588", "WA00588\r"), reason_broken_fix, {8}, {},
       fix_line_end_without_lf, "  It ends in a CR without an LF, where the line before it has an LF", 9,
       "B1101365206344N"},
      // The CR lacks both the LF and the CR LF pair of the line before: the LF is named.
      {"a lone CR inside a fix of a CR LF file",
       replaced(signed_with_demo(base("\r\n")), "WA00588", "WA00588\r"), reason_broken_fix, {8}, {},
       fix_line_end_without_lf, "  It ends in a CR without an LF, where the line before it has an LF", 9,
       "B1101365206344N"},
      {"a lone LF inside a fix of a CR LF file",
       replaced(signed_with_demo(base("\r\n")), "WA00588", "WA00588\n"), reason_broken_fix, {8}, {},
       fix_line_end_without_cr_lf, "  They read line 9 as part of it.\n", 9, "B1101365206344N"},
      {"an L record ended by a lone CR before a fix", replaced(genuine, "start of task\n", "start of task\r"),
       reason_broken_fix, {7}, {}, fix_line_end_lead_without_lf,
       "  The line before it ends in a CR without an LF, where the fix ends in an LF:\n", 0, "B1101355206343N"},
      {"an L record ended by an LF before a fix of a CR LF file",
       replaced(signed_with_demo(base("\r\n")), "start of task\r\n", "start of task\n"), reason_broken_fix, {7},
       {}, fix_line_end_lead_without_cr_lf,
       "  The line before it ends without a CR LF pair, where the fix ends in CR LF:\n", 0, "B1101355206343N"},
      // CR CR LF is one line end for an editor: the fix stays line 8.
      {"a fix ended by CR CR LF in an LF file",
       replaced(genuine, "WA0058800559000\n", "WA0058800559000\r\r\n"), reason_broken_fix, {8}, {},
       fix_line_end_lead_without_cr_lf,
       "  The line before it ends without a CR LF pair, where the fix ends in CR LF:\n", 0, "B1101365206344N"},
      // Of two fixes broken through their line ends, the first one's is told.
      {"an L record ended by a lone CR before a fix, a lone CR inside a later fix",
       replaced(replaced(genuine, "start of task\n", "start of task\r"), "WA00589", "WA00589\r"),
       reason_broken_fix, {7, 10}, {}, fix_line_end_lead_without_lf,
       "  The line before it ends in a CR without an LF, where the fix ends in an LF:\n", 0, "B1101355206343N"},
      // Fix 10 between lone CRs (after the E record, before the security record) in an LF file:
      // programs that end lines at LF only read it as part of the E record.
      {"a fix between two lone CRs in an LF file",
       replaced(genuine, "PEV\nB1101375206345N00006200WA0058900560000\n",
                "PEV\rB1101375206345N00006200WA0058900560000\r"),
       reason_broken_fix, {10}, {}, fix_line_end_other_lead,
       "  It is led by a lone CR, the first fix (line 7) by an LF but no CR LF.\n"
       "  Programs that end lines only at LF (or drop every CR)\n  read one of the two as part", 0,
       "B1101375206345N"},
      {"a fix between CR LF pairs in an LF file",
       replaced(genuine, "PEV\nB1101375206345N00006200WA0058900560000\n",
                "PEV\r\nB1101375206345N00006200WA0058900560000\r\n"),
       reason_broken_fix, {10}, {}, fix_line_end_other_lead,
       "  It is led by a CR LF pair, the first fix (line 7) by an LF but no CR LF.\n"
       "  Programs that end lines only at CR LF\n  read one of the two", 0, "B1101375206345N"},
      // The first fix is the odd one, an L record after it: the next fix is named, against it.
      {"the first fix between two lone CRs in a CR LF file",
       signed_with_demo(replaced(base("\r\n"), "task\r\nB1101355206343N00006198WA0058700558000\r\n",
                                 "task\rB1101355206343N00006198WA0058700558000\rLXCS\r\n")),
       reason_broken_fix, {9, 11}, {}, fix_line_end_other_lead,
       "  It is led by a CR LF pair, the first fix (line 7) by a lone CR.\n"
       "  Programs that end lines only at LF, or only at CR LF,\n  read one", 0, "B1101365206344N"},
      // Its first 14 characters go on from a 255-character L record: pieces 2 and 3 of line 6
      // and line 7 (the rest of the fix) are one line with the file's LF, as editors count.
      {"half a fix behind a 255-character L record",
       replaced(genuine, "LXCSOAR start of task\nB1101355206343N",
                "L" + std::string(254, 'x') + "B1101355206343\nN"),
       reason_broken_fix, {6}, {}, fix_line_end_lead_without_any,
       "  It goes on from a 255-character piece of the line before it, with no line end\n", 0,
       "L" + std::string(254, 'x')},
      // Line 1 is empty: the fix on line 2 is the file's first record, and every line end up to
      // the security record stands in front of it, LFs among them.
      {"a fix at the start of the file ended by a lone CR, LF file",
       signed_with_demo("\n" + first_fix + "\r" + base()), reason_broken_fix, {2}, {}, fix_line_end_without_lf,
       "  It ends in a CR without an LF, where the text after it has an LF", 0, first_fix},
  };
  for (const rule_case& c : cases) {
    SCOPED_TRACE(c.name);
    const explanation e = explain_bytes(c.bytes);
    EXPECT_STREQ(reason_word(e.reason), reason_word(c.reason));
    EXPECT_EQ(e.result, verdict_failed);
    expect_list(e.rule_lines[reason_broken_fix], c.broken, "broken fixes");
    expect_list(e.rule_lines[reason_fix_behind_separator], c.behind_separator, "fixes behind a separator");
    EXPECT_EQ(e.first_broken_end, c.end);
    if (c.next != 0) {
      EXPECT_EQ(e.first_broken_next, c.next);
    }
    ASSERT_NE(c.bytes.find(c.named), std::string::npos);
    ASSERT_EQ(c.bytes.find(c.named), c.bytes.rfind(c.named));
    const named_line_at named = named_line(e);
    EXPECT_EQ(named.number, c.broken.empty() ? c.behind_separator[0] : c.broken[0]);
    EXPECT_EQ(named.offset, c.bytes.find(c.named));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    write_text_report(out, "f.igc", e, nullptr);
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
    std::fclose(out);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("They read line") != std::string::npos, c.next != 0) << text;
  }
}

// docs/explain.md shows the reports on the two examples as the program prints them, the
// demo point's line included (the build's point is the demo one, as in the docs' build).
TEST(ExplainProgram, DocsShowTheExamplesReports) {
  const std::string page = read_file(RIZUZOV_SOURCE_DIR "/docs/explain.md");
  const std::size_t first = page.find("```\nexamples/xctrack-2020-09-04.igc: RIZUZOV:PASSED,1\n");
  ASSERT_NE(first, std::string::npos);
  const std::size_t end = page.find("\nappended.igc: ", first);
  ASSERT_NE(end, std::string::npos);
  const std::string shown = page.substr(first + 4, end - first - 4);
  const std::string examples = RIZUZOV_SOURCE_DIR "/examples/";
  std::string printed = run_explain({examples + "xctrack-2020-09-04.igc", examples + "doctored-xctrack-2020-09-04.igc"}).out;
  for (std::size_t at; (at = printed.find(RIZUZOV_SOURCE_DIR "/")) != std::string::npos;) {
    printed.erase(at, std::strlen(RIZUZOV_SOURCE_DIR "/"));
  }
  EXPECT_EQ(shown, printed);
}

// The keys the manual lists, with their types, for a file that passed with warnings.
TEST(ExplainProgram, JsonKeys) {
  const std::string folder = make_temp_folder();
  const std::string path = folder + "/long-fix.igc";
  const std::string fix = "B1101385206346N00006201WA0059000561000";
  write_file(path, signed_with_demo(base() + fix + "12\nE110142 PEV\n"));
  const run_result result = run_explain({"--json", path});
  EXPECT_EQ(result.status, 0);
  const json o = json::parse(result.out, nullptr, false);
  ASSERT_TRUE(o.is_object()) << result.out;
  // Exactly the keys the manual and docs/explain.md document, in their order.
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(result.out, nullptr, false);
  std::vector<std::string> keys;
  for (const auto& item : in_order.items()) keys.push_back(item.key());
  const std::vector<std::string> documented = {
      "schema_version", "file", "file_hex", "result", "status", "reason", "line", "looks_like_igc", "warnings",
      "signed_content_sha256", "lines", "pieces",
      "line_ends", "signed_lines", "not_signed", "nul_cut_lines", "eof_mark_offset", "read_error",
      "last_line_unterminated", "security_record", "after_security_record", "wide_byte_order_marks", "broken_fixes",
      "fixes_behind_separator",
      "fixes_inside_lines", "manufacturer", "open_error", "verification_point", "explanation",
      "maker", "serial", "date", "pilot", "glider_type", "glider_id", "competition_id", "competition_class",
      "first_fix", "last_fix", "fixes", "duplicate_of", "same_flight_as", "sha256"};
  EXPECT_EQ(keys, documented);
  // docs/explain.md's table names them in the same order (a row may name several).
  const std::string page = read_file(RIZUZOV_SOURCE_DIR "/docs/explain.md");
  std::vector<std::string> tabled;
  std::size_t row = page.find("\n| key | value |\n");
  ASSERT_NE(row, std::string::npos);
  row = page.find('\n', page.find('\n', row + 1) + 1);  // past the header and its rule
  while (row + 1 < page.size() && page[row + 1] == '|') {
    const std::size_t cell_end = page.find('|', row + 2);
    for (std::size_t at = page.find('`', row); at < cell_end; at = page.find('`', at + 1)) {
      const std::size_t close = page.find('`', at + 1);
      tabled.push_back(page.substr(at + 1, close - at - 1));
      at = close;
    }
    row = page.find('\n', row + 1);
  }
  EXPECT_EQ(tabled, documented);
  EXPECT_EQ(o["schema_version"], 1);
  EXPECT_EQ(o["result"], "RIZUZOV:PASSED,1");
  EXPECT_EQ(o["status"], 1);
  EXPECT_EQ(o["reason"], "passed");
  EXPECT_TRUE(o["line"].is_null());
  EXPECT_EQ(o["lines"], 13);
  EXPECT_EQ(o["pieces"], 13);
  EXPECT_EQ(o["line_ends"]["style"], "lf");
  EXPECT_EQ(o["line_ends"]["lf"], 13);
  EXPECT_EQ(o["signed_lines"], 9);
  EXPECT_EQ(o["not_signed"]["l_records"]["count"], 1);
  EXPECT_EQ(o["not_signed"]["l_records"]["first_lines"], json::array({6}));
  EXPECT_EQ(o["not_signed"]["ho_hp_headers"]["first_lines"], json::array({3, 4}));
  EXPECT_EQ(o["not_signed"]["too_short"]["count"], 0);
  EXPECT_EQ(o["security_record"]["line"], 13);
  EXPECT_EQ(o["security_record"]["hex_digits"], 64);
  EXPECT_TRUE(o["eof_mark_offset"].is_null());
  EXPECT_EQ(o["read_error"], false);
  EXPECT_EQ(o["last_line_unterminated"], false);
  EXPECT_EQ(o["after_security_record"]["b_records"]["count"], 0);
  EXPECT_EQ(o["broken_fixes"]["count"], 0);
  EXPECT_EQ(o["nul_cut_lines"]["count"], 0);
  EXPECT_TRUE(o["manufacturer"].is_null());
  EXPECT_TRUE(o["open_error"].is_null());
  // The point by its fingerprint alone (OpenSSL's SHA-256 of the demo point's 32 bytes).
  const verification_point point = the_demo_point();
  const std::string fingerprint =
      to_hex(openssl_sha256(std::string(reinterpret_cast<const char*>(point.bytes), 32))).substr(0, 16);
  EXPECT_EQ(o["verification_point"], json({{"fingerprint", fingerprint}, {"demo", true}}));
  ASSERT_EQ(o["warnings"].size(), 2u);
  EXPECT_EQ(o["warnings"][0]["kind"], "fix_length");
  EXPECT_EQ(o["warnings"][0]["count"], 1);
  EXPECT_EQ(o["warnings"][0]["first_lines"], json::array({11}));
  EXPECT_EQ(o["warnings"][0]["usual_length"], 38);
  EXPECT_EQ(o["warnings"][1]["kind"], "gap_in_record");
  EXPECT_EQ(o["warnings"][1]["first_lines"], json::array({12}));
  const std::string file = signed_with_demo(base() + fix + "12\nE110142 PEV\n");
  EXPECT_EQ(o["signed_content_sha256"], to_hex(openssl_sha256(reference_signed_content(file))));

  // A name that is not UTF-8 still gives valid JSON.
  const std::string odd_name = folder + "/caf\xE9.igc";
  write_file(odd_name, "AKZM001\n");
  const run_result odd = run_explain({"--json", odd_name});
  const json p = json::parse(odd.out, nullptr, false);
  ASSERT_TRUE(p.is_object()) << odd.out;
  EXPECT_EQ(p["reason"], "no_security_record");
}

std::string hex_digits_upper(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return digits;
}

// The code that would make a doctored file pass appears nowhere in any output: not in either
// case, not spread out by spaces or other separators, not in part (16 digits of it), not
// byte-reversed. Only digits the file itself holds may be shown (--lines shows the file).
TEST(ExplainProgram, NeverShowsTheRightCode) {
  const verification_point point = the_demo_point();
  const std::string folder = make_temp_folder();
  const std::string fix = "B1101385206346N00006201WA0059000561000";
  std::vector<std::string> files = {
      replaced(signed_with_demo(base()), "5206344N", "5206354N"),
      replaced(signed_with_demo(base("\r\n")), "CLASS", "CLASS\r\nB1101355206343N00006198WA0058700558000"),
      signed_with_demo(base()).substr(0, signed_with_demo(base()).size() - 25) + "\n",
      replaced(signed_with_demo(base()), "E110140PEV", "E110140PEW") + fix + "\n",
  };
  for (const auto& [name, bytes] : real_variants()) {
    if (name.ends_with("-doctored")) files.push_back(bytes);
  }
  int count = 0;
  for (const std::string& file : files) {
    const std::string path = folder + "/d" + std::to_string(count++) + ".igc";
    write_file(path, file);
    const std::string right = reference_security_code(reference_signed_content(file), point.bytes);
    ASSERT_EQ(run_rizuzov({path}).status, 2);
    std::string reversed;
    for (std::size_t i = right.size(); i >= 2; i -= 2) reversed += right.substr(i - 2, 2);
    for (const char* mode : {"", "--json", "--lines"}) {
      SCOPED_TRACE(path + " " + mode);
      const run_result result = std::string(mode).empty() ? run_explain({path}) : run_explain({mode, path});
      EXPECT_EQ(result.status, 1);
      const std::string shown = hex_digits_upper(result.out + result.err);
      const std::string in_file = hex_digits_upper(file);
      int windows = 0;
      for (const std::string& code : {right, reversed}) {
        for (std::size_t at = 0; at + 16 <= code.size(); ++at) {
          const std::string window = code.substr(at, 16);
          if (in_file.find(window) != std::string::npos) continue;
          ++windows;
          ASSERT_EQ(shown.find(window), std::string::npos) << "digits " << at;
        }
      }
      EXPECT_GT(windows, 40);
    }
  }
}

// --lines marks each line, pieces of a long line included; no colour when not a terminal.
TEST(ExplainProgram, LineMarks) {
  const std::string folder = make_temp_folder();
  const std::string path = folder + "/marked.igc";
  const std::string fix = "B1101385206346N00006201WA0059000561000";
  write_file(path, signed_with_demo(base()) + "\t" + fix + "\n");
  const run_result result = run_explain({"--lines", path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  const std::vector<std::string> lines = split_output_lines(result.out);
  const std::vector<std::string> listing = {
      "      1 signed  | AKZM001ABC FLIGHT:1",
      "      2 signed  | HFDTE150717",
      "      3 HO/HP   | HOCCLCOMPETITION CLASS:Club",
      "      4 HO/HP   | HPGTYGLIDERTYPE:Ka6",
      "      5 signed  | I013638FXA",
      "      6 L       | LXCSOAR start of task",
      "      7 signed  | B1101355206343N00006198WA0058700558000",
      "      8 signed  | B1101365206344N00006199WA0058800559000",
      "      9 signed  | E110140PEV",
      "     10 signed  | B1101375206345N00006200WA0058900560000",
  };
  const auto start = std::find(lines.begin(), lines.end(), listing[0]);
  ASSERT_NE(start, lines.end()) << result.out;
  ASSERT_GE(static_cast<std::size_t>(lines.end() - start), listing.size() + 2);
  for (std::size_t i = 0; i < listing.size(); ++i) EXPECT_EQ(start[i], listing[i]);
  EXPECT_EQ(start[10].substr(0, 19), "     11 code    | G");
  EXPECT_EQ(start[11], "     12 after  !| \\x09" + fix);

  const std::string long_path = folder + "/long.igc";
  write_file(long_path, "AKZM001\nL" + std::string(254, 'x') + "B1\x01\n");
  const std::vector<std::string> long_lines = split_output_lines(run_explain({"--lines", long_path}).out);
  const auto piece = std::find(long_lines.begin(), long_lines.end(), "      + signed  | B1\\x01");
  EXPECT_NE(piece, long_lines.end()) << run_explain({"--lines", long_path}).out;
}

// The plain-text report names the reason, the lines and offsets concerned, and shows a file
// name's control bytes escaped.
TEST(ExplainProgram, TextReport) {
  const std::string folder = make_temp_folder();
  const std::string fix = "B1101385206346N00006201WA0059000561000";
  const std::string genuine = signed_with_demo(base());
  struct text_case {
    std::string name;
    std::string bytes;
    std::vector<std::string> shown;
  };
  const std::vector<text_case> cases = {
      {"appended.igc", genuine + "LXCS\n" + fix + "\n",
       {"appended.igc: RIZUZOV::FAILED,2\n", "  Failed: a B record follows the security record.",
        "  First B record after it: line 13.\n", "  Security record: line 11, 64 hexadecimal digits.\n",
        "    1 B record (line 13)\n", "    1 L record (line 12)\n"}},
      {"eofmark.igc", base() + "\x1A" + genuine.substr(base().size()),
       {"  Failed: no security record.", "  A 0x1A byte at offset 241 ended the text before it.\n"}},
      {"cut.igc", base().substr(0, 100),
       {"  The last line has no line end: the file looks cut off.\n",
        "  Read 6 lines (LF line ends); 3 signed.\n", "    2 HO/HP headers (lines 3, 4)"}},
      {"joined.igc", signed_with_demo(base() + fix + fix + "\n"),
       {"joined.igc: RIZUZOV::FAILED,2\n", "  Failed: a fix (B, time and latitude) stands inside a line",
        "  First one: line 11.\n", "  1 line (line 11) with a fix inside, not at the start.\n"}},
      {"long-fix.igc", signed_with_demo(base() + fix + "12\n"),
       {"long-fix.igc: RIZUZOV:PASSED,1\n",
        "  Warning: 1 B record (line 11) not of the usual length of 38 characters.\n"}},
      {"esc\x1b[31m.igc", genuine, {"esc\\x1B[31m.igc: RIZUZOV:PASSED,1\n"}},
      {"nul-before-fix.igc", replaced(genuine, "\nB1101365206344N", std::string("\n\0B1101365206344N", 17)),
       {"  Failed: the security code does not match.", "    1 line under 3 characters (line 8)\n",
        "  1 fix (line 8) broken by white space, control bytes, a NUL byte or a line end.\n",
        "  1 line (line 8) cut short by a NUL byte"}},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(folder + "/" + c.name, c.bytes);
    const run_result result = run_explain({folder + "/" + c.name});
    for (const std::string& text : c.shown) {
      EXPECT_NE(result.out.find(text), std::string::npos) << text << "\nin\n" << result.out;
    }
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
  }
}

// A zip signature anywhere in the file (zip readers find an archive by any of them, near the
// end or not) is pointed out, the first one, in both reports, even behind a 0x1A the scan
// stops at and across the blocks the file is read in. The verdict stays the validator's.
TEST(ExplainProgram, WarnsOfAZipSignature) {
  const std::string folder = make_temp_folder();
  const std::string genuine = signed_with_demo(base());  // 11 lines
  const std::string end_record = std::string("PK\x05\x06", 4) + std::string(16, '\0') + std::string("\xFF\xFF", 2);
  std::string longest_comment;  // in lines, so that no other warning comes
  while (longest_comment.size() < 65535) longest_comment += std::string(79, 'x') + "\n";
  longest_comment.resize(65535);
  const struct {
    const char* name;
    std::string bytes;
    std::size_t offset;  // of the signature; 0: no warning
    int line;
    const char* kind;
  } cases[] = {
      {"end-record.igc", genuine + end_record, genuine.size(), 12, "05 06"},
      {"longest-comment.igc", genuine + end_record + longest_comment, genuine.size(), 12, "05 06"},
      {"after-lines.igc", genuine + "L\nL\n" + end_record, genuine.size() + 4, 14, "05 06"},
      // The scan stops at the 0x1A: the line is the last one it read.
      {"behind-eof-mark.igc", base() + "\x1A" + genuine.substr(base().size()) + end_record,
       genuine.size() + 1, 10, "05 06"},
      // Further from the end than any reader looks for an end record: a local entry is found
      // from the start.
      {"far-from-the-end.igc", genuine + end_record + longest_comment + "x", genuine.size(), 12, "05 06"},
      {"local-entry.igc", genuine + std::string("PK\x03\x04", 4) + longest_comment + longest_comment,
       genuine.size(), 12, "03 04"},
      // The first of two; a signature in the file's last four bytes, behind another 'P'.
      {"two-records.igc", genuine + std::string("PK\x07\x08", 4) + end_record, genuine.size(), 12, "07 08"},
      {"last-bytes.igc", genuine + std::string("PPK\x06\x07", 5), genuine.size() + 1, 12, "06 07"},
      // Across the 65,536-byte blocks the file is read in.
      {"across-blocks.igc", genuine + "L" + std::string(65536 - genuine.size() - 4, 'x') + std::string("\nPK\x01\x02", 5),
       65534, 13, "01 02"},
      {"near-misses.igc", genuine + std::string("PK\x05\x05PK\x06\x08PK\x02\x01PKPK\x00\x00", 18), 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/" + c.name;
    write_file(path, c.bytes);
    const run_result text = run_explain({path});
    const std::string warning = std::string("  Warning: the file holds a zip signature (PK ") + c.kind + " at byte " +
                                std::to_string(c.offset) + ", line " + std::to_string(c.line) + ").\n";
    EXPECT_EQ(text.out.find("zip signature") != std::string::npos, c.offset != 0) << text.out;
    if (c.offset != 0) {
      EXPECT_NE(text.out.find(warning), std::string::npos) << text.out;
    }
    const run_result result = run_explain({"--json", path});
    const json o = json::parse(result.out, nullptr, false);
    ASSERT_TRUE(o.is_object()) << result.out;
    const json expected = json::array(
        {{{"kind", "appended_archive"}, {"count", 1}, {"first_lines", json::array({c.line})}, {"offset", c.offset}}});
    json archive = json::array();
    for (const json& w : o["warnings"]) {
      if (w["kind"] == "appended_archive") archive.push_back(w);
    }
    EXPECT_EQ(archive, c.offset != 0 ? expected : json::array());
  }
}

// The code points of UTF-8 `text`; a byte that starts no sequence stands for itself.
std::vector<std::uint32_t> code_points(const std::string& text) {
  std::vector<std::uint32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::uint32_t point = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    points.push_back(point);
    i += n;
  }
  return points;
}

// Python's str.splitlines: a line ends at \n, \r, \r\n, \v, \f, FS, GS, RS, NEL, LS, PS.
std::vector<std::vector<std::uint32_t>> python_lines(const std::string& text) {
  std::vector<std::vector<std::uint32_t>> lines(1);
  const std::vector<std::uint32_t> points = code_points(text);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::uint32_t c = points[i];
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
        c == 0x2028 || c == 0x2029) {
      if (c == '\r' && i + 1 < points.size() && points[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// JSON Lines from names holding every character some line splitter ends a line at: each
// splitter still sees one object per file, and each object gives the name back.
TEST(ExplainProgram, JsonLinesSurviveEveryLineSplitter) {
  const std::string folder = make_temp_folder();
  const std::vector<std::string> names = {
      "ls\xE2\x80\xA8.igc", "ps\xE2\x80\xA9.igc", "nel\xC2\x85.igc",   "csi\xC2\x9B" "2K.igc",
      "vt\x0B" "ff\x0C.igc",  "fs\x1Cgs\x1Drs\x1E.igc", "cr\r.igc",     "raw\x85.igc",
  };
  std::vector<std::string> arguments = {"--json"};
  for (const std::string& name : names) {
    write_file(folder + "/" + name, base());
    arguments.push_back(folder + "/" + name);
  }
  const run_result result = run_explain(arguments);
  EXPECT_EQ(result.status, 1);
  const auto lines = python_lines(result.out);
  ASSERT_EQ(lines.size(), names.size()) << result.out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string line;
    for (const std::uint32_t c : lines[i]) {
      ASSERT_LT(c, 0x80u) << "non-ASCII in object " << i;  // \uXXXX escapes only
      line += static_cast<char>(c);
    }
    const json object = json::parse(line, nullptr, false);
    ASSERT_TRUE(object.is_object()) << line;
    // Valid UTF-8 comes back as it was; the byte 0x85 alone is no UTF-8 and becomes U+FFFD.
    const std::string expected = names[i] == "raw\x85.igc" ? "raw\xEF\xBF\xBD.igc" : names[i];
    EXPECT_EQ(object["file"], folder + "/" + expected);
  }
}

// The objects are written as text, not built by a JSON library: each is the text nlohmann::json
// writes for what it reads from it (members in order, no spaces, \uXXXX for controls, DEL and
// everything outside ASCII, U+FFFD for bytes that are not UTF-8), whatever the name holds.
TEST(ExplainProgram, JsonTextIsWhatALibraryWrites) {
  const std::string folder = make_temp_folder();
  const std::vector<std::string> names = {
      "quote\"back\\slash.igc", "tab\tbs\bff\fcr\r.igc", "del\x7F" "ctl\x01\x1F.igc", "caf\xC3\xA9.igc",
      "emoji\xF0\x9F\x98\x80.igc", "bad\xFF\xFE.igc", "overlong\xC0\xAF.igc", "surrogate\xED\xA0\x80.igc",
      "cut\xE2\x82.igc", "past\xF4\x90\x80\x80.igc", "nel\xC2\x85.igc",
  };
  std::vector<std::string> arguments = {"--json", "--jobs", "1"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    write_file(folder + "/" + names[i], i % 2 == 0 ? signed_with_demo(base()) : base());
    arguments.push_back(folder + "/" + names[i]);
  }
  arguments.push_back(folder + "/missing.igc");
  const run_result result = run_explain(arguments);
  std::istringstream lines(result.out);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(object.is_object()) << line;
    EXPECT_EQ(object.dump(-1, ' ', true), line);
  }
  EXPECT_EQ(count, names.size() + 1);
}

// Names that differ only in a byte that is not UTF-8 stay apart in JSON, and the exact bytes
// come back: a service matching verdicts to files by name must not take one for another.
// One of the three fails, so a mix-up would move a verdict.
TEST(ExplainProgram, JsonTellsNamesApartThatAreNotUtf8) {
  const std::string folder = make_temp_folder();
  const struct {
    std::string name;
    const char* file_hex;  // "flight" 66 6c 69 67 68 74, ".igc" 2e 69 67 63
    int status;
  } cases[] = {
      {"flight\xFF.igc", "666c69676874ff2e696763", 2},
      {"flight\xFE.igc", "666c69676874fe2e696763", 1},
      {"flight\xEF\xBF\xBD.igc", nullptr, 1},  // U+FFFD itself: valid UTF-8, no file_hex
  };
  std::vector<std::string> arguments = {"--json"};
  for (const auto& c : cases) {
    write_file(folder + "/" + c.name, c.status == 1 ? signed_with_demo(base()) : base());
    arguments.push_back(folder + "/" + c.name);
  }
  const run_result result = run_explain(arguments);
  std::vector<json> objects;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) objects.push_back(json::parse(line, nullptr, false));
  ASSERT_EQ(objects.size(), std::size(cases)) << result.out << result.err;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(to_hex(cases[i].name));
    const json& o = objects[i];
    ASSERT_TRUE(o.is_object());
    EXPECT_EQ(o["file"], folder + "/flight\xEF\xBF\xBD.igc");  // shown as U+FFFD, as before
    const json exact = cases[i].file_hex != nullptr ? json(to_hex(folder + "/") + cases[i].file_hex) : json(nullptr);
    EXPECT_EQ(o["file_hex"], exact);
    EXPECT_EQ(o["status"], cases[i].status);
    for (std::size_t k = 0; k < i; ++k) {
      EXPECT_NE(json::array({o["file"], o["file_hex"]}), json::array({objects[k]["file"], objects[k]["file_hex"]}));
    }
  }
}

// A file in which no line looks like an IGC record is said plainly not to be one, before the
// verdict's own terms: any text has lines that begin with A or B (here a note whose line 4,
// "Another", reads as an A record of manufacturer "not", and whose "Best" reads as a fix).
TEST(ExplainProgram, NotAnIgcFile) {
  const std::string folder = make_temp_folder();
  write_file(folder + "/notes.txt", "Dear pilot,\nplease find the flight attached.\n");
  write_file(folder + "/notes.md", "# Flight\n\nBest regards,\nAnother pilot\n");
  write_file(folder + "/flight.igc", base());
  write_file(folder + "/fixes-only.igc", "B1101355206343N00006198WA0058700558000\n");
  write_file(folder + "/foreign.igc", "AXYZ001\nB1101355206343N00006198WA0058700558000\n");
  write_file(folder + "/south.igc", "B1101355206343S00006198WA0058700558000\n");
  write_file(folder + "/twelve-digits.igc", "B110135520634XN00006198WA0058700558000\n");
  write_file(folder + "/short-a.igc", "AK1\nB1\n");
  write_file(folder + "/a-on-line-2.igc", "Flight\nAKZM001\n");
  write_file(folder + "/cut-after-latitude.igc", "B1101355206343N");
  write_file(folder + "/indented.igc", "  B1101355206343N00006198WA0058700558000\n");
  const std::string sentence = "  This is not an IGC file: no line of it looks like an IGC record";
  const struct {
    std::string path;
    json looks;
  } cases[] = {{folder + "/notes.txt", false},      {folder + "/notes.md", false},
               {folder + "/flight.igc", true},      {folder + "/fixes-only.igc", true},
               {folder + "/foreign.igc", true},     {folder + "/missing.igc", nullptr},
               {folder + "/south.igc", true},       {folder + "/twelve-digits.igc", false},
               {folder + "/short-a.igc", false},    {folder + "/a-on-line-2.igc", false},
               {folder + "/cut-after-latitude.igc", true}, {folder + "/indented.igc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const json o = json::parse(run_explain({"--json", c.path}).out, nullptr, false);
    ASSERT_TRUE(o.is_object());
    EXPECT_EQ(o["looks_like_igc"], c.looks);
    const std::string text = run_explain({c.path}).out;
    EXPECT_EQ(text.find(sentence) != std::string::npos, c.looks == false) << text;
  }
  // The A record of another manufacturer, in plain words where the file is no IGC file.
  const std::string md = run_explain({folder + "/notes.md"}).out;
  EXPECT_EQ(md.substr(md.find('\n') + 1, sentence.size()), sentence) << md;  // first, after the result
  EXPECT_NE(md.find("  Line 4 begins with A, so it is read as an A record naming \"not\", not KZM.\n"),
            std::string::npos) << md;
  EXPECT_NE(run_explain({folder + "/foreign.igc"}).out.find("  The A record on line 1 names \"XYZ\", not KZM.\n"),
            std::string::npos);
}

// A file with CR CR LF line ends is listed and counted by its lines as grep -n numbers them:
// the security record of the ten-record flight on line 11, no empty line in between.
TEST(ExplainProgram, CrCrLfIsOneLineEnd) {
  const std::string folder = make_temp_folder();
  write_file(folder + "/f.igc", signed_with_demo(base("\r\r\n")) + "\r\n");
  const std::string listing = run_explain({"--lines", folder + "/f.igc"}).out;
  EXPECT_NE(listing.find("\n      6 L       | LXCSOAR start of task\n      7 signed  | B1101355206343N"),
            std::string::npos) << listing;
  EXPECT_NE(listing.find("\n     11 code    | G"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(" short   |"), std::string::npos) << listing;  // no row marked short
  EXPECT_NE(listing.find("  Read 11 lines (mixed line ends: 0 LF, 11 CR LF, 11 CR); 7 signed.\n"),
            std::string::npos) << listing;
}

// A G line of another recorder family (a code of another length) is said to hold no code of
// this format before the pairs are described; a code of 64 digits is not.
TEST(ExplainProgram, SecurityRecordOfAnotherFormat) {
  const std::string folder = make_temp_folder();
  const std::string foreign_code = "GAB3A9F0C4E1A2B3C4D5E6F7\n";  // 23 hexadecimal digits
  write_file(folder + "/other-family.igc", base() + foreign_code);
  write_file(folder + "/genuine.igc", signed_with_demo(base()));
  const std::string other = run_explain({folder + "/other-family.igc"}).out;
  EXPECT_NE(other.find("  Security record: line 11, but it does not hold a code of this format:\n"
                       "  23 hexadecimal digits where 64 are expected.\n"
                       "  As the check reads it, only 12 of 32 pairs read"),
            std::string::npos)
      << other;
  const std::string genuine = run_explain({folder + "/genuine.igc"}).out;
  EXPECT_NE(genuine.find("  Security record: line 11, 64 hexadecimal digits.\n"), std::string::npos) << genuine;
  EXPECT_EQ(genuine.find("this format"), std::string::npos);
}

// Bytes a terminal could act on: anything but printable ASCII and the line end. The files
// below are ASCII, so everything else could only come from a name or a path.
std::string unsafe_bytes_in(const std::string& output) {
  std::string found;
  for (const char c : output) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) found += to_hex(std::string(1, c)) + " ";
  }
  return found;
}

// A crafted name must not rewrite the report on a terminal: C1 CSI sequences (as UTF-8) that
// would move up and erase the FAILED report before it, then draw a verdict; a right-to-left
// override that would show "gci.exe" as "exe.igc"; a line separator; a raw 8-bit CSI byte.
// Covers the text report, the --lines headers, --config and the no-point message.
TEST(ExplainProgram, HostileNamesAreEscaped) {
  const std::string folder = make_temp_folder();
  const std::string failed = folder + "/failed.igc";
  write_file(failed, base());
  const std::string csi = "\xC2\x9B" "1A\xC2\x9B" "2K\xC2\x9B" "1A\xC2\x9B" "2KRIZUZOV:PASSED,1";
  const std::vector<std::pair<std::string, std::string>> names = {
      {"x" + csi + ".igc", "x\\xC2\\x9B1A\\xC2\\x9B2K\\xC2\\x9B1A\\xC2\\x9B2KRIZUZOV:PASSED,1.igc"},
      {"flight\xE2\x80\xAE" "exe.igc", "flight\\xE2\\x80\\xAEexe.igc"},
      {"a\xE2\x80\xA8" "b\x9B" "2J.igc", "a\\xE2\\x80\\xA8b\\x9B2J.igc"},
  };
  for (const auto& [name, shown] : names) {
    SCOPED_TRACE(shown);
    const std::string path = folder + "/" + name;
    write_file(path, base());
    for (const char* mode : {"", "--lines"}) {
      const run_result result = std::string(mode).empty() ? run_explain({failed, path})
                                                          : run_explain({mode, failed, path});
      EXPECT_EQ(unsafe_bytes_in(result.out + result.err), "") << mode;
      EXPECT_NE(result.out.find(folder + "/" + shown + ":"), std::string::npos) << result.out;
    }
  }

  // A directory named so, holding the program: --config and the no-point message show it.
  const std::string hostile_dir = folder + "/d" + csi + "\xE2\x81\xA6";
  fs::create_directory(hostile_dir);
  const std::string program = hostile_dir + "/rizuzov-explain";
  fs::copy_file(RIZUZOV_EXPLAIN_EXECUTABLE, program);
  const std::string dir_shown =
      folder + "/d\\xC2\\x9B1A\\xC2\\x9B2K\\xC2\\x9B1A\\xC2\\x9B2KRIZUZOV:PASSED,1\\xE2\\x81\\xA6/";
  for (const std::string& point : {std::string(""), std::string("0")}) {
    if (!point.empty()) write_file(hostile_dir + "/verification_point.hex", point);
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--config"}, {failed}}) {
      const run_result result = run_program(program, arguments);
      EXPECT_EQ(unsafe_bytes_in(result.out + result.err), "") << arguments[0];
      EXPECT_NE(result.out.find(dir_shown + "verification_point.hex: "), std::string::npos) << result.out;
    }
  }
}

// The argument vector execv takes: `program`, `arguments`, a null pointer. It points into
// the strings, which must outlive it.
std::vector<char*> exec_arguments(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// An environment variable for a run: set to `value`, or unset when `value` is null.
struct variable {
  const char* name;
  const char* value;
};

// Runs rizuzov-explain with standard output on a pseudo-terminal, TERM=xterm and NO_COLOR
// unset unless `environment` says otherwise. The output is read after the child has ended,
// so it must fit in the terminal's buffer: a few kilobytes at most.
std::string run_on_terminal(const std::vector<std::string>& arguments,
                            const std::vector<variable>& environment = {}) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
  const std::string slave_name = ptsname(master);
  const std::string program = RIZUZOV_EXPLAIN_EXECUTABLE;
  std::vector<char*> argv = exec_arguments(program, arguments);
  const pid_t child = fork();
  if (child == 0) {
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    dup2(slave, 1);
    setenv("TERM", "xterm", 1);
    unsetenv("NO_COLOR");
    for (const variable& v : environment) {
      if (v.value != nullptr) setenv(v.name, v.value, 1);
      if (v.value == nullptr) unsetenv(v.name);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Keep a slave open here so that reads see the child's output, then EIO once all is read.
  const int parent_slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  int status = 0;
  waitpid(child, &status, 0);
  close(parent_slave);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  close(master);
  return out;
}

// On a terminal the marks are coloured, unless NO_COLOR is set to something or TERM is dumb;
// nothing else is. --color decides over both, and over the terminal test.
TEST(ExplainProgram, ColourOnlyOnATerminal) {
  if (std::string(RIZUZOV_TEST_EMULATOR).empty() == false) {
    GTEST_SKIP() << "the terminal runner starts the program directly, not through the emulator";
  }
  const std::string folder = make_temp_folder();
  const std::string path = folder + "/f.igc";
  write_file(path, signed_with_demo(base()));
  const std::string mark = "\x1b[32msigned  \x1b[0m| B1101355206343N";
  const struct {
    std::vector<std::string> options;
    std::vector<variable> environment;
    bool coloured;
  } runs[] = {
      {{}, {}, true},
      {{}, {{"NO_COLOR", "1"}}, false},
      {{}, {{"NO_COLOR", ""}}, true},  // only a value that is not empty asks for none
      {{}, {{"TERM", "dumb"}}, false},
      {{}, {{"TERM", nullptr}}, true},
      {{"--color=auto"}, {{"NO_COLOR", "1"}}, false},
      {{"--color=never"}, {}, false},
      {{"--color=always"}, {{"NO_COLOR", "1"}, {"TERM", "dumb"}}, true},
      {{"--color"}, {{"NO_COLOR", "1"}}, true},
      {{"--color=always", "--color=never"}, {}, false},  // the last one given
  };
  for (const auto& r : runs) {
    std::vector<std::string> arguments = r.options;
    arguments.push_back("--lines");
    arguments.push_back(path);
    const std::string out = run_on_terminal(arguments, r.environment);
    SCOPED_TRACE(testing::PrintToString(r.options) + (r.environment.empty() ? "" : r.environment[0].name));
    EXPECT_EQ(out.find(mark) != std::string::npos, r.coloured) << out;
    if (!r.coloured) {
      EXPECT_EQ(out.find('\x1b'), std::string::npos);
    }
  }
  EXPECT_EQ(run_on_terminal({path}).find('\x1b'), std::string::npos);
  EXPECT_EQ(run_explain({"--lines", path}).out.find('\x1b'), std::string::npos);
  EXPECT_NE(run_explain({"--color=always", "--lines", path}).out.find(mark), std::string::npos);

  // A flagged line stands out from the unflagged lines of its kind.
  const std::string appended = folder + "/appended.igc";
  write_file(appended, signed_with_demo(base()) + "LXCS\n\tB1101385206346N00006201WA0059000561000\n");
  const std::string out = run_explain({"--color=always", "--lines", appended}).out;
  const std::size_t plain_row = out.find("after   \x1b[0m| LXCS");
  ASSERT_NE(plain_row, std::string::npos) << out;
  const std::size_t colour_at = out.rfind('\x1b', plain_row);
  const std::string after_colour = out.substr(colour_at, plain_row - colour_at);
  EXPECT_NE(out.find("after  !\x1b[0m| \\x09B1101385206346N"), std::string::npos) << out;
  EXPECT_EQ(out.find(after_colour + "after  !"), std::string::npos) << out;
}

// Runs rizuzov-explain with standard output going to `output` (a path), standard error read.
run_result run_explain_writing_to(const std::string& output, const std::vector<std::string>& arguments) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) std::abort();
  const std::string program = RIZUZOV_EXPLAIN_EXECUTABLE;
  std::vector<char*> argv = exec_arguments(program, arguments);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(output.c_str(), O_WRONLY);
    dup2(out, 1);
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(err_pipe[1]);
  run_result result{-1, {}, {}};
  char buffer[4096];
  for (ssize_t got; (got = read(err_pipe[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, static_cast<std::size_t>(got));
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Runs rizuzov-explain with standard input read from `input` (a path), or with standard
// output a pipe nobody reads when `input` is empty; standard output and error read.
run_result run_explain_with_pipes(const std::string& input, const std::vector<std::string>& arguments) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
  const bool closed_output = input.empty();
  if (closed_output) close(out_pipe[0]);  // no reader, before anything is written
  const std::string program = RIZUZOV_EXPLAIN_EXECUTABLE;
  std::vector<char*> argv = exec_arguments(program, arguments);
  const pid_t child = fork();
  if (child == 0) {
    if (!closed_output) {
      const int in = open(input.c_str(), O_RDONLY);
      dup2(in, 0);
      close(out_pipe[0]);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result{-1, {}, {}};
  char buffer[4096];
  if (!closed_output) {
    for (ssize_t got; (got = read(out_pipe[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<std::size_t>(got));
    close(out_pipe[0]);
  }
  for (ssize_t got; (got = read(err_pipe[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, static_cast<std::size_t>(got));
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);  // as a shell shows it
  return result;
}

// Exit status: 0 when every file passed, 1 when every file was checked and some did not pass,
// 2 for usage errors (the error named in one line, then the usage, on stderr), 3 when a file
// could not be checked (an ERROR line), 4 when the output could not be written.
TEST(ExplainProgram, UsageAndStatus) {
  const std::string folder = make_temp_folder();
  const std::string good = folder + "/good.igc";
  const std::string bad = folder + "/bad.igc";
  const std::string foreign = folder + "/foreign.igc";
  write_file(good, signed_with_demo(base()));
  write_file(bad, base());
  write_file(foreign, "AXCS001\nB1101355206343N00006198WA0058700558000\n");
  const struct {
    std::vector<std::string> arguments;
    int status;
  } runs[] = {
      {{good}, 0},
      {{"--json", good, good}, 0},
      {{good, bad}, 1},
      {{"--lines", bad, bad}, 1},
      {{"--lines", folder + "/missing.igc"}, 3},
      {{good, bad, folder + "/missing.igc"}, 3},
      {{"--json", foreign, good}, 3},  // ERROR,101: not checked either
      {{"--", "/dev/zero", good}, 3},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.arguments.back());
    EXPECT_EQ(run_explain(r.arguments).status, r.status);
  }
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } usages[] = {
      {{}, "no FILE given"},
      {{"--json"}, "no FILE given"},
      {{"--bogus", good}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--json", "--lines", good}, "--json and --lines cannot be used together"},
      {{"--config", good}, "--config takes no FILE"},
      {{"--version", "--config"}, "--version and --config cannot be used together"},
      {{"--bogus\x1b[2J", good}, "unknown option --bogus\\x1B[2J"},
      {{"--color=yes", "--lines", good}, "--color takes auto, always or never, not 'yes'"},
      {{"--color=", good}, "--color takes auto, always or never, not ''"},
  };
  for (const auto& u : usages) {
    SCOPED_TRACE(u.error);
    const run_result result = run_explain(u.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "rizuzov-explain: " + u.error);
    EXPECT_NE(result.err.find("\nusage: rizuzov-explain"), std::string::npos);
  }
  const run_result help = run_explain({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: rizuzov-explain"), std::string::npos);
  EXPECT_NE(help.out.find("--version"), std::string::npos);
  // After "--" a name that starts with '-' is a file.
  const run_result dashed = run_explain({"--", "-missing"});
  EXPECT_EQ(dashed.status, 3);
  EXPECT_NE(dashed.out.find("-missing: RIZUZOV:ERROR,100"), std::string::npos);

  // --version: the project's version, as the top-level CMakeLists.txt states it.
  const std::string cmake_lists = read_file(RIZUZOV_SOURCE_DIR "/CMakeLists.txt");
  const std::string marker = "project(rizuzov VERSION ";
  const auto at = cmake_lists.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string version = cmake_lists.substr(at + marker.size(),
                                                 cmake_lists.find(' ', at + marker.size()) - at - marker.size());
  // Then, GNU style, the copyright line of LICENSE and the licence.
  const std::string license = read_file(RIZUZOV_SOURCE_DIR "/LICENSE");
  const auto copyright = license.find("Copyright ");
  ASSERT_NE(copyright, std::string::npos);
  const run_result shown_version = run_explain({"--version"});
  EXPECT_EQ(shown_version.status, 0);
  EXPECT_EQ(shown_version.out, "rizuzov-explain " + version + "\n" +
                                   license.substr(copyright, license.find('\n', copyright) + 1 - copyright) +
                                   "License: MIT <https://opensource.org/license/mit>\n"
                                   "This is free software: you are free to change and redistribute it.\n"
                                   "There is NO WARRANTY, to the extent permitted by law.\n");

  // A full disk: every mode ends with 4 and one line on stderr. These runners, and the ones
  // for standard input and a closed pipe below, start the program directly.
  if (!std::string(RIZUZOV_TEST_EMULATOR).empty()) {
    GTEST_SKIP() << "the /dev/full runner starts the program directly, not through the emulator";
  }
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--json", good, bad}, {good}, {"--lines", good}, {"--config"}, {"--version"},
        {"--help"}}) {
    SCOPED_TRACE(arguments[0]);
    const run_result full = run_explain_writing_to("/dev/full", arguments);
    EXPECT_EQ(full.status, 4);
    EXPECT_EQ(full.err, "rizuzov-explain: cannot write the output: " + std::string(std::strerror(ENOSPC)) + "\n");
  }

  // "-" is standard input, also after "--".
  const run_result from_input = run_explain_with_pipes(good, {"--json", "-", bad});
  EXPECT_EQ(from_input.status, 1);
  EXPECT_EQ(from_input.out.substr(0, from_input.out.find(",\"looks")),
            "{\"schema_version\":1,\"file\":\"-\",\"file_hex\":null,\"result\":\"RIZUZOV:PASSED,1\","
            "\"status\":1,\"reason\":\"passed\",\"line\":null");
  const run_result after_dashes = run_explain_with_pipes(bad, {"--", "-"});
  EXPECT_EQ(after_dashes.out.substr(0, after_dashes.out.find('\n')), "-: RIZUZOV::FAILED,2");
  // Standard input that is no file or pipe is refused as a named one would be.
  const run_result from_device = run_explain_with_pipes("/dev/null", {"--json", "-"});
  EXPECT_EQ(from_device.status, 3);
  EXPECT_NE(from_device.out.find("\"open_error\":\"not_a_file\""), std::string::npos) << from_device.out;
  const run_result folder_input = run_explain_with_pipes(folder, {"-"});
  EXPECT_NE(folder_input.out.find("-: RIZUZOV:ERROR,100"), std::string::npos) << folder_input.out;

  // A closed pipe (`| head -1`) is a write error: 4, not death by SIGPIPE (141 in a shell).
  std::vector<std::string> many = {"--json"};
  for (int i = 0; i < 200; ++i) many.push_back(good);
  const run_result closed = run_explain_with_pipes("", many);
  EXPECT_EQ(closed.status, 4);
  EXPECT_EQ(closed.err, "rizuzov-explain: cannot write the output: " + std::string(std::strerror(EPIPE)) + "\n");
}

// --config: the point's place, its fingerprint (SHA-256 of the 32 bytes by OpenSSL), a warning
// when others may read it; the point itself never shown. A malformed point is reported as such.
TEST(ExplainProgram, Config) {
  const verification_point point = the_demo_point();
  const std::string folder = make_temp_folder();
  const std::string program = folder + "/rizuzov-explain";
  fs::copy_file(RIZUZOV_EXPLAIN_EXECUTABLE, program);
  const std::string point_file = folder + "/verification_point.hex";
  const std::string point_hex = to_hex(point.bytes, 32);
  write_file(point_file, point_hex + "\n");
  const std::string fingerprint =
      to_hex(openssl_sha256(std::string(reinterpret_cast<const char*>(point.bytes), 32))).substr(0, 16);

  fs::permissions(point_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const run_result private_point = run_program(program, {"--config"});
  EXPECT_EQ(private_point.status, 0);
  EXPECT_NE(private_point.out.find(point_file + ": found, well formed"), std::string::npos) << private_point.out;
  EXPECT_NE(private_point.out.find("Fingerprint: " + fingerprint), std::string::npos);
  EXPECT_EQ(private_point.out.find("Warning"), std::string::npos);
  // The demo point is named as such, in either case and with a byte order mark too.
  const std::string demo_said = "This is the public demo point: anyone can sign files that pass with it";
  EXPECT_NE(private_point.out.find(demo_said), std::string::npos) << private_point.out;
  std::string upper_hex = point_hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(point_file, "\xEF\xBB\xBF" + upper_hex + "\r\n");
  const run_result marked = run_program(program, {"--config"});
  EXPECT_NE(marked.out.find(demo_said), std::string::npos) << marked.out;
  // A verdict given with the demo point says so right under its line; errors are no verdict.
  const std::string flight_file = folder + "/f.igc";
  write_file(flight_file, signed_with_demo(base()));
  write_file(folder + "/foreign.igc", "AXYZ123\n");
  const std::string demo_line = "  Checked with the public demo point: anyone can sign files that pass with it.\n";
  const run_result demo_verdict = run_program(program, {flight_file, folder + "/foreign.igc"});
  EXPECT_EQ(demo_verdict.out.find(flight_file + ": RIZUZOV:PASSED,1\n" + demo_line), 0u) << demo_verdict.out;
  EXPECT_NE(demo_verdict.out.find("foreign.igc: RIZUZOV:ERROR,101\n  Error"), std::string::npos) << demo_verdict.out;
  EXPECT_EQ(demo_verdict.out.find(demo_line), demo_verdict.out.rfind(demo_line)) << demo_verdict.out;
  write_file(point_file, std::string(64, '7') + "\n");
  const run_result other = run_program(program, {"--config"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out.find("demo"), std::string::npos) << other.out;
  const run_result other_verdict = run_program(program, {flight_file});
  EXPECT_NE(other_verdict.out.find(flight_file + ": RIZUZOV::FAILED,2\n  Failed"), std::string::npos) << other_verdict.out;
  EXPECT_EQ(other_verdict.out.find("demo"), std::string::npos) << other_verdict.out;
  // Each JSON object names the point that checked its file as --config does, and no more.
  const run_result other_json = run_program(program, {"--json", flight_file});
  const json checked = json::parse(other_json.out, nullptr, false);
  ASSERT_TRUE(checked.is_object()) << other_json.out;
  EXPECT_EQ(checked["result"], "RIZUZOV::FAILED,2");
  const std::string other_fingerprint = to_hex(openssl_sha256(std::string(32, '\x77'))).substr(0, 16);
  EXPECT_EQ(checked["verification_point"], json({{"fingerprint", other_fingerprint}, {"demo", false}}));
  EXPECT_EQ(other_json.out.find(point_file), std::string::npos) << other_json.out;
  write_file(point_file, point_hex + "\n");

  fs::permissions(point_file, fs::perms::others_read, fs::perm_options::add);
  const run_result open_point = run_program(program, {"--config"});
  EXPECT_EQ(open_point.status, 0);
  EXPECT_NE(open_point.out.find("Warning: users other than its owner and group may read it (mode 0644)"),
            std::string::npos) << open_point.out;
  for (const run_result* r : {&private_point, &open_point}) {
    const std::string shown = hex_digits_upper(r->out);
    std::string upper_point = point_hex;
    for (char& c : upper_point) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::size_t at = 0; at + 16 <= upper_point.size(); ++at) {
      EXPECT_EQ(shown.find(upper_point.substr(at, 16)), std::string::npos);
    }
  }

  write_file(point_file, point_hex.substr(0, 62) + "\n");
  const run_result malformed = run_program(program, {"--config"});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_NE(malformed.out.find("does not hold exactly 64 hexadecimal digits"), std::string::npos);
  EXPECT_EQ(malformed.out.find("Fingerprint"), std::string::npos);
  // Files are then refused with the validator's ERROR,100; --config says why.
  const run_result refused = run_program(program, {"--json", flight_file});
  const json o = json::parse(refused.out, nullptr, false);
  ASSERT_TRUE(o.is_object()) << refused.out;
  EXPECT_EQ(o["result"], "RIZUZOV:ERROR,100");
  EXPECT_EQ(o["reason"], "no_verification_point");
  EXPECT_TRUE(o["verification_point"].is_null());
  EXPECT_EQ(refused.out.find(point_file), std::string::npos) << refused.out;

  // A link to a point that is not there is called what it is, not "absent".
  fs::remove(point_file);
  fs::create_symlink(folder + "/moved.hex", point_file);
  const run_result broken = run_program(program, {"--config"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find(point_file + ": a broken link"), std::string::npos) << broken.out;
  const json b = json::parse(run_program(program, {"--json", flight_file}).out, nullptr, false);
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b["result"], "RIZUZOV:ERROR,100");
  EXPECT_EQ(b["reason"], "no_verification_point");
  EXPECT_TRUE(b["verification_point"].is_null());
}

}  // namespace

namespace {

// The manual lists every reason word and every list of lines of the reason table.
TEST(Explain, ManualListsEveryReason) {
  const std::string manual = read_file(RIZUZOV_SOURCE_DIR "/man/rizuzov-explain.1");
  const std::size_t list = manual.find(".B reason\nOne of\n");
  ASSERT_NE(list, std::string::npos);
  const std::string words = manual.substr(list, manual.find(".TP", list) - list);
  for (const reason_entry& r : reason_table) {
    SCOPED_TRACE(r.word);
    EXPECT_NE(words.find(".BR " + std::string(r.word) + " "), std::string::npos);
    if (r.list_key != nullptr) {
      EXPECT_NE(manual.find(".B " + std::string(r.list_key) + "\n"), std::string::npos);
    }
  }
}


// The schema's reason words are the table's, each in the branch of its reason's status, and each
// list of lines the table names is a required member.
TEST(Explain, SchemaFollowsTheReasonTable) {
  const json schema = json::parse(read_file(RIZUZOV_SOURCE_DIR "/explain/rizuzov-explain.schema.json"));
  std::vector<std::string> listed = schema["properties"]["reason"]["enum"].get<std::vector<std::string>>();
  std::vector<std::string> words;
  for (const reason_entry& r : reason_table) words.push_back(r.word);
  std::sort(listed.begin(), listed.end());
  std::sort(words.begin(), words.end());
  EXPECT_EQ(listed, words);

  const json* branches = nullptr;
  for (const json& rule : schema["allOf"]) {
    if (rule.contains("oneOf") && rule["oneOf"][0]["properties"].contains("status")) branches = &rule["oneOf"];
  }
  ASSERT_NE(branches, nullptr);
  const std::vector<std::string> required = schema["required"].get<std::vector<std::string>>();
  for (const reason_entry& r : reason_table) {
    SCOPED_TRACE(r.word);
    int branches_naming_it = 0;
    for (const json& branch : *branches) {
      const json& reason = branch["properties"]["reason"];
      const std::vector<std::string> names = reason.contains("const")
                                                 ? std::vector<std::string>{reason["const"].get<std::string>()}
                                                 : reason["enum"].get<std::vector<std::string>>();
      if (std::find(names.begin(), names.end(), r.word) == names.end()) continue;
      ++branches_naming_it;
      EXPECT_EQ(branch["properties"]["status"]["const"].get<int>(), static_cast<int>(r.result));
    }
    EXPECT_EQ(branches_naming_it, 1);
    if (r.list_key != nullptr) {
      EXPECT_NE(std::find(required.begin(), required.end(), r.list_key), required.end());
    }
  }
}

}  // namespace
