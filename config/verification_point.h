// The verification point: the configuration value shared with the recorders.
#pragma once

#include <cstddef>
#include <cstdint>

// 32 bytes, the little-endian u-coordinate, byte i written as the i-th hex pair in the file.
// Secret: whoever holds it can make files pass. Wipe it after use.
struct verification_point {
  std::uint8_t bytes[32];
};

constexpr const char* verification_point_file_name = "verification_point.hex";
constexpr std::size_t point_path_capacity = 4096;

// What became of one place the point was looked for.
enum point_file_status {
  point_file_usable,
  point_file_absent,      // no such file: the lookup moves on
  point_file_unreadable,  // exists but cannot be opened or read (errno in `error`)
  point_file_malformed,   // not exactly 64 hexadecimal digits with white space between pairs
  point_file_too_large,   // over point_file_max_size bytes: no point file is that large
  point_file_not_a_file,  // a directory, a FIFO, a device: a point file is a regular file
  point_file_low_order,   // a point of small order: every file would get the same code
  point_file_not_looked,  // an earlier place decided
  point_file_broken_link, // a symbolic link to nothing: decides like a file that is unusable
};

struct point_lookup_step {
  char path[point_path_capacity];  // empty when the place could not be named
  point_file_status status;
  int error;  // errno for absent and unreadable files
};

// The places looked at, in order. Never holds any part of the point itself.
struct point_lookup_report {
  point_lookup_step steps[2];
  std::size_t count;
};

// The largest point file read: the digits and generous white space.
constexpr std::size_t point_file_max_size = 4096;

// Parses the text of a point file: an optional UTF-8 byte order mark, then exactly 64
// hexadecimal digits (either case) with optional white space before and after them and
// between pairs (after an even number of digits), never inside a pair. Returns
// point_file_usable with `point` filled, or point_file_malformed with `point` all zeros.
// Secret: `text`. The running time and the memory accesses depend on `length` only.
point_file_status parse_verification_point(const unsigned char* text, std::size_t length,
                                           verification_point& point);

// Reads a point file (a regular file, at most point_file_max_size bytes, see
// parse_verification_point). False when the file cannot be opened or read, is no regular
// file, is too large or malformed, or holds a point of small order.
bool read_verification_point(const char* path, verification_point& point);

// Tries `paths` in order; the first file that exists is the one read (one that is malformed
// or cannot be opened for another reason, or a broken symbolic link, is an error, not a
// reason to read on). False when
// none exists or the one found is unusable.
// `report`, when given, receives what became of each place (count at most 2).
bool read_first_verification_point(const char* const* paths, std::size_t count,
                                   verification_point& point,
                                   point_lookup_report* report = nullptr);

// The installed point: `verification_point.hex` in the directory of the running executable,
// then in <sysconfdir>/rizuzov/ of the install prefix (not on Windows).
bool load_verification_point(verification_point& point, point_lookup_report* report = nullptr);

// The places load_verification_point reads, in its order: `paths` receives them (nullptr for
// one that cannot be named, such as a folder too long), pointing into `folder` or at static
// text; returns how many, at most installed_point_place_count.
constexpr std::size_t installed_point_place_count = 2;
std::size_t installed_point_places(char (&folder)[point_path_capacity],
                                   const char* (&paths)[installed_point_place_count]);

// Overwrites the point with zeros.
void wipe_verification_point(verification_point& point);
