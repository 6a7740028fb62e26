// A row's values as the text of its cells.
#include "explain/report_fields.h"

const char* const report_columns[report_column_count] = {
    "file",        "result",         "status",         "reason",           "explanation",
    "line",        "maker",          "serial",         "date",             "pilot",
    "glider_type", "glider_id",      "competition_id", "competition_class", "first_fix",
    "last_fix",    "fixes",          "sha256",         "duplicate_of",     "same_flight_as",
};

const std::string* stored_field(const report_row& row, report_column column) {
  const flight_facts& facts = row.facts;
  switch (column) {
    case column_file: return &row.file;
    case column_result: return &row.result;
    case column_explanation: return &row.explanation;
    case column_maker: return &facts.maker;
    case column_serial: return &facts.serial;
    case column_date: return &facts.date;
    case column_pilot: return &facts.pilot;
    case column_glider_type: return &facts.glider_type;
    case column_glider_id: return &facts.glider_id;
    case column_competition_id: return &facts.competition_id;
    case column_competition_class: return &facts.competition_class;
    case column_first_fix: return &facts.first_fix;
    case column_last_fix: return &facts.last_fix;
    case column_duplicate_of: return &row.duplicate_of;
    case column_same_flight_as: return &row.same_flight_as;
    default: return nullptr;
  }
}

std::string sha256_field(const report_row& row) {
  std::string hex;
  if (!row.facts.read) return hex;
  static const char digits[] = "0123456789abcdef";
  hex.resize(2 * sizeof row.facts.sha256);
  for (std::size_t i = 0; i < sizeof row.facts.sha256; ++i) {
    hex[2 * i] = digits[row.facts.sha256[i] >> 4];
    hex[2 * i + 1] = digits[row.facts.sha256[i] & 15];
  }
  return hex;
}

report_fields fields_of(const report_row& row) {
  report_fields f;
  for (std::size_t i = 0; i < report_column_count; ++i) {
    const std::string* stored = stored_field(row, static_cast<report_column>(i));
    if (stored != nullptr) f.values[i] = *stored;
  }
  f.values[column_status] = std::to_string(row.status);
  f.values[column_reason] = reason_word(row.reason);
  if (row.line > 0) f.values[column_line] = std::to_string(row.line);
  if (row.facts.read) f.values[column_fixes] = std::to_string(row.facts.fixes);
  f.values[column_sha256] = sha256_field(row);
  return f;
}
