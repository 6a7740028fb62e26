// Where the verification point was looked for, and whether the one found is fit for use.
#pragma once

#include <cstdio>

#include "config/verification_point.h"

// What was found where the point was looked for, in words for a person, e.g. "absent".
const char* point_status_text(point_file_status status);

// Writes the lookup (one line per place, indented by `indent`) as text.
void write_lookup_text(std::FILE* out, const point_lookup_report& lookup, const char* indent);

// --config: loads the installed point as the validator does and reports where it was looked
// for, whether it is well formed, whether others than its owner and group may read it, and
// its fingerprint (the first 16 hex digits of the SHA-256 of its 32 bytes). The point itself
// is never shown. Returns 0 when a usable point was found, 1 otherwise.
int write_config_report(std::FILE* out);
