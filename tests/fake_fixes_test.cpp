// Files that other programs read as holding fixes the signature does not vouch for must not
// pass: fixes hidden after the security record, fixes broken up by white space or a NUL, and
// any file at all under a verification point of small order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "config/verification_point.h"
#include "fixture_signer.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string passed = "RIZUZOV:PASSED,1\n";
const std::string failed = "RIZUZOV::FAILED,2\n";
const std::string error_100 = "RIZUZOV:ERROR,100\n";

std::string verdict_of(const std::string& bytes) {
  static const std::string folder = make_temp_folder();
  static int counter = 0;
  const std::string path = folder + "/f" + std::to_string(counter++) + ".igc";
  write_file(path, bytes);
  const run_result result = run_rizuzov({path});
  EXPECT_EQ(result.err, "");
  return result.out;
}

std::string example(const char* name) {
  const std::string bytes = read_file(std::string(RIZUZOV_SOURCE_DIR "/examples/") + name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// Ten fixes continuing the xctrack example's track, one second apart.
std::string ten_fixes() {
  std::string fixes;
  for (int i = 0; i < 10; ++i) fixes += "B16275" + std::to_string(4 + i % 6) + "4845381N00824437EA008060089373\r\n";
  return fixes;
}

// After the security record a fix fails the file however it is hidden: behind a 0x1A, white
// space, control bytes, a byte order mark or a NUL. What is no fix still passes.
TEST(FakeFixes, AfterTheSecurityRecord) {
  const std::string genuine = example("xctrack-2020-09-04.igc");
  ASSERT_EQ(verdict_of(genuine), passed);
  const std::string fix = "B1627544845381N00824437EA008060089373";
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"0x1A, then ten fixes", "\x1A" + ten_fixes(), failed},
      {"0x1A and a fix on its line", "\x1A" + fix + "\r\n", failed},
      {"an L line, then 0x1A, then a fix", "LXCS\r\n\x1A\r\n" + fix + "\r\n", failed},
      {"space before a fix", " " + fix + "\r\n", failed},
      {"tab before a fix", "\t" + fix + "\r\n", failed},
      {"byte order mark before a fix", "\xEF\xBB\xBF" + fix + "\r\n", failed},
      {"NUL before a fix", "\0"s + fix + "\r\n", failed},
      {"fix glued behind a 255-character L line", "L" + std::string(254, ' ') + fix + "\r\n", failed},
      {"trailing 0x1A", "\x1A", passed},
      {"L lines behind a 0x1A", "\x1ALXCS note\r\nLXCS another\r\n", passed},
      {"an L line quoting a fix", "LXCS " + fix + "\r\n", failed},
      {"an L line quoting part of a fix", "LXCS " + fix.substr(0, 14) + "\r\n", passed},
      {"a line of only white space", "  \t \r\n", passed},
      {"further G lines", "G0123456789ABCDEF\r\nGFEDCBA\r\n", passed},
      {"lower-case b", "b" + fix.substr(1) + "\r\n", passed},
  };
  for (const auto& [name, suffix, verdict] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(verdict_of(genuine + suffix), verdict);
  }
  // Before the security record a 0x1A still ends the text: no security record, no pass.
  const std::size_t code_at = genuine.rfind("\r\nG") + 2;
  EXPECT_EQ(verdict_of(genuine.substr(0, code_at) + "\x1A" + genuine.substr(code_at)), failed);
}

// A fix whose columns shift or whose text a NUL cuts reads differently elsewhere than what
// was signed; white space and NULs where no fixed column moves change nothing.
TEST(FakeFixes, BrokenUpBeforeTheSecurityRecord) {
  const std::string genuine = example("triadis-2016-05-16.igc");
  ASSERT_EQ(verdict_of(genuine), passed);
  // The flight's first fix; its I record puts the engine noise level in columns 39 to 41.
  const std::size_t at = genuine.find("\r\nB") + 2;
  const std::size_t end = genuine.find("\r\n", at);
  const std::string fix = genuine.substr(at, end - at);
  ASSERT_GE(fix.size(), 41u);
  auto with_fix = [&](const std::string& replacement) {
    return genuine.substr(0, at) + replacement + genuine.substr(end);
  };
  // Two spaces in front of the extension columns: the noise level read from columns 39 to
  // 41 is no longer the one recorded.
  const std::string shifted = fix.substr(0, 35) + "  " + fix.substr(35);
  ASSERT_NE(shifted.substr(38, 3), fix.substr(38, 3));

  const std::size_t header = genuine.find("HFDTE");
  const std::size_t header_end = genuine.find("\r\n", header);
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"spaces before the extension columns", with_fix(shifted), failed},
      {"space in the pressure altitude", with_fix(fix.substr(0, 26) + " " + fix.substr(26)), failed},
      {"tab in the time", with_fix(fix.substr(0, 3) + "\t" + fix.substr(3)), failed},
      {"NUL inside the fix", with_fix(fix.substr(0, 20) + "\0"s + fix.substr(20)), failed},
      {"an invented fix behind a NUL", with_fix(fix + "\r\n\0"s + fix), failed},
      {"white space before and after the fix", with_fix("  " + fix + " \t "), passed},
      {"NUL bytes after the fix", with_fix(fix + "\0\0 \t"s), passed},
      {"text behind a NUL after the fix", with_fix(fix + "\0 x"s), failed},
      {"space and NUL bytes after a header's text",
       genuine.substr(0, header_end) + " \0 anything"s + genuine.substr(header_end), passed},
  };
  for (const auto& [name, file, verdict] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(verdict_of(file), verdict);
  }
  // White space inside a signed header: its text is no fixed-column record.
  std::string spaced = genuine;
  spaced.insert(header + 5, "  ");
  EXPECT_EQ(verdict_of(spaced), passed) << "white space in a header";
}

std::string with_lf_line_ends(std::string bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

// `file` with `text` put in front of the line end of the first line that starts with `start`.
std::string at_end_of_line(const std::string& file, const std::string& start, const std::string& text) {
  const std::size_t line = file.find("\n" + start) + 1;
  std::size_t end = file.find('\n', line);
  if (file[end - 1] == '\r') --end;
  return file.substr(0, end) + text + file.substr(end);
}

// Python's str.splitlines, \R in Java, Perl and PCRE, Java's Scanner and JavaScript's
// multi-line ^ also start a line after VT, FF, FS, GS, RS, NEL, LS and PS: a fix behind one of
// them is a fix to those programs, wherever it stands, while nothing signed it as one.
TEST(FakeFixes, BehindLineSeparators) {
  const std::string fix = "B1627544845381N00824437EA008060089373";
  const std::vector<std::pair<const char*, std::string>> separators = {
      {"VT", "\x0B"},          {"FF", "\x0C"},          {"FS", "\x1C"},
      {"GS", "\x1D"},          {"RS", "\x1E"},          {"NEL", "\x85"},
      {"NEL as UTF-8", "\xC2\x85"}, {"LS", "\xE2\x80\xA8"}, {"PS", "\xE2\x80\xA9"},
  };
  for (const bool lf : {false, true}) {
    std::string genuine = example("xctrack-2020-09-04.igc");
    if (lf) genuine = with_lf_line_ends(genuine);
    const std::string eol = lf ? "\n" : "\r\n";
    ASSERT_EQ(verdict_of(genuine), passed);
    const std::size_t code_at = genuine.find(eol + "G") + eol.size();
    for (const auto& [name, separator] : separators) {
      const std::string hidden = separator + fix;
      const std::vector<std::pair<const char*, std::string>> places = {
          {"in an L record", at_end_of_line(genuine, "LXCTSTATS", hidden)},
          {"in an HO header", at_end_of_line(genuine, "HOSITSite", hidden)},
          {"behind a NUL in a signed header", at_end_of_line(genuine, "HFDTE", "\0"s + hidden)},
          {"in a line a NUL makes short", genuine.substr(0, code_at) + "X\0"s + hidden + eol +
                                              genuine.substr(code_at)},
          {"behind spaces, a tab and a NUL", at_end_of_line(genuine, "LXCTSTATS", separator + " \t\0 "s + fix)},
          {"in the security record line", genuine.substr(0, genuine.size() - eol.size()) + hidden + eol},
          {"in an L record after the security record", genuine + "LXCS note" + hidden + eol},
      };
      for (const auto& [place, file] : places) {
        SCOPED_TRACE(std::string(name) + " " + place + (lf ? ", LF" : ", CR LF"));
        EXPECT_EQ(verdict_of(file), failed);
      }
      // Neighbours: no B and digit behind the separator.
      SCOPED_TRACE(std::string(name) + (lf ? ", LF" : ", CR LF"));
      EXPECT_EQ(verdict_of(at_end_of_line(genuine, "LXCTSTATS", separator + "BERG 1")), passed);
      EXPECT_EQ(verdict_of(at_end_of_line(genuine, "LXCTSTATS", separator + "b1627")), passed);
      EXPECT_EQ(verdict_of(at_end_of_line(genuine, "LXCTSTATS", separator + "XB1627")), passed);
    }
    // UTF-8 names: 0x85 is the second byte of Å, ą and х.
    EXPECT_EQ(verdict_of(at_end_of_line(genuine, "HOSITSite", " \xC3\x85" "BERG 2")), passed);
    EXPECT_EQ(verdict_of(at_end_of_line(genuine, "HOSITSite", " \xC4\x85" "B")), passed);
  }
}

// The separator and the fix behind it may fall into two 255-character pieces of one line:
// a comment padded so that a VT and a B end its first piece leaves only the digits of a
// signed record for the second. The digest is that of a K record; splitlines reads a fix.
TEST(FakeFixes, BehindASeparatorAcrossPieces) {
  std::uint8_t point[32];
  demo_point(point);
  const std::string digits = "1627544845381N00824437EA008060089373";
  const std::string content = "AKZM001HFDTEDATE:040920,01K" + digits;
  const std::string code = "G" + reference_security_code(content, point) + "\r\n";
  auto file = [&](const std::string& last_two) {
    const std::string comment = "LXCS" + std::string(255 - 4 - 2, ' ') + last_two;
    return "AKZM001\r\nHFDTEDATE:040920,01\r\nK \r\n" + comment + digits + "\r\n" + code;
  };
  EXPECT_EQ(verdict_of(file("\x0B" "B")), failed);
  EXPECT_EQ(verdict_of(file(" \x0B")), passed) << "VT, then a piece that starts with digits";
  EXPECT_EQ(verdict_of(file("  ")), passed) << "no separator: one comment line to everyone";
}

// Programs that end lines at LF only (fgets, split('\n'), Go's scanner) or drop every CR do
// not end one at a lone CR; programs that split at CR LF only do not end one at a lone LF.
// A fix whose line end they do not see runs on into what follows it; a fix behind a line end
// they do not see runs on from what precedes it.
TEST(FakeFixes, LineEndsOtherReadersDoNotSee) {
  const std::string fix = "B1627544845381N00824437EA008060089373";
  const std::string altitude_cut = fix.substr(0, 29);  // ...EA0080 | 60089373
  ASSERT_EQ(altitude_cut.substr(23), "EA0080");
  for (const bool lf : {false, true}) {
    std::string genuine = example("xctrack-2020-09-04.igc");
    if (lf) genuine = with_lf_line_ends(genuine);
    const std::string eol = lf ? "\n" : "\r\n";
    ASSERT_EQ(verdict_of(genuine), passed);
    const std::size_t at = genuine.find(fix);
    auto with_fix = [&](const std::string& replacement) {
      return genuine.substr(0, at) + replacement + genuine.substr(at + fix.size());
    };
    std::string one_per_line;
    for (const char c : fix) one_per_line += std::string(1, c) + "\r";
    std::string cr_only = with_lf_line_ends(genuine);
    std::replace(cr_only.begin(), cr_only.end(), '\n', '\r');
    const std::size_t cr_at = cr_only.find(fix);
    auto cr_only_with_fix = [&](const std::string& replacement) {
      return cr_only.substr(0, cr_at) + replacement + cr_only.substr(cr_at + fix.size());
    };
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"lone CR inside the altitude", with_fix(altitude_cut + "\r" + fix.substr(29)), failed},
        {"CR, a digit, CR inside the fix", with_fix(altitude_cut + "\r6\r" + fix.substr(30)), failed},
        {"an invented fix, one character per line", with_fix(fix + eol + one_per_line), failed},
        {"lone LF inside the fix", with_fix(altitude_cut + "\n" + fix.substr(29)), lf ? passed : failed},
        {"the file's own line end inside the fix", with_fix(altitude_cut + eol + fix.substr(29)), passed},
        // They read the fix as part of the comment, and never see it.
        {"a comment joined to the fix by a lone CR", with_fix("LXCS note\r" + fix), failed},
        {"a comment ended by a lone LF before the fix", with_fix("LXCS note\n" + fix), lf ? passed : failed},
        {"LF-only comments after the fix", with_fix(fix + eol + "LXCS one\nLXCS two"), passed},
        // Every fix is led by line ends of one kind: they read one L record where others read
        // two and the fix between them.
        {"a fix between two lone CRs, an L record on either side",
         with_fix("LXCS one\r" + fix + "\rLXCS two"), failed},
        {"a fix between two lone LFs, an L record on either side",
         with_fix("LXCS one\n" + fix + "\nLXCS two"), lf ? passed : failed},
        {"a fix between two CR LF pairs, an L record on either side",
         with_fix("LXCS one\r\n" + fix + "\r\nLXCS two"), lf ? failed : passed},
        // B and thirteen digits go on from a 255-character L record: only a reader that cuts
        // lines at 255 characters sees a fix, the one signed.
        {"half a fix behind a 255-character L record",
         with_fix("L" + std::string(254, 'x') + fix.substr(0, 14) + eol + fix.substr(14)), failed},
        {"CR-only file: a fix between two lone CRs, an L record on either side",
         cr_only_with_fix("LXCS one\r" + fix + "\rLXCS two"), passed},
        {"CR-only file: lone CR inside the altitude",
         cr_only_with_fix(altitude_cut + "\r" + fix.substr(29)), passed},
        {"CR-only file: an invented fix, one character per line",
         cr_only_with_fix(fix + "\r" + one_per_line), passed},
    };
    ASSERT_EQ(verdict_of(cr_only), passed);
    for (const auto& [name, file, verdict] : cases) {
      SCOPED_TRACE(std::string(name) + (lf ? ", LF" : ", CR LF"));
      EXPECT_EQ(verdict_of(file), verdict);
    }
  }
  // A fix at the very start, behind an empty LF line, then the CR LF flight, signed: every
  // line end before the security record leads that fix, LF and CR LF among them.
  std::uint8_t point[32];
  demo_point(point);
  std::string unsigned_flight = example("xctrack-2020-09-04.igc");
  unsigned_flight.resize(unsigned_flight.find("\r\nG") + 2);
  EXPECT_EQ(verdict_of(sign_flight("\n" + fix + "\r\n" + unsigned_flight, point)), passed);
  EXPECT_EQ(verdict_of(sign_flight(fix + "\n" + unsigned_flight, point)), failed) << "no CR LF pair after it";
  // CR CR LF after every line, as some recorders write.
  std::string doubled;
  for (const char c : example("xctrack-2020-09-04.igc")) doubled += c == '\n' ? "\r\n" : std::string(1, c);
  EXPECT_EQ(verdict_of(doubled), passed);
}

// A genuine log behind a UTF-16 byte order mark, with a UTF-16LE flight after its security
// record: readers that honour the mark read the signed ASCII as CJK characters and only the
// appended fixes, which to this reader hold no B at a line start. The mark fails the file.
TEST(FakeFixes, WideByteOrderMark) {
  const std::string genuine = example("xctrack-2020-09-04.igc");
  // Each fix behind U+3000, UTF-16LE: 00 30, then every ASCII character followed by a NUL.
  std::string wide_flight = "\x00\x30"s;
  for (const char c : ten_fixes()) wide_flight += std::string(1, c) + (c == '\n' ? "\0\x00\x30"s : "\0"s);
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"UTF-16LE mark, a UTF-16LE flight after", "\xFF\xFE" + genuine + wide_flight, failed},
      {"UTF-16LE mark alone", "\xFF\xFE" + genuine, failed},
      {"UTF-16BE mark", "\xFE\xFF" + genuine, failed},
      {"UTF-32BE mark", "\0\0\xFE\xFF"s + genuine, failed},
      {"no mark, the UTF-16LE flight after", genuine + wide_flight, passed},
      {"UTF-8 mark", "\xEF\xBB\xBF" + genuine, passed},
  };
  for (const auto& [name, file, verdict] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(verdict_of(file), verdict);
  }
}

// Under a point of small order every digest gives the code 0, so a file stating 64 zeros
// would pass whatever it holds: such a point is refused like a malformed one, in every
// encoding (those Project Wycheproof lists as low-order public values).
TEST(FakeFixes, SmallOrderVerificationPointRefused) {
  if (fs::exists(RIZUZOV_SYSCONFDIR "/rizuzov/verification_point.hex")) {
    GTEST_SKIP() << "an installed point file would answer for a missing one";
  }
  const std::string folder = make_temp_folder();
  const std::string program = folder + "/rizuzov";
  fs::copy_file(RIZUZOV_EXECUTABLE, program);
  const std::string zero_code = folder + "/zero-code.igc";
  write_file(zero_code, "AKZM001\r\nB1101355206343N00006198WA0058700558000\r\nG" +
                            std::string(64, '0') + "\r\n");
  const std::string point_file = folder + "/verification_point.hex";
  const std::string ff = std::string(62, 'f');
  const std::vector<std::string> small_order = {
      std::string(64, '0'),
      std::string(62, '0') + "80",
      "01" + std::string(62, '0'),
      "01" + std::string(60, '0') + "80",
      "ec" + ff.substr(0, 60) + "7f",  // p - 1
      "ec" + ff,
      "ed" + ff.substr(0, 60) + "7f",  // p
      "ed" + ff,
      "ee" + ff.substr(0, 60) + "7f",  // p + 1
      "ee" + ff,
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
  };
  for (const std::string& point : small_order) {
    SCOPED_TRACE(point);
    write_file(point_file, point + "\n");
    const run_result result = run_program(program, {zero_code});
    EXPECT_EQ(result.out, error_100);
    EXPECT_EQ(result.err, "");

    verification_point loaded;
    point_lookup_report report;
    const char* paths[] = {point_file.c_str()};
    EXPECT_FALSE(read_first_verification_point(paths, 1, loaded, &report));
    ASSERT_EQ(report.count, 1u);
    EXPECT_EQ(report.steps[0].status, point_file_low_order);
    EXPECT_EQ(to_hex(loaded.bytes, 32), std::string(64, '0'));  // wiped
  }
  // The demo point is accepted, and the zero code then simply fails.
  std::uint8_t demo[32];
  demo_point(demo);
  write_file(point_file, to_hex(demo, 32) + "\n");
  EXPECT_EQ(run_program(program, {zero_code}).out, failed);
}

}  // namespace
