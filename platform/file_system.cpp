// File opening and the executable's own folder, for POSIX systems and Windows.
#include "platform/file_system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <unistd.h>
#endif

namespace {

// The common end of opening: a stream that is no regular file is closed and reported as a
// directory; otherwise it goes unbuffered, since the callers read in large blocks.
std::FILE* ready_for_reading(std::FILE* stream, bool usable) {
  if (!usable) {
    std::fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

}  // namespace

#if defined(_WIN32)

namespace {

// Paths are UTF-8 inside the program and UTF-16 at the system's edge: the narrow file
// functions would take the ANSI code page, where most non-ASCII names cannot be written.
wchar_t* wide_from_utf8(const char* text) {
  const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (count <= 0) return nullptr;
  auto* wide = static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(count) * sizeof(wchar_t)));
  if (wide == nullptr) return nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, count) != count) {
    std::free(wide);
    return nullptr;
  }
  return wide;
}

}  // namespace

char* utf8_from_wide(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) return nullptr;
  auto* utf8 = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
  if (utf8 == nullptr) return nullptr;
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8, size, nullptr,
                          nullptr) != size) {
    std::free(utf8);
    return nullptr;
  }
  return utf8;
}

std::FILE* open_for_reading(const char* path) {
  wchar_t* wide = wide_from_utf8(path);
  if (wide == nullptr) {
    if (errno != ENOMEM) errno = EINVAL;
    return nullptr;
  }
  std::FILE* stream = _wfopen(wide, L"rb");
  std::free(wide);
  if (stream == nullptr) return nullptr;
  struct _stat64 status;
  const bool usable = _fstat64(_fileno(stream), &status) == 0 &&
                      (status.st_mode & _S_IFMT) != _S_IFDIR;
  return ready_for_reading(stream, usable);
}

other_readers file_other_readers(const char* path, unsigned& mode) {
  (void)path;
  mode = 0;
  return others_unknown;
}

bool executable_folder(char* folder, std::size_t size) {
  // 32767 UTF-16 units: the longest path Windows has (with the \\?\ prefix).
  constexpr DWORD wide_capacity = 32768;
  auto* wide = static_cast<wchar_t*>(std::malloc(wide_capacity * sizeof(wchar_t)));
  if (wide == nullptr) return false;
  const DWORD got = GetModuleFileNameW(nullptr, wide, wide_capacity);
  bool ok = got > 0 && got < wide_capacity;
  if (ok) {
    wide[got] = L'\0';
    const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, folder,
                                            static_cast<int>(size), nullptr, nullptr);
    ok = written > 0;
  }
  std::free(wide);
  if (!ok) return false;
  char* slash = std::strrchr(folder, '\\');
  if (slash == nullptr) slash = std::strrchr(folder, '/');
  if (slash == nullptr) return false;
  slash[1] = '\0';
  return true;
}

#else

std::FILE* open_for_reading(const char* path) {
  std::FILE* stream = std::fopen(path, "rb");
  if (stream == nullptr) return nullptr;
  // A directory opens on some systems and only fails at the first read; it is no file.
  struct stat status;
  const bool usable = fstat(fileno(stream), &status) == 0 && !S_ISDIR(status.st_mode);
  return ready_for_reading(stream, usable);
}

other_readers file_other_readers(const char* path, unsigned& mode) {
  struct stat status;
  if (stat(path, &status) != 0) {
    mode = 0;
    return others_unknown;
  }
  mode = static_cast<unsigned>(status.st_mode) & 07777u;
  return (status.st_mode & S_IROTH) != 0 ? others_can_read : others_cannot_read;
}

bool executable_folder(char* folder, std::size_t size) {
#if defined(__linux__)
  const ssize_t got = readlink("/proc/self/exe", folder, size - 1);
  if (got <= 0 || static_cast<std::size_t>(got) >= size - 1) return false;
  folder[got] = '\0';
  char* slash = std::strrchr(folder, '/');
  if (slash == nullptr) return false;
  slash[1] = '\0';
  return true;
#else
  (void)folder;
  (void)size;
  return false;
#endif
}

#endif
