// Real flight logs, re-headed as KZM files and signed: genuine, doctored and foreign.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture_signer.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct reheaded {
  std::string file;          // A record says KZM, the recorder's own G lines removed
  std::string manufacturer;  // the original code, empty when the log has no A record
};

// Splits keeping each line's own line end, so CR, LF and CR LF files stay as they were.
std::vector<std::string> split_lines(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      end = file.size();
    } else {
      end += (file[end] == '\r' && end + 1 < file.size() && file[end + 1] == '\n') ? 2 : 1;
    }
    lines.push_back(file.substr(start, end - start));
    start = end;
  }
  return lines;
}

reheaded rehead(const std::string& original) {
  reheaded result;
  for (std::string line : split_lines(original)) {
    if (line[0] == 'G') continue;
    if (line[0] == 'A' && result.manufacturer.empty() && line.size() > 4) {
      result.manufacturer = line.substr(1, 3);
      line.replace(1, 3, "KZM");
    }
    result.file += line;
  }
  if (result.manufacturer.empty()) result.file = "AKZM001\r\n" + result.file;
  return result;
}

std::vector<fs::path> real_logs() {
  std::vector<fs::path> logs;
  for (const char* folder : {RIZUZOV_TEST_DATA "/igc-real", RIZUZOV_SOURCE_DIR "/../shared/igc-real"}) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".igc") logs.push_back(entry.path());
    }
  }
  return logs;
}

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

}  // namespace
