// The explanation of one file as one JSON object, for services and scripts (JSON Lines).
#pragma once

#include <string>

#include "explain/explanation.h"

// The object for the file named `file` (UTF-8; invalid sequences become U+FFFD, and then
// "file_hex" holds the name's exact bytes), on one line without its line end.
std::string json_report(const char* file, const explanation& e);
