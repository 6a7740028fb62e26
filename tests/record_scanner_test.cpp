// The record rules: what reaches the digest, where the scan stops, which A records fail.
#include "validator/record_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::string_literals;

// What one scan leaves behind, copied out so that tests can compare it after the stream is closed.
struct scan_result {
  scan_outcome outcome;
  std::string digest;  // raw 32 bytes
  std::string line;    // the line buffer's text at the end of the scan
  // True only when the rule held in the scan state is reason_broken_fix; any other reason reads as
  // false.
  bool broken_fix;
};

scan_result scan(const std::string& bytes) {
  std::FILE* stream = stream_of(bytes);
  static text_reader_with_block storage;
  text_reader& reader = text_reader_start(storage, stream);
  sha256_context context;
  sha256_init(context);
  char line[line_capacity] = {};
  scan_result result;
  scan_state state = start_scan(nullptr);
  result.outcome = scan_records(reader, line, context, state);
  result.broken_fix = state.rule == reason_broken_fix;
  std::uint8_t digest[32];
  sha256_final(context, digest);
  result.digest.assign(reinterpret_cast<char*>(digest), 32);
  result.line = line;
  std::fclose(stream);
  return result;
}

std::string repeat(char c, std::size_t count) { return std::string(count, c); }

// One input with its expected end. The scan reveals a digest and not the bytes behind it, so
// signed_content is hashed with OpenSSL and the two digests are compared.
struct scan_case {
  const char* name;
  std::string file;
  scan_outcome outcome;
  std::string signed_content;  // written out by hand: the bytes that must reach the digest
};

// Guards every rule that decides which bytes are signed and where the scan ends.
TEST(RecordScanner, SignedContentAndOutcome) {
  // 300 characters before the LF. The first piece takes 255 of them, the B and 254 ones; the
  // second is the other 45 ones, and both are signed.
  const std::string b300 = "B" + repeat('1', 299) + "\n";
  // Lengths in these cases count the line end as one character: "C1\n" has 3 and is signed, "BC"
  // at the end of the file has 2 and is not. Literals holding a NUL need the s suffix, or the
  // string would end at the NUL. Some are split in two because an escape takes in the digits after
  // it: "\034" is one byte, "\0" "34" is three.
  const std::vector<scan_case> cases = {
      {"empty file", "", scan_end_of_input, ""},
      {"plain records", "AKZM001\nHFDTE150717\nB1234567\n", scan_end_of_input,
       "AKZM001HFDTE150717B1234567"},
      {"only kept characters count", "B 12\t34\x7F\xC3\xA9~!\r\n", scan_end_of_input, "B1234~!"},
      {"L records are left out, also before the A record", "LXCS first\nAKZM1\nLPLT note\nB12\n",
       scan_end_of_input, "AKZM1B12"},
      {"HO and HP headers are left out, HF is signed",
       "HOPLTPILOT:Ann\nHPGTYGLIDER:Ka6\nHFDTE010203\nHO\n", scan_end_of_input, "HFDTE010203"},
      {"other H letters, lower case o, are signed", "HSCIDABC\nHoXY\n", scan_end_of_input,
       "HSCIDABCHoXY"},
      {"lines under 3 characters are not signed", "H\nB\nC1\n\n", scan_end_of_input, "C1"},
      {"3 characters at end of file without line end", "B\nBCD", scan_end_of_input, "BCD"},
      {"2 characters at end of file", "B1\nBC", scan_end_of_input, "B1"},
      {"spaces-only line adds nothing", "B1\n     \nB2\n", scan_end_of_input, "B1B2"},
      {"short A record is not tested and is signed", "AK\n", scan_end_of_input, "AK"},
      {"lower-case a is no A record", "aXYZ\n", scan_end_of_input, "aXYZ"},
      {"other first characters are signed", " 12\n9AB\n#x\n", scan_end_of_input, "129AB#x"},
      {"G line of 16 characters is signed", "B1\nG" + repeat('A', 14) + "\nB2\n",
       scan_end_of_input, "B1G" + repeat('A', 14) + "B2"},
      {"G line of 17 characters is the security record",
       "B1\nG" + repeat('A', 15) + "\nB2\n", scan_security_record, "B1"},
      {"nothing after the security record is signed",
       "AKZM1\nB1\nG" + repeat('0', 64) + "\nGABCDEF\nB2\nAXXX\n", scan_security_record, "AKZM1B1"},
      {"NUL ends a line's text", "B12\0" "34\nC5\n"s, scan_end_of_input, "B12C5"},
      {"NUL shortens a line below 3", "B\0" "9999\nC5\n"s, scan_end_of_input, "C5"},
      {"NUL first: the line is passed over", "\0B12\nC5\n"s, scan_end_of_input, "C5"},
      {"NUL shortens a G line below the security record", "G1234\0" "5678901234567890\n"s,
       scan_end_of_input, "G1234"},
      {"NUL cuts an A record short of the test", "A\0XYZ\n"s, scan_end_of_input, ""},
      {"0x1A ends the input", "B1\nB23\x1A" "4\nB5\n", scan_end_of_input, "B1B23"},
      {"long line: second piece starting with a digit is signed", b300, scan_end_of_input,
       "B" + repeat('1', 299)},
      {"long line: second piece starting with L is left out",
       "B" + repeat('1', 254) + "L" + repeat('2', 44) + "\n", scan_end_of_input,
       "B" + repeat('1', 254)},
      {"long line: second piece starting with G is the security record",
       "B" + repeat('1', 254) + "G" + repeat('2', 44) + "\nB9\n", scan_security_record,
       "B" + repeat('1', 254)},
      {"long line: second piece of 2 characters is not signed",
       "B" + repeat('1', 254) + "9\n", scan_end_of_input, "B" + repeat('1', 254)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scan_result result = scan(c.file);
    // EXPECT lets the case go on, so a wrong outcome still shows whether the digest was right.
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(to_hex(result.digest), to_hex(openssl_sha256(c.signed_content)));
  }
}

// A fix that other programs read differently from what was signed: a gap or a NUL between
// its B and its last kept character. The signed content is the same either way.
TEST(RecordScanner, BrokenFixes) {
  const std::string fix = "B1101355206343N00006198WA0058700558000";
  const std::vector<std::tuple<const char*, std::string, bool, std::string>> cases = {
      {"plain fix", fix + "\r\n", false, fix},
      {"white space before it", " \t" + fix + "\n", false, fix},
      {"white space and a NUL after it", fix + " \t\0  \0\r\n"s, false, fix},
      {"spaces in front of the extension columns", fix.substr(0, 35) + "  " + fix.substr(35) + "\n",
       true, fix},
      {"space in the pressure altitude", fix.substr(0, 26) + " " + fix.substr(26) + "\n", true, fix},
      {"tab inside", "B110\t1355206343N00006198WA0058700558000\n", true, fix},
      {"space right after the B", "B 1101355206343N00006198WA0058700558000\n", true, fix},
      {"space before the last character", fix.substr(0, 37) + " " + fix.substr(37) + "\n", true, fix},
      {"high byte inside", "B1101355206343N\xC2\xA0" "00006198WA0058700558000\n", true,
       "B1101355206343N00006198WA0058700558000"},
      {"0x7F inside", "B11\x7F" "01355206343N00006198WA0058700558000\n", true, fix},
      {"NUL inside: the rest is not signed", "B1101355\0" "206343N00006198WA0058700558000\n"s,
       true, "B1101355"},
      {"NUL before the B: nothing is signed", "\0"s + fix + "\n", true, ""},
      {"white space, then NUL, then the fix", " \0"s + fix + "\n", true, ""},
      {"other records may hold spaces and NULs",
       "HFPLTPILOT:Ann Smith\nE110140 PEV\nLB 1\nK1101 35\0 x\n"s, false,
       "HFPLTPILOT:AnnSmithE110140PEVK110135"},
      {"lower-case b is no fix", "b1 2\n", false, "b12"},
      {"a fix of only its letter", "  B  \n", false, "B"},
      {"the piece of a long line that begins with B",
       "L" + repeat('x', 254) + "B110 135\n", true, "B110135"},
  };
  for (const auto& [name, file, broken, signed_content] : cases) {
    SCOPED_TRACE(name);
    const scan_result result = scan(file);
    EXPECT_EQ(result.outcome, scan_end_of_input);
    EXPECT_EQ(result.broken_fix, broken);
    EXPECT_EQ(to_hex(result.digest), to_hex(openssl_sha256(signed_content)));
  }
}

// A records must name KZM exactly; the scan stops at the first one that does not.
TEST(RecordScanner, ManufacturerTest) {
  // The test applies from 4 characters up, line end included, so "AKZ\n" fails here while "AK\n"
  // in the table above is signed untested. Order matters too: a wrong A record before the security
  // record ends the scan as a mismatch, one after it is not reached. In "LAFLA" the line's first
  // letter is L, so the A behind it means nothing.
  const std::vector<std::pair<std::string, scan_outcome>> cases = {
      {"AKZM\n", scan_end_of_input},
      {"AKZMXYZ\n", scan_end_of_input},
      {"AKZX001\n", scan_manufacturer_mismatch},
      {"AkZM001\n", scan_manufacturer_mismatch},
      {"AKZ\n", scan_manufacturer_mismatch},  // 4 characters: the LF stands where M belongs
      {"AXCS\n", scan_manufacturer_mismatch},
      {"AKZM1\nB1\nAFLA2\n", scan_manufacturer_mismatch},          // a second A record fails
      {"AKZM1\nB1\nAFLA2\nG" + repeat('0', 64) + "\n", scan_manufacturer_mismatch},
      {"AKZM1\nG" + repeat('0', 64) + "\nAFLA2\n", scan_security_record},  // never reached
      {"LAFLA\nB1\n", scan_end_of_input},
  };
  for (const auto& [file, outcome] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(scan(file).outcome, outcome);
  }
}

// The scan leaves the security record in the line buffer for the check.
TEST(RecordScanner, LeavesSecurityRecordInLineBuffer) {
  // 68 characters, well over the 16 that a signed G line may have. The second G line is also long
  // enough to be a security record, so a scan that read on would leave the wrong text in the
  // buffer.
  const std::string record = "G" + repeat('a', 64) + "XYZ";
  const scan_result result = scan("AKZM1\nB1\r\n" + record + "\r\nGsecond line of code\r\n");
  EXPECT_EQ(result.outcome, scan_security_record);
  // The file has CR LF here, but the buffer holds a single LF.
  EXPECT_EQ(result.line, record + "\n");
}

// Line ends never count: LF, CR LF and CR versions of a flight have the same signed content.
TEST(RecordScanner, LineEndStyleDoesNotChangeContent) {
  const std::vector<std::string> records = {
      "AKZM001ABC", "HFDTE150717", "HOPLTPILOT:Ann Smith", "I013638FXA", "B1101355206343N00006198WA0058700558000",
      "LXCSOAR comment", "B1101365206344N00006199WA0058800559000", "E110140PEV"};
  // Built from the records without any line end, so one expected digest serves all four styles.
  // Dropping spaces is enough, as these records hold no other character outside 0x21 to 0x7E.
  std::string expected;
  for (const auto& r : records) {
    if (r[0] != 'L' && r.rfind("HO", 0) != 0) {
      for (char c : r) expected += c == ' ' ? "" : std::string(1, c);
    }
  }
  // The last style has a stray CR before each CR LF. It must add nothing to the content, whether
  // or not it is taken as an empty line of its own.
  for (const char* end : {"\n", "\r\n", "\r", "\r\r\n"}) {
    // In hex, because raw CR and LF would be invisible in a failure message.
    SCOPED_TRACE(to_hex(std::string(end)));
    std::string file;
    for (const auto& r : records) file += r + end;
    const scan_result result = scan(file);
    EXPECT_EQ(result.outcome, scan_end_of_input);
    EXPECT_EQ(to_hex(result.digest), to_hex(openssl_sha256(expected)));
  }
}

}  // namespace
