// Which earlier file a row repeats: the same bytes (a file handed in twice under two names)
// or the same flight in other bytes (a copy re-saved by a PC tool, a second download).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "explain/report_row.h"

struct digest_hash {
  std::size_t operator()(const std::array<std::uint8_t, 32>& d) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | d[i];
    return h;  // a SHA-256 output: any of its bytes are as good as a hash
  }
};

using digest_key = std::array<std::uint8_t, 32>;

// The first two files of a flight with different bytes: a later file is the same flight
// as the first of them whose bytes differ from its own.
struct flight_entry {
  digest_key first_bytes;
  std::uint32_t first;   // a name's number (see duplicate_index::starts)
  std::uint32_t second;  // 0xFFFFFFFF: none yet
};

// One entry per distinct file and per flight, each earlier file's name kept once, end to
// end in one string: the only state of a run that grows with the number of files (about a
// hundred bytes a file and its name).
struct duplicate_index {
  std::unordered_map<digest_key, std::uint32_t, digest_hash> by_bytes;  // -> a name's number
  std::unordered_map<digest_key, flight_entry, digest_hash> by_flight;
  std::string names;                  // every name kept, one after another
  std::vector<std::uint64_t> starts;  // where each begins in `names`
};

// Fills the row's duplicate_of and same_flight_as from the rows before it, then counts it.
// Rows come in the order of the output. Unread files take no part; a flight is known by
// maker, serial, date and first fix, and needs at least the maker and a fix.
void compare_with_earlier(duplicate_index& index, report_row& row);
