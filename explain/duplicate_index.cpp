// Finding repeated files and flights among the rows of a run.
#include "explain/duplicate_index.h"

#include <cstring>

#include "crypto/sha256.h"

namespace {

constexpr std::uint32_t none = 0xFFFFFFFF;

digest_key flight_key(const flight_facts& f) {
  // Fields joined by NUL, which none of them holds: "AB" + "C" differs from "A" + "BC".
  sha256_context context;
  sha256_init(context);
  for (const std::string* field : {&f.maker, &f.serial, &f.date, &f.first_fix}) {
    sha256_update(context, field->data(), field->size());
    sha256_update(context, "", 1);
  }
  digest_key key;
  sha256_final(context, key.data());
  return key;
}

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
  if (row.facts.maker.empty() || row.facts.first_fix.empty()) return;
  auto [flight, new_flight] = index.by_flight.try_emplace(flight_key(row.facts), flight_entry{named, none});
  if (new_flight) return;
  flight_entry& entry = flight->second;
  if (index.name_bytes[entry.first] != bytes) {
    row.same_flight_as = index.names[entry.first];
    if (entry.second == none && added) entry.second = named;
  } else if (entry.second != none) {
    row.same_flight_as = index.names[entry.second];
  }
}
