// What the service can say about its verification point without showing it: usable or not
// and why, and whether it is the public demo point.
#pragma once

#include <string>

#include "server/point_source.h"

enum point_health {
  point_healthy,
  point_is_demo,    // usable, but anyone can sign files that pass with it
  point_unusable,
};

struct point_state {
  point_health health;
  std::string cause;  // point_unusable: why, naming the file ("... : Permission denied"), for the log
  std::string words;  // point_unusable: why, naming no file, for anyone who asks
  bool demo;          // the point read is the demo point, served or refused
};

// Reads the point as a validation does, and wipes it.
point_state check_point(const point_source& source);

// The one-line text of the demo point's warning.
extern const char demo_point_warning[];

// rizuzov_point_is_demo (1 for the demo point, also when it is refused beyond loopback, else
// 0) and rizuzov_point_usable (0 when no usable point can be read, else 1) in Prometheus'
// text format.
std::string point_metric_text(const point_state& point);
