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

RIZUZOV_SHA_TARGET void compress_sha_ni(std::uint32_t state[8], const unsigned char* bytes,
                                        std::size_t count) {
  // sha256rnds2 keeps the working variables as ABEF and CDGH, highest lane first.
  const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);

  // The message is in file order; its words are big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (; count > 0; --count, bytes += 64) {
    const __m128i abef_start = abef;
    const __m128i cdgh_start = cdgh;
    const auto* in = reinterpret_cast<const __m128i*>(bytes);
    __m128i w[4];
    for (int i = 0; i < 4; ++i) w[i] = _mm_shuffle_epi8(_mm_loadu_si128(in + i), byte_swap);

#if defined(__clang__) || defined(__GNUC__)
#pragma GCC unroll 16
#endif
    for (int i = 0; i < 16; ++i) {
      if (i >= 4) {
        w[i & 3] = next_schedule(w[i & 3], w[(i + 1) & 3], w[(i + 2) & 3], w[(i + 3) & 3]);
      }
      __m128i wk = _mm_add_epi32(
          w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_round_constants + 4 * i)));
      // Two rounds per instruction; the upper half of wk feeds the second pair.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }
    abef = _mm_add_epi32(abef, abef_start);
    cdgh = _mm_add_epi32(cdgh, cdgh_start);
  }

  const __m128i abef_low = _mm_shuffle_epi32(abef, 0x1B);  // A B E F from lane 0
  const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);      // G H C D from lane 0
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abef_low, ghcd, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(ghcd, abef_low, 8));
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

#else

// No SHA instructions in this build: the portable compression always runs.
bool sha256_hw_available() { return false; }

void sha256_hw_compress(std::uint32_t*, const std::uint32_t*) {}

void sha256_hw_compress_blocks(std::uint32_t*, const void*, std::size_t) {}

#endif
