// File opening and the executable's own directory, for POSIX systems and Windows.
#include "platform/file_system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace {

// What a path turned out to be once open.
enum file_kind { kind_regular, kind_pipe, kind_directory, kind_other };

// Refuses a stream of a kind the caller does not take, with errno saying why; otherwise makes
// it unbuffered, since the callers read in large blocks.
std::FILE* ready_for_reading(std::FILE* stream, file_kind kind, bool pipes_taken) {
  if (kind == kind_regular || (kind == kind_pipe && pipes_taken)) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
  }
  std::fclose(stream);
  errno = kind == kind_directory ? EISDIR : not_a_file_error;
  return nullptr;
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

namespace {

file_kind kind_of_stream(std::FILE* stream) {
  struct _stat64 status;
  if (_fstat64(_fileno(stream), &status) != 0) return kind_other;
  switch (status.st_mode & _S_IFMT) {
    case _S_IFREG: return kind_regular;
    case _S_IFIFO: return kind_pipe;
    case _S_IFDIR: return kind_directory;
    default: return kind_other;  // a console, NUL, a serial port
  }
}

std::FILE* open_kind(const char* path, bool pipes_taken) {
  wchar_t* wide = wide_from_utf8(path);
  if (wide == nullptr) {
    if (errno != ENOMEM) errno = EINVAL;
    return nullptr;
  }
  std::FILE* stream = _wfopen(wide, L"rb");
  std::free(wide);
  if (stream == nullptr) return nullptr;
  return ready_for_reading(stream, kind_of_stream(stream), pipes_taken);
}

}  // namespace

std::FILE* open_for_reading(const char* path) { return open_kind(path, true); }

std::FILE* open_standard_input() {
  const int descriptor = _dup(0);
  if (descriptor < 0) return nullptr;
  _setmode(descriptor, _O_BINARY);
  std::FILE* stream = _fdopen(descriptor, "rb");
  if (stream == nullptr) {
    _close(descriptor);
    return nullptr;
  }
  return ready_for_reading(stream, kind_of_stream(stream), true);
}

std::FILE* open_regular_file(const char* path) { return open_kind(path, false); }

// Not looked for on Windows, where making a link takes a privilege.
bool is_broken_link(const char*) { return false; }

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

namespace {

file_kind kind_of(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return kind_other;
  if (S_ISREG(status.st_mode)) return kind_regular;
  if (S_ISFIFO(status.st_mode)) return kind_pipe;
  if (S_ISDIR(status.st_mode)) return kind_directory;
  return kind_other;
}

// Without O_NONBLOCK, open() itself waits for a FIFO's writer; a device may act on being
// opened. Neither happens before the kind is known.
int open_without_waiting(const char* path) {
  return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::FILE* stream_of(int descriptor, file_kind kind, bool pipes_taken) {
  // Reads of a regular file ignore O_NONBLOCK; a pipe's must wait for its writer again.
  if (kind == kind_pipe) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      close(descriptor);
      return nullptr;
    }
  }
  std::FILE* stream = fdopen(descriptor, "rb");
  if (stream == nullptr) {
    const int error = errno;
    close(descriptor);
    errno = error;
    return nullptr;
  }
  return ready_for_reading(stream, kind, pipes_taken);
}

// Waits, as cat does, until the FIFO's writer has written or gone. A FIFO opened without
// waiting reports no hang-up before a writer has come (Linux), and keeping this descriptor
// open keeps what a writer wrote and left; opening it again could lose both.
void wait_for_writer(int descriptor) {
  pollfd ready{descriptor, POLLIN, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::FILE* open_for_reading(const char* path) {
  const int descriptor = open_without_waiting(path);
  if (descriptor < 0) return nullptr;
  const file_kind kind = kind_of(descriptor);
  if (kind == kind_pipe) wait_for_writer(descriptor);
  return stream_of(descriptor, kind, true);
}

std::FILE* open_regular_file(const char* path) {
  const int descriptor = open_without_waiting(path);
  if (descriptor < 0) return nullptr;
  return stream_of(descriptor, kind_of(descriptor), false);
}

// A copy of descriptor 0, so that closing the stream leaves standard input itself open.
std::FILE* open_standard_input() {
  const int descriptor = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return nullptr;
  return stream_of(descriptor, kind_of(descriptor), true);
}

bool is_broken_link(const char* path) {
  struct stat status;
  if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode)) return false;
  return stat(path, &status) != 0 && errno == ENOENT;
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
