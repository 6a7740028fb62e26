// Reads the records of a flight file up to its security record and digests the signed lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/sha256.h"
#include "validator/scan_observer.h"
#include "validator/text_reader.h"
#include "validator/verdict.h"

enum scan_outcome {
  scan_manufacturer_mismatch,  // an A record names another manufacturer than KZM
  scan_end_of_input,           // the input ended before a security record
  scan_security_record,        // the security record stands in the line buffer
};

// What the scan carries from line to line, and on past the security record.
struct scan_state {
  const scan_observer* observer;  // nullptr: nothing is reported
  run_reason rule;  // the first-listed rule a line broke (see verdict.h); reason_passed: none
  // The line end rule: line_end_* bits of the bytes since the last kept character, and of
  // the bytes before the B of the fix whose line end is still open.
  unsigned since_kept;
  unsigned open_fix_lead;
  bool fix_open;
  std::uint64_t open_fix_physical;  // that fix's physical line (counted only for an observer)
  unsigned char separator;  // the separator rule's progress through a line cut into pieces
  std::uint64_t lines;     // lines read, each piece of a long line counted
  std::uint64_t physical;  // physical lines begun (counted only for an observer)
  bool in_piece;           // the last line was a 255-character piece without its line end
};

// A fresh state for one file.
scan_state start_scan(const scan_observer* observer);

// Reads line after line into `line` (line_capacity bytes) and feeds the kept characters
// (0x21..0x7E) of every signed line to `digest`, in file order, a few KiB per sha256_update.
// Signed: lines of 3 to 255 characters (LF included) other than L records, HO/HP headers
// and the security record, i.e. the first G line longer than 16 characters.
// Keeps in state.rule the first-listed rule a line breaks (the verdict is the frame's):
// - reason_broken_fix: a fix (a line whose first kept character is B) that other programs
//   read otherwise than it was signed: white space, control bytes or high bytes between its B
//   and its last kept character, or a NUL before that character; or a line end that programs
//   ending lines at LF only or at CR LF only do not see (the line holding the next kept
//   character reports it);
// - reason_fix_behind_separator: a byte other programs also end lines at (VT, FF, FS, GS, RS,
//   NEL, LS, PS) followed, after spaces, tabs or NUL bytes, by B and a digit.
scan_outcome scan_records(text_reader& reader, char* line, sha256_context& digest,
                          scan_state& state);

// Reads on after the security record, 0x1A no longer ending the text, and keeps in
// state.rule the rule broken by a line there that is a fix (its first kept character, whatever stands before it, is B:
// reason_fix_after_security_record) or holds a fix behind a separator. Stops at the first
// such line unless an observer wants to see every line.
void scan_after_security_record(text_reader& reader, char* line, scan_state& state);

// A kept character: from '!' (0x21) to '~' (0x7E). Only these are ever signed.
inline bool is_kept_character(char c) { return static_cast<unsigned char>(c - 0x21) < 0x5E; }

// The index of the first kept character among bytes[0..stored), NUL bytes included in what
// is skipped; `stored` when there is none.
std::size_t first_kept(const char* bytes, std::size_t stored);

// True when a byte that is not kept stands between bytes[first] and the last kept character
// of bytes[0..stored): whoever reads fixed columns reads other values than were signed.
bool has_gap_inside(const char* bytes, std::size_t stored, std::size_t first);
