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

}  // namespace
