// The real flight logs the tests use, and their re-headed form as KZM files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The .igc files of tests/data/igc-real/, and of ../shared/igc-real/ when it stands beside
// the checkout, in name order.
std::vector<std::filesystem::path> real_logs();

struct reheaded {
  std::string file;          // A record says KZM, the recorder's own G lines removed
  std::string manufacturer;  // the original code, empty when the log has no A record
};

// `original` as a KZM file: the first A record's code replaced (an A record is added in front
// when there is none), every G line removed, all other lines and line ends as they were.
reheaded rehead(const std::string& original);
