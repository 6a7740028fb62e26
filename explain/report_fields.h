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
