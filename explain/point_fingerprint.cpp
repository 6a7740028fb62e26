// The fingerprint --config shows and every JSON object carries.
#include "explain/point_fingerprint.h"

#include <cstdint>
#include <cstdio>

#include "crypto/constant_time.h"
#include "crypto/sha256.h"
#include "crypto/wipe.h"

namespace {

// The SHA-256 of the public demo point's 32 bytes, worked out when the build was configured:
// the program holds no point, not even the demo one.
constexpr char demo_point_sha256[] = RIZUZOV_DEMO_POINT_SHA256;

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
  std::uint8_t demo[32];
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned int byte = 0;
    std::sscanf(demo_point_sha256 + 2 * i, "%2x", &byte);  // public
    demo[i] = static_cast<std::uint8_t>(byte);
  }
  fingerprint.demo = ct_bytes_equal(digest, demo, sizeof digest) == 1;
  for (std::size_t i = 0; i < 8; ++i) std::snprintf(fingerprint.hex + 2 * i, 3, "%02x", digest[i]);
  secure_wipe(digest, sizeof digest);
  secure_wipe(&context, sizeof context);
  return fingerprint;
}
