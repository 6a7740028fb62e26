// The platform layer: the few operating-system services the program needs beyond standard C.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>

// An open file read in blocks of the caller's: on POSIX systems a descriptor read directly,
// since a stdio stream's set-up costs a short run more than its reads; on Windows, or where
// the caller holds a stream, that stream, unbuffered.
struct input_file {
  std::FILE* stream;  // nullptr: `descriptor` is read
  int descriptor;
  long long size;     // a regular file's size when it was opened (POSIX); -1: not known
  bool failed;        // a read failed: the bytes read so far are all there are
};

// Opens `path` (UTF-8) for binary reading. Regular files, pipes and FIFOs are read to their
// end (a FIFO waits for its writer, as cat does). A directory, a device or a socket is
// refused: /dev/zero would never end. False when refused, when the path cannot be opened or
// (on Windows) is not valid UTF-8; errno then says why (ENOENT: no such file, EISDIR: a
// directory, not_a_file_error: a device or a socket).
bool open_input(const char* path, input_file& file);

// Opens `path` (UTF-8) as open_input does, only when it is a regular file. Never waits: a
// FIFO put in its place is refused at once, as are directories (EISDIR) and everything else
// that is no regular file (not_a_file_error).
bool open_regular_input(const char* path, input_file& file);

// An input that reads `stream` (binary) from its current position; close_input closes it.
input_file input_of_stream(std::FILE* stream);

// Reads up to `wanted` bytes into `into`. Fewer only at the end of the input or when a read
// fails, which sets `file.failed`.
std::size_t read_input(input_file& file, void* into, std::size_t wanted);

// Reads up to `wanted` bytes from byte `offset` of a regular file's input without moving
// the position that read_input reads from (pread where the input is a descriptor). Fewer at
// the end of the file or when a read fails; 0 for an input of unknown size (a pipe).
std::size_t read_input_at(input_file& file, unsigned long long offset, void* into,
                          std::size_t wanted);

void close_input(input_file& file);

// open_regular_input's file as an unbuffered stream, for callers that seek.
std::FILE* open_regular_file(const char* path);

// Standard input as open_input would open it, as an unbuffered stream (a regular file or a
// pipe, anything else refused with errno set as there). Closing the stream leaves standard
// input open.
std::FILE* open_standard_input();

// A stream reading `bytes[0..size)` (binary), which must outlive it: memory where the system
// offers such streams, a temporary file elsewhere. nullptr when neither can be had.
std::FILE* open_memory_stream(const void* bytes, std::size_t size);

// True when `path` (UTF-8) is a symbolic link whose target does not exist: opening it fails
// with ENOENT, as for a path that is not there. Always false on Windows.
bool is_broken_link(const char* path);

// errno for a path that is neither a regular file, a pipe nor a directory.
constexpr int not_a_file_error = ENODEV;

// Writes the directory of the running executable (UTF-8), ending in a separator, to `folder`.
// False when the system cannot say or the path does not fit in `size` bytes.
bool executable_folder(char* folder, std::size_t size);

// Whether users other than a file's owner and its group may read it.
enum other_readers {
  others_cannot_read,
  others_can_read,  // the "others" read bit is set
  others_unknown,   // no such file, or (on Windows) access lists that no mode bits describe
};

// Looks at the permission bits of `path` (UTF-8); `mode` receives them (0 when unknown).
other_readers file_other_readers(const char* path, unsigned& mode);

#if defined(_WIN32)
// The UTF-8 form of a UTF-16 command-line argument, on the heap; release it with std::free.
// nullptr when the argument holds an unpaired surrogate or the heap is exhausted.
char* utf8_from_wide(const wchar_t* text);
#endif
