// The byte classes the reader and the rules tell apart, and the searches over them. Each
// search is written once with SSE2 and once portably; the build takes SSE2 where the target
// has it. Every search reads p[0..n) only, never past it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#if (defined(__x86_64__) || defined(__i386__)) && defined(__linux__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#endif

constexpr unsigned char ctrl_z = 0x1A;  // ends the text, as a text-mode stream does

// A kept character: from '!' (0x21) to '~' (0x7E). Only these are ever signed.
constexpr bool is_kept_byte(unsigned char c) { return static_cast<unsigned char>(c - 0x21) < 0x5E; }
inline bool is_kept_character(char c) { return is_kept_byte(static_cast<unsigned char>(c)); }

// Bytes after which other programs (Python's str.splitlines, \R in Java, Perl and PCRE,
// Java's Scanner, JavaScript's multi-line ^) start a new line, besides CR and LF: VT, FF, FS,
// GS, RS and NEL (0x85, which also ends NEL's UTF-8 form C2 85). LS and PS are E2 80 A8 and
// E2 80 A9.
constexpr unsigned char single_byte_separator_list[] = {0x0B, 0x0C, 0x1C, 0x1D, 0x1E, 0x85};
constexpr unsigned char ls_ps_first_byte = 0xE2;

constexpr std::array<bool, 256> single_byte_separators = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : single_byte_separator_list) table[c] = true;
  return table;
}();

// The bytes that can begin a separator: the single-byte ones and LS's and PS's first byte.
constexpr std::array<bool, 256> separator_starts = [] {
  std::array<bool, 256> table = single_byte_separators;
  table[ls_ps_first_byte] = true;
  return table;
}();

// A line end to this program: LF or CR; and 0x1A while it still ends the text.
constexpr bool is_line_end_byte(unsigned char c, bool eof_mark_is_text) {
  return c == '\n' || c == '\r' || (c == ctrl_z && !eof_mark_is_text);
}

// The searches. Each returns the length of the longest prefix of p[0..n) that has the
// property; n when all of it has. The *_portable ones go byte by byte: the others are tested
// against them. They are inline: the scan calls them for every line.
//   kept_run            bytes that are kept; `b_past_first` tells whether a B stands among
//                       them past the first byte (where no fix belongs). Only its portable
//                       form stands alone: line_run_copying measures it on the way;
//   plain_run_copying   bytes that are kept and, past the first, no 'B': the run of a plain
//                       line, in which no fix can stand anywhere but at its start;
//   line_run_copying    bytes that are not line ends (is_line_end_byte); as it goes it
//                       also measures kept_run over the same bytes, into `kept` and
//                       `b_past_first`, which costs little more than the search;
//   separator_free_run  bytes that cannot begin a separator.
// The *_copying ones copy the run to `out` as they search it: out[0..k) ends up equal to
// p[0..k), and out[k..n) may be written too.

inline std::size_t kept_run_portable(const unsigned char* p, std::size_t n, bool& b_past_first) {
  std::size_t k = 0;
  bool b = false;
  for (; k < n && is_kept_byte(p[k]); ++k) b = b || (k > 0 && p[k] == 'B');
  b_past_first = b;
  return k;
}

inline std::size_t plain_run_copying_portable(const unsigned char* p, std::size_t n, unsigned char* out) {
  std::size_t k = 0;
  for (; k < n && is_kept_byte(p[k]) && (k == 0 || p[k] != 'B'); ++k) out[k] = p[k];
  return k;
}

inline std::size_t line_run_copying_portable(const unsigned char* p, std::size_t n, bool eof_mark_is_text,
                                             unsigned char* out, std::size_t& kept, bool& b_past_first) {
  std::size_t k = 0;
  for (; k < n && !is_line_end_byte(p[k], eof_mark_is_text); ++k) out[k] = p[k];
  kept = kept_run_portable(p, n, b_past_first);
  return k;
}

inline std::size_t separator_free_run_portable(const unsigned char* p, std::size_t n) {
  std::size_t k = 0;
  while (k < n && !separator_starts[p[k]]) ++k;
  return k;
}

// The classes of 64 bytes p[0..64) at once, bit i for byte i: not kept, CR, LF, B. The
// plain-line scan takes many lines from one such step, whose loads do not wait on where the
// line before ended.
struct window_classes {
  std::uint64_t not_kept;
  std::uint64_t cr;
  std::uint64_t lf;
  std::uint64_t b;
};
constexpr std::size_t window_size = 64;

inline window_classes classify_window_portable(const unsigned char* p) {
  window_classes w{0, 0, 0, 0};
  for (std::size_t i = 0; i < window_size; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (!is_kept_byte(p[i])) w.not_kept |= bit;
    if (p[i] == '\r') w.cr |= bit;
    if (p[i] == '\n') w.lf |= bit;
    if (p[i] == 'B') w.b |= bit;
  }
  return w;
}

#if defined(__SSE2__)

namespace byte_classes_detail {

inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Kept 0x21..0x7E is, after adding 0x5F (mod 256), 0x80..0xDD: as signed bytes, exactly
// those below -34.
inline __m128i kept_lanes(__m128i v) {
  return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x5F)), _mm_set1_epi8(-34));
}

// Bit i set when lane i ends the run.
inline unsigned stops(__m128i stop_lanes) { return static_cast<unsigned>(_mm_movemask_epi8(stop_lanes)); }

inline std::size_t first(unsigned mask) { return static_cast<std::size_t>(__builtin_ctz(mask)); }

}  // namespace byte_classes_detail

// The digest's copy of a plain line is made from the vectors the search loads: no second
// pass over the line.
inline std::size_t plain_run_copying(const unsigned char* p, std::size_t n, unsigned char* out) {
  using namespace byte_classes_detail;
  if (n < 16) return plain_run_copying_portable(p, n, out);
  const __m128i b = _mm_set1_epi8('B');
  __m128i v = load(p);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  // A B in the first byte is a fix's own.
  unsigned mask = (~stops(kept_lanes(v)) | (stops(_mm_cmpeq_epi8(v, b)) & ~1u)) & 0xFFFF;
  if (mask != 0) return first(mask);
  std::size_t k = 16;
  for (; k + 16 <= n; k += 16) {
    v = load(p + k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
    mask = (~stops(kept_lanes(v)) & 0xFFFF) | stops(_mm_cmpeq_epi8(v, b));
    if (mask != 0) return k + first(mask);
  }
  if (k < n) {
    // The rest in one step: the last 16 bytes of the block's part, the lanes already
    // searched shifted out.
    const unsigned shift = static_cast<unsigned>(16 - (n - k));
    v = load(p + n - 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), v);
    mask = ((~stops(kept_lanes(v)) & 0xFFFF) | stops(_mm_cmpeq_epi8(v, b))) >> shift;
    return k + first(mask | 0xFFFFu << (n - k));
  }
  return k;
}

inline std::size_t line_run_copying(const unsigned char* p, std::size_t n, bool eof_mark_is_text,
                                    unsigned char* out, std::size_t& kept, bool& b_past_first) {
  using namespace byte_classes_detail;
  // Once 0x1A is text, the third comparison repeats the LF one.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i eof = _mm_set1_epi8(static_cast<char>(eof_mark_is_text ? '\n' : ctrl_z));
  const __m128i b = _mm_set1_epi8('B');
  // The kept run ends at a line end at the latest: it is settled by the time the search is.
  bool kept_open = true;
  unsigned b_lanes = 0xFFFE;  // a B in the first byte is a fix's own
  unsigned b_seen = 0;
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i v = load(p + k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
    // No line end is kept: sixteen kept bytes (most steps of a record) hold none.
    const unsigned not_kept = ~stops(kept_lanes(v)) & 0xFFFF;
    if (kept_open) {
      const unsigned b_here = stops(_mm_cmpeq_epi8(v, b)) & b_lanes;
      b_lanes = 0xFFFF;
      if (not_kept != 0) {
        kept = k + first(not_kept);
        b_seen |= b_here & ((not_kept & (0u - not_kept)) - 1);
        kept_open = false;
      } else {
        b_seen |= b_here;
      }
    }
    if (not_kept == 0) continue;
    const unsigned mask = stops(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                             _mm_cmpeq_epi8(v, eof)));
    if (mask != 0) {
      b_past_first = b_seen != 0;
      return k + first(mask);
    }
  }
  // The rest byte by byte (fewer than 16 bytes: near a block's end, or the line's room).
  std::size_t rest_kept = 0;
  bool rest_b = false;
  const std::size_t run = k + line_run_copying_portable(p + k, n - k, eof_mark_is_text, out + k, rest_kept, rest_b);
  if (kept_open) {
    kept = k + rest_kept;
    b_seen |= (rest_b || (k > 0 && rest_kept > 0 && p[k] == 'B')) ? 1u : 0u;
  }
  b_past_first = b_seen != 0;
  return run;
}

constexpr bool window_classes_vectorised = true;
inline window_classes classify_window(const unsigned char* p) {
  using namespace byte_classes_detail;
  window_classes w{0, 0, 0, 0};
  for (unsigned i = 0; i < window_size / 16; ++i) {
    const __m128i v = load(p + 16 * i);
    const unsigned shift = 16 * i;
    w.not_kept |= std::uint64_t{~stops(kept_lanes(v)) & 0xFFFFu} << shift;
    w.cr |= std::uint64_t{stops(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')))} << shift;
    w.lf |= std::uint64_t{stops(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))} << shift;
    w.b |= std::uint64_t{stops(_mm_cmpeq_epi8(v, _mm_set1_epi8('B')))} << shift;
  }
  return w;
}

inline std::size_t separator_free_run(const unsigned char* p, std::size_t n) {
  using namespace byte_classes_detail;
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i v = load(p + k);
    __m128i hits = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(ls_ps_first_byte)));
    for (unsigned char c : single_byte_separator_list) {
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))));
    }
    const unsigned mask = stops(hits);
    if (mask != 0) return k + first(mask);
  }
  return k + separator_free_run_portable(p + k, n - k);
}

// The window in two 32-byte steps, for processors with AVX2 (asked at run time: the build
// targets the baseline). Linux only: MinGW's GCC does not align the stack for 32-byte spills.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__linux__) && defined(__GNUC__)
#define RIZUZOV_WINDOW_AVX2 1
__attribute__((target("avx2"))) inline window_classes classify_window_avx2(const unsigned char* p) {
  window_classes w{0, 0, 0, 0};
  for (unsigned i = 0; i < window_size / 32; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const unsigned shift = 32 * i;
    // As kept_lanes: 0x21..0x7E plus 0x5F is, as signed bytes, below -34.
    const __m256i kept = _mm256_cmpgt_epi8(_mm256_set1_epi8(-34), _mm256_add_epi8(v, _mm256_set1_epi8(0x5F)));
    const std::uint32_t not_kept = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(kept));
    const auto cr = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))));
    const auto lf = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))));
    const auto b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('B'))));
    w.not_kept |= std::uint64_t{not_kept} << shift;
    w.cr |= std::uint64_t{cr} << shift;
    w.lf |= std::uint64_t{lf} << shift;
    w.b |= std::uint64_t{b} << shift;
  }
  return w;
}
#endif

#else

inline std::size_t plain_run_copying(const unsigned char* p, std::size_t n, unsigned char* out) {
  return plain_run_copying_portable(p, n, out);
}
inline std::size_t line_run_copying(const unsigned char* p, std::size_t n, bool eof_mark_is_text,
                                    unsigned char* out, std::size_t& kept, bool& b_past_first) {
  return line_run_copying_portable(p, n, eof_mark_is_text, out, kept, b_past_first);
}
inline std::size_t separator_free_run(const unsigned char* p, std::size_t n) {
  return separator_free_run_portable(p, n);
}
// Byte by byte the window is no faster than the line by line search.
constexpr bool window_classes_vectorised = false;
inline window_classes classify_window(const unsigned char* p) { return classify_window_portable(p); }

#endif
