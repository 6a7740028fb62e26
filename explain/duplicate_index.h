// Which earlier file a row repeats: the same bytes (a file handed in twice under two names)
// or the same flight in other bytes (a copy re-saved by a PC tool, a second download).
//
// The only state of a run that grows with the number of files: per distinct file 16 bytes
// of its SHA-256 and a slot of 8 (in a table 53 % to 80 % full), per distinct flight 24
// bytes and a slot of 8, and the file's name, kept as the bytes it does not share with the
// name before it. Exact repeats cannot be found in less than some bytes a distinct file.
//
// 16 bytes of a SHA-256 output tell files apart as well as any reading needs: two different
// files with the same 16 bytes take about 2^64 tries to make, and whoever made both could as
// well have handed in one file twice. The flight key is the same kind of value (a SHA-256 of
// maker, serial, date and first fix) and is cut the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "explain/report_row.h"

// Records appended one after another and read by their number, in blocks of fixed size: no
// block moves once written, so growing costs no copy and no second array beside the first.
template <typename record>
struct chunked {
  static constexpr std::size_t per_chunk = 4096;
  std::vector<std::unique_ptr<record[]>> chunks;
  std::size_t size = 0;
  record& operator[](std::size_t i) { return chunks[i / per_chunk][i % per_chunk]; }
  const record& operator[](std::size_t i) const { return chunks[i / per_chunk][i % per_chunk]; }
  void push_back(const record& r) {
    if (size % per_chunk == 0) chunks.emplace_back(new record[per_chunk]);
    (*this)[size++] = r;
  }
};

// An open-addressed table of numbers into a chunked array, found by a key's first bytes: a
// slot holds the number + 1 (0: empty) and 32 bits of the key, so that a probe reads the
// array only when those agree.
struct number_table {
  std::vector<std::uint64_t> slots;  // at most 4/5 used
  std::size_t used = 0;
};

// The names of distinct files, each given as the length it shares with the name before it
// and the bytes after that; every 16th name (and the first of each block of bytes) whole.
struct name_store {
  struct block_start {
    std::uint32_t first;   // the number of its first name
    std::uint32_t chunk;
    std::size_t offset;
  };
  std::vector<std::string> chunks;  // each filled up to its capacity, never moved
  std::vector<block_start> blocks;
  std::string last;                 // the name added last, whole
  std::uint32_t count = 0;
};

struct file_record {
  std::uint8_t key[16];  // the file's SHA-256, cut
};

// The first two files of a flight with different bytes: a later file is the same flight
// as the first of them whose bytes differ from its own. Each distinct file has a number of
// its own (the first file with its bytes), so the numbers tell bytes apart.
struct flight_record {
  std::uint8_t key[16];
  std::uint32_t first;   // a file's number
  std::uint32_t second;  // 0xFFFFFFFF: none yet
};

struct duplicate_index {
  chunked<file_record> files;  // by file number
  chunked<flight_record> flights;
  number_table by_bytes;       // -> file number
  number_table by_flight;      // -> flight number
  name_store names;            // by file number
};

// Fills the row's duplicate_of and same_flight_as from the rows before it, then counts it.
// Rows come in the order of the output. Unread files take no part; a flight is known by
// maker, serial, date and first fix, and needs at least the maker and a fix.
void compare_with_earlier(duplicate_index& index, report_row& row);

// Adds the next name; its number is the count of names before it.
void add_name(name_store& names, const std::string& name);
// The name numbered `number` (below names.count).
std::string name_at(const name_store& names, std::uint32_t number);
