// Where the service reads its verification point: once per validation and per health check,
// so that a point installed or replaced later needs no restart. Read, used and wiped per
// request: the server holds it no longer.
#pragma once

#include "config/verification_point.h"

struct point_source {
  const char* path;   // the point file, or nullptr for the installed point
  bool demo_refused = false;  // the public demo point is no point here (beyond loopback, not allowed)
};

// Reads the point of `source` into `point`, with the report of where it was looked for
// (when `report` is not nullptr). False when none is usable, or when it is the demo point and
// `source` refuses it (`*demo`, when given, then true); `point` is to be wiped either way.
bool read_point(const point_source& source, verification_point& point, point_lookup_report* report = nullptr,
                bool* demo = nullptr);
