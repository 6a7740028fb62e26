// Finding and reading the verification point file.
#include "config/verification_point.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/wipe.h"
#include "crypto/x25519.h"
#include "platform/file_system.h"

namespace {

// Large enough for the digits and generous white space; anything longer is malformed.
constexpr std::size_t max_file_size = 4096;
constexpr std::size_t max_path = point_path_capacity;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the file's text into `point`. The digits are secret, but their count and
// the positions of white space are not: only those decide the branches here.
bool parse_point(const unsigned char* text, std::size_t length, verification_point& point) {
  std::size_t i = 0;
  while (i < length && is_space(text[i])) ++i;
  if (length - i < 64) return false;
  int invalid = 0;
  for (std::size_t k = 0; k < 32; ++k) {
    const int high = hex_value(text[i + 2 * k]);
    const int low = hex_value(text[i + 2 * k + 1]);
    invalid |= (high | low) < 0;
    point.bytes[k] = static_cast<std::uint8_t>((high << 4) | (low & 0x0F));
  }
  i += 64;
  while (i < length && is_space(text[i])) ++i;
  if (invalid != 0 || i != length) {
    wipe_verification_point(point);
    return false;
  }
  return true;
}

}  // namespace

void wipe_verification_point(verification_point& point) { secure_wipe(point.bytes, sizeof point.bytes); }

namespace {

// Reads and closes `file`. Unbuffered: the only copy of the text is the one here, wiped.
point_file_status read_point_file(std::FILE* file, verification_point& point) {
  unsigned char text[max_file_size + 1];
  const std::size_t length = std::fread(text, 1, sizeof text, file);
  const bool read_ok = std::ferror(file) == 0 && length <= max_file_size;
  std::fclose(file);
  point_file_status status = point_file_unreadable;
  if (read_ok) status = parse_point(text, length, point) ? point_file_usable : point_file_malformed;
  secure_wipe(text, sizeof text);
  // A point of small order gives every file the same code, so a file stating that code
  // would pass whatever it holds: such a point is refused like a malformed one.
  if (status == point_file_usable && is_small_order_point(point.bytes)) {
    wipe_verification_point(point);
    status = point_file_low_order;
  }
  return status;
}

void note_step(point_lookup_report* report, std::size_t index, const char* path,
               point_file_status status, int error) {
  if (report == nullptr || index >= 2) return;
  point_lookup_step& step = report->steps[index];
  step.path[0] = '\0';
  if (path != nullptr && std::strlen(path) < sizeof step.path) std::strcpy(step.path, path);
  step.status = status;
  step.error = error;
  if (report->count < index + 1) report->count = index + 1;
}

// Place `decided` settled the lookup with `status`; the places after it were not looked at.
void note_decided(point_lookup_report* report, const char* const* paths, std::size_t count,
                  std::size_t decided, point_file_status status, int error) {
  note_step(report, decided, paths[decided], status, error);
  for (std::size_t k = decided + 1; k < count; ++k) {
    note_step(report, k, paths[k], point_file_not_looked, 0);
  }
}

}  // namespace

bool read_verification_point(const char* path, verification_point& point) {
  std::FILE* file = open_for_reading(path);
  return file != nullptr && read_point_file(file, point) == point_file_usable;
}

bool read_first_verification_point(const char* const* paths, std::size_t count,
                                   verification_point& point, point_lookup_report* report) {
  if (report != nullptr) report->count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr) {
      note_step(report, i, nullptr, point_file_absent, ENOENT);
      continue;
    }
    errno = 0;
    std::FILE* file = open_for_reading(paths[i]);
    if (file != nullptr) {
      const point_file_status status = read_point_file(file, point);
      note_decided(report, paths, count, i, status, 0);
      return status == point_file_usable;
    }
    const int error = errno;
    // Only a file that is not there passes the turn on. Any other failure (no memory, no
    // descriptors, no permission) must not let a point elsewhere stand in for this one.
    if (error != ENOENT && error != ENOTDIR) {
      note_decided(report, paths, count, i, point_file_unreadable, error);
      return false;
    }
    note_step(report, i, paths[i], point_file_absent, error);
  }
  return false;
}

bool load_verification_point(verification_point& point, point_lookup_report* report) {
#if defined(RIZUZOV_POINT_IN_SYSCONFDIR_ONLY) && !defined(_WIN32)
  // A packaged program: its directory (/usr/bin) is shared with every other program.
  const char* sysconfdir_only[1] = {RIZUZOV_SYSCONFDIR "/rizuzov/verification_point.hex"};
  return read_first_verification_point(sysconfdir_only, 1, point, report);
#endif
  char beside_executable[max_path];
#if defined(_WIN32)
  // A Unix-style sysconfdir would name a folder on the current drive that any user may
  // create: on Windows only the executable's own folder counts.
  const char* paths[1] = {nullptr};
#else
  const char* paths[2] = {nullptr, RIZUZOV_SYSCONFDIR "/rizuzov/verification_point.hex"};
#endif
  if (executable_folder(beside_executable, sizeof beside_executable) &&
      std::strlen(beside_executable) + std::strlen(verification_point_file_name) < max_path) {
    std::strcat(beside_executable, verification_point_file_name);
    paths[0] = beside_executable;
  }
  return read_first_verification_point(paths, sizeof paths / sizeof paths[0], point, report);
}
