// Reads the records of a flight file up to its security record and digests the signed lines.
#pragma once

#include <cstdint>

#include "crypto/sha256.h"
#include "validator/scan_observer.h"
#include "validator/text_reader.h"

enum scan_outcome {
  scan_manufacturer_mismatch,  // an A record names another manufacturer than KZM
  scan_end_of_input,           // the input ended before a security record
  scan_security_record,        // the security record stands in the line buffer
};

// What the scan carries from line to line, and on past the security record.
struct scan_state {
  const scan_observer* observer;  // nullptr: nothing is reported
  bool broken_fix;     // a fix before the security record has a gap or a NUL inside it
  std::uint64_t lines;     // lines read (counted only for an observer)
  std::uint64_t physical;  // physical lines begun (counted only for an observer)
  bool in_piece;           // the last line was a 255-character piece without its line end
};

// A fresh state for one file.
scan_state start_scan(const scan_observer* observer);

// Reads line after line into `line` (line_capacity bytes) and feeds the kept characters
// (0x21..0x7E) of every signed line to `digest`, one sha256_update per signed line.
// Signed: lines of 3 to 255 characters (LF included) other than L records, HO/HP headers
// and the security record, i.e. the first G line longer than 16 characters.
// Sets state.broken_fix when a line whose first kept character is B holds a byte that is
// not kept between that B and its last kept character, or a NUL anywhere before that last
// character: other programs read such a fix differently from what was signed.
scan_outcome scan_records(text_reader& reader, char* line, sha256_context& digest,
                          scan_state& state);

// Reads on after the security record, 0x1A no longer ending the text, and tells whether a
// line there is a fix: its first kept character, whatever stands before it, is B. Stops at
// the first fix unless an observer wants to see every line.
bool fix_after_security_record(text_reader& reader, char* line, scan_state& state);

// A kept character: from '!' (0x21) to '~' (0x7E). Only these are ever signed.
inline bool is_kept_character(char c) { return static_cast<unsigned char>(c - 0x21) < 0x5E; }

// Copies the kept characters of `text[0..length)` to `out` in order; returns their number.
std::size_t gather_kept(const char* text, std::size_t length, unsigned char* out);
