// SHA-256 compression with the x86 SHA extensions or the ARMv8 SHA2 instructions.
#include "crypto/sha256_hw.h"

#if defined(__x86_64__) || defined(__i386__)
#define RIZUZOV_SHA256_X86 1
#include <immintrin.h>

#include "platform/cpu_features.h"
#elif defined(__aarch64__) && defined(__linux__) && \
    (defined(__ARM_FEATURE_SHA2) || (defined(__GNUC__) && !defined(__clang__)))
// GCC's arm_neon.h declares the SHA2 intrinsics for a function-level target; clang's only
// when the whole build targets them.
#define RIZUZOV_SHA256_ARM 1
#include <arm_neon.h>

#include "platform/cpu_features.h"
#endif

#if defined(RIZUZOV_SHA256_X86) || defined(RIZUZOV_SHA256_ARM)
#include <atomic>

namespace {

// Whether the CPU has the instructions: 1 or 0, -1 before the first question. Not a
// function-local static, whose guard would link in the C++ runtime's exception support.
std::atomic<int> sha_instructions{-1};

}  // namespace
#endif

#if defined(RIZUZOV_SHA256_X86)

#define RIZUZOV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// W[t..t+3] from the four previous groups of the schedule (FIPS 180-4 section 6.2.2 step 1):
// sha256msg1 adds sigma0(W[t-15..t-12]) to W[t-16..t-13], the W[t-7..t-4] term is added
// by hand, and sha256msg2 adds sigma1 of W[t-2], W[t-1] and of its own first two results.
RIZUZOV_SHA_TARGET inline __m128i next_schedule(__m128i w16, __m128i w12, __m128i w8,
                                                __m128i w4) {
  const __m128i partial =
      _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4));
  return _mm_sha256msg2_epu32(partial, w4);
}

// `count` blocks from each of `lanes` messages, their compressions interleaved: one message's
// rounds depend on each other, two messages' do not, and the processor overlaps them.
template <int lanes>
RIZUZOV_SHA_TARGET inline void compress_sha_ni_lanes(std::uint32_t* const state[lanes],
                                                     const unsigned char* const message[lanes],
                                                     std::size_t count) {
  // sha256rnds2 keeps the working variables as ABEF and CDGH, highest lane first.
  __m128i abef[lanes];
  __m128i cdgh[lanes];
  const unsigned char* bytes[lanes];
  for (int l = 0; l < lanes; ++l) {
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l]));
    const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l] + 4));
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
    abef[l] = _mm_alignr_epi8(badc, hgfe, 8);
    cdgh[l] = _mm_blend_epi16(hgfe, badc, 0xF0);
    bytes[l] = message[l];
  }

  // The message is in file order; its words are big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (; count > 0; --count) {
    __m128i abef_start[lanes];
    __m128i cdgh_start[lanes];
    __m128i w[lanes][4];
    for (int l = 0; l < lanes; ++l) {
      abef_start[l] = abef[l];
      cdgh_start[l] = cdgh[l];
      const auto* in = reinterpret_cast<const __m128i*>(bytes[l]);
      for (int i = 0; i < 4; ++i) w[l][i] = _mm_shuffle_epi8(_mm_loadu_si128(in + i), byte_swap);
      bytes[l] += 64;
    }

#if defined(__clang__) || defined(__GNUC__)
#pragma GCC unroll 16
#endif
    for (int i = 0; i < 16; ++i) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_round_constants + 4 * i));
      for (int l = 0; l < lanes; ++l) {
        if (i >= 4) {
          w[l][i & 3] = next_schedule(w[l][i & 3], w[l][(i + 1) & 3], w[l][(i + 2) & 3], w[l][(i + 3) & 3]);
        }
        __m128i wk = _mm_add_epi32(w[l][i & 3], k);
        // Two rounds per instruction; the upper half of wk feeds the second pair.
        cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], wk);
        wk = _mm_shuffle_epi32(wk, 0x0E);
        abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], wk);
      }
    }
    for (int l = 0; l < lanes; ++l) {
      abef[l] = _mm_add_epi32(abef[l], abef_start[l]);
      cdgh[l] = _mm_add_epi32(cdgh[l], cdgh_start[l]);
    }
  }

  for (int l = 0; l < lanes; ++l) {
    const __m128i abef_low = _mm_shuffle_epi32(abef[l], 0x1B);  // A B E F from lane 0
    const __m128i ghcd = _mm_shuffle_epi32(cdgh[l], 0xB1);      // G H C D from lane 0
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l]), _mm_blend_epi16(abef_low, ghcd, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l] + 4), _mm_alignr_epi8(ghcd, abef_low, 8));
  }
}

RIZUZOV_SHA_TARGET void compress_sha_ni(std::uint32_t state[8], const unsigned char* bytes,
                                        std::size_t count) {
  std::uint32_t* const states[1] = {state};
  const unsigned char* const messages[1] = {bytes};
  compress_sha_ni_lanes<1>(states, messages, count);
}

RIZUZOV_SHA_TARGET void compress_sha_ni_pair(std::uint32_t state_a[8], const unsigned char* a,
                                             std::uint32_t state_b[8], const unsigned char* b,
                                             std::size_t count) {
  std::uint32_t* const states[2] = {state_a, state_b};
  const unsigned char* const messages[2] = {a, b};
  compress_sha_ni_lanes<2>(states, messages, count);
}

}  // namespace

bool sha256_hw_available() {
  int known = sha_instructions.load(std::memory_order_relaxed);
  if (known < 0) {
    known = cpu_has_sha_extensions() ? 1 : 0;  // asked once per process
    sha_instructions.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

void sha256_hw_compress(std::uint32_t state[8], const std::uint32_t block[16]) {
  compress_sha_ni(state, reinterpret_cast<const unsigned char*>(block), 1);
}

void sha256_hw_compress_blocks(std::uint32_t state[8], const void* bytes, std::size_t count) {
  compress_sha_ni(state, static_cast<const unsigned char*>(bytes), count);
}

void sha256_hw_compress_blocks_pair(std::uint32_t state_a[8], const void* a, std::uint32_t state_b[8],
                                    const void* b, std::size_t count) {
  compress_sha_ni_pair(state_a, static_cast<const unsigned char*>(a), state_b, static_cast<const unsigned char*>(b),
                       count);
}

#elif defined(RIZUZOV_SHA256_ARM)

namespace {

#if defined(__ARM_FEATURE_SHA2)
#define RIZUZOV_SHA_TARGET
#else
// GCC 12's arm_neon.h declares the SHA2 intrinsics for "+crypto" (AES and SHA2), and an
// intrinsic is inlined only into a function whose target includes its own; "+sha2" alone is
// refused. Only SHA2 instructions are written here, so a CPU with SHA2 and without AES runs
// this function as well.
#define RIZUZOV_SHA_TARGET __attribute__((target("+crypto")))
#endif

RIZUZOV_SHA_TARGET void compress_armv8(std::uint32_t state[8], const std::uint8_t* bytes,
                                       std::size_t count) {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);

  for (; count > 0; --count, bytes += 64) {
    const uint32x4_t abcd_start = abcd;
    const uint32x4_t efgh_start = efgh;
    // The message is in file order; its words are big-endian.
    uint32x4_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(bytes + 16 * i)));

#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i >= 4) {
        // W[t..t+3] = sigma1 terms + W[t-7..] + sigma0 terms + W[t-16..] (FIPS 180-4 6.2.2).
        w[i & 3] = vsha256su1q_u32(vsha256su0q_u32(w[i & 3], w[(i + 1) & 3]), w[(i + 2) & 3],
                                   w[(i + 3) & 3]);
      }
      const uint32x4_t wk = vaddq_u32(w[i & 3], vld1q_u32(sha256_round_constants + 4 * i));
      const uint32x4_t abcd_before = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, abcd_before, wk);
    }
    abcd = vaddq_u32(abcd, abcd_start);
    efgh = vaddq_u32(efgh, efgh_start);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

}  // namespace

bool sha256_hw_available() {
  int known = sha_instructions.load(std::memory_order_relaxed);
  if (known < 0) {
    known = cpu_has_arm_sha2() ? 1 : 0;  // asked once per process
    sha_instructions.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

void sha256_hw_compress(std::uint32_t state[8], const std::uint32_t block[16]) {
  compress_armv8(state, reinterpret_cast<const std::uint8_t*>(block), 1);
}

void sha256_hw_compress_blocks(std::uint32_t state[8], const void* bytes, std::size_t count) {
  compress_armv8(state, static_cast<const std::uint8_t*>(bytes), count);
}

void sha256_hw_compress_blocks_pair(std::uint32_t state_a[8], const void* a, std::uint32_t state_b[8],
                                    const void* b, std::size_t count) {
  compress_armv8(state_a, static_cast<const std::uint8_t*>(a), count);
  compress_armv8(state_b, static_cast<const std::uint8_t*>(b), count);
}

#else

// No SHA instructions in this build: the portable compression always runs.
bool sha256_hw_available() { return false; }

void sha256_hw_compress(std::uint32_t*, const std::uint32_t*) {}

void sha256_hw_compress_blocks(std::uint32_t*, const void*, std::size_t) {}

void sha256_hw_compress_blocks_pair(std::uint32_t*, const void*, std::uint32_t*, const void*, std::size_t) {}

#endif
