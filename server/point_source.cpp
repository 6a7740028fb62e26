// The one place the service reads its point, so that a point file replaced later by the demo
// point is refused where it is read, not only at the start.
#include "server/point_source.h"

#include "explain/point_fingerprint.h"

bool read_point(const point_source& source, verification_point& point, point_lookup_report* report, bool* demo) {
  if (demo != nullptr) *demo = false;
  const bool usable = source.path != nullptr ? read_first_verification_point(&source.path, 1, point, report)
                                             : load_verification_point(point, report);
  if (!usable || !source.demo_refused || !fingerprint_of(point).demo) return usable;
  if (demo != nullptr) *demo = true;
  return false;
}
