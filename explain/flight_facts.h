// What a results table says of a flight beside its verdict: the recorder, the date, the
// pilot and glider from the signed headers, the span of the fixes, and the SHA-256 of the
// file's bytes, which tells copies of one file apart from re-saved ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct flight_facts {
  std::string maker;              // the A record's three characters after the A
  std::string serial;             // the three after those (the recorder's id)
  std::string date;               // HFDTE as YYYY-MM-DD; empty when absent or not a date
  std::string pilot;              // HFPLT
  std::string glider_type;        // HFGTY
  std::string glider_id;          // HFGID
  std::string competition_id;     // HFCID
  std::string competition_class;  // HFCCL
  std::string first_fix;          // HH:MM:SS of the first B record
  std::string last_fix;           // ... of the last one before the security record
  std::uint64_t fixes;            // B records before the security record
  std::uint8_t sha256[32];        // of every byte of the file
  bool read;                      // false: the bytes could not be read (the fields are empty)
};

// Reads facts from the bytes as they come, in blocks of any size. Lines end at CR or LF;
// only lines before the security record (the first G line of over 16 characters) and only
// HF headers (the signed ones) give fields. Field text is UTF-8: a value that is not valid
// UTF-8 is taken as Latin-1, which PC tools write; control characters become U+FFFD.
struct facts_reader;

facts_reader* facts_start();  // nullptr when the heap is exhausted
void facts_feed(facts_reader& reader, const void* bytes, std::size_t length);
// Fills `out` and releases the reader.
void facts_finish(facts_reader* reader, flight_facts& out);

// The facts of a whole file in memory.
void facts_of_bytes(const void* bytes, std::size_t length, flight_facts& out);

// The facts of the file at `path` (UTF-8); `out.read` false when it cannot be read.
void facts_of_path(const char* path, flight_facts& out);

// A header value as it is shown: UTF-8 kept, otherwise read as Latin-1; control characters
// (NUL cuts the value) as U+FFFD; spaces around it removed.
std::string field_text(const char* bytes, std::size_t length);
