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

}  // namespace

input_file input_of_stream(std::FILE* stream) { return input_file{stream, -1, -1, false}; }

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

bool open_input(const char* path, input_file& file) {
  std::FILE* stream = open_kind(path, true);
  if (stream == nullptr) return false;
  file = input_of_stream(stream);
  return true;
}

bool open_regular_input(const char* path, input_file& file) {
  std::FILE* stream = open_kind(path, false);
  if (stream == nullptr) return false;
  file = input_of_stream(stream);
  return true;
}

std::size_t read_input(input_file& file, void* into, std::size_t wanted) {
  const std::size_t got = std::fread(into, 1, wanted, file.stream);
  if (got < wanted && std::ferror(file.stream) != 0) file.failed = true;
  return got;
}

std::size_t read_input_at(input_file& file, unsigned long long offset, void* into,
                          std::size_t wanted) {
  // A regular file only: seeking a pipe may seem to work on Windows, losing its bytes.
  struct _stat64 status;
  if (_fstat64(_fileno(file.stream), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return 0;
  const long long start = _ftelli64(file.stream);
  if (start < 0 || _fseeki64(file.stream, static_cast<long long>(offset), SEEK_SET) != 0) return 0;
  const std::size_t got = std::fread(into, 1, wanted, file.stream);
  std::clearerr(file.stream);
  if (_fseeki64(file.stream, start, SEEK_SET) != 0) file.failed = true;
  return got;
}

void close_input(input_file& file) { std::fclose(file.stream); }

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

// A flight of 2 GiB or more must open and read like any other: 32-bit builds need 64-bit file
// offsets (_FILE_OFFSET_BITS=64, which the build sets).
static_assert(sizeof(off_t) >= 8, "file offsets of 64 bits");

namespace {

// `size` receives a regular file's size, -1 for anything else.
file_kind kind_of(int descriptor, long long& size) {
  struct stat status;
  size = -1;
  if (fstat(descriptor, &status) != 0) return kind_other;
  if (S_ISREG(status.st_mode)) {
    size = static_cast<long long>(status.st_size);
    return kind_regular;
  }
  if (S_ISFIFO(status.st_mode)) return kind_pipe;
  if (S_ISDIR(status.st_mode)) return kind_directory;
  return kind_other;
}

// Without O_NONBLOCK, open() itself waits for a FIFO's writer; a device may act on being
// opened. Neither happens before the kind is known.
int open_without_waiting(const char* path) {
  return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Refuses a descriptor of a kind the caller does not take (closed, -1, errno saying why);
// otherwise returns it ready for reading.
int ready_for_reading(int descriptor, file_kind kind, bool pipes_taken) {
  if (kind == kind_pipe && pipes_taken) {
    // Reads of a regular file ignore O_NONBLOCK; a pipe's must wait for its writer again.
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int error = errno;
      close(descriptor);
      errno = error;
      return -1;
    }
    return descriptor;
  }
  if (kind == kind_regular) return descriptor;
  close(descriptor);
  errno = kind == kind_directory ? EISDIR : not_a_file_error;
  return -1;
}

// Waits, as cat does, until the FIFO's writer has written or gone. A FIFO opened without
// waiting reports no hang-up before a writer has come (Linux), and keeping this descriptor
// open keeps what a writer wrote and left; opening it again could lose both.
void wait_for_writer(int descriptor) {
  pollfd ready{descriptor, POLLIN, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

// `size` as for kind_of.
int open_descriptor(const char* path, bool pipes_taken, long long& size) {
  const int descriptor = open_without_waiting(path);
  if (descriptor < 0) return -1;
  const file_kind kind = kind_of(descriptor, size);
  if (kind == kind_pipe && pipes_taken) wait_for_writer(descriptor);
  return ready_for_reading(descriptor, kind, pipes_taken);
}

// An unbuffered stream over `descriptor` (-1: none), which it owns; nullptr when it cannot
// be made, with the descriptor closed.
std::FILE* stream_of(int descriptor) {
  if (descriptor < 0) return nullptr;
  std::FILE* stream = fdopen(descriptor, "rb");
  if (stream == nullptr) {
    const int error = errno;
    close(descriptor);
    errno = error;
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

bool open_descriptor_input(const char* path, bool pipes_taken, input_file& file) {
  long long size = -1;
  const int descriptor = open_descriptor(path, pipes_taken, size);
  if (descriptor < 0) return false;
  file = input_file{nullptr, descriptor, size, false};
  return true;
}

}  // namespace

bool open_input(const char* path, input_file& file) {
  return open_descriptor_input(path, true, file);
}

bool open_regular_input(const char* path, input_file& file) {
  return open_descriptor_input(path, false, file);
}

std::size_t read_input(input_file& file, void* into, std::size_t wanted) {
  if (file.stream != nullptr) {
    const std::size_t got = std::fread(into, 1, wanted, file.stream);
    if (got < wanted && std::ferror(file.stream) != 0) file.failed = true;
    return got;
  }
  // As fread would: a pipe delivers what its writer has written so far, so a short read is
  // no end yet; only a read of nothing is. A regular file's read stops short at its end only
  // (no signal handler of ours can cut one short): asking again would only hear so, one
  // system call more for every file.
  auto* bytes = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t count = read(file.descriptor, bytes + got, wanted - got);
    if (count > 0) {
      got += static_cast<std::size_t>(count);
      if (file.size >= 0) break;
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      file.failed = true;
      break;
    }
  }
  return got;
}

std::size_t read_input_at(input_file& file, unsigned long long offset, void* into,
                          std::size_t wanted) {
  if (file.stream != nullptr || file.size < 0) return 0;
  auto* bytes = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t count = pread(file.descriptor, bytes + got, wanted - got,
                                static_cast<off_t>(offset + got));
    if (count > 0) {
      got += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  return got;
}

void close_input(input_file& file) {
  if (file.stream != nullptr) {
    std::fclose(file.stream);
  } else {
    close(file.descriptor);
  }
}

std::FILE* open_regular_file(const char* path) {
  long long size = -1;
  return stream_of(open_descriptor(path, false, size));
}

// A copy of descriptor 0, so that closing the stream leaves standard input itself open.
std::FILE* open_standard_input() {
  const int descriptor = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return nullptr;
  long long size = -1;
  return stream_of(ready_for_reading(descriptor, kind_of(descriptor, size), true));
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

// Windows has no fmemopen, and glibc's refuses an empty buffer: a temporary file there.
std::FILE* open_memory_stream(const void* bytes, std::size_t size) {
#if !defined(_WIN32)
  if (size > 0) return fmemopen(const_cast<void*>(bytes), size, "rb");
#endif
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return nullptr;
  if (std::fwrite(bytes, 1, size, file) != size || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}
