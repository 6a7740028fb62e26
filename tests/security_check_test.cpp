// Decoding of the stated code and the outcome of the check.
#include "validator/security_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/verification_point.h"
#include "crypto/x25519_allocator.h"
#include "fixture_signer.h"
#include "test_support.h"
#include "validator/validate_file.h"

namespace {

std::string sequence_hex() {  // bytes 0x00..0x1F, upper case
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", i);
    hex += pair;
  }
  return hex;
}

std::string with_zero_tail(const std::string& head_hex) {
  return head_hex + std::string(64 - head_hex.size(), '0');
}

struct decode_case {
  const char* name;
  std::string record;
  std::string stated_hex;  // expected bytes, worked out by hand
};

// Each pair is read from its fixed position with the C library's "%02X" conversion.
TEST(SecurityCheck, DecodesStatedCode) {
  const std::string seq = sequence_hex();
  std::string lower = seq;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  const std::vector<decode_case> cases = {
      {"upper case", "G" + seq + "\n", seq},
      {"lower case", "G" + lower + "\n", seq},
      {"text after the 64th digit", "G" + seq + "FFXYZ 12\n", seq},
      {"no line end", "G" + seq, seq},
      {"40 digits", "G" + seq.substr(0, 40) + "\n", with_zero_tail(seq.substr(0, 40))},
      {"41 digits: the last pair is one digit", "G" + seq.substr(0, 40) + "7\n",
       with_zero_tail(seq.substr(0, 40) + "07")},
      {"non-hex at a pair position stops the decoding", "G0102ZZ0405060708\n",
       with_zero_tail("0102")},
      {"non-hex second character: one digit", "G012Z0304\n", with_zero_tail("01020304")},
      {"white space at a pair position is skipped", "G01 2030405\n",
       with_zero_tail("01200304" "05")},
      {"only white space left", "G01   \n", with_zero_tail("01")},
      {"17-character G line", "G01020304050607F\n", with_zero_tail("01020304050607" "0F")},
      {"sign accepted by the conversion", "G-1FF\n", with_zero_tail("FFFF")},
      {"empty after G", "G\n", std::string(64, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t stated[32];
    std::memset(stated, 0xAA, sizeof stated);
    decode_stated_code(c.record.c_str(), stated);
    std::string expected = c.stated_hex;
    for (auto& ch : expected) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(to_hex(stated, 32), expected);
  }
}

// The direct reading of two digits must agree with the C library's conversion on every text
// a pair can start: any two bytes, then a NUL, a digit or a letter (the library itself is the
// reference here).
TEST(SecurityCheck, PairConversionAgreesWithTheLibrary) {
  for (const char after : {'\0', '7', 'Z'}) {
    for (int first = 1; first < 256; ++first) {
      for (int second = 0; second < 256; ++second) {
        const char text[4] = {static_cast<char>(first), static_cast<char>(second), after, '\0'};
        unsigned int expected = 0x5A5A;
        const bool converts = std::sscanf(text, "%02X", &expected) == 1;
        unsigned int value = 0x5A5A;
        ASSERT_EQ(convert_pair(text, value), converts) << first << " " << second;
        if (converts) {
          ASSERT_EQ(value, expected) << first << " " << second;
        }
      }
    }
  }
}

void* refuse(std::size_t) { return nullptr; }

// A refused workspace is no verdict on the file: the run reports ERROR,200, not FAILED.
TEST(SecurityCheck, RefusedWorkspaceIsOutOfMemory) {
  verification_point point;
  demo_point(point.bytes);
  std::string file = sign_flight("AKZM001\r\nB1101355206343N00006198WA0058700558000\r\n", point.bytes);

  EXPECT_EQ(validate_stream(stream_of(file), point), verdict_passed);
  set_workspace_allocator(refuse, std::free);
  const verdict refused = validate_stream(stream_of(file), point);
  set_workspace_allocator(nullptr, nullptr);
  EXPECT_EQ(refused, verdict_out_of_memory);
}

// The comparison covers all 32 bytes: a code wrong only in its last byte fails.
TEST(SecurityCheck, LastByteDecides) {
  verification_point point;
  demo_point(point.bytes);
  const std::string content = "AKZM001B1101355206343N00006198WA0058700558000";
  std::string code = reference_security_code(content, point.bytes);
  std::uint8_t digest[32];
  const std::string sha = openssl_sha256(content);
  std::memcpy(digest, sha.data(), 32);
  EXPECT_EQ(check_security_record(("G" + code + "\n").c_str(), digest, point.bytes), check_passed);
  code[63] = code[63] == '0' ? '1' : '0';
  EXPECT_EQ(check_security_record(("G" + code + "\n").c_str(), digest, point.bytes), check_failed);
}

}  // namespace
