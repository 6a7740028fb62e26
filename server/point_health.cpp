// The point read once more, as a validation reads it, for /healthz, /metrics and the start.
#include "server/point_health.h"

#include <cstring>

#include "config/verification_point.h"
#include "explain/point_fingerprint.h"

const char demo_point_warning[] =
    "the verification point is the public demo point: anyone can sign files that pass with it";

namespace {

// Why no point is usable: in full for the log (naming the files), and in words alone for
// anyone who asks /healthz.
std::string why_unusable(const point_lookup_report& report, std::string& words) {
  words = "no point file";
  for (std::size_t i = 0; i < report.count; ++i) {
    const point_lookup_step& step = report.steps[i];
    const std::string path = step.path;
    switch (step.status) {
      case point_file_usable:
      case point_file_absent:
      case point_file_not_looked: continue;
      case point_file_unreadable:
        words = "the point file cannot be read" + (step.error != 0 ? std::string(": ") + std::strerror(step.error) : "");
        return "cannot read " + path + (step.error != 0 ? std::string(": ") + std::strerror(step.error) : "");
      case point_file_malformed: words = "the point file does not hold 64 hexadecimal digits"; return path + " does not hold 64 hexadecimal digits";
      case point_file_too_large: words = "the point file is larger than any point file"; return path + " is larger than any point file";
      case point_file_not_a_file: words = "the point file is not a regular file"; return path + " is not a regular file";
      case point_file_low_order: words = "the point file holds a point of small order"; return path + " holds a point of small order";
      case point_file_broken_link: words = "the point file is a symbolic link to nothing"; return path + " is a symbolic link to nothing";
    }
  }
  std::string places;
  for (std::size_t i = 0; i < report.count; ++i) {
    if (report.steps[i].path[0] == '\0') continue;
    places += places.empty() ? "" : ", ";
    places += report.steps[i].path;
  }
  return "no point file" + (places.empty() ? std::string() : " (looked for " + places + ")");
}

}  // namespace

point_state check_point(const point_source& source) {
  verification_point point;
  point_lookup_report report{};
  bool demo_refused = false;
  const bool usable = read_point(source, point, &report, &demo_refused);
  point_state state{point_unusable, {}, {}, demo_refused};
  if (usable) {
    state.demo = fingerprint_of(point).demo;
    state.health = state.demo ? point_is_demo : point_healthy;
  } else if (demo_refused) {
    state.words = "the point is the public demo point, not served beyond loopback";
    state.cause = state.words + " without --allow-demo-point";
  } else {
    state.cause = why_unusable(report, state.words);
  }
  wipe_verification_point(point);
  return state;
}

std::string point_metric_text(const point_state& point) {
  return std::string("# HELP rizuzov_point_is_demo 1 when the verification point is the public demo point.\n"
                     "# TYPE rizuzov_point_is_demo gauge\n"
                     "rizuzov_point_is_demo ") + (point.demo ? "1" : "0") + "\n" +
         "# HELP rizuzov_point_usable 1 when a verification point can be read and used (the cause in the log otherwise).\n"
         "# TYPE rizuzov_point_usable gauge\n"
         "rizuzov_point_usable " + (point.health == point_unusable ? "0" : "1") + "\n";
}
