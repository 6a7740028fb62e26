// The results table as CSV (RFC 4180): UTF-8, CR LF line ends, one header row, one row a file.
#pragma once

#include <string>

#include "explain/report_row.h"

// The header row, its line end included.
const std::string& csv_header();

// The row of one file, its line end included.
std::string csv_row(const report_row& row);

// One cell: quoted when it holds a comma, a quote or a line end, and a text a spreadsheet
// would take for a formula (first character =, +, -, @, a tab or a CR) prefixed with '.
std::string csv_cell(const std::string& text);
