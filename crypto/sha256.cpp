// SHA-256 streaming digest: block buffering, padding, and the portable compression.
#include "crypto/sha256.h"

#include <atomic>
#include <cstring>

#include "crypto/engine_choice.h"
#include "crypto/sha256_hw.h"

namespace {

// FIPS 180-4 section 5.3.3.
constexpr std::uint32_t initial_hash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

// FIPS 180-4 section 4.2.2. Aligned for the 16-byte loads of the hardware engine.
alignas(16) const std::uint32_t sha256_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

namespace {

constexpr unsigned char pad_block[64] = {0x80};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint32_t big_sigma0(std::uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Ch and Maj of FIPS 180-4 section 4.1.2, in forms with one operation fewer.
inline std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return z ^ (x & (y ^ z));
}
inline std::uint32_t majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) | (z & (x | y));
}

// One round with the working variables renamed instead of moved: h becomes the new a and
// d the new e, so the next round is called with every argument shifted by one place.
inline void sha256_round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d,
                         std::uint32_t e, std::uint32_t f, std::uint32_t g, std::uint32_t& h,
                         std::uint32_t k_plus_w) {
  h += k_plus_w;  // independent of e: ready before e is
  h += choose(e, f, g);
  h += big_sigma1(e);
  d += h;
  h += big_sigma0(a) + majority(a, b, c);
}

inline std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void store_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// FIPS 180-4 section 6.2.2, with the schedule kept as a 16-word window inside the block:
// W[t] for t >= 16 overwrites W[t - 16] at position t mod 16. Sixteen rounds per pass; the
// window is advanced in order before each pass after the first, which gives the same words
// as advancing it round by round since the rounds only read it.
void compress_portable(std::uint32_t state[8], std::uint32_t w[16]) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(w);
  for (int t = 0; t < 16; ++t) {
    unsigned char word[4];
    std::memcpy(word, bytes + 4 * t, 4);
    w[t] = load_be32(word);
  }

  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; t += 16) {
    if (t > 0) {
      for (int i = 0; i < 16; ++i) {
        w[i] += small_sigma1(w[(i + 14) & 15]) + w[(i + 9) & 15] + small_sigma0(w[(i + 1) & 15]);
      }
    }
    const std::uint32_t* k = sha256_round_constants + t;
    sha256_round(a, b, c, d, e, f, g, h, k[0] + w[0]);
    sha256_round(h, a, b, c, d, e, f, g, k[1] + w[1]);
    sha256_round(g, h, a, b, c, d, e, f, k[2] + w[2]);
    sha256_round(f, g, h, a, b, c, d, e, k[3] + w[3]);
    sha256_round(e, f, g, h, a, b, c, d, k[4] + w[4]);
    sha256_round(d, e, f, g, h, a, b, c, k[5] + w[5]);
    sha256_round(c, d, e, f, g, h, a, b, k[6] + w[6]);
    sha256_round(b, c, d, e, f, g, h, a, k[7] + w[7]);
    sha256_round(a, b, c, d, e, f, g, h, k[8] + w[8]);
    sha256_round(h, a, b, c, d, e, f, g, k[9] + w[9]);
    sha256_round(g, h, a, b, c, d, e, f, k[10] + w[10]);
    sha256_round(f, g, h, a, b, c, d, e, k[11] + w[11]);
    sha256_round(e, f, g, h, a, b, c, d, k[12] + w[12]);
    sha256_round(d, e, f, g, h, a, b, c, k[13] + w[13]);
    sha256_round(c, d, e, f, g, h, a, b, k[14] + w[14]);
    sha256_round(b, c, d, e, f, g, h, a, k[15] + w[15]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

sha256_engine detect_engine() {
  return sha256_hw_available() ? sha256_engine_hardware : sha256_engine_portable;
}

// Decided at the first compression, once per process; auto until then.
std::atomic<sha256_engine> chosen_engine{sha256_engine_auto};

sha256_engine active_engine() { return engine_in_use(chosen_engine, sha256_engine_auto, detect_engine); }

}  // namespace

bool sha256_select_engine(sha256_engine engine) {
  if (engine == sha256_engine_auto) engine = detect_engine();
  if (engine == sha256_engine_hardware && !sha256_hw_available()) return false;
  chosen_engine.store(engine, std::memory_order_relaxed);
  return true;
}

sha256_engine sha256_current_engine() { return active_engine(); }

void sha256_init(sha256_context& context) {
  std::memcpy(context.chaining, initial_hash, sizeof initial_hash);
  context.fill = 0;
  context.count = 0;
}

void sha256_compress(sha256_context& context) {
  if (active_engine() == sha256_engine_hardware) {
    sha256_hw_compress(context.chaining, context.block);
  } else {
    compress_portable(context.chaining, context.block);
  }
}

void sha256_update(sha256_context& context, const void* bytes, std::size_t length) {
  auto* block = reinterpret_cast<unsigned char*>(context.block);
  const auto* in = static_cast<const unsigned char*>(bytes);
  context.count += length;
  std::size_t fill = context.fill;
  if (length < 64 - fill) {  // the common case: a line that does not complete the block
    std::memcpy(block + fill, in, length);
    context.fill = static_cast<std::uint32_t>(fill + length);
    return;
  }
  if (fill > 0) {
    std::memcpy(block + fill, in, 64 - fill);
    sha256_compress(context);
    in += 64 - fill;
    length -= 64 - fill;
  }
  const std::size_t whole = length / 64;
  if (whole > 0 && active_engine() == sha256_engine_hardware) {
    // The instructions read the message where it stands; the portable compression needs
    // the block buffer as its schedule.
    sha256_hw_compress_blocks(context.chaining, in, whole);
  } else {
    for (std::size_t i = 0; i < whole; ++i) {
      std::memcpy(block, in + 64 * i, 64);
      compress_portable(context.chaining, context.block);
    }
  }
  in += 64 * whole;
  length -= 64 * whole;
  std::memcpy(block, in, length);
  context.fill = static_cast<std::uint32_t>(length);
}

void sha256_update_pair(sha256_context& a, const void* bytes_a, std::size_t length_a, sha256_context& b,
                        const void* bytes_b, std::size_t length_b) {
  const auto* in_a = static_cast<const unsigned char*>(bytes_a);
  const auto* in_b = static_cast<const unsigned char*>(bytes_b);
  if (active_engine() == sha256_engine_hardware) {
    // Each context brought to a block boundary, then as many whole blocks of both as both have.
    auto to_boundary = [](sha256_context& context, const unsigned char*& in, std::size_t& length) {
      if (context.fill == 0) return;
      const std::size_t take = length < 64 - context.fill ? length : 64 - context.fill;
      sha256_update(context, in, take);
      in += take;
      length -= take;
    };
    to_boundary(a, in_a, length_a);
    to_boundary(b, in_b, length_b);
    const std::size_t whole = length_a < length_b ? length_a / 64 : length_b / 64;
    if (whole > 0 && a.fill == 0 && b.fill == 0) {
      sha256_hw_compress_blocks_pair(a.chaining, in_a, b.chaining, in_b, whole);
      a.count += 64 * whole;
      b.count += 64 * whole;
      in_a += 64 * whole;
      in_b += 64 * whole;
      length_a -= 64 * whole;
      length_b -= 64 * whole;
    }
  }
  sha256_update(a, in_a, length_a);
  sha256_update(b, in_b, length_b);
}

void sha256_final(sha256_context& context, std::uint8_t digest[32]) {
  const std::uint64_t bit_length = context.count * 8;
  const std::uint32_t fill = context.fill;
  sha256_update(context, pad_block, fill < 56 ? 56 - fill : 120 - fill);

  auto* block = reinterpret_cast<unsigned char*>(context.block);
  store_be32(block + 56, static_cast<std::uint32_t>(bit_length >> 32));
  store_be32(block + 60, static_cast<std::uint32_t>(bit_length));
  sha256_compress(context);

  for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, context.chaining[i]);
}
