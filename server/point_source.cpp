// The one place the service reads its point, so that a point file replaced later by the demo
// point is refused where it is read, not only at the start; and the copy of the point read
// last, so that a validation does not open, read and parse the file again while it is
// unchanged.
#include "server/point_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "explain/point_fingerprint.h"

namespace {

// What a file was when it was read. Replaced (renamed over, or a link moved), it is another
// inode; rewritten or truncated in place, its ctime moves, which no one can set back (touch
// sets the mtime only).
struct file_identity {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file(const file_identity& a, const file_identity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

// The identity of the regular file `path` names (links followed, as the point is read).
bool identity_of(const char* path, file_identity& id) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id = file_identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return true;
}

// A file's times are of the clock's coarse ticks (a few milliseconds; seconds on some file
// systems): two writes within one tick leave the same times behind. So a file is taken as
// unchanged by its identity only once it had been left alone this long when it was read;
// until then every validation reads it.
constexpr std::time_t settle_seconds = 2;

bool settled(const file_identity& id, const timespec& read_at) {
  const timespec& last = id.changed.tv_sec > id.modified.tv_sec ? id.changed : id.modified;
  return read_at.tv_sec - last.tv_sec > settle_seconds;
}

// Nothing at all at `path`, not even a link to nothing: the lookup passes it by.
bool nothing_at(const char* path) {
  struct stat st {};
  return path == nullptr || (lstat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR));
}

// The places of `source`, in the order read_first_verification_point tries them.
struct places {
  char folder[point_path_capacity];
  const char* paths[installed_point_place_count];
  std::size_t count;
};

void places_of(const point_source& source, places& p) {
  if (source.path != nullptr) {
    p.paths[0] = source.path;
    p.count = 1;
  } else {
    p.count = installed_point_places(p.folder, p.paths);
  }
}

// The point read last, with what it was read from.
struct last_point {
  std::mutex lock;
  bool held = false;
  bool installed = false;  // read as the installed point, else from `source`
  std::string source;
  std::size_t place = 0;   // which of the places it came from
  std::string path;        // that place
  file_identity identity{};
  verification_point point{};
  bool demo = false;
  ~last_point() { wipe_verification_point(point); }
};

last_point& cache() {
  static last_point held;
  return held;
}

bool same_source(const last_point& c, const point_source& source) {
  return c.installed ? source.path == nullptr : source.path != nullptr && c.source == source.path;
}

// The point read last, when `source` still leads to the same file, unchanged: nothing
// before it in the lookup, and its identity as it was.
bool point_unchanged(const point_source& source, verification_point& point, bool& demo) {
  last_point& c = cache();
  std::size_t place = 0;
  std::string path;
  file_identity identity{};
  {
    const std::lock_guard<std::mutex> held(c.lock);
    if (!c.held || !same_source(c, source)) return false;
    place = c.place;
    path = c.path;
    identity = c.identity;
  }
  places p{};
  places_of(source, p);
  if (place >= p.count || p.paths[place] == nullptr || path != p.paths[place]) return false;
  for (std::size_t i = 0; i < place; ++i) {
    if (!nothing_at(p.paths[i])) return false;  // a place before it to look at: read afresh
  }
  file_identity now{};
  if (!identity_of(path.c_str(), now) || !same_file(now, identity)) return false;
  const std::lock_guard<std::mutex> held(c.lock);
  // Replaced meanwhile by another thread's read: that one is as good, but this check was not of it.
  if (!c.held || !same_source(c, source) || c.path != path || !same_file(c.identity, identity)) return false;
  point = c.point;
  demo = c.demo;
  return true;
}

// Drops the point read last (none usable now, or out of memory to keep the next).
void forget_point() {
  last_point& c = cache();
  const std::lock_guard<std::mutex> held(c.lock);
  c.held = false;
  wipe_verification_point(c.point);
}

// Reads the point of `source` from its file, and keeps it when its file had settled and did
// not change while it was read.
bool read_afresh(const point_source& source, verification_point& point, point_lookup_report* report, bool& demo) {
  places p{};
  places_of(source, p);
  timespec read_at{};
  clock_gettime(CLOCK_REALTIME, &read_at);
  file_identity before[installed_point_place_count]{};
  bool known[installed_point_place_count]{};
  for (std::size_t i = 0; i < p.count; ++i) known[i] = identity_of(p.paths[i], before[i]);
  point_lookup_report own{};
  point_lookup_report& steps = report != nullptr ? *report : own;
  const bool usable = read_first_verification_point(p.paths, p.count, point, &steps);
  if (!usable) {
    forget_point();
    return false;
  }
  demo = fingerprint_of(point).demo;
  std::size_t place = 0;
  while (place + 1 < steps.count && steps.steps[place].status != point_file_usable) ++place;
  file_identity after{};
  if (!known[place] || !identity_of(p.paths[place], after) || !same_file(before[place], after) ||
      !settled(after, read_at)) {
    forget_point();  // none older than the file kept
    return true;
  }
  try {
    last_point& c = cache();
    const std::lock_guard<std::mutex> held(c.lock);
    c.installed = source.path == nullptr;
    c.source = source.path != nullptr ? source.path : "";
    c.place = place;
    c.path = p.paths[place];
    c.identity = after;
    wipe_verification_point(c.point);
    c.point = point;
    c.demo = demo;
    c.held = true;
  } catch (...) {
    // Out of memory for the names: nothing kept, the next validation reads the file again.
    forget_point();
  }
  return true;
}

}  // namespace

bool read_point(const point_source& source, verification_point& point, point_lookup_report* report, bool* demo) {
  if (demo != nullptr) *demo = false;
  bool is_demo = false;
  bool usable = report == nullptr && point_unchanged(source, point, is_demo);
  if (!usable) usable = read_afresh(source, point, report, is_demo);
  if (!usable || !source.demo_refused || !is_demo) return usable;
  if (demo != nullptr) *demo = true;
  return false;
}
