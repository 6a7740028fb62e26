// Where the service reads its verification point: once per validation and per health check,
// so that a point installed or replaced later needs no restart. Read, used and wiped per
// request: the server holds it no longer.
#pragma once

#include "config/verification_point.h"

struct point_source {
  const char* path;  // the point file, or nullptr for the installed point
};

// Reads the point of `source` into `point`, with the report of where it was looked for
// (when `report` is not nullptr). False when none is usable; `point` is to be wiped either way.
bool read_point(const point_source& source, verification_point& point, point_lookup_report* report = nullptr);
