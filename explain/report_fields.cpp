// A row's values as the text of its cells.
#include "explain/report_fields.h"

const char* const report_columns[report_column_count] = {
    "file",        "result",         "status",         "reason",           "explanation",
    "line",        "maker",          "serial",         "date",             "pilot",
    "glider_type", "glider_id",      "competition_id", "competition_class", "first_fix",
    "last_fix",    "fixes",          "sha256",         "duplicate_of",     "same_flight_as",
};

report_fields fields_of(const report_row& row) {
  report_fields f;
  const flight_facts& facts = row.facts;
  f.values[column_file] = row.file;
  f.values[column_result] = row.result;
  f.values[column_status] = std::to_string(row.status);
  f.values[column_reason] = reason_word(row.reason);
  f.values[column_explanation] = row.explanation;
  if (row.line > 0) f.values[column_line] = std::to_string(row.line);
  f.values[column_maker] = facts.maker;
  f.values[column_serial] = facts.serial;
  f.values[column_date] = facts.date;
  f.values[column_pilot] = facts.pilot;
  f.values[column_glider_type] = facts.glider_type;
  f.values[column_glider_id] = facts.glider_id;
  f.values[column_competition_id] = facts.competition_id;
  f.values[column_competition_class] = facts.competition_class;
  f.values[column_first_fix] = facts.first_fix;
  f.values[column_last_fix] = facts.last_fix;
  if (facts.read) {
    f.values[column_fixes] = std::to_string(facts.fixes);
    static const char digits[] = "0123456789abcdef";
    std::string& hex = f.values[column_sha256];
    for (std::uint8_t byte : facts.sha256) {
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
  }
  f.values[column_duplicate_of] = row.duplicate_of;
  f.values[column_same_flight_as] = row.same_flight_as;
  return f;
}
