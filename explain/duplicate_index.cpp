// Finding repeated files and flights among the rows of a run.
#include "explain/duplicate_index.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint32_t none = 0xFFFFFFFF;
constexpr std::size_t name_chunk = 256 << 10;
constexpr std::uint32_t names_per_block = 16;

std::uint64_t hash_of(const std::uint8_t* key) {
  std::uint64_t h;
  std::memcpy(&h, key, sizeof h);  // a SHA-256 output: any of its bytes are as good as a hash
  return h;
}

std::uint64_t tag_of(std::uint64_t hash) { return hash >> 32; }

// Where a key's probe starts in `size` slots: the low 32 bits of its hash scaled to the size.
std::size_t start_of(std::uint64_t hash, std::size_t size) {
  return static_cast<std::size_t>(((hash & 0xFFFFFFFF) * size) >> 32);
}

// Half as large again: the table is between 53 % and 80 % used, and a growth holds the old
// slots beside the new for as little as can be.
template <typename record>
void grow(number_table& table, const chunked<record>& records) {
  std::vector<std::uint64_t> larger(table.slots.empty() ? 1024 : table.slots.size() / 2 * 3, 0);
  for (const std::uint64_t slot : table.slots) {
    if (slot == 0) continue;
    const std::uint32_t number = static_cast<std::uint32_t>(slot) - 1;
    std::size_t at = start_of(hash_of(records[number].key), larger.size());
    while (larger[at] != 0) at = at + 1 == larger.size() ? 0 : at + 1;
    larger[at] = slot;
  }
  table.slots = std::move(larger);
}

// The number of the record with `key`; when there is none, `added` is appended under the
// next number and that is returned, with `is_new` set.
template <typename record>
std::uint32_t find_or_add(number_table& table, chunked<record>& records, const record& added, bool& is_new) {
  if ((table.used + 1) * 5 > table.slots.size() * 4) grow(table, records);
  const std::uint64_t hash = hash_of(added.key);
  const std::size_t size = table.slots.size();
  for (std::size_t at = start_of(hash, size);; at = at + 1 == size ? 0 : at + 1) {
    const std::uint64_t slot = table.slots[at];
    if (slot == 0) {
      const auto number = static_cast<std::uint32_t>(records.size);
      records.push_back(added);
      table.slots[at] = (tag_of(hash) << 32) | (static_cast<std::uint64_t>(number) + 1);
      ++table.used;
      is_new = true;
      return number;
    }
    const std::uint32_t number = static_cast<std::uint32_t>(slot) - 1;
    if ((slot >> 32) == tag_of(hash) && std::memcmp(records[number].key, added.key, sizeof added.key) == 0) {
      is_new = false;
      return number;
    }
  }
}

void put_count(std::string& out, std::size_t n) {
  for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7F) | 0x80);
  out += static_cast<char>(n);
}

std::size_t get_count(const std::string& in, std::size_t& at) {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return n;
  }
}

}  // namespace

void add_name(name_store& names, const std::string& name) {
  bool block = names.count % names_per_block == 0;
  std::size_t shared = 0;
  if (!block) {
    const std::size_t most = std::min(name.size(), names.last.size());
    while (shared < most && name[shared] == names.last[shared]) ++shared;
  }
  std::string* chunk = names.chunks.empty() ? nullptr : &names.chunks.back();
  // Two counts of at most ten bytes each, then the bytes not shared.
  if (chunk == nullptr || chunk->capacity() - chunk->size() < 20 + name.size() - shared) {
    names.chunks.emplace_back();
    chunk = &names.chunks.back();
    chunk->reserve(std::max(name_chunk, 20 + name.size()));
    block = true;  // a block does not cross chunks: one starts here
  }
  if (block) {
    shared = 0;
    names.blocks.push_back({names.count, static_cast<std::uint32_t>(names.chunks.size() - 1), chunk->size()});
  }
  put_count(*chunk, shared);
  put_count(*chunk, name.size() - shared);
  chunk->append(name, shared, std::string::npos);
  names.last = name;
  ++names.count;
}

std::string name_at(const name_store& names, std::uint32_t number) {
  // The last block starting at or before `number`.
  const auto after = std::upper_bound(names.blocks.begin(), names.blocks.end(), number,
                                      [](std::uint32_t n, const name_store::block_start& b) { return n < b.first; });
  const name_store::block_start& block = *(after - 1);
  const std::string& chunk = names.chunks[block.chunk];
  std::size_t at = block.offset;
  std::string name;
  for (std::uint32_t n = block.first;; ++n) {
    const std::size_t shared = get_count(chunk, at);
    const std::size_t rest = get_count(chunk, at);
    name.resize(shared);
    name.append(chunk, at, rest);
    at += rest;
    if (n == number) return name;
  }
}

void compare_with_earlier(duplicate_index& index, report_row& row) {
  if (!row.facts.read) return;
  // Numbers are 32 bits (a slot keeps one more): past four thousand million distinct files
  // the later ones are compared with none.
  if (index.files.size >= none - 1) return;
  file_record file;
  std::memcpy(file.key, row.facts.sha256, sizeof file.key);
  bool added = false;
  const std::uint32_t named = find_or_add(index.by_bytes, index.files, file, added);
  if (added) {
    add_name(index.names, row.file);
  } else {
    row.duplicate_of = name_at(index.names, named);
  }
  if (!row.flight_known) return;
  flight_record flight{};
  std::memcpy(flight.key, row.flight_key, sizeof flight.key);
  flight.first = named;
  flight.second = none;
  bool new_flight = false;
  const std::uint32_t number = find_or_add(index.by_flight, index.flights, flight, new_flight);
  if (new_flight) return;
  flight_record& entry = index.flights[number];
  if (entry.first != named) {
    row.same_flight_as = name_at(index.names, entry.first);
    if (entry.second == none && added) entry.second = named;
  } else if (entry.second != none) {
    row.same_flight_as = name_at(index.names, entry.second);
  }
}
