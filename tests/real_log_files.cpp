/*
 * Collects flight logs from disk and rewrites a log's text so that it names KZM and can be signed
 * afresh. rehead works on lines that still carry their own ends, so joining them again restores
 * the bytes it did not mean to change.
 */
#include "real_log_files.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace {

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

}  // namespace

std::vector<fs::path> real_logs() {
  std::vector<fs::path> logs;
  for (const char* folder : {RIZUZOV_TEST_DATA "/igc-real", RIZUZOV_SOURCE_DIR "/../shared/igc-real"}) {
    // A folder may be absent; directory_iterator would throw on it.
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".igc") logs.push_back(entry.path());
    }
  }
  std::sort(logs.begin(), logs.end());
  return logs;
}

reheaded rehead(const std::string& original) {
  reheaded result;
  for (std::string line : split_lines(original)) {
    // split_lines returns no empty strings, so line[0] exists.
    if (line[0] == 'G') continue;
    // The size includes the line end: "AXCS\n" has 5 bytes, yields XCS and becomes "AKZM\n". Once
    // a code is stored, later A records pass unchanged.
    if (line[0] == 'A' && result.manufacturer.empty() && line.size() > 4) {
      result.manufacturer = line.substr(1, 3);
      line.replace(1, 3, "KZM");
    }
    result.file += line;
  }
  if (result.manufacturer.empty()) result.file = "AKZM001\r\n" + result.file;
  return result;
}
