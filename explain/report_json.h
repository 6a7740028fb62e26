// The explanation of one file as one JSON object, for services and scripts (JSON Lines).
#pragma once

#include <string>

#include "explain/explanation.h"
#include "explain/point_fingerprint.h"
#include "explain/report_row.h"

// The version of the objects' layout, their first member. It goes up when a member is
// removed, renamed or changes its meaning or type; new members keep it.
constexpr int json_schema_version = 1;

// The object for the file named `file` (UTF-8; invalid sequences become U+FFFD, and then
// "file_hex" holds the name's exact bytes), on one line without its line end. `point` is
// the fingerprint of the run's verification point, nullptr when no usable one was found.
// `line_text`, when given, is the text of the line named in "line", shown as "line_text";
// `report`, when given, the plain-text report on the file, shown as "report".
// `row`, when given, adds the results table's fields ("explanation", "maker" ... "same_flight_as").
std::string json_report(const char* file, const explanation& e, const point_fingerprint* point,
                        const std::string* line_text = nullptr, const report_row* row = nullptr,
                        const std::string* report = nullptr);

// The same object in two parts, for rows written in order by one thread and explained on
// others: json_report_head's text is the object without its last three members (two of them
// depend on the rows before it); json_report_tail gives duplicate_of, same_flight_as, sha256
// and the closing brace.
std::string json_report_head(const char* file, const explanation& e, const point_fingerprint* point,
                             const report_row& row);
std::string json_report_tail(const report_row& row);
