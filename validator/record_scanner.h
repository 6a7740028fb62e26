// Reads the records of a flight file up to its security record and digests the signed lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/sha256.h"
#include "validator/fix_rules.h"
#include "validator/scan_observer.h"
#include "validator/text_reader.h"
#include "validator/verdict.h"

enum scan_outcome {
  scan_manufacturer_mismatch,  // an A record names another manufacturer than KZM
  scan_end_of_input,           // the input ended before a security record
  scan_security_record,        // the security record stands in the line buffer
};

// How the lines are numbered for an observer; nothing here decides a verdict.
struct line_numbering {
  std::uint64_t physical;           // physical lines begun
  bool in_piece;                    // the last line was a 255-character piece without its line end
  std::uint64_t open_fix_physical;  // the physical line of the last fix read
  std::uint64_t first_kept_physical;  // the physical line of the file's first kept character
};

// What the scan carries from line to line, and on past the security record.
struct scan_state {
  const scan_observer* observer;  // nullptr: nothing is reported
  run_reason rule;  // the first-listed rule a line broke (see verdict.h); reason_passed: none
  fix_rule_state rules;
  std::uint64_t lines;  // lines read, each piece of a long line counted
  line_numbering numbering;
};

// A fresh state for one file.
scan_state start_scan(const scan_observer* observer);

// Reads line after line into `line` (line_capacity bytes) and feeds the kept characters
// (0x21..0x7E) of every signed line to `digest`, in file order, a few KiB per sha256_update.
// Signed: lines of 3 to 255 characters (LF included) other than L records, HO/HP headers
// and the security record, i.e. the first G line longer than 16 characters. Keeps in
// state.rule the first-listed rule of fix_rules.h a line breaks (the verdict is the frame's).
scan_outcome scan_records(text_reader& reader, char* line, sha256_context& digest,
                          scan_state& state);

// Reads on after the security record, 0x1A no longer ending the text, applying the same
// rules. Stops at the first line that breaks one unless an observer wants to see every line.
void scan_after_security_record(text_reader& reader, char* line, scan_state& state);
