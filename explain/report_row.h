// One file's line in a results table: its verdict with the facts of the flight. The CSV,
// HTML and JSON forms all show these same values.
#pragma once

#include <cstdint>
#include <string>

#include "explain/explanation.h"
#include "explain/flight_facts.h"

struct report_row {
  std::string file;         // the name as given, as UTF-8 (invalid bytes as U+FFFD)
  std::string result;       // the validator's line, "RIZUZOV:PASSED,1"
  int status;               // its number
  run_reason reason;
  std::string explanation;  // one sentence
  std::uint64_t line;       // the line that decided, 0: none
  bool other_maker;         // another maker's file: not checked here
  flight_facts facts;
  std::string duplicate_of;    // the first earlier file of the same bytes
  std::string same_flight_as;  // the first earlier file of the same flight, other bytes
  // The flight as duplicate_index knows it: the SHA-256 of maker, serial, date and first fix
  // (worked out with the row, on the thread that explains the file).
  bool flight_known;           // the row has a maker and a fix
  std::uint8_t flight_key[32];
};

// The row for the file named `file` (any bytes) from its explanation and facts; the two
// comparisons with earlier rows are left empty (see duplicate_index.h).
report_row make_row(const char* file, const explanation& e, flight_facts facts);

// Another maker's file: its first line an A record of another code, in a file that looks
// like an IGC file.
bool is_other_maker(const explanation& e);

// Verdict groups of the summaries: the order the HTML table sorts them in.
enum row_group { group_failed, group_not_checked, group_other_maker, group_passed };
row_group group_of(const report_row& row);
