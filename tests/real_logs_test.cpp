// Real flight logs, re-headed as KZM files and signed: genuine, doctored and foreign.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_signer.h"
#include "real_log_files.h"
#include "test_support.h"

namespace {

// Every real log signed as a KZM file passes; one changed fix digit fails; its own
// manufacturer code is refused.
TEST(RealLogs, SignedDoctoredAndForeign) {
  const auto logs = real_logs();
  ASSERT_FALSE(logs.empty());
  std::uint8_t point[32];
  demo_point(point);
  const std::string folder = make_temp_folder();
  for (const auto& log : logs) {
    SCOPED_TRACE(log.string());
    const reheaded r = rehead(read_file(log.string()));
    const std::string genuine = sign_flight(r.file, point);
    const std::string path = folder + "/" + log.filename().string();

    write_file(path, genuine);
    EXPECT_EQ(run_rizuzov({path}).out, "RIZUZOV:PASSED,1\n");

    // The seconds digit of the middle B record.
    std::vector<std::size_t> fixes;
    for (std::size_t at = genuine.find("\nB"); at != std::string::npos; at = genuine.find("\nB", at + 1)) {
      fixes.push_back(at + 1);
    }
    ASSERT_FALSE(fixes.empty());
    std::string doctored = genuine;
    char& digit = doctored[fixes[fixes.size() / 2] + 6];
    digit = digit == '9' ? '0' : static_cast<char>(digit + 1);
    write_file(path, doctored);
    EXPECT_EQ(run_rizuzov({path}).out, "RIZUZOV::FAILED,2\n");

    if (!r.manufacturer.empty() && r.manufacturer != "KZM") {
      std::string foreign = genuine;
      foreign.replace(foreign.find("AKZM") + 1, 3, r.manufacturer);
      write_file(path, foreign);
      EXPECT_EQ(run_rizuzov({path}).out, "RIZUZOV:ERROR,101\n");
    }
  }
}

// `file` with every line end (CR LF, a lone CR, an LF) replaced by `end`.
std::string with_line_ends(const std::string& file, const std::string& end) {
  std::string out;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\r' || file[i] == '\n') {
      if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') ++i;
      out += end;
    } else {
      out += file[i];
    }
  }
  return out;
}

// Every fix is led by line ends of one kind. Real logs keep to it in every line-end form a
// conversion gives them, also with the last line end stripped and with an LF-ended L record
// appended; with fixes between lone CRs, or half a fix behind a 255-character L record, they
// fail. Line ends and L records are not signed: the code stays right.
TEST(RealLogs, LineEndForms) {
  std::uint8_t point[32];
  demo_point(point);
  const std::string folder = make_temp_folder();
  const std::string path = folder + "/forms.igc";
  auto verdict_of = [&path](const std::string& bytes) {
    write_file(path, bytes);
    return run_rizuzov({path}).out;
  };
  const std::string passed = "RIZUZOV:PASSED,1\n";
  const std::string failed = "RIZUZOV::FAILED,2\n";
  for (const auto& log : real_logs()) {
    const std::string file = rehead(read_file(log.string())).file;
    for (const std::string end : {"\n", "\r\n", "\r", "\r\r\n"}) {
      SCOPED_TRACE(log.filename().string() + ", line ends " + to_hex(end));
      const std::string converted = with_line_ends(file, end);
      const std::string genuine = sign_flight(converted, point);
      EXPECT_EQ(verdict_of(genuine), passed);
      EXPECT_EQ(verdict_of(genuine.substr(0, genuine.find_last_not_of("\r\n") + 1)), passed)
          << "last line end stripped";
      EXPECT_EQ(verdict_of(sign_flight(converted + "LXCS appended\n", point)), passed)
          << "an L record before G";
      EXPECT_EQ(verdict_of(genuine + "LXCS appended\n"), passed) << "an L record after G";

      // The second fix between lone CRs, an L record on either side.
      const std::size_t fix = genuine.find(end + "B", genuine.find(end + "B") + 1);
      if (fix == std::string::npos || end == "\r") continue;
      const std::size_t at = fix + end.size();
      const std::size_t fix_end = genuine.find(end, at);
      const std::string hidden =
          genuine.substr(0, at) + "LXA\r" + genuine.substr(at, fix_end - at) + "\rLXB" + genuine.substr(fix_end);
      EXPECT_EQ(verdict_of(hidden), failed) << "a fix between lone CRs";
      const std::string cut =
          genuine.substr(0, at) + "L" + std::string(254, 'x') + genuine.substr(at, 14) + end + genuine.substr(at + 14);
      EXPECT_EQ(verdict_of(cut), failed) << "half a fix behind a 255-character L record";
    }
  }
}

}  // namespace
