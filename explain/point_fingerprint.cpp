// The fingerprint --config shows and every JSON object carries.
#include "explain/point_fingerprint.h"

#include <cstdint>
#include <cstddef>

#include "crypto/constant_time.h"
#include "crypto/sha256.h"
#include "crypto/wipe.h"

namespace {

// The SHA-256 of the public demo point's 32 bytes, worked out when the build was configured:
// the program holds no point, not even the demo one.
constexpr char demo_point_sha256[] = RIZUZOV_DEMO_POINT_SHA256;

constexpr unsigned hex_value(char c) {
  return c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

struct digest_bytes {
  std::uint8_t bytes[32];
};

// Decoded by the compiler: every answer of the service computes a fingerprint.
constexpr digest_bytes decoded_demo_digest() {
  static_assert(sizeof demo_point_sha256 == 65, "the demo point's SHA-256 in 64 hexadecimal digits");
  digest_bytes d{};
  for (std::size_t i = 0; i < 32; ++i) {
    d.bytes[i] = static_cast<std::uint8_t>(16 * hex_value(demo_point_sha256[2 * i]) + hex_value(demo_point_sha256[2 * i + 1]));
  }
  return d;
}

constexpr digest_bytes demo_digest = decoded_demo_digest();

// A digit of the fingerprint, which is shown: no secret in it.
char hex_digit(unsigned n) { return static_cast<char>(n < 10 ? '0' + n : 'a' + n - 10); }

}  // namespace

// Only the digits shown decide anything: the rest of the digest is compared with the demo
// point's in constant time and wiped.
point_fingerprint fingerprint_of(const verification_point& point) {
  point_fingerprint fingerprint{};
  sha256_context context;
  std::uint8_t digest[32];
  sha256_init(context);
  sha256_update(context, point.bytes, sizeof point.bytes);
  sha256_final(context, digest);
  fingerprint.demo = ct_bytes_equal(digest, demo_digest.bytes, sizeof digest) == 1;
  for (std::size_t i = 0; i < 8; ++i) {
    fingerprint.hex[2 * i] = hex_digit(digest[i] >> 4);
    fingerprint.hex[2 * i + 1] = hex_digit(digest[i] & 15u);
  }
  fingerprint.hex[16] = '\0';
  secure_wipe(digest, sizeof digest);
  secure_wipe(&context, sizeof context);
  return fingerprint;
}
