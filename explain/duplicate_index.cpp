// Finding repeated files and flights among the rows of a run.
#include "explain/duplicate_index.h"

#include <cstring>


namespace {

constexpr std::uint32_t none = 0xFFFFFFFF;

}  // namespace

void compare_with_earlier(duplicate_index& index, report_row& row) {
  if (!row.facts.read) return;
  digest_key bytes;
  std::memcpy(bytes.data(), row.facts.sha256, 32);
  const std::uint32_t self = static_cast<std::uint32_t>(index.names.size());
  std::uint32_t named = self;
  auto [at, added] = index.by_bytes.try_emplace(bytes, self);
  if (!added) {
    row.duplicate_of = index.names[at->second];
    named = at->second;
  } else {
    index.names.push_back(row.file);
    index.name_bytes.push_back(bytes);
  }
  if (!row.flight_known) return;
  digest_key key;
  std::memcpy(key.data(), row.flight_key, 32);
  auto [flight, new_flight] = index.by_flight.try_emplace(key, flight_entry{named, none});
  if (new_flight) return;
  flight_entry& entry = flight->second;
  if (index.name_bytes[entry.first] != bytes) {
    row.same_flight_as = index.names[entry.first];
    if (entry.second == none && added) entry.second = named;
  } else if (entry.second != none) {
    row.same_flight_as = index.names[entry.second];
  }
}
