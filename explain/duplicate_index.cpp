// Finding repeated files and flights among the rows of a run.
#include "explain/duplicate_index.h"

#include <cstring>


namespace {

constexpr std::uint32_t none = 0xFFFFFFFF;

std::string name_of(const duplicate_index& index, std::uint32_t number) {
  const std::uint64_t start = index.starts[number];
  const std::uint64_t end = number + 1 < index.starts.size() ? index.starts[number + 1] : index.names.size();
  return index.names.substr(start, end - start);
}

}  // namespace

void compare_with_earlier(duplicate_index& index, report_row& row) {
  if (!row.facts.read) return;
  digest_key bytes;
  std::memcpy(bytes.data(), row.facts.sha256, 32);
  const auto self = static_cast<std::uint32_t>(index.starts.size());
  std::uint32_t named = self;
  auto [at, added] = index.by_bytes.try_emplace(bytes, self);
  if (!added) {
    row.duplicate_of = name_of(index, at->second);
    named = at->second;
  } else {
    index.starts.push_back(index.names.size());
    index.names += row.file;
  }
  if (!row.flight_known) return;
  digest_key key;
  std::memcpy(key.data(), row.flight_key, 32);
  auto [flight, new_flight] = index.by_flight.try_emplace(key, flight_entry{bytes, named, none});
  if (new_flight) return;
  flight_entry& entry = flight->second;
  if (entry.first_bytes != bytes) {
    row.same_flight_as = name_of(index, entry.first);
    if (entry.second == none && added) entry.second = named;
  } else if (entry.second != none) {
    row.same_flight_as = name_of(index, entry.second);
  }
}
