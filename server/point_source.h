// Where the service reads its verification point: for every validation and health check, so
// that a point installed or replaced later needs no restart. A validation takes the point
// read last while its file is still the file that was read (the same file, neither
// rewritten nor replaced, one stat() to tell); the one copy kept for that is wiped when
// another point replaces it and at exit.
#pragma once

#include "config/verification_point.h"

struct point_source {
  const char* path;   // the point file, or nullptr for the installed point
  bool demo_refused = false;  // the public demo point is no point here (beyond loopback, not allowed)
};

// Reads the point of `source` into `point`, with the report of where it was looked for
// (when `report` is not nullptr: then always from the file). False when none is usable, or
// when it is the demo point and `source` refuses it (`*demo`, when given, then true);
// `point` is to be wiped either way.
bool read_point(const point_source& source, verification_point& point, point_lookup_report* report = nullptr,
                bool* demo = nullptr);
