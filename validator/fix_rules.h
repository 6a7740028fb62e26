// The rules that fail a file although its code matches: other programs would read a fix
// (B record) there that nothing signed as one, or read a signed fix otherwise. Every such
// rule is here, one predicate each, over one line's measurement and the few bytes of state
// it carries from line to line. The scan applies them to every line it reads, in one place
// (apply_fix_rules); when a line breaks several, the reason listed first in verdict.h counts.
//
// A line here is what the reader delivers: at most 255 bytes, a CR LF, lone CR or LF
// delivered as one LF. A physical line is what CR LF, a lone CR or an LF ends: the
// 255-byte pieces of a longer line and the NUL bytes inside it do not end it.
#pragma once

#include <array>
#include <cstddef>

#include "validator/byte_classes.h"
#include "validator/text_reader.h"  // line_ending
#include "validator/verdict.h"      // run_reason

// One line, measured once for every rule. The rules read bytes[0..stored) and nothing else.
struct line_measure {
  std::size_t stored;      // bytes of the line (1..255), its line end as one byte included
  std::size_t length;      // the line's text: the bytes before its first NUL
  std::size_t leading;     // kept characters at its start
  std::size_t first_kept;  // index of its first kept character; `stored` when there is none
  bool kept_lead;          // every kept character leads the line: the usual record
  bool inner_b;            // a B stands past the first byte
  line_ending ending;
};

// The measure of a line whose kept characters are followed by more than one byte.
line_measure measure_unusual_line(const char* line, std::size_t stored, const text_reader& reader);

// Measures the line text_read_line has just stored in `line` (line[stored] is its NUL),
// taking what the reader measured on the way.
inline line_measure measure_line(const char* line, std::size_t stored, const text_reader& reader) {
  const std::size_t leading = reader.last_leading;
  if (leading + 1 < stored) return measure_unusual_line(line, stored, reader);
  // The usual line: its kept characters, then at most one more byte (its line end, a NUL,
  // white space), which is not a B.
  line_measure m;
  m.stored = stored;
  m.length = leading < stored && line[leading] == '\0' ? leading : stored;
  m.leading = leading;
  m.first_kept = leading > 0 ? 0 : stored;
  m.kept_lead = true;
  m.inner_b = reader.last_b_in_lead;
  m.ending = reader.last_ending;
  return m;
}

// The measure of a plain line (find_plain_line): `kept` characters from '!' to '~', no
// B past the first, then its line end.
inline line_measure measure_plain_line(std::size_t kept, line_ending ending) {
  return line_measure{kept + 1, kept + 1, kept, 0, true, false, ending};
}

// Where a line stands: the security record's own line is read like those before it, and
// closes what they leave open.
enum rule_side : unsigned char { side_before, side_security_record, side_after };

// Which line end a fix lacks, where the line end rule is broken.
enum fix_line_end : unsigned char {
  fix_line_end_kept,           // nothing wrong with the fix's line end
  fix_line_end_without_lf,     // a CR, but no LF, where the text before the fix has an LF
  fix_line_end_without_cr_lf,  // no CR LF pair where the text before the fix has one
};

// Which line-end bytes lie between two kept characters.
constexpr unsigned char line_end_lf = 1;
constexpr unsigned char line_end_cr = 2;
constexpr unsigned char line_end_cr_lf = 4;  // a CR immediately followed by an LF
constexpr std::array<unsigned char, 4> line_end_bits = {
    0,                                           // ending_none
    line_end_lf,                                 // ending_lf
    line_end_lf | line_end_cr | line_end_cr_lf,  // ending_cr_lf
    line_end_cr,                                 // ending_cr
};

struct fix_rule_state {
  // The line end rule: the line_end_* bits of the bytes since the last kept character, and
  // those before the B of the fix whose line end is still open.
  unsigned char since_kept;
  unsigned char open_fix_lead;
  bool fix_open;
  // A fix at the very start has no kept character before it: every reader starts a line
  // there, and its lead is the whole text up to the security record, known only there.
  bool kept_seen;         // a kept character was read
  bool start_fix_open;    // the open fix is the one at the start
  bool start_fix_closed;  // its gap is known: start_fix_gap, start_fix_lead
  unsigned char start_fix_gap;
  unsigned char start_fix_lead;
  unsigned char text_ends;  // line_end_* bits of the line ends after its gap, before the security record
  // The separator rule's progress, carried into the next piece of a long line.
  unsigned char separator;
  // The fix shape rule's progress through a shape, carried the same way, and whether a kept
  // character stood in an earlier piece of the physical line.
  unsigned char shape;
  bool physical_kept;
  bool in_piece;  // the last line was a piece of a physical line that goes on
  // Nothing is carried over but the line end rule's state (see is_quiet_line).
  bool quiet;
};

fix_rule_state start_fix_rules();

// What a line broke.
struct rule_finding {
  run_reason rule;        // the first-listed rule it breaks; reason_passed: none
  bool fix;               // its first kept character is B
  fix_line_end fix_end;   // reason_broken_fix through a line end: what that fix lacks. The
                          // line holding the next kept character reports it, or, for the fix
                          // at the start, the security record's line.
  bool start_fix;         // that fix is the one at the start of the file
};

// The rules. Each says on which side of the security record it applies.

// Before the security record, a fix other programs read otherwise than it was signed: a byte
// that is not kept between its B and its last kept character shifts its fixed columns, a
// NUL before that character hides the rest from whoever reads text up to a NUL.
bool breaks_broken_fix_rule(const char* bytes, const line_measure& m);

// Before the security record, the line end rule: programs that end lines at LF only (or drop
// every CR) do not end one at a lone CR, and programs that end lines at CR LF only do not end
// one at a lone LF: they read what follows a fix as part of it. So when the bytes from a
// fix's last kept character to the next kept character (`gap`) hold a CR or an LF, they must
// hold an LF if the bytes from the kept character before its B to the B (`lead`) hold one,
// and a CR LF pair if those hold one. Returns which line end the gap lacks.
constexpr fix_line_end breaks_fix_line_end(unsigned lead, unsigned gap) {
  if ((gap & (line_end_lf | line_end_cr)) == 0) return fix_line_end_kept;
  if ((lead & line_end_lf) != 0 && (gap & line_end_lf) == 0) return fix_line_end_without_lf;
  if ((lead & line_end_cr_lf) != 0 && (gap & line_end_cr_lf) == 0) return fix_line_end_without_cr_lf;
  return fix_line_end_kept;
}

// Everywhere, a byte other programs end lines at (byte_classes.h: VT, FF, FS, GS, RS, NEL,
// LS, PS) followed, after any bytes that are neither kept nor CR or LF (white space, NUL,
// control bytes, NBSP, a byte order mark...), by B and a digit: those programs, trimming
// white space as they commonly do, read a fix there; nothing signed it as one. The digit
// keeps UTF-8 names safe: 0x85 also ends Å, ą and х. Continues from state.separator.
bool finds_fix_behind_separator(const char* bytes, std::size_t n, unsigned char& progress);

// Everywhere, the time and latitude of a fix (B, thirteen digits, N or S) anywhere in a
// physical line but as its first kept character: readers with other line buffers (fgets with
// 80 or 512 bytes), readers that do not end lines where this one does, and pattern searches
// not anchored at a line start read a fix there. Continues from state.shape.
bool finds_fix_shape_inside(const char* bytes, const line_measure& m, fix_rule_state& state);

// breaks_fix_line_end for every lead and gap, looked up on every line.
constexpr auto fix_line_end_table = [] {
  std::array<std::array<fix_line_end, 8>, 8> table{};
  for (unsigned lead = 0; lead < 8; ++lead) {
    for (unsigned gap = 0; gap < 8; ++gap) table[lead][gap] = breaks_fix_line_end(lead, gap);
  }
  return table;
}();

// The line end rule's part of a line that holds a kept character: it closes the gap after
// the open fix, judging it, and opens its own when it is a fix. Without an open fix the lead
// is taken as empty, which nothing breaks.
inline fix_line_end close_fix_gap(fix_rule_state& state, bool fix, line_ending ending) {
  const unsigned lead = state.fix_open ? state.open_fix_lead : 0;
  const fix_line_end lacks = fix_line_end_table[lead][state.since_kept];
  state.fix_open = fix;
  state.open_fix_lead = state.since_kept;
  state.since_kept = line_end_bits[ending];
  return lacks;
}

// Every rule, in the order of their reasons, on one line. `bytes` holds at least m.stored
// bytes.
rule_finding apply_every_rule(fix_rule_state& state, const char* bytes, const line_measure& m,
                              rule_side side);

// The usual line before the security record, which no rule but the line end rule can touch:
// its kept characters lead it from its first byte (nothing inside a fix to break it), no B
// stands past its first byte (no fix shape inside it), its line end closes it (no separator
// or shape runs on into the next line), and nothing is carried over from the lines before: no
// separator or fix shape in progress, no piece of a longer line, the start of the file behind.
inline bool is_quiet_line(const fix_rule_state& state, const line_measure& m) {
  return state.quiet && m.first_kept == 0 && m.kept_lead && !m.inner_b && m.ending != ending_none;
}

// Applies the rules to one line: every rule, or for a quiet line the only one that can apply.
#if defined(__GNUC__)
#define RIZUZOV_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define RIZUZOV_ALWAYS_INLINE inline
#endif
RIZUZOV_ALWAYS_INLINE rule_finding apply_fix_rules(fix_rule_state& state, const char* bytes,
                                                   const line_measure& m, rule_side side) {
  if (side == side_before && is_quiet_line(state, m)) {
    const bool fix = bytes[0] == 'B';
    const fix_line_end lacks = close_fix_gap(state, fix, m.ending);
    return rule_finding{lacks == fix_line_end_kept ? reason_passed : reason_broken_fix, fix, lacks, false};
  }
  return apply_every_rule(state, bytes, m, side);
}
