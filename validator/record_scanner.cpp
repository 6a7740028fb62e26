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
    kept += is_kept_character(static_cast<char>(c));
  }
  return kept;
}

namespace {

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
  while (i < stored && is_kept_character(line[i])) ++i;
  return i;
#endif
}

// The index of the first kept character among `stored` bytes, NUL bytes included in what
// is skipped; `stored` when there is none.
std::size_t first_kept(const char* line, std::size_t stored) {
  std::size_t i = 0;
  while (i < stored && !is_kept_character(line[i])) ++i;
  return i;
}

// A fix that other programs read differently from what was signed: white space, control
// bytes or high bytes between its B and its last kept character, or a NUL before that last
// character (only the text before a NUL is signed).
bool is_broken_fix(const char* line, std::size_t stored, std::size_t first) {
  std::size_t last = stored;
  while (!is_kept_character(line[last - 1])) --last;  // stops at the B at the latest
  for (std::size_t i = 0; i < last; ++i) {
    if (line[i] == '\0' || (i > first && !is_kept_character(line[i]))) return true;
  }
  return false;
}

void report_line(scan_state& state, const text_reader& reader, std::uint64_t offset,
                 const char* line, std::size_t stored, std::size_t length, std::size_t kept,
                 line_kind kind, bool fix, bool broken) {
  if (!state.in_piece) ++state.physical;
  state.in_piece = reader.last_ending == ending_none && stored == line_capacity - 1;
  ++state.lines;
  if (state.observer->on_line == nullptr) return;
  scanned_line seen;
  seen.number = state.lines;
  seen.physical = state.physical;
  seen.offset = offset;
  seen.bytes = line;
  seen.stored = stored;
  seen.length = length;
  seen.kept = kept;
  seen.kind = kind;
  seen.ending = reader.last_ending;
  seen.broken_fix = broken;
  seen.fix = fix;
  state.observer->on_line(state.observer->context, seen);
}

}  // namespace

scan_state start_scan(const scan_observer* observer) {
  scan_state state;
  state.observer = observer;
  state.broken_fix = false;
  state.lines = 0;
  state.physical = 0;
  state.in_piece = false;
  return state;
}

scan_outcome scan_records(text_reader& reader, char* line, sha256_context& digest,
                          scan_state& state) {
  unsigned char gather[line_capacity];
  std::size_t stored;
  std::uint64_t offset = 0;
  if (state.observer != nullptr) offset = text_reader_offset(reader);
  while ((stored = text_read_line(reader, line)) > 0) {
    // The text ends at the first NUL, which is not kept: it lies at or after the leading
    // kept characters, and line[stored] is the NUL that ends what was read.
    const std::size_t leading = leading_kept(line, stored);
    // Usually every kept character leads the line (a record, then white space or its line
    // end): nothing kept after the first byte that is not, NUL bytes included.
    std::size_t rest = leading + 1;
    while (rest < stored && !is_kept_character(line[rest])) ++rest;
    const bool kept_lead = rest >= stored;
    std::size_t n = leading;
    if (line[n] != '\0') n = line[n + 1] == '\0' ? n + 1 : n + 1 + std::strlen(line + n + 1);
    const char c0 = line[0];

    // With every kept character leading the line nothing stands inside a fix; otherwise
    // the first kept character is line[0] or, when that is not kept, line[rest].
    bool fix = c0 == 'B';
    bool broken = false;
    if (!kept_lead) {
      const std::size_t first = leading > 0 ? 0 : rest;
      fix = line[first] == 'B';
      broken = fix && is_broken_fix(line, stored, first);
      state.broken_fix |= broken;
    }

    line_kind kind = line_signed;
    std::size_t kept = 0;
    if (c0 == 'A' && n > 3 && (line[1] != 'K' || line[2] != 'Z' || line[3] != 'M')) {
      kind = line_wrong_manufacturer;
    } else if (c0 == 'G' && n > 16) {
      kind = line_security_record;
    } else if (c0 == 'L') {
      kind = line_comment;
    } else if (c0 == 'H' && (line[1] == 'O' || line[1] == 'P')) {
      kind = line_excluded_header;
    } else if (n < 3) {
      kind = line_too_short;
    } else if (kept_lead) {
      // The usual line is digested where it stands; any other is gathered first.
      kept = leading;
      sha256_update(digest, line, kept);
    } else {
      kept = gather_kept(line, n, gather);
      sha256_update(digest, gather, kept);
    }

    if (state.observer != nullptr) {
      report_line(state, reader, offset, line, stored, n, kept, kind, fix, broken);
      offset = text_reader_offset(reader);
    }
    if (kind == line_wrong_manufacturer) return scan_manufacturer_mismatch;
    if (kind == line_security_record) return scan_security_record;
  }
  return scan_end_of_input;
}

bool fix_after_security_record(text_reader& reader, char* line, scan_state& state) {
  text_reader_read_past_eof_mark(reader);
  bool found = false;
  std::size_t stored;
  std::uint64_t offset = text_reader_offset(reader);
  while ((stored = text_read_line(reader, line)) > 0) {
    const std::size_t first = first_kept(line, stored);
    const bool fix = first < stored && line[first] == 'B';
    found |= fix;
    if (state.observer == nullptr) {
      if (found) break;
      continue;
    }
    const std::size_t length = std::strlen(line);
    report_line(state, reader, offset, line, stored, length, 0, line_after_security_record, fix,
                false);
    offset = text_reader_offset(reader);
  }
  return found;
}
