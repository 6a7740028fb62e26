// The public name of a verification point: it tells two points apart and signs nothing.
#pragma once

#include "config/verification_point.h"

struct point_fingerprint {
  char hex[17];  // the first 16 hex digits of the SHA-256 of the point's 32 bytes
  bool demo;     // the point is the public demo point: anyone can sign files that pass with it
};

// The fingerprint of `point`. Nothing of the point or of the rest of its digest is kept.
point_fingerprint fingerprint_of(const verification_point& point);
