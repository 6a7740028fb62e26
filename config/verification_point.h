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

// Reads a point file: exactly 64 hexadecimal digits (either case) with optional white space
// before and after. False when the file cannot be opened or read, or is malformed.
bool read_verification_point(const char* path, verification_point& point);

// Tries `paths` in order; the first file that exists is the one read (one that is malformed
// or cannot be opened for another reason is an error, not a reason to read on). False when
// none exists or the one found is unusable.
bool read_first_verification_point(const char* const* paths, std::size_t count,
                                   verification_point& point);

// The installed point: `verification_point.hex` in the folder of the running executable,
// then in <sysconfdir>/rizuzov/ of the install prefix.
bool load_verification_point(verification_point& point);

// Overwrites the point with zeros.
void wipe_verification_point(verification_point& point);
