// The results table as CSV (RFC 4180): UTF-8, CR LF line ends, one header row, one row a file.
#pragma once

#include <string>

#include "explain/report_row.h"

// The header row, its line end included.
const std::string& csv_header();

// The row of one file, its line end included.
std::string csv_row(const report_row& row);

// The same in two parts, for rows written in order by one thread and explained on others:
// every cell before duplicate_of with the comma after it, then the last two and the line end.
std::string csv_row_head(const report_row& row);
std::string csv_row_tail(const report_row& row);

// One cell: quoted when it holds a comma, a quote or a line end, and a text a spreadsheet
// would take for a formula (first character =, +, -, @, a tab or a CR) prefixed with '.
std::string csv_cell(const std::string& text);
