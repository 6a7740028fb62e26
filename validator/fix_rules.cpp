// The rules that fail a file for its fixes, one predicate each in the order of their reasons,
// and the list that applies them to a line.
#include "validator/fix_rules.h"

#include <cstring>

line_measure measure_unusual_line(const char* line, std::size_t stored, const text_reader& reader) {
  const auto* p = reinterpret_cast<const unsigned char*>(line);
  line_measure m;
  m.stored = stored;
  m.ending = reader.last_ending;
  m.leading = reader.last_leading;
  const std::size_t after = m.leading + 1;
  // Usually every kept character leads the line (a record, then white space or its line
  // end): nothing kept after the first byte that is not, NUL bytes included.
  std::size_t rest = after;
  while (rest < stored && !is_kept_byte(p[rest])) ++rest;
  m.kept_lead = rest >= stored;
  m.first_kept = m.leading > 0 ? 0 : (rest < stored ? rest : stored);
  // The text ends at the first NUL, which is not kept: it lies at or after the leading kept
  // characters.
  m.length = m.leading + std::strlen(line + m.leading);
  m.inner_b = reader.last_b_in_lead || std::memchr(line + after, 'B', stored - after) != nullptr;
  return m;
}

fix_rule_state start_fix_rules() {
  fix_rule_state state{};
  state.first_line = true;
  state.line_end.open_lead = line_end_no_fix;
  state.line_end.start = start_ahead;
  return state;
}

namespace {

// wide_byte_order_mark, at the start of the file: a UTF-16 mark (FF FE, which also starts
// UTF-32LE, or FE FF) or a UTF-32BE one (00 00 FE FF). Programs that honour it read the
// signed ASCII as other characters, and fixes where nothing signed one.
bool breaks_wide_byte_order_mark(const char* bytes, const line_measure& m, bool first_line) {
  if (!first_line) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  if (m.stored >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) return true;
  return m.stored >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF;
}

// broken_fix, before the security record: other programs read a fix otherwise than it was
// signed when a byte that is not kept lies between its B and its last kept character (its
// fixed columns shift), or a NUL before that character (whoever reads text up to a NUL loses
// the rest).
bool breaks_broken_fix_rule(const char* bytes, const line_measure& m, bool fix) {
  if (!fix || m.kept_lead) return false;
  std::size_t last = m.stored;
  while (last > m.first_kept && !is_kept_character(bytes[last - 1])) --last;
  for (std::size_t i = m.first_kept + 1; i < last; ++i) {
    if (!is_kept_character(bytes[i])) return true;
  }
  return std::memchr(bytes, '\0', last) != nullptr;
}

// Where separator_then_fix stands in a byte sequence.
enum separator_progress : unsigned char {
  separator_none,
  separator_seen,    // a separator, then only bytes that are neither kept nor CR or LF
  separator_then_b,  // ... then a B
  separator_e2,      // the first byte of LS or PS
  separator_e2_80,   // its first two bytes
};

// Between a separator and the B: what trimming readers drop, and what this reader never
// ends a line at. A CR or an LF there is a line end every reader sees.
constexpr bool is_filler(unsigned char c) { return !is_kept_byte(c) && c != '\r' && c != '\n'; }

// A separator, filler, B and a digit in bytes[0..n), continuing from `progress`.
bool separator_then_fix(const char* bytes, std::size_t n, unsigned char& progress) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  unsigned char at = progress;
  for (std::size_t i = 0; i < n; ++i) {
    if (at == separator_none) {  // usually the whole line: only a separator's first byte matters
      i += separator_free_run(p + i, n - i);
      if (i == n) break;
    }
    const unsigned char c = p[i];
    switch (at) {
      case separator_seen:
        if (c == 'B') {
          at = separator_then_b;
          continue;
        }
        if (is_filler(c)) continue;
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

// fix_behind_separator, everywhere: a byte other programs end lines at (byte_classes.h: VT,
// FF, FS, GS, RS, NEL, LS, PS) followed, after any bytes that are neither kept nor CR or LF
// (white space, NUL, control bytes, NBSP, a byte order mark...), by B and a digit: those
// programs, trimming white space as they commonly do, read a fix there; nothing signed it as
// one. The digit keeps UTF-8 names safe: 0x85 also ends Å, ą and х. `progress` carries a
// sequence under way into the next piece of a long line.
bool finds_fix_behind_separator(unsigned char& progress, const char* bytes, const line_measure& m) {
  // The usual line, every kept character leading it and its line end closing it, can hold a
  // separator only after its kept characters, with nothing but its line end behind it.
  if (m.kept_lead && m.ending != ending_none && progress == separator_none) return false;
  const bool behind = separator_then_fix(bytes, m.stored, progress);
  if (m.ending != ending_none) progress = separator_none;  // every such program ends a line here
  return behind;
}

// The fix shape: B, thirteen digits (time and latitude), N or S. Progress 1 to 14 counts the
// B and the digits after it; the high bit says the B is its physical line's first kept
// character, where a fix belongs.
constexpr unsigned char shape_digits = 13;
constexpr unsigned char shape_at_start = 0x80;

// fix_inside_line, everywhere: the time and latitude of a fix (B, thirteen digits, N or S)
// anywhere in a physical line but as its first kept character: readers with other line
// buffers (fgets with 80 or 512 bytes), readers that do not end lines where this one does,
// and pattern searches not anchored at a line start read a fix there.
bool finds_fix_shape_inside(fix_shape_state& state, const char* bytes, const line_measure& m) {
  // The usual line starts its physical line, holds no B past its first byte and ends it.
  if (!m.inner_b && state.at == 0 && !state.in_piece && m.ending != ending_none) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  unsigned char at = state.at;
  // A kept character before byte i: in an earlier piece of the physical line, or in this
  // line before i (m.first_kept is its first).
  const bool kept_in_earlier_piece = state.in_piece && state.physical_kept;
  bool found = false;
  for (std::size_t i = 0; i < m.stored; ++i) {
    if (at == 0) {
      // Nothing under way: only a B can start a shape.
      const void* next = std::memchr(p + i, 'B', m.stored - i);
      if (next == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(next) - p);
    }
    const unsigned char c = p[i];
    const unsigned char count = at & ~shape_at_start;
    if (count >= 1 && count <= shape_digits && c >= '0' && c <= '9') {
      ++at;
    } else if (count == shape_digits + 1 && (c == 'N' || c == 'S')) {
      found = found || (at & shape_at_start) == 0;
      at = 0;
    } else if (c == 'B') {
      at = kept_in_earlier_piece || m.first_kept < i ? 1 : 1 | shape_at_start;
    } else {
      at = 0;
    }
  }
  state.in_piece = m.ending == ending_none;
  state.at = state.in_piece ? at : 0;
  state.physical_kept = state.in_piece && (kept_in_earlier_piece || m.first_kept < m.stored);
  return found;
}

// fix_after_security_record: after the security record a B record is not signed, but other
// programs read it as a fix.
bool breaks_fix_after_security_record(bool fix, rule_side side) { return fix && side == side_after; }

}  // namespace

rule_finding apply_every_rule(fix_rule_state& state, const char* bytes, const line_measure& m,
                              rule_side side) {
  const bool has_kept = m.first_kept < m.stored;
  rule_finding found{reason_passed, has_kept && bytes[m.first_kept] == 'B', fix_line_end_kept, false, false,
                     0};
  auto met = [&found](bool broken, run_reason reason) {
    if (broken) keep_first_reason(found.rule, reason);
  };
  met(breaks_wide_byte_order_mark(bytes, m, state.first_line), reason_wide_byte_order_mark);
  if (side != side_after) {
    met(breaks_broken_fix_rule(bytes, m, found.fix), reason_broken_fix);
    const line_end_finding end = breaks_line_end_rule(state.line_end, has_kept, found.fix, m.ending, side);
    found.fix_end = end.lacks;
    found.start_fix = end.start_fix;
    found.sets_lead_kind = end.sets_kind;
    found.lead_kind = end.kind;
    met(end.lacks != fix_line_end_kept, reason_broken_fix);
  }
  met(finds_fix_behind_separator(state.separator, bytes, m), reason_fix_behind_separator);
  met(finds_fix_shape_inside(state.shape, bytes, m), reason_fix_inside_line);
  met(breaks_fix_after_security_record(found.fix, side), reason_fix_after_security_record);
  state.first_line = false;
  state.quiet = state.separator == separator_none && state.shape.at == 0 && !state.shape.in_piece;
  return found;
}
