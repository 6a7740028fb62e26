// Writing rows as CSV. Every cell but the file comes from bytes anyone can write, so every
// cell is neutralised the same way: a spreadsheet shows it as text and never runs it.
#include "explain/report_csv.h"

#include <cstdint>

#include "explain/report_fields.h"

const std::string& csv_header() {
  static const std::string header = [] {
    std::string line;
    for (std::size_t i = 0; i < report_column_count; ++i) {
      if (i > 0) line += ',';
      line += report_columns[i];
    }
    return line + "\r\n";
  }();
  return header;
}

std::string csv_cell(const std::string& text) {
  std::string cell;
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                         text[0] == '@' || text[0] == '\t' || text[0] == '\r');
  if (formula) cell += '\'';
  bool quoted = false;
  for (char c : text) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') quoted = true;
  }
  if (!quoted) return cell + text;
  std::string out = "\"" + cell;
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string csv_row_head(const report_row& row) {
  const report_fields fields = fields_of(row);
  std::string line;
  for (std::size_t i = 0; i < column_duplicate_of; ++i) {
    line += csv_cell(fields.values[i]);
    line += ',';
  }
  return line;
}

std::string csv_row_tail(const report_row& row) {
  return csv_cell(row.duplicate_of) + ',' + csv_cell(row.same_flight_as) + "\r\n";
}

std::string csv_row(const report_row& row) { return csv_row_head(row) + csv_row_tail(row); }
