// The index of earlier files: names kept by the bytes they do not share with the one before
// come back whole, and repeats are found as a plain scan of every earlier row finds them,
// across the growth of its tables.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "explain/duplicate_index.h"

namespace {

TEST(DuplicateIndex, NamesComeBackWhole) {
  std::vector<std::string> names = {
      "day/a.igc", "day/a.igc", "day/ab.igc", "day/a", "", "day/b.igc", "other/x.igc",
      std::string("nul\0inside", 10), "\xFF\xFE bytes", std::string(300, 'n'),  // counts over one byte
      std::string(300, 'n') + "x", "short",
  };
  for (int i = 0; i < 40; ++i) names.push_back("archive/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".igc");
  names.push_back(std::string(300 << 10, 'L'));  // longer than a block of bytes
  names.push_back(std::string(300 << 10, 'L') + "!");
  names.push_back("after the long ones");
  name_store store;
  for (const std::string& name : names) add_name(store, name);
  ASSERT_EQ(store.count, names.size());
  for (std::uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(name_at(store, i), names[i]) << "name " << i;
}

struct model_row {
  std::string name;
  bool read;
  bool flight_known;
  std::uint8_t sha256[32];
  std::uint8_t flight[32];
};

// The columns as their definition reads: the first earlier row with the same bytes, and the
// first earlier row of the same flight with other bytes.
void scan_earlier(const std::vector<model_row>& rows, std::size_t i, std::string& duplicate_of,
                  std::string& same_flight_as) {
  duplicate_of.clear();
  same_flight_as.clear();
  const model_row& row = rows[i];
  if (!row.read) return;
  for (std::size_t j = 0; j < i; ++j) {
    const model_row& earlier = rows[j];
    if (!earlier.read) continue;
    const bool same_bytes = std::memcmp(earlier.sha256, row.sha256, 32) == 0;
    if (same_bytes && duplicate_of.empty()) duplicate_of = earlier.name;
    if (row.flight_known && earlier.flight_known && !same_bytes && same_flight_as.empty() &&
        std::memcmp(earlier.flight, row.flight, 32) == 0) {
      same_flight_as = earlier.name;
    }
  }
}

TEST(DuplicateIndex, RepeatsAsAScanOfEveryEarlierRowFindsThem) {
  std::mt19937_64 random(37);
  std::vector<model_row> rows;
  auto fill = [&random](std::uint8_t* bytes) {
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(random());
  };
  std::vector<model_row> distinct(6000);
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    model_row& r = distinct[i];
    r.name = "day/" + std::to_string(i / 100) + "/flight-" + std::to_string(i) + ".igc";
    r.read = i % 97 != 5;
    r.flight_known = i % 11 != 3;
    fill(r.sha256);
    fill(r.flight);
    // Some flights in several files of other bytes.
    if (i % 13 == 0 && i >= 26) std::memcpy(r.flight, distinct[i - 13].flight, 32);
    // Keys alike in the first eight bytes, which place them in the tables.
    if (i % 17 == 0 && i > 0) std::memcpy(r.sha256, distinct[i - 1].sha256, 8);
  }
  for (std::size_t i = 0; i < 9000; ++i) {
    if (i < distinct.size() && i % 3 != 0) {
      rows.push_back(distinct[i]);
    } else {
      // Repeats of rows well before, past the tables' growth and the chunks' edges; some
      // under a new name, some under the same.
      model_row copy = distinct[random() % (i < distinct.size() ? i + 1 : distinct.size())];
      if (i % 2 == 0) copy.name = "copies/" + std::to_string(i) + ".igc";
      rows.push_back(copy);
    }
  }
  duplicate_index index;
  std::size_t with_duplicate = 0;
  std::size_t with_flight = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    report_row row{};
    row.file = rows[i].name;
    row.facts.read = rows[i].read;
    std::memcpy(row.facts.sha256, rows[i].sha256, 32);
    row.flight_known = rows[i].flight_known;
    std::memcpy(row.flight_key, rows[i].flight, 32);
    compare_with_earlier(index, row);
    std::string duplicate_of, same_flight_as;
    scan_earlier(rows, i, duplicate_of, same_flight_as);
    ASSERT_EQ(row.duplicate_of, duplicate_of) << "row " << i;
    ASSERT_EQ(row.same_flight_as, same_flight_as) << "row " << i;
    with_duplicate += !duplicate_of.empty();
    with_flight += !same_flight_as.empty();
  }
  // The cases the table was made for did come up.
  EXPECT_GT(with_duplicate, 1000u);
  EXPECT_GT(with_flight, 100u);
}

}  // namespace
