/*
 * Wraps stdio and POSIX calls so that failure reaches the caller only as nullptr or false, with no
 * stream left open.
 */
#include "validator/file_system.h"

#include <cstring>

#include <sys/stat.h>

#if defined(__linux__)
#include <unistd.h>
#endif

std::FILE* open_for_reading(const char* path) {
  std::FILE* stream = std::fopen(path, "rb");
  if (stream == nullptr) return nullptr;
  // A directory opens on some systems and only fails at the first read; it is no file.
  struct stat status;
  if (fstat(fileno(stream), &status) != 0 || S_ISDIR(status.st_mode)) {
    std::fclose(stream);
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

bool executable_folder(char* folder, std::size_t size) {
#if defined(__linux__)
  const ssize_t got = readlink("/proc/self/exe", folder, size - 1);
  // readlink truncates silently and adds no NUL, so a full buffer counts as too long: with size
  // 16, 15 bytes are refused.
  if (got <= 0 || static_cast<std::size_t>(got) >= size - 1) return false;
  folder[got] = '\0';
  char* slash = std::strrchr(folder, '/');
  if (slash == nullptr) return false;
  // Keeps the slash: /opt/x/app becomes /opt/x/.
  slash[1] = '\0';
  return true;
#else
  (void)folder;
  (void)size;
  return false;
#endif
}
