// Signs test fixtures with OpenSSL, independently of the validator's own crypto.
#pragma once

#include <cstdint>
#include <string>

// The signed content of a flight file as recorders define it, derived with plain string
// handling: lines split at CR LF, CR or LF; L records, HO/HP headers and lines under 3
// characters (line end counted) left out; only characters 0x21..0x7E kept; up to the
// first G line over 16 characters. Files this simple reader cannot judge (NUL, 0x1A, a
// line over 254 characters) abort the test run.
std::string reference_signed_content(const std::string& file);

// X25519(SHA-256(content), point) by OpenSSL, as 64 upper-case hex digits.
std::string reference_security_code(const std::string& content, const std::uint8_t point[32]);

// `file` with a security record appended: the file's own line end ends its last line if
// it has none, then "G" + the 64 digits + the line end. The line end is the file's first
// one (CR LF when it has none).
std::string sign_flight(const std::string& file, const std::uint8_t point[32]);

// The demo point of the build, read from config/demo_verification_point.hex.
void demo_point(std::uint8_t point[32]);
