// The record rules: which lines are signed, which end the scan.
#include "validator/record_scanner.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

std::size_t gather_kept(const char* text, std::size_t length, unsigned char* out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out[kept] = c;
    // Every byte is stored; only kept ones advance the count, so no branch per byte.
    kept += static_cast<unsigned char>(c - 0x21) < 0x5E;
  }
  return kept;
}

namespace {

inline bool is_kept(char c) { return static_cast<unsigned char>(c - 0x21) < 0x5E; }

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at `p` is not kept. Kept 0x21..0x7E is, after adding
// 0x5F (mod 256), 0x80..0xDD: as signed bytes, exactly those below -34.
inline unsigned not_kept_mask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(0x5F));
  const __m128i kept = _mm_cmplt_epi8(shifted, _mm_set1_epi8(-34));
  return ~static_cast<unsigned>(_mm_movemask_epi8(kept)) & 0xFFFF;
}
#endif

// The number of kept characters at the start of `line`, whose text was `stored` bytes long
// when read, so that line[stored] is a NUL: the count is at most `stored`.
std::size_t leading_kept(const char* line, std::size_t stored) {
#if defined(__SSE2__)
  // Whole 16-byte steps from the start, as the reader wrote them. A step may read past the
  // NUL but stays inside the line_capacity bytes; bits past the NUL are dropped.
  for (std::size_t i = 0;; i += 16) {
    unsigned mask = not_kept_mask(line + i);
    if (stored - i < 16) mask &= (2u << (stored - i)) - 1;
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#else
  std::size_t i = 0;
  while (i < stored && is_kept(line[i])) ++i;
  return i;
#endif
}

}  // namespace

scan_outcome scan_records(text_reader& reader, char* line, sha256_context& digest) {
  unsigned char gather[line_capacity];
  std::size_t stored;
  while ((stored = text_read_line(reader, line)) > 0) {
    // The text ends at the first NUL, which is not kept: it lies at or after the leading
    // kept characters, and line[stored] is the NUL that ends what was read.
    const std::size_t leading = leading_kept(line, stored);
    std::size_t n = leading;
    if (line[n] != '\0') n = line[n + 1] == '\0' ? n + 1 : n + 1 + std::strlen(line + n + 1);
    const char c0 = line[0];
    if (c0 == 'A') {
      if (n > 3 && (line[1] != 'K' || line[2] != 'Z' || line[3] != 'M')) {
        return scan_manufacturer_mismatch;
      }
    } else if (c0 == 'G' && n > 16) {
      return scan_security_record;
    } else if (c0 == 'L') {
      continue;
    }
    const bool excluded_header = c0 == 'H' && (line[1] == 'O' || line[1] == 'P');
    if (n >= 3 && !excluded_header) {
      // Usually the kept characters are all at the start (a record and its line end):
      // they are digested where they stand; otherwise they are gathered first.
      std::size_t i = leading + 1;
      while (i < n && !is_kept(line[i])) ++i;
      if (i >= n) {
        sha256_update(digest, line, leading);
      } else {
        sha256_update(digest, gather, gather_kept(line, n, gather));
      }
    }
  }
  return scan_end_of_input;
}
