// The verification point file: its format, where it is looked up, and the command's use of it.
#include "config/verification_point.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Split into pairs by hand: "00 11 22 ... 10", as points are copied from documents.
std::string spaced(const std::string& hex, const std::string& gap) {
  std::string text;
  for (std::size_t i = 0; i < hex.size(); i += 2) text += (i > 0 ? gap : "") + hex.substr(i, 2);
  return text;
}

// Guards the accepted format: exactly 64 hex digits, white space around them and between
// pairs, never inside a pair.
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
      {digits.substr(0, 32) + " " + digits.substr(32), true},  // between pairs 16 and 17
      {digits.substr(0, 31) + " " + digits.substr(31), false},  // inside pair 16
      {digits.substr(0, 1) + " " + digits.substr(1), false},    // inside the first pair
      {digits.substr(0, 63) + " " + digits.substr(63), false},  // inside the last pair
      {spaced(digits, " "), true},
      {"\xEF\xBB\xBF" + spaced(digits, " ") + "\r\n", true},
      {spaced(digits, "\r\n") + "\r\n", true},
      {spaced(digits, " \t "), true},
      {spaced(digits.substr(0, 16), ":") + digits.substr(16), false},  // only white space
      {spaced(digits, " ").substr(0, 94) + " 0", false},  // the last pair split
      {spaced(digits, " ") + " 00", false},                 // 66 digits
      {"0x" + digits.substr(2), false},
      {"", false},
      {std::string(5000, ' ') + digits, false},  // no file of that size is a point file
      {"\xEF\xBB\xBF" + digits + "\r\n", true},  // a byte order mark, as Windows editors write
      {"\xEF\xBB\xBF \r\n" + digits, true},
      {std::string(255 - 64, '\n') + digits, true},  // about the first read's 256 bytes
      {std::string(256 - 64, '\n') + digits, true},
      {std::string(257 - 64, '\n') + digits, true},
      {std::string(4096 - 64, '\n') + digits, true},  // the largest point file
      {std::string(4097 - 64, '\n') + digits, false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + digits, false},  // one mark only, and only first
      {" \xEF\xBB\xBF" + digits, false},
      {digits + "\xEF\xBB\xBF", false},
      {"\xEF\xBB" + digits, false},
      {digits.substr(0, 32) + "\xEF\xBB\xBF" + digits.substr(32), false},
      {"+" + digits.substr(1), false},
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

// What the lookup reports for each kind of file found, and that none of them blocks: a FIFO
// put in the point's place is refused without waiting for a writer.
TEST(VerificationPoint, LookupStatuses) {
  const std::string folder = make_temp_folder();
  const std::string fifo = folder + "/fifo.hex";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = folder + "/large.hex";
  write_file(large, digits + std::string(4097 - 64, ' '));
  const std::string malformed = folder + "/malformed.hex";
  write_file(malformed, digits.substr(1));
  const std::string marked = folder + "/marked.hex";
  write_file(marked, "\xEF\xBB\xBF" + digits + "\n");
  const std::string second = folder + "/second.hex";
  write_file(second, digits);
  const std::string broken_link = folder + "/broken-link.hex";
  fs::create_symlink(folder + "/moved-away.hex", broken_link);
  const std::string link = folder + "/link.hex";
  fs::create_symlink(marked, link);
  const struct {
    std::string path;
    point_file_status status;
  } cases[] = {
      {fifo, point_file_not_a_file},  {folder, point_file_not_a_file},
      {"/dev/null", point_file_not_a_file}, {large, point_file_too_large},
      {malformed, point_file_malformed}, {marked, point_file_usable},
      {broken_link, point_file_broken_link},  // the point meant to be here is gone: no other
      {link, point_file_usable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const char* paths[] = {c.path.c_str(), second.c_str()};
    verification_point point;
    point_lookup_report report{};
    EXPECT_EQ(read_first_verification_point(paths, 2, point, &report), c.status == point_file_usable);
    ASSERT_EQ(report.count, 2u);
    EXPECT_EQ(report.steps[0].status, c.status);
    EXPECT_EQ(report.steps[1].status, point_file_not_looked);
  }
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

  // A broken link as the point: no point, and no other place answers for it.
  fs::remove(folder + "/verification_point.hex");
  fs::create_symlink(folder + "/gone.hex", folder + "/verification_point.hex");
  expect_line({own_file}, "RIZUZOV:ERROR,100");

  // A FIFO as the point blocks no run (the watchdog ends one that would wait).
  fs::remove(folder + "/verification_point.hex");
  ASSERT_EQ(mkfifo((folder + "/verification_point.hex").c_str(), 0600), 0);
  const run_result fifo_point = run_program(program, {own_file}, 60);
  EXPECT_EQ(fifo_point.out, "RIZUZOV:ERROR,100\n");
  EXPECT_EQ(fifo_point.status, 100);
}

}  // namespace
