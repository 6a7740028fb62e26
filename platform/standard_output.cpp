// Writing the result line for POSIX systems and Windows.
#include "platform/standard_output.h"

#include <cstring>

#if defined(_WIN32)
#include <cstdio>
#else
#include <cerrno>
#include <unistd.h>
#endif

#if defined(_WIN32)

void write_output_line(const char* text) { std::printf("%s\n", text); }

#else

namespace {

// Writes all `length` bytes, going on after a signal or a short write. False when it fails.
bool write_all(const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(1, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

void write_output_line(const char* text) {
  const std::size_t length = std::strlen(text);
  char line[256];
  if (length >= sizeof line) {  // no result line is this long
    if (write_all(text, length)) write_all("\n", 1);
    return;
  }
  std::memcpy(line, text, length);
  line[length] = '\n';
  write_all(line, length + 1);
}

#endif
