// The record rules: which lines are signed, which end the scan. The rules that fail a file
// for its fixes are fix_rules.h's, applied here to every line read.
#include "validator/record_scanner.h"

#include <cstring>

#include "platform/always_inline.h"
#include "platform/cpu_features.h"

namespace {

// Signed characters are gathered here and digested a few KiB at a time: one sha256_update
// per signed line cost more than the compressions it fed. The bytes reach the digest in
// file order, so the digest is the same; the scan flushes on every way out.
constexpr std::size_t stage_flush_at = 8192;

struct digest_stage {
  sha256_context* digest;
  text_reader* reader;  // its whole_digest, when set, is fed beside the stage
  std::size_t fill;
  unsigned char bytes[stage_flush_at + line_capacity];  // room for a whole line past the mark
};

// A reader that digests the whole input gives as many of its block's bytes as the stage
// holds, for the two digests' compressions to run side by side.
void flush_stage(digest_stage& stage) {
  text_reader& reader = *stage.reader;
  if (reader.whole_digest != nullptr) {
    std::size_t beside = reader.end - reader.whole_done;
    if (beside > stage.fill) beside = stage.fill;
    sha256_update_pair(*stage.digest, stage.bytes, stage.fill, *reader.whole_digest,
                       reader.block + reader.whole_done, beside);
    reader.whole_done += beside;
  } else {
    sha256_update(*stage.digest, stage.bytes, stage.fill);
  }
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
void report(scan_state& state, const text_reader& reader, const line_measure& m,
            const rule_finding& found, scanned_line& seen) {
  line_numbering& numbering = state.numbering;
  const std::uint64_t closed_fix = numbering.open_fix_physical;
  if (!numbering.in_piece) ++numbering.physical;
  // A piece that ends without a line end goes on in the next one: cut at the 255-byte
  // capacity, or at a 0x1A that the reading passes over (an editor ends no line there).
  numbering.in_piece = reader.last_ending == ending_none;
  const bool has_kept = m.first_kept < m.stored;
  if (has_kept && numbering.first_kept_physical == 0) numbering.first_kept_physical = numbering.physical;
  if (found.fix) numbering.open_fix_physical = numbering.physical;
  seen.number = state.lines;
  seen.physical = numbering.physical;
  seen.ending = reader.last_ending;
  seen.first_kept = m.first_kept;
  seen.kept_lead = m.kept_lead;
  seen.fix = found.fix;
  seen.rule = found.rule;
  seen.fix_end = found.fix_end;
  seen.start_fix = found.start_fix;
  seen.sets_lead_kind = found.sets_lead_kind;
  seen.lead_kind = found.lead_kind;
  seen.fix_physical = found.fix_end == fix_line_end_kept ? 0
                      : found.start_fix                 ? numbering.first_kept_physical
                                                        : closed_fix;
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

// The first characters of lines the block loop leaves to the line loop, which classifies
// them: A (the manufacturer), G (the security record), H (HO and HP are not signed) and L
// (not signed). A plain line starting with any other character is signed whole. One bit per
// letter from A.
constexpr bool starts_record_to_classify(unsigned char c) {
  constexpr unsigned letters = 1u << ('A' - 'A') | 1u << ('G' - 'A') | 1u << ('H' - 'A') | 1u << ('L' - 'A');
  return static_cast<unsigned>(c - 'A') < 12 && ((letters >> (c - 'A')) & 1) != 0;
}

// Where settled_lines leaves the plain lines it took.
struct settled_run {
  std::size_t pos;  // the first line not taken
  std::size_t fill;
  std::uint64_t lines;
  unsigned char open_lead;
};

// Takes plain lines from block[run.pos] on while the line ends have settled
// (line_end_rule_settled) as `ends`, CR LF or LF: each such line passes the line end rule and
// leaves it as quiet_line_open_lead says. The byte classes come 64 bytes at a time, whose
// loads do not wait on where the line before ended (a line at a time, each search starts
// where the last one stopped, and the scan runs at the speed of that chain); the lines are
// read off their masks. A window may hold a byte no such line has (a space, a lone CR, a B
// past a line's first byte); the lines that end before it are taken, and the run stops at the
// line holding it, as at a line too short, too long or starting with A, G, H or L: the line
// by line loop takes it from there. Reads stay window_size + 16 bytes short of `end`. Each
// line taken is told to `tell` (its start in the block, its copy in the stage, its length and
// first byte) before the stage may be flushed.
template <bool wide, typename Tell>
RIZUZOV_ALWAYS_INLINE void settled_lines(const unsigned char* block, std::size_t end, unsigned char ends,
                                         digest_stage& stage, settled_run& run, Tell& tell) {
  const bool cr_lf = ends == line_end_bits[ending_cr_lf];
  const std::size_t end_length = cr_lf ? 2 : 1;
  // Copies, written back on the way out: the stage's bytes may alias `run` as far as the
  // compiler knows, which would store them line after line.
  std::size_t fill = run.fill;
  std::uint64_t lines = run.lines;
  unsigned char open_lead = run.open_lead;
  std::size_t start = run.pos;  // the line being read
  std::uint64_t cr_carry = 0;   // the last window ended with a CR
  std::uint64_t lf_carry = 1;   // ... with an LF: a line starts at the next byte
  for (std::size_t w = run.pos; w + window_size + 16 <= end; w += window_size) {
#if defined(RIZUZOV_WINDOW_AVX2)
    const window_classes c = wide ? classify_window_avx2(block + w) : classify_window(block + w);
#else
    const window_classes c = classify_window(block + w);
#endif
    const std::uint64_t starts = c.lf << 1 | lf_carry;
    std::uint64_t odd = c.b & ~starts;
    if (cr_lf) {
      odd |= (c.not_kept ^ (c.cr | c.lf)) | (c.lf ^ (c.cr << 1 | cr_carry));
    } else {
      odd |= c.not_kept ^ c.lf;
    }
    std::uint64_t line_ends = c.lf;
    if (odd != 0) line_ends &= (odd & (0 - odd)) - 1;  // those before the first odd byte
    bool stop = odd != 0;
    while (line_ends != 0) {
      const std::size_t lf_at = w + static_cast<std::size_t>(__builtin_ctzll(line_ends));
      line_ends &= line_ends - 1;
      const std::size_t kept = lf_at + 1 - end_length - start;
      const unsigned char first = block[start];
      if (kept < 2 || kept > line_capacity - 2 || starts_record_to_classify(first)) {
        stop = true;
        break;
      }
      // In steps of 16 bytes (32 measured slower): the block holds 16 more past the window,
      // the stage a whole line past its mark.
      unsigned char* out = stage.bytes + fill;
      for (std::size_t i = 0; i < kept; i += 16) std::memcpy(out + i, block + start + i, 16);
      tell(start, out, kept, first);
      fill += kept;
      open_lead = first == 'B' ? ends : line_end_no_fix;  // as quiet_line_open_lead
      ++lines;
      if (fill >= stage_flush_at) {
        stage.fill = fill;
        flush_stage(stage);
        fill = 0;
      }
      start = lf_at + 1;
    }
    if (stop) break;
    cr_carry = c.cr >> 63;
    lf_carry = c.lf >> 63;
  }
  run.pos = start;
  run.fill = fill;
  run.lines = lines;
  run.open_lead = open_lead;
}

// The validator alone: nothing to tell.
struct tell_nobody {
  RIZUZOV_ALWAYS_INLINE void operator()(std::size_t, const unsigned char*, std::size_t, unsigned char) const {}
};

// An observer's on_plain_line, told each line as report_plain_lines tells it.
struct tell_observer {
  const scan_observer* observer;
  line_numbering* numbering;
  std::uint64_t block_offset;
  line_ending ending;
  RIZUZOV_ALWAYS_INLINE void operator()(std::size_t at, const unsigned char* text, std::size_t kept,
                                        unsigned char first) const {
    line_numbering& n = *numbering;
    ++n.physical;
    if (n.first_kept_physical == 0) n.first_kept_physical = n.physical;
    if (first == 'B') n.open_fix_physical = n.physical;
    observer->on_plain_line(observer->context, plain_line_seen{reinterpret_cast<const char*>(text), kept,
                                                               block_offset + at, n.physical, ending});
  }
};

void settled_lines_128(const unsigned char* block, std::size_t end, unsigned char ends, digest_stage& stage,
                       settled_run& run) {
  tell_nobody nobody;
  settled_lines<false>(block, end, ends, stage, run, nobody);
}

void told_settled_lines_128(const unsigned char* block, std::size_t end, unsigned char ends, digest_stage& stage,
                            settled_run& run, tell_observer& tell) {
  settled_lines<false>(block, end, ends, stage, run, tell);
}

#if defined(RIZUZOV_WINDOW_AVX2)
__attribute__((target("avx2"))) void settled_lines_256(const unsigned char* block, std::size_t end,
                                                        unsigned char ends, digest_stage& stage, settled_run& run) {
  tell_nobody nobody;
  settled_lines<true>(block, end, ends, stage, run, nobody);
}

__attribute__((target("avx2"))) void told_settled_lines_256(const unsigned char* block, std::size_t end,
                                                             unsigned char ends, digest_stage& stage,
                                                             settled_run& run, tell_observer& tell) {
  settled_lines<true>(block, end, ends, stage, run, tell);
}
#endif

void digest_settled_lines(const unsigned char* block, std::size_t end, unsigned char ends, digest_stage& stage,
                          settled_run& run) {
#if defined(RIZUZOV_WINDOW_AVX2)
  // Half the steps of the 16-byte form: about a sixth of a long file's run.
  if (cpu_has_avx2()) return settled_lines_256(block, end, ends, stage, run);
#endif
  settled_lines_128(block, end, ends, stage, run);
}

void tell_settled_lines(const unsigned char* block, std::size_t end, unsigned char ends, digest_stage& stage,
                        settled_run& run, tell_observer& tell) {
#if defined(RIZUZOV_WINDOW_AVX2)
  if (cpu_has_avx2()) return told_settled_lines_256(block, end, ends, stage, run, tell);
#endif
  told_settled_lines_128(block, end, ends, stage, run, tell);
}

// Digests the plain lines straight from the reader's block, up to the first other line: all
// their characters kept, no B past the first, then the line end, the first character none of
// A, G, L or H. They are signed whole. On a quiet rule state (is_quiet_line) such a line
// leaves every rule but the line end rule as it is, so that rule is all applied here; only
// reading them into the line buffer and measuring them byte by byte is saved. Every other
// line takes text_read_line; so does every line for an observer, unless it takes plain lines
// (report_plain_lines).
void digest_plain_lines(text_reader& reader, digest_stage& stage, scan_state& state) {
  if (reader.stopped || !state.rules.quiet) return;
  // The loop works on copies, written back on the way out: the stage's bytes may alias any
  // of these as far as the compiler knows, and would have them reloaded line after line.
  const unsigned char* const block = reader.block;
  const std::size_t end = reader.end;
  std::size_t pos = reader.pos;
  line_ending last_ending = reader.last_ending;
  std::size_t fill = stage.fill;
  std::uint64_t lines = state.lines;
  run_reason rule = state.rule;
  line_end_state line_ends = state.rules.line_end;
  bool settled = line_end_rule_settled(line_ends);
  // Lines left to the loop below before the windows are tried again, after they took none.
  unsigned line_by_line = 0;
  for (;;) {
    if (window_classes_vectorised && settled && line_by_line == 0 &&
        (line_ends.since_kept == line_end_bits[ending_cr_lf] || line_ends.since_kept == line_end_bits[ending_lf])) {
      settled_run run{pos, fill, lines, line_ends.open_lead};
      digest_settled_lines(block, end, line_ends.since_kept, stage, run);
      if (run.pos == pos) {
        line_by_line = 16;
      } else {
        last_ending = line_ends.since_kept == line_end_bits[ending_cr_lf] ? ending_cr_lf : ending_lf;
      }
      pos = run.pos;
      fill = run.fill;
      lines = run.lines;
      line_ends.open_lead = run.open_lead;
    } else if (line_by_line > 0) {
      --line_by_line;
    }
    const unsigned char* p = block + pos;
    // The line goes straight into the stage; taken or not, the stage's fill decides.
    const plain_line plain = find_plain_line(p, end - pos, stage.bytes + fill);
    if (plain.kept == 0 || starts_record_to_classify(p[0])) break;
    if (settled && line_end_bits[plain.ending] == line_ends.since_kept) {
      line_ends.open_lead = quiet_line_open_lead(line_ends, p[0] == 'B');
    } else {
      keep_first_reason(rule, apply_rules_to_quiet_line(line_ends, p[0] == 'B', plain.ending).rule);
      settled = line_end_rule_settled(line_ends);
    }
    fill += plain.kept;
    if (fill >= stage_flush_at) {
      stage.fill = fill;
      flush_stage(stage);
      fill = 0;
    }
    pos += plain.length;
    last_ending = plain.ending;
    ++lines;
  }
  reader.pos = pos;
  reader.last_ending = last_ending;
  stage.fill = fill;
  state.lines = lines;
  state.rule = rule;
  state.rules.line_end = line_ends;
}

// The plain lines from the reader's block, as digest_plain_lines takes them, told to an
// observer's on_plain_line, up to the first line that is not plain or that the observer must
// see whole: one breaking the line end rule or setting the kind of lead it compares. Once the
// line ends have settled, runs of them are taken by their windows' masks as digest_plain_lines
// takes them: such lines pass the line end rule and set no kind (line_end_rule_settled). The
// numbering's own test of a piece going on repeats the quiet state's, for the observer.
void report_plain_lines(text_reader& reader, digest_stage& stage, scan_state& state) {
  if (reader.stopped || !state.rules.quiet || state.numbering.in_piece) return;
  const scan_observer& observer = *state.observer;
  const unsigned char* const block = reader.block;
  const std::size_t end = reader.end;
  std::size_t pos = reader.pos;
  // Lines left to the loop below before the windows are tried again, after they took none.
  unsigned line_by_line = 0;
  for (;;) {
    line_end_state& rule_ends = state.rules.line_end;
    const unsigned char ends = rule_ends.since_kept;
    if (window_classes_vectorised && line_by_line == 0 &&
        (ends == line_end_bits[ending_cr_lf] || ends == line_end_bits[ending_lf]) &&
        line_end_rule_settled(rule_ends)) {
      const line_ending ending = ends == line_end_bits[ending_cr_lf] ? ending_cr_lf : ending_lf;
      tell_observer tell{&observer, &state.numbering, reader.block_offset, ending};
      settled_run run{pos, stage.fill, state.lines, rule_ends.open_lead};
      tell_settled_lines(block, end, ends, stage, run, tell);
      if (run.pos == pos) {
        line_by_line = 16;
      } else {
        reader.last_ending = ending;
      }
      pos = run.pos;
      stage.fill = run.fill;
      state.lines = run.lines;
      rule_ends.open_lead = run.open_lead;
    } else if (line_by_line > 0) {
      --line_by_line;
    }
    const unsigned char* p = block + pos;
    unsigned char* const copy = stage.bytes + stage.fill;
    const plain_line plain = find_plain_line(p, end - pos, copy);
    if (plain.kept == 0 || starts_record_to_classify(p[0])) break;
    const bool fix = p[0] == 'B';
    line_end_state line_ends = state.rules.line_end;
    const rule_finding found = apply_rules_to_quiet_line(line_ends, fix, plain.ending);
    if (found.rule != reason_passed || found.sets_lead_kind) break;  // left to the line loop
    state.rules.line_end = line_ends;
    line_numbering& numbering = state.numbering;
    ++numbering.physical;
    if (numbering.first_kept_physical == 0) numbering.first_kept_physical = numbering.physical;
    if (fix) numbering.open_fix_physical = numbering.physical;
    ++state.lines;
    observer.on_plain_line(observer.context,
                           plain_line_seen{reinterpret_cast<const char*>(copy), plain.kept,
                                           reader.block_offset + pos, numbering.physical, plain.ending});
    staged(stage, plain.kept);
    pos += plain.length;
    reader.last_ending = plain.ending;
  }
  reader.pos = pos;
}

scan_outcome scan_lines(text_reader& reader, char* line, digest_stage& stage, scan_state& state) {
  std::size_t stored;
  std::uint64_t offset = 0;
  if (state.observer != nullptr) offset = text_reader_offset(reader);
  for (;;) {
    if (state.observer == nullptr) {
      digest_plain_lines(reader, stage, state);
    } else if (state.observer->on_plain_line != nullptr) {
      report_plain_lines(reader, stage, state);
      offset = text_reader_offset(reader);
    }
    if ((stored = text_read_line(reader, line)) == 0) break;
    ++state.lines;
    const line_measure m = measure_line(line, stored, reader);
    const line_kind kind = classify(line, m);
    const rule_finding found = apply_fix_rules(
        state.rules, line, m, kind == line_security_record ? side_security_record : side_before);
    keep_first_reason(state.rule, found.rule);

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
      report(state, reader, m, found, seen);
      offset = text_reader_offset(reader);
    }
    if (kind == line_wrong_manufacturer) return scan_manufacturer_mismatch;
    if (kind == line_security_record) return scan_security_record;
  }
  return scan_end_of_input;
}

}  // namespace

scan_state start_scan(const scan_observer* observer) {
  scan_state state{};
  state.observer = observer;
  state.rule = reason_passed;
  state.rules = start_fix_rules();
  return state;
}

scan_outcome scan_records(text_reader& reader, char* line, sha256_context& digest,
                          scan_state& state) {
  digest_stage stage;
  stage.digest = &digest;
  stage.reader = &reader;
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
    const line_measure m = measure_line(line, stored, reader);
    const rule_finding found = apply_fix_rules(state.rules, line, m, side_after);
    keep_first_reason(state.rule, found.rule);
    if (state.observer == nullptr) {
      if (found.rule != reason_passed) break;
      continue;
    }
    scanned_line seen = line_seen(line, m, offset);
    seen.kind = line_after_security_record;
    report(state, reader, m, found, seen);
    offset = text_reader_offset(reader);
  }
}
