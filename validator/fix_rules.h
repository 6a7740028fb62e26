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

#include "platform/always_inline.h"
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

// The rules are in fix_rules.cpp, in the order of their reasons (verdict.h): each one
// predicate over a line's measure and, where it needs one, the small state it carries from
// line to line. The line end rule is here: the scan's fast path applies it inline.

// Which line end a fix lacks, where the line end rule is broken.
enum fix_line_end : unsigned char {
  fix_line_end_kept,                // nothing wrong with the fix's line end
  fix_line_end_without_lf,          // a CR, but no LF, where the text before the fix has an LF
  fix_line_end_without_cr_lf,       // no CR LF pair where the text before the fix has one
  fix_line_end_lead_without_lf,     // the line end before the fix has no LF where its own has one
  fix_line_end_lead_without_cr_lf,  // the line end before the fix has no CR LF where its own has one
  fix_line_end_lead_without_any,    // no line end before the fix (it goes on from a 255-character
                                    // piece) where its own has one
  fix_line_end_other_lead,          // line ends of another kind lead it than lead the first fix
};

// Which line-end bytes lie between two kept characters.
constexpr unsigned char line_end_lf = 1;
constexpr unsigned char line_end_cr = 2;
constexpr unsigned char line_end_cr_lf = 4;  // a CR immediately followed by an LF
constexpr unsigned char line_end_no_fix = 8;  // in place of a lead: no fix is open
constexpr std::array<unsigned char, 4> line_end_bits = {
    0,                                           // ending_none
    line_end_lf,                                 // ending_lf
    line_end_lf | line_end_cr | line_end_cr_lf,  // ending_cr_lf
    line_end_cr,                                 // ending_cr
};

constexpr bool holds_line_end(unsigned bits) { return (bits & (line_end_lf | line_end_cr)) != 0; }

// broken_fix, before the security record, through a line end: programs that end lines at LF
// only (or drop every CR) do not end one at a lone CR, and programs that end lines at CR LF
// only do not end one at a lone LF: they read what follows a fix as part of it, or the fix as
// part of what precedes it. So when the bytes from a fix's last kept character to the next
// kept character (`gap`) hold a CR or an LF, the bytes from the kept character before its B
// to the B (`lead`) must hold one too (a lead without one goes on from a 255-character piece,
// which every reader that reads whole lines joins to it), the gap must hold an LF exactly
// when the lead holds one, and a CR LF pair exactly when the lead holds one. The gap is
// judged first. Returns which line end is missing.
constexpr fix_line_end gap_lacks_line_end(unsigned lead, unsigned gap) {
  if ((lead & line_end_no_fix) != 0 || !holds_line_end(gap)) return fix_line_end_kept;
  if ((lead & line_end_lf) != 0 && (gap & line_end_lf) == 0) return fix_line_end_without_lf;
  if ((lead & line_end_cr_lf) != 0 && (gap & line_end_cr_lf) == 0) return fix_line_end_without_cr_lf;
  return fix_line_end_kept;
}
constexpr fix_line_end lead_lacks_line_end(unsigned lead, unsigned gap) {
  if ((lead & line_end_no_fix) != 0 || !holds_line_end(gap)) return fix_line_end_kept;
  if (!holds_line_end(lead)) return fix_line_end_lead_without_any;
  if ((gap & line_end_lf) != 0 && (lead & line_end_lf) == 0) return fix_line_end_lead_without_lf;
  if ((gap & line_end_cr_lf) != 0 && (lead & line_end_cr_lf) == 0) return fix_line_end_lead_without_cr_lf;
  return fix_line_end_kept;
}
constexpr fix_line_end breaks_fix_line_end(unsigned lead, unsigned gap) {
  const fix_line_end gap_lacks = gap_lacks_line_end(lead, gap);
  return gap_lacks != fix_line_end_kept ? gap_lacks : lead_lacks_line_end(lead, gap);
}

// broken_fix, before the security record, through the kind of a fix's lead: which readers
// end a line in it. Readers that end lines at LF only do where it holds an LF, those that end
// them at CR LF only where it holds a CR LF pair, the others where it holds any CR or LF. A
// fix led otherwise than the others is one that some readers run into the line before it
// while others read it: two lone CRs around one fix of an LF file hide it from the first, and
// a few fixes so hidden give them another flight. So every fix whose gap holds a CR or an LF
// is led by line ends of the kind that leads the first such fix the rules above pass. The
// kind has lead_kind_known set; 0: no fix, or one not compared (no line end in its gap).
constexpr unsigned char lead_kind_known = 16;
constexpr unsigned char lead_kind(unsigned lead, unsigned gap) {
  if ((lead & line_end_no_fix) != 0 || !holds_line_end(gap) || !holds_line_end(lead)) return 0;
  return static_cast<unsigned char>((lead & (line_end_lf | line_end_cr_lf)) | lead_kind_known);
}

// Both, for every lead and gap, looked up on every line.
struct line_end_verdict {
  fix_line_end lacks;
  unsigned char kind;  // lead_kind
};
constexpr auto fix_line_end_table = [] {
  std::array<std::array<line_end_verdict, 8>, 9> table{};
  for (unsigned lead = 0; lead < 9; ++lead) {
    const unsigned bits = lead < 8 ? lead : line_end_no_fix;
    for (unsigned gap = 0; gap < 8; ++gap) {
      table[lead][gap] = line_end_verdict{breaks_fix_line_end(bits, gap), lead_kind(bits, gap)};
    }
  }
  return table;
}();

// Where the line end rule stands on the fix at the start of the file. That fix has no kept
// character before it: every reader starts a line there, and its lead is every line end up
// to the security record, known only there. Every reader reads that fix, so it is not compared
// with the others' kind.
enum start_fix_progress : unsigned char {
  start_ahead,   // no kept character yet
  start_open,    // the first kept character was a fix, its gap still open
  start_closed,  // its gap is known; its lead grows up to the security record
  start_none,    // the first kept character was no fix, or that fix was judged
};

struct line_end_state {
  unsigned char since_kept;  // line_end_* bits of the bytes since the last kept character
  unsigned char open_lead;   // the lead of the fix whose gap is open; line_end_no_fix: none
  unsigned char lead_kind;   // the lead_kind of the first fix compared; 0: none yet
  start_fix_progress start;
  unsigned char start_lead;  // the start fix's own lead: the bytes before its B
  unsigned char start_gap;
  unsigned char start_rest;  // every line end after its gap, up to the security record
};

// What the line end rule found on a line: the line holding the next kept character after a
// fix reports it, or, for the fix at the start, the security record's line.
struct line_end_finding {
  fix_line_end lacks;
  bool start_fix;  // the fix judged is the one at the start of the file
  bool sets_kind;  // the fix judged is the first compared: its lead's kind is the file's
  unsigned char kind;  // the lead_kind of the fix judged, when it was compared
};

// The line end rule at the security record on the fix at the start of the file: its lead is
// every line end before the security record but its gap, the LF and CR LF rule as for any fix.
// With no line end there, nothing shows how the file's lines end.
constexpr fix_line_end start_fix_lacks_line_end(unsigned lead, unsigned gap) {
  return holds_line_end(lead) ? breaks_fix_line_end(lead, gap) : fix_line_end_kept;
}

// The line end rule on one line (before the security record or on its line): closes the gap
// after the open fix when the line holds a kept character, judging it, and opens its own when
// that character is a B.
RIZUZOV_ALWAYS_INLINE line_end_finding breaks_line_end_rule(line_end_state& s, bool has_kept, bool fix,
                                                            line_ending ending, rule_side side) {
  const unsigned char ends = line_end_bits[ending];
  line_end_finding found{fix_line_end_kept, false, false, 0};
  if (has_kept) {
    const line_end_verdict judged = fix_line_end_table[s.open_lead][s.since_kept];
    found.lacks = judged.lacks;
    // A fix broken otherwise sets no kind: the first fix read as it was signed does.
    if (judged.kind != 0 && found.lacks == fix_line_end_kept) {
      found.kind = judged.kind;
      found.sets_kind = s.lead_kind == 0;
      if (found.sets_kind) s.lead_kind = judged.kind;
      if (judged.kind != s.lead_kind) found.lacks = fix_line_end_other_lead;
    }
    if (s.start == start_open) {
      s.start = start_closed;
      s.start_gap = s.since_kept;
    } else if (s.start == start_ahead) {
      s.start = fix ? start_open : start_none;
      s.start_lead = s.since_kept;
    }
    // The start fix's lead is not known yet: it is judged at the security record.
    s.open_lead = fix && s.start != start_open ? s.since_kept : line_end_no_fix;
    s.since_kept = ends;
  } else {
    s.since_kept |= ends;
  }
  if (s.start == start_closed) {
    if (side == side_before) {
      s.start_rest |= ends;
    } else if (found.lacks == fix_line_end_kept) {
      found.lacks = start_fix_lacks_line_end(s.start_lead | s.start_rest, s.start_gap);
      found.start_fix = found.lacks != fix_line_end_kept;
    }
  }
  return found;
}

// The fix shape rule's progress through a shape, carried into the next piece of a long line,
// and whether a kept character stood in an earlier piece of the physical line.
struct fix_shape_state {
  unsigned char at;
  bool physical_kept;
  bool in_piece;  // the last line was a piece of a physical line that goes on
};

struct fix_rule_state {
  bool first_line;  // no line was read yet
  line_end_state line_end;
  unsigned char separator;  // finds_fix_behind_separator's progress
  fix_shape_state shape;
  // No rule but the line end rule carries anything into the next line, and a line was read
  // (see is_quiet_line).
  bool quiet;
};

fix_rule_state start_fix_rules();

// What a line broke.
struct rule_finding {
  run_reason rule;        // the first-listed rule it breaks; reason_passed: none
  bool fix;               // its first kept character is B
  fix_line_end fix_end;   // reason_broken_fix through a line end: what that fix lacks
  bool start_fix;         // that fix is the one at the start of the file
  bool sets_lead_kind;    // the fix whose gap it closed is the first whose lead's kind counts
  unsigned char lead_kind;  // that fix's lead_kind, when it was compared
};

// Every rule, in the order of their reasons, on one line. `bytes` holds at least m.stored
// bytes.
rule_finding apply_every_rule(fix_rule_state& state, const char* bytes, const line_measure& m,
                              rule_side side);

// The usual line before the security record, which on a quiet state no rule but the line end
// rule can touch: its kept characters lead it from its first byte (nothing inside a fix to
// break it), no B stands past its first byte (no fix shape inside it) and its line end closes
// it (no separator or shape runs on into the next line). find_plain_line's lines are such.
inline bool is_quiet_line(const fix_rule_state& state, const line_measure& m) {
  return state.quiet && m.first_kept == 0 && m.kept_lead && !m.inner_b && m.ending != ending_none;
}

// apply_every_rule on such a line: the line end rule alone, inline. `fix`: it starts with B.
RIZUZOV_ALWAYS_INLINE rule_finding apply_rules_to_quiet_line(line_end_state& s, bool fix, line_ending ending) {
  const line_end_finding end = breaks_line_end_rule(s, true, fix, ending, side_before);
  return rule_finding{end.lacks == fix_line_end_kept ? reason_passed : reason_broken_fix, fix, end.lacks,
                      end.start_fix, end.sets_kind, end.kind};
}

// True when every further quiet line that ends as the last one did (its line_end_bits equal to
// since_kept) passes the line end rule and changes nothing in `s` but open_lead, which becomes
// quiet_line_open_lead: the file's line ends have settled, the kind of the first fix's lead is
// that of these line ends, no fix is open or the open one is led by them, and the start fix
// is judged or its lead holds them already. A run of records then takes no table look-up.
inline bool line_end_rule_settled(const line_end_state& s) {
  const unsigned ends = s.since_kept;
  return holds_line_end(ends) && s.lead_kind == lead_kind(ends, ends) &&
         (s.open_lead == line_end_no_fix || s.open_lead == ends) &&
         (s.start == start_none || (s.start == start_closed && (s.start_rest & ends) == ends));
}
inline unsigned char quiet_line_open_lead(const line_end_state& s, bool fix) {
  return fix ? s.since_kept : line_end_no_fix;
}

// Every rule on one line, as apply_every_rule, taking the quiet line inline.
RIZUZOV_ALWAYS_INLINE rule_finding apply_fix_rules(fix_rule_state& state, const char* bytes,
                                                   const line_measure& m, rule_side side) {
  if (side == side_before && is_quiet_line(state, m)) {
    return apply_rules_to_quiet_line(state.line_end, bytes[0] == 'B', m.ending);
  }
  return apply_every_rule(state, bytes, m, side);
}
