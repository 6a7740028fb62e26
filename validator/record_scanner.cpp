// The record rules: which lines are signed, which end the scan, which fail the file.
#include "validator/record_scanner.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// One line, measured once for every rule below.
struct line_measure {
  std::size_t stored;      // bytes the reader stored (1..255); line[stored] is a NUL
  std::size_t length;      // the line's text: the bytes before its first NUL
  std::size_t leading;     // kept characters at its start
  std::size_t first_kept;  // index of its first kept character; `stored` when there is none
  bool kept_lead;          // every kept character leads the line: the usual record
};

line_measure measure_line(const char* line, std::size_t stored) {
  line_measure m;
  m.stored = stored;
  m.leading = leading_kept(line, stored);
  // Usually every kept character leads the line (a record, then white space or its line
  // end): nothing kept after the first byte that is not, NUL bytes included.
  std::size_t rest = m.leading + 1;
  while (rest < stored && !is_kept_character(line[rest])) ++rest;
  m.kept_lead = rest >= stored;
  m.first_kept = m.leading > 0 ? 0 : (rest < stored ? rest : stored);
  // The text ends at the first NUL, which is not kept: it lies at or after the leading kept
  // characters.
  std::size_t n = m.leading;
  if (line[n] != '\0') n = line[n + 1] == '\0' ? n + 1 : n + 1 + std::strlen(line + n + 1);
  m.length = n;
  return m;
}

// A fix: a line whose first kept character is B, whatever stands before it.
bool is_fix(const char* line, const line_measure& m) { return line[m.first_kept] == 'B'; }

// Programs that read fixed columns, or a line's text up to its NUL, read a fix otherwise than
// it was signed when a byte that is not kept stands between its B and its last kept
// character, or a NUL anywhere before that character (only the text before a NUL is signed).
bool is_broken_fix(const char* line, const line_measure& m) {
  if (m.kept_lead) return false;  // nothing stands inside the record
  if (has_gap_inside(line, m.stored, m.first_kept)) return true;
  std::size_t last = m.stored;
  while (!is_kept_character(line[last - 1])) --last;
  return std::memchr(line, '\0', last) != nullptr;
}

// Which line-end bytes a line's end puts between two kept characters.
constexpr unsigned line_end_lf = 1;
constexpr unsigned line_end_cr = 2;
constexpr unsigned line_end_cr_lf = 4;  // a CR immediately followed by an LF
constexpr std::array<unsigned, 4> line_end_bits = {
    0,                                         // ending_none
    line_end_lf,                               // ending_lf
    line_end_lf | line_end_cr | line_end_cr_lf,  // ending_cr_lf
    line_end_cr,                               // ending_cr
};

// Programs that end lines at LF only (or drop every CR) do not end one at a lone CR, and
// programs that end lines at CR LF only do not end one at a lone LF: they read what follows
// a fix as part of it. So when the bytes from a fix's last kept character to the next kept
// character (`gap`) hold a CR or an LF, they must hold an LF if the bytes from the kept
// character before its B to the B (`lead`) hold one, and a CR LF pair if those hold one.
// Returns which line end the gap lacks.
fix_line_end breaks_fix_line_end(unsigned lead, unsigned gap) {
  if ((gap & (line_end_lf | line_end_cr)) == 0) return fix_line_end_kept;
  if ((lead & line_end_lf) != 0 && (gap & line_end_lf) == 0) return fix_line_end_without_lf;
  if ((lead & line_end_cr_lf) != 0 && (gap & line_end_cr_lf) == 0) return fix_line_end_without_cr_lf;
  return fix_line_end_kept;
}

// A line whose first kept character follows the bytes since the last one: closes the gap
// after the fix before it, if one is open, and opens its own when it is a fix. Returns which
// line end that earlier fix lacks.
fix_line_end close_fix_gap(scan_state& state, bool fix, line_ending ending) {
  const fix_line_end lacks = state.fix_open ? breaks_fix_line_end(state.open_fix_lead, state.since_kept)
                                            : fix_line_end_kept;
  state.fix_open = fix;
  state.open_fix_lead = state.since_kept;
  state.since_kept = line_end_bits[ending];
  return lacks;
}

// Bytes after which other programs (Python's str.splitlines, \R in Java, Perl and PCRE,
// Java's Scanner, JavaScript's multi-line ^) start a new line, besides CR and LF: VT, FF, FS,
// GS, RS and NEL (0x85, which also ends NEL's UTF-8 form C2 85); LS and PS are E2 80 A8 and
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

#if defined(__SSE2__)
// Non-zero when one of the 16 bytes at p can begin a separator.
inline unsigned separator_start_mask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hits = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(ls_ps_first_byte)));
  for (unsigned char c : single_byte_separator_list) {
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// Where finds_fix_behind_separator stands in a byte sequence.
enum separator_progress : unsigned char {
  separator_none,
  separator_seen,        // a separator, then only spaces, tabs or NUL bytes
  separator_then_b,      // ... then a B
  separator_e2,          // the first byte of LS or PS
  separator_e2_80,       // its first two bytes
};

// Such a program reads a fix where a separator is followed, after spaces, tabs or NUL bytes,
// by B and a digit; nothing signed it as one. True when bytes[0..n) complete that sequence,
// continuing from `progress`, which it updates (a sequence may run on into the next piece of
// a line over 255 characters). The digit keeps UTF-8 safe: 0x85 also ends Å, ą and х.
bool finds_fix_behind_separator(const char* bytes, std::size_t n, unsigned char& progress) {
  unsigned char at = progress;
  for (std::size_t i = 0; i < n; ++i) {
    if (at == separator_none) {  // usually the whole line: only a separator's first byte matters
#if defined(__SSE2__)
      while (i + 16 <= n && separator_start_mask(bytes + i) == 0) i += 16;
#endif
      while (i < n && !separator_starts[static_cast<unsigned char>(bytes[i])]) ++i;
      if (i == n) break;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    switch (at) {
      case separator_seen:
        if (c == ' ' || c == '\t' || c == '\0') continue;
        if (c == 'B') {
          at = separator_then_b;
          continue;
        }
        break;
      case separator_then_b:
        if (c >= '0' && c <= '9') {
          progress = separator_none;
          return true;
        }
        break;
      case separator_e2:
        if (c == 0x80) {
          at = separator_e2_80;
          continue;
        }
        break;
      case separator_e2_80:
        if (c == 0xA8 || c == 0xA9) {
          at = separator_seen;
          continue;
        }
        break;
      default: break;
    }
    // The sequence so far is broken; this byte may start a new one.
    at = single_byte_separators[c] ? separator_seen : c == ls_ps_first_byte ? separator_e2 : separator_none;
  }
  progress = at;
  return false;
}

// The separator rule for one line. Skipped for the usual line: when every kept character
// leads it, no B can follow a separator, and its line end closes any sequence.
bool breaks_separator_rule(const char* line, const line_measure& m, line_ending ending,
                           scan_state& state) {
  if (m.kept_lead && ending != ending_none && state.separator == separator_none) return false;
  const bool found = finds_fix_behind_separator(line, m.stored, state.separator);
  if (ending != ending_none) state.separator = separator_none;  // every such program ends a line here
  return found;
}

// Signed characters are gathered here and digested a few KiB at a time: one sha256_update
// per signed line cost more than the compressions it fed. The bytes reach the digest in
// file order, so the digest is the same; the scan flushes on every way out.
constexpr std::size_t stage_flush_at = 8192;

struct digest_stage {
  sha256_context* digest;
  std::size_t fill;
  unsigned char bytes[stage_flush_at + line_capacity];  // room for a whole line past the mark
};

void flush_stage(digest_stage& stage) {
  sha256_update(*stage.digest, stage.bytes, stage.fill);
  stage.fill = 0;
}

// Called after up to line_capacity bytes were written at bytes + fill.
void staged(digest_stage& stage, std::size_t added) {
  stage.fill += added;
  if (stage.fill >= stage_flush_at) flush_stage(stage);
}

// Copies the kept characters of `text[0..length)` to `out` in order; returns their number.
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

line_kind classify(const char* line, const line_measure& m) {
  const char c0 = line[0];
  const std::size_t n = m.length;
  if (c0 == 'A' && n > 3 && (line[1] != 'K' || line[2] != 'Z' || line[3] != 'M')) {
    return line_wrong_manufacturer;
  }
  if (c0 == 'G' && n > 16) return line_security_record;
  if (c0 == 'L') return line_comment;
  if (c0 == 'H' && (line[1] == 'O' || line[1] == 'P')) return line_excluded_header;
  if (n < 3) return line_too_short;
  return line_signed;
}

// Numbers the line and hands it to the observer, which has one.
void report(scan_state& state, const text_reader& reader, scanned_line& seen) {
  if (!state.in_piece) ++state.physical;
  state.in_piece = reader.last_ending == ending_none && seen.stored == line_capacity - 1;
  seen.number = state.lines;
  seen.physical = state.physical;
  seen.ending = reader.last_ending;
  if (seen.fix) state.open_fix_physical = state.physical;
  if (state.observer->on_line != nullptr) state.observer->on_line(state.observer->context, seen);
}

scanned_line line_seen(const char* line, const line_measure& m, std::uint64_t offset) {
  scanned_line seen{};
  seen.offset = offset;
  seen.bytes = line;
  seen.stored = m.stored;
  seen.length = m.length;
  seen.rule = reason_passed;
  return seen;
}

}  // namespace

std::size_t first_kept(const char* bytes, std::size_t stored) {
  std::size_t i = 0;
  while (i < stored && !is_kept_character(bytes[i])) ++i;
  return i;
}

bool has_gap_inside(const char* bytes, std::size_t stored, std::size_t first) {
  std::size_t last = stored;
  while (last > first && !is_kept_character(bytes[last - 1])) --last;
  for (std::size_t i = first + 1; i < last; ++i) {
    if (!is_kept_character(bytes[i])) return true;
  }
  return false;
}

scan_state start_scan(const scan_observer* observer) {
  scan_state state;
  state.observer = observer;
  state.rule = reason_passed;
  state.since_kept = 0;  // a fix at the very start: its lead is whatever comes before its B
  state.open_fix_lead = 0;
  state.fix_open = false;
  state.open_fix_physical = 0;
  state.separator = separator_none;
  state.lines = 0;
  state.physical = 0;
  state.in_piece = false;
  return state;
}

namespace {

// Digests the usual lines straight from the reader's block, up to the first other line: all
// their characters kept, then the line end, the first character none of A, G, L or H. Of the
// rules only the line end rule can apply to them (a broken fix needs a byte that is not kept,
// and with no sequence open no separator can precede a B), so each costs a search for its
// line end and a copy of its characters. Everything else takes text_read_line and every
// rule; so does every line when an observer wants to see it.
void digest_plain_lines(text_reader& reader, digest_stage& stage, scan_state& state) {
  if (state.separator != separator_none) return;
  for (;;) {
    const plain_line plain = text_peek_plain_line(reader);
    if (plain.kept == 0) return;
    const unsigned char* p = reader.block + reader.pos;
    const unsigned char first = p[0];
    if (first == 'A' || first == 'G' || first == 'L' || first == 'H') return;
    if (close_fix_gap(state, first == 'B', plain.ending) != fix_line_end_kept) {
      keep_first_reason(state.rule, reason_broken_fix);
    }
    std::memcpy(stage.bytes + stage.fill, p, plain.kept);
    staged(stage, plain.kept);
    text_skip_plain_line(reader, plain);
    ++state.lines;
  }
}

scan_outcome scan_lines(text_reader& reader, char* line, digest_stage& stage, scan_state& state) {
  std::size_t stored;
  std::uint64_t offset = 0;
  if (state.observer != nullptr) offset = text_reader_offset(reader);
  for (;;) {
    if (state.observer == nullptr) digest_plain_lines(reader, stage, state);
    if ((stored = text_read_line(reader, line)) == 0) break;
    ++state.lines;
    const line_measure m = measure_line(line, stored);
    const line_ending ending = reader.last_ending;

    // The rules, each a predicate: the first-listed one broken is kept.
    run_reason rule = reason_passed;
    const bool fix = is_fix(line, m);
    if (fix && is_broken_fix(line, m)) keep_first_reason(rule, reason_broken_fix);
    fix_line_end fix_end = fix_line_end_kept;
    std::uint64_t fix_physical = 0;
    if (m.first_kept < stored) {
      if (state.fix_open) fix_physical = state.open_fix_physical;
      fix_end = close_fix_gap(state, fix, ending);
      if (fix_end != fix_line_end_kept) keep_first_reason(rule, reason_broken_fix);
    } else {
      state.since_kept |= line_end_bits[ending];
    }
    if (breaks_separator_rule(line, m, ending, state)) keep_first_reason(rule, reason_fix_behind_separator);
    keep_first_reason(state.rule, rule);

    // Which line it is, and what of it is signed.
    const line_kind kind = classify(line, m);
    std::size_t kept = 0;
    if (kind == line_signed) {
      if (m.kept_lead) {
        kept = m.leading;
        std::memcpy(stage.bytes + stage.fill, line, kept);
      } else {
        kept = gather_kept(line, m.length, stage.bytes + stage.fill);
      }
      staged(stage, kept);
    }

    if (state.observer != nullptr) {
      scanned_line seen = line_seen(line, m, offset);
      seen.kept = kept;
      seen.kind = kind;
      seen.fix = fix;
      seen.rule = rule;
      seen.fix_end = fix_end;
      seen.fix_physical = fix_physical;
      report(state, reader, seen);
      offset = text_reader_offset(reader);
    }
    if (kind == line_wrong_manufacturer) return scan_manufacturer_mismatch;
    if (kind == line_security_record) return scan_security_record;
  }
  return scan_end_of_input;
}

}  // namespace

scan_outcome scan_records(text_reader& reader, char* line, sha256_context& digest,
                          scan_state& state) {
  digest_stage stage;
  stage.digest = &digest;
  stage.fill = 0;
  const scan_outcome outcome = scan_lines(reader, line, stage, state);
  flush_stage(stage);
  return outcome;
}

void scan_after_security_record(text_reader& reader, char* line, scan_state& state) {
  text_reader_read_past_eof_mark(reader);
  std::size_t stored;
  std::uint64_t offset = text_reader_offset(reader);
  while ((stored = text_read_line(reader, line)) > 0) {
    ++state.lines;
    const line_measure m = measure_line(line, stored);
    run_reason rule = reason_passed;
    const bool fix = is_fix(line, m);
    if (fix) keep_first_reason(rule, reason_fix_after_security_record);
    if (breaks_separator_rule(line, m, reader.last_ending, state)) {
      keep_first_reason(rule, reason_fix_behind_separator);
    }
    keep_first_reason(state.rule, rule);
    if (state.observer == nullptr) {
      if (rule != reason_passed) break;
      continue;
    }
    scanned_line seen = line_seen(line, m, offset);
    seen.kind = line_after_security_record;
    seen.fix = fix;
    seen.rule = rule;
    report(state, reader, seen);
    offset = text_reader_offset(reader);
  }
}
