// MD5 (RFC 1321), only to compare an upload with the hash its sender stated: a checksum
// against damage in transit, never a security check.
#pragma once

#include <cstddef>
#include <cstdint>

// `digest` = MD5(data[0..length)).
void md5(const std::uint8_t* data, std::size_t length, std::uint8_t digest[16]);
