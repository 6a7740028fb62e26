// The parts of the fix rules that only unusual lines reach.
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
  state.quiet = false;  // the start of the file is ahead
  return state;
}

bool breaks_broken_fix_rule(const char* bytes, const line_measure& m) {
  std::size_t last = m.stored;
  while (last > m.first_kept && !is_kept_character(bytes[last - 1])) --last;
  for (std::size_t i = m.first_kept + 1; i < last; ++i) {
    if (!is_kept_character(bytes[i])) return true;
  }
  return std::memchr(bytes, '\0', last) != nullptr;
}

namespace {

// Where finds_fix_behind_separator stands in a byte sequence.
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

}  // namespace

bool finds_fix_behind_separator(const char* bytes, std::size_t n, unsigned char& progress) {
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

namespace {

// The fix shape: B, thirteen digits (time and latitude), N or S. Progress 1 to 14 counts the
// B and the digits after it; the high bit says the B is its physical line's first kept
// character, where a fix belongs.
constexpr unsigned char shape_digits = 13;
constexpr unsigned char shape_at_start = 0x80;

}  // namespace

bool finds_fix_shape_inside(const char* bytes, const line_measure& m, fix_rule_state& state) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  unsigned char at = state.shape;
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
  state.shape = state.in_piece ? at : 0;
  state.physical_kept = state.in_piece && (kept_in_earlier_piece || m.first_kept < m.stored);
  return found;
}

rule_finding apply_every_rule(fix_rule_state& state, const char* bytes, const line_measure& m,
                              rule_side side) {
  const bool has_kept = m.first_kept < m.stored;
  rule_finding found{reason_passed, has_kept && bytes[m.first_kept] == 'B', fix_line_end_kept, false};

  if (side != side_after) {
    if (found.fix && !m.kept_lead && breaks_broken_fix_rule(bytes, m)) {
      keep_first_reason(found.rule, reason_broken_fix);
    }
    // The line end rule. The gap after the fix at the start is judged only at the security
    // record, against every line end before it.
    if (has_kept) {
      if (state.start_fix_open) {
        state.start_fix_open = false;
        state.start_fix_closed = true;
        state.start_fix_gap = state.since_kept;
        state.start_fix_lead = state.open_fix_lead;
        state.fix_open = false;
      }
      found.fix_end = close_fix_gap(state, found.fix, m.ending);
      if (!state.kept_seen) {
        state.kept_seen = true;
        state.start_fix_open = found.fix;
      }
    } else {
      state.since_kept |= line_end_bits[m.ending];
    }
    // The line ends up to the start fix's gap are its lead and its gap: the rest are
    // gathered only for a file that starts with a fix.
    if (side == side_before) {
      if (state.start_fix_closed) state.text_ends |= line_end_bits[m.ending];
    } else if (state.start_fix_closed && found.fix_end == fix_line_end_kept) {
      found.fix_end = breaks_fix_line_end(state.start_fix_lead | state.text_ends, state.start_fix_gap);
      found.start_fix = found.fix_end != fix_line_end_kept;
    }
    if (found.fix_end != fix_line_end_kept) keep_first_reason(found.rule, reason_broken_fix);
  } else if (found.fix) {
    keep_first_reason(found.rule, reason_fix_after_security_record);
  }

  // The usual line, every kept character leading it and its line end closing it, can hold a
  // separator only after its kept characters, with nothing but its line end behind it.
  if (!(m.kept_lead && m.ending != ending_none && state.separator == 0)) {
    const bool behind = finds_fix_behind_separator(bytes, m.stored, state.separator);
    if (m.ending != ending_none) state.separator = 0;  // every such program ends a line here
    if (behind) keep_first_reason(found.rule, reason_fix_behind_separator);
  }

  // The usual line starts its physical line, holds no B past its first byte and ends it.
  if (m.inner_b || state.shape != 0 || state.in_piece || m.ending == ending_none) {
    if (finds_fix_shape_inside(bytes, m, state)) keep_first_reason(found.rule, reason_fix_inside_line);
  }

  state.quiet = state.kept_seen && !state.start_fix_open && !state.start_fix_closed &&
                state.separator == 0 && state.shape == 0 && !state.in_piece;
  return found;
}
