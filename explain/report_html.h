// The results table as one self-contained HTML page for a jury: the counts, then one row a
// file, sorted by verdict and pilot. Inline style only: no script, nothing fetched.
#pragma once

#include <string>
#include <vector>

#include "explain/report_row.h"

// The page over `rows` (in input order; the page sorts a copy of the order, not the rows).
std::string html_report(const std::vector<report_row>& rows);

// `text` with &, <, >, " and ' as character references.
std::string html_escaped(const std::string& text);
