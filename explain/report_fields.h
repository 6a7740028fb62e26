// The columns of a results table, in order, and a row's values as text: what the CSV
// writes, the HTML shows and the JSON objects hold.
#pragma once

#include <cstddef>
#include <string>

#include "explain/report_row.h"

enum report_column {
  column_file, column_result, column_status, column_reason, column_explanation, column_line,
  column_maker, column_serial, column_date, column_pilot, column_glider_type, column_glider_id,
  column_competition_id, column_competition_class, column_first_fix, column_last_fix,
  column_fixes, column_sha256, column_duplicate_of, column_same_flight_as,
  report_column_count,
};

extern const char* const report_columns[report_column_count];

struct report_fields {
  std::string values[report_column_count];  // empty: nothing to tell
};

report_fields fields_of(const report_row& row);

// A cell the row holds as text already, without copying it; nullptr for the cells made from
// numbers (status, reason, line, fixes, sha256).
const std::string* stored_field(const report_row& row, report_column column);
// The sha256 cell: the file's digest in lower-case hex, empty when the file was not read.
std::string sha256_field(const report_row& row);
