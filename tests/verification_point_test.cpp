// The verification point file: its format, where it is looked up, and the command's use of it.
#include "config/verification_point.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_signer.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string digits = "00112233445566778899AABBCCDDEEFF0123456789abcdefFEDCBA9876543210";
const std::string digits_bytes =  // the same 32 bytes, lower case: pair i is byte i
    "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// Guards the accepted format: exactly 64 hex digits, white space only around them.
TEST(VerificationPoint, FileFormat) {
  const std::string folder = make_temp_folder();
  const std::vector<std::pair<std::string, bool>> cases = {
      {digits, true},
      {digits + "\n", true},
      {"  \r\n\t" + digits + " \r\n\n", true},
      {digits.substr(0, 63), false},
      {digits + "0", false},
      {digits + "\n0", false},
      {digits.substr(0, 31) + "G" + digits.substr(32), false},
      {digits.substr(0, 32) + " " + digits.substr(32), false},
      {"0x" + digits.substr(2), false},
      {"", false},
      {std::string(5000, ' ') + digits, false},  // no file of that size is a point file
  };
  int index = 0;
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    const std::string path = folder + "/p" + std::to_string(index++) + ".hex";
    write_file(path, text);
    verification_point point;
    std::memset(point.bytes, 0x5A, sizeof point.bytes);
    ASSERT_EQ(read_verification_point(path.c_str(), point), valid);
    if (valid) {
      EXPECT_EQ(to_hex(point.bytes, 32), digits_bytes);
    } else {
      // A rejected file leaves no part of its digits behind.
      const std::string left = to_hex(point.bytes, 32);
      std::string untouched;
      for (int i = 0; i < 32; ++i) untouched += "5a";
      EXPECT_TRUE(left == std::string(64, '0') || left == untouched) << left;
    }
  }
  verification_point point;
  EXPECT_FALSE(read_verification_point((folder + "/absent.hex").c_str(), point));
  EXPECT_FALSE(read_verification_point(folder.c_str(), point));
}

// The first file that exists is the one used; a malformed one is not skipped over.
TEST(VerificationPoint, LookupOrder) {
  const std::string folder = make_temp_folder();
  const std::string first = folder + "/first.hex";
  const std::string second = folder + "/second.hex";
  const std::string absent = folder + "/absent.hex";
  const std::string other = std::string(64, 'F');
  write_file(first, digits);
  write_file(second, other);
  verification_point point;

  const char* both[] = {first.c_str(), second.c_str()};
  ASSERT_TRUE(read_first_verification_point(both, 2, point));
  EXPECT_EQ(to_hex(point.bytes, 32), digits_bytes);

  const char* fallback[] = {absent.c_str(), second.c_str()};
  ASSERT_TRUE(read_first_verification_point(fallback, 2, point));
  EXPECT_EQ(to_hex(point.bytes, 32), std::string(64, 'f'));

  write_file(first, digits.substr(1));
  EXPECT_FALSE(read_first_verification_point(both, 2, point));

  // Something there that cannot be read is no reason to look further either.
  const char* folder_first[] = {folder.c_str(), second.c_str()};
  EXPECT_FALSE(read_first_verification_point(folder_first, 2, point));

  const char* none[] = {absent.c_str(), nullptr};
  EXPECT_FALSE(read_first_verification_point(none, 2, point));
}

// The command reads the point beside itself before it looks at the flight file.
TEST(VerificationPoint, CommandUsesThePointBesideIt) {
  if (fs::exists(RIZUZOV_SYSCONFDIR "/rizuzov/verification_point.hex")) {
    GTEST_SKIP() << "an installed point file would answer for a missing one";
  }
  const std::string folder = make_temp_folder();
  const std::string program = folder + "/rizuzov";
  fs::copy_file(RIZUZOV_EXECUTABLE, program);

  std::uint8_t demo[32];
  demo_point(demo);
  const auto own = from_hex(digits);
  const std::string flight = "AKZM001\r\nB1101355206343N00006198WA0058700558000\r\n";
  const std::string demo_file = folder + "/demo.igc";
  const std::string own_file = folder + "/own.igc";
  write_file(demo_file, sign_flight(flight, demo));
  write_file(own_file, sign_flight(flight, own.data()));

  auto expect_line = [&](const std::vector<std::string>& arguments, const std::string& line) {
    const run_result result = run_program(program, arguments);
    EXPECT_EQ(result.out, line + "\n");
    EXPECT_EQ(result.err, "");
  };
  // No point file: ERROR,100 whatever the file, even one that would pass.
  expect_line({demo_file}, "RIZUZOV:ERROR,100");
  expect_line({folder + "/missing.igc"}, "RIZUZOV:ERROR,100");

  write_file(folder + "/verification_point.hex", digits + "\n");
  expect_line({own_file}, "RIZUZOV:PASSED,1");
  expect_line({demo_file}, "RIZUZOV::FAILED,2");

  write_file(folder + "/verification_point.hex", digits.substr(0, 63) + "\n");
  expect_line({own_file}, "RIZUZOV:ERROR,100");
}

}  // namespace
