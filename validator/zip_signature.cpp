// Looking for a zip signature in a buffer.
#include "validator/zip_signature.h"

#include <cstring>

namespace {

bool is_signature(std::uint8_t third, std::uint8_t fourth) {
  switch (third) {
    case 1: return fourth == 2;
    case 3: return fourth == 4;
    case 5: return fourth == 6;
    case 6: return fourth == 6 || fourth == 7;
    case 7: return fourth == 8;
    default: return false;
  }
}

}  // namespace

std::size_t find_zip_signature(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return size;
  // memchr skips to each 'P', which flight text seldom holds: every upload is searched whole.
  const std::uint8_t* p = data;
  const std::uint8_t* const last_start = data + size - 4;
  while (p <= last_start) {
    const void* hit = std::memchr(p, 'P', static_cast<std::size_t>(last_start - p) + 1);
    if (hit == nullptr) break;
    p = static_cast<const std::uint8_t*>(hit);
    if (p[1] == 'K' && is_signature(p[2], p[3])) return static_cast<std::size_t>(p - data);
    ++p;
  }
  return size;
}
