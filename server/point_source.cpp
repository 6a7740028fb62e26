// The one place the service reads its point.
#include "server/point_source.h"

bool read_point(const point_source& source, verification_point& point, point_lookup_report* report) {
  if (source.path != nullptr) return read_first_verification_point(&source.path, 1, point, report);
  return load_verification_point(point, report);
}
