// Finding and reading the verification point file.
#include "config/verification_point.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/wipe.h"
#include "platform/file_system.h"

namespace {

// Large enough for the digits and generous white space; anything longer is malformed.
constexpr std::size_t max_file_size = 4096;
constexpr std::size_t max_path = 4096;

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
bool read_point_file(std::FILE* file, verification_point& point) {
  unsigned char text[max_file_size + 1];
  const std::size_t length = std::fread(text, 1, sizeof text, file);
  const bool read_ok = std::ferror(file) == 0 && length <= max_file_size;
  std::fclose(file);
  const bool ok = read_ok && parse_point(text, length, point);
  secure_wipe(text, sizeof text);
  return ok;
}

}  // namespace

bool read_verification_point(const char* path, verification_point& point) {
  std::FILE* file = open_for_reading(path);
  return file != nullptr && read_point_file(file, point);
}

bool read_first_verification_point(const char* const* paths, std::size_t count,
                                   verification_point& point) {
  for (std::size_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr) continue;
    errno = 0;
    std::FILE* file = open_for_reading(paths[i]);
    if (file != nullptr) return read_point_file(file, point);
    // Only a file that is not there passes the turn on. Any other failure (no memory, no
    // descriptors, no permission) must not let a point elsewhere stand in for this one.
    if (errno != ENOENT && errno != ENOTDIR) return false;
  }
  return false;
}

bool load_verification_point(verification_point& point) {
  char beside_executable[max_path];
#if defined(_WIN32)
  // A Unix-style sysconfdir would name a folder on the current drive that any user may
  // create: on Windows only the executable's own folder counts.
  const char* paths[2] = {nullptr, nullptr};
#else
  const char* paths[2] = {nullptr, RIZUZOV_SYSCONFDIR "/rizuzov/verification_point.hex"};
#endif
  if (executable_folder(beside_executable, sizeof beside_executable) &&
      std::strlen(beside_executable) + std::strlen(verification_point_file_name) < max_path) {
    std::strcat(beside_executable, verification_point_file_name);
    paths[0] = beside_executable;
  }
  return read_first_verification_point(paths, 2, point);
}
