// Collecting the facts of a run from the validator's observer into a plain record.
#include "explain/explanation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "explain/appended_archive.h"
#include "platform/file_system.h"
#include "validator/byte_classes.h"
#include "validator/security_check.h"
#include "validator/validate_file.h"
#include "validator/zip_signature.h"

namespace {

// Counts a physical line once, however many of its pieces are noted: they are noted one after
// another, so comparing with the last line counted is enough (not with the last one shown,
// which stays put once first_lines_kept are shown).
void note_line(line_list& list, std::uint64_t number) {
  if (list.count > 0 && list.last == number) return;
  list.last = number;
  ++list.count;
  if (list.shown < first_lines_kept) list.first[list.shown++] = number;
}

// The line's text without its line end: what a record's length means to other programs.
std::size_t text_length(const scanned_line& line) {
  std::size_t n = line.length;
  if (n > 0 && line.bytes[n - 1] == '\n') --n;
  return n;
}

// The stated code as the security check reads it (see decode_stated_code).
void read_stated_code(explanation& e, const scanned_line& line) {
  char record[line_capacity + 1];
  std::memcpy(record, line.bytes, line.length);
  record[line.length] = '\0';
  std::uint8_t stated[32];
  stated_code_reading reading;
  decode_stated_code(record, stated, &reading);
  e.code_digits = reading.digits;
  e.code_pairs = reading.pairs;
  e.code_odd_pairs = reading.odd_pairs;
  e.code_first_odd_column = reading.first_odd_column;
}

// A record only an IGC file holds: an A record on the first line (A and a three-character
// manufacturer of letters and digits), or a fix with its time and latitude (B, thirteen
// digits, N or S). Any text has lines that begin with A or B.
// `r`: the line's `n` bytes from its first kept character on.
bool looks_like_igc_record(const char* r, std::size_t n, std::uint64_t physical) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (physical == 1 && n >= 4 && r[0] == 'A') return alnum(r[1]) && alnum(r[2]) && alnum(r[3]);
  if (n < 15 || r[0] != 'B' || (r[14] != 'N' && r[14] != 'S')) return false;
  for (std::size_t k = 1; k < 14; ++k) {
    if (r[k] < '0' || r[k] > '9') return false;
  }
  return true;
}

bool looks_like_igc_record(const scanned_line& line) {
  const std::size_t i = line.first_kept < line.length ? line.first_kept : line.length;
  return looks_like_igc_record(line.bytes + i, line.length - i, line.physical);
}

void close_physical_line(explanation& e) {
  if (e.pieces_in_physical > 1 && e.physical_is_long) {
    note_line(e.split_lines, e.last_physical - e.joined_ends);
    e.split_pieces += e.pieces_in_physical;
  }
}

void after_security_record(explanation& e, const scanned_line& line) {
  const std::size_t i = line.first_kept;
  after_kind kind = after_other;
  if (line.fix) {
    kind = after_b_records;
  } else if (i == line.stored) {
    kind = after_blank;
  } else if (line.bytes[i] == 'G') {
    kind = after_g_lines;
  } else if (line.bytes[i] == 'L') {
    kind = after_l_records;
  }
  if (kind == after_b_records && e.after[kind].count == 0) e.after_fix_offset = e.physical_offset;
  note_line(e.after[kind], line.physical);
}

// The rules a line broke. A fix's line end is judged at the next kept character, so that
// line names the fix it belongs to.
// `closed_fix_offset`: the offset of the fix before this line.
void note_broken_rule(explanation& e, const scanned_line& line, std::uint64_t closed_fix_offset) {
  if (line.rule == reason_passed) return;  // almost every line
  if (line.rule >= reason_count || reason_table[line.rule].list_key == nullptr) return;
  line_list& list = e.rule_lines[line.rule];
  if (line.rule == reason_broken_fix && line.fix_end != fix_line_end_kept) {
    if (list.count == 0) {
      e.first_broken_end = line.fix_end;
      e.first_broken_at_start = line.start_fix;
      e.first_broken_next = line.physical;
      e.first_broken_lead_kind = line.lead_kind;
      e.rule_line_offset[line.rule] = line.start_fix ? e.first_kept_offset : closed_fix_offset;
    }
    note_line(list, line.fix_physical);
  } else {
    if (list.count == 0) e.rule_line_offset[line.rule] = e.physical_offset;
    note_line(list, line.physical);
  }
}

void tally_fix(explanation& e, std::size_t length, std::uint64_t physical) {
  fix_length_tally& tally = e.fix_lengths[length];
  if (tally.count < first_lines_kept) tally.first[tally.count] = physical;
  ++tally.count;
}

void signed_line(explanation& e, const scanned_line& line) {
  ++e.signed_lines;
  const char c0 = line.bytes[0];
  if (c0 == 'B') {
    tally_fix(e, text_length(line), line.physical);
  } else if ((c0 == 'E' || c0 == 'F' || c0 == 'K') && !line.kept_lead) {
    note_line(e.gapped_records, line.physical);
  }
}

void on_line(void* context, const scanned_line& read) {
  explanation& e = *static_cast<explanation*>(context);
  if (e.facts != nullptr) facts_piece(*e.facts, read.bytes, read.stored, read.ending != ending_none);
  e.observed = true;
  ++e.pieces;
  // Line numbers as editors and grep -n count them: a CR CR LF ends one line. The reader
  // ends a line at the first CR and reads an empty line ended by the CR LF; that empty line
  // is counted as read (a piece, a line end) and is no line of its own.
  const bool joined = read.physical != e.last_physical && e.last_ending == ending_cr &&
                      read.ending == ending_cr_lf && read.stored == 1;  // the line end alone
  if (read.physical != e.last_physical) {
    if (!joined) e.physical_offset = read.offset;
    close_physical_line(e);
    e.joined_ends += joined ? 1 : 0;
    e.last_physical = read.physical;
    e.pieces_in_physical = 0;
    e.physical_is_long = false;
    e.physical_lines += joined ? 0 : 1;
  }
  ++e.pieces_in_physical;
  // A line goes on past a 0x1A the reading passes over, without being long.
  if (read.ending == ending_none && read.stored == line_capacity - 1) e.physical_is_long = true;
  if (static_cast<unsigned>(read.ending) < 4) ++e.endings[read.ending];
  e.last_ending = read.ending;
  e.last_line_unterminated = read.ending == ending_none;
  if (joined) return;
  // Until a joined line end is met, the numbers stand as read: the line is renumbered in a
  // copy only after one (copying every line costs as much as the rest of this function).
  scanned_line renumbered;
  const scanned_line* taken = &read;
  if (e.joined_ends != 0) {
    renumbered = read;
    renumbered.physical = read.physical - e.joined_ends;
    if (read.fix_physical != 0) {
      renumbered.fix_physical =
          read.fix_physical == e.last_fix_physical ? e.last_fix_line : read.fix_physical - e.joined_ends;
    }
    taken = &renumbered;
  }
  const scanned_line& line = *taken;
  const std::uint64_t closed_fix_offset = e.last_fix_offset;
  if (read.sets_lead_kind) {
    e.file_lead_kind = read.lead_kind;
    e.lead_kind_line = e.last_fix_line;
  }
  if (read.fix) {
    e.last_fix_physical = read.physical;
    e.last_fix_line = line.physical;
    e.last_fix_offset = e.physical_offset;
  }
  if (read.first_kept < read.stored && !e.first_kept_seen) {
    e.first_kept_seen = true;
    e.first_kept_offset = e.physical_offset;
  }
  if (e.zip_signature && read.offset <= e.zip_signature_offset) e.zip_signature_line = line.physical;
  if (line.length < line.stored) note_line(e.nul_cut, line.physical);
  if (!e.igc_records_seen && looks_like_igc_record(line)) e.igc_records_seen = true;
  note_broken_rule(e, line, closed_fix_offset);

  switch (line.kind) {
    case line_signed: signed_line(e, line); break;
    case line_comment: note_line(e.comments, line.physical); break;
    case line_excluded_header: note_line(e.excluded_headers, line.physical); break;
    case line_too_short: note_line(e.too_short, line.physical); break;
    case line_wrong_manufacturer:
      e.manufacturer_line = line.physical;
      e.manufacturer_offset = e.physical_offset;
      for (std::size_t i = 0; i < 3; ++i) {
        const char c = i + 1 < line.length ? line.bytes[i + 1] : '?';
        e.manufacturer_code[i] = is_kept_character(c) ? c : '?';
      }
      break;
    case line_security_record:
      e.security_record_found = true;
      e.security_record_line = line.physical;
      read_stated_code(e, line);
      break;
    case line_after_security_record: after_security_record(e, line); break;
  }
  if (e.also != nullptr && e.also->on_line != nullptr) e.also->on_line(e.also->context, line);
}

// What on_line does with a plain line (scan_observer.h), its many cases left out: a new
// physical line of one piece, never a joined line end, signed, breaking no rule, no NUL in it.
void on_plain_line(void* context, const plain_line_seen& read) {
  explanation& e = *static_cast<explanation*>(context);
  // The facts take a piece's bytes before its line end, which they do not read.
  if (e.facts != nullptr) facts_piece(*e.facts, read.text, read.kept + 1, true);
  e.observed = true;
  ++e.pieces;
  e.physical_offset = read.offset;
  close_physical_line(e);
  e.last_physical = read.physical;
  e.pieces_in_physical = 1;
  e.physical_is_long = false;
  ++e.physical_lines;
  ++e.endings[read.ending];
  e.last_ending = read.ending;
  e.last_line_unterminated = false;
  const std::uint64_t physical = read.physical - e.joined_ends;
  const bool fix = read.text[0] == 'B';
  if (fix) {
    e.last_fix_physical = read.physical;
    e.last_fix_line = physical;
    e.last_fix_offset = read.offset;
  }
  if (!e.first_kept_seen) {
    e.first_kept_seen = true;
    e.first_kept_offset = read.offset;
  }
  if (e.zip_signature && read.offset <= e.zip_signature_offset) e.zip_signature_line = physical;
  // The line end is no N or S: its text decides as the whole line does.
  if (!e.igc_records_seen && looks_like_igc_record(read.text, read.kept, physical)) e.igc_records_seen = true;
  ++e.signed_lines;
  if (fix) tally_fix(e, read.kept, physical);
}

open_failure open_failure_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return open_failure_missing;
    case EISDIR: return open_failure_directory;
    case not_a_file_error: return open_failure_not_a_file;
    case EACCES:
    case EPERM: return open_failure_no_permission;
    default: return open_failure_other;
  }
}

void on_finish(void* context, const run_summary& summary) {
  explanation& e = *static_cast<explanation*>(context);
  // A file that did not open was never read: there are no facts to tell.
  e.observed = summary.reason != reason_cannot_open;
  e.reason = summary.reason;
  e.open_error = summary.reason == reason_cannot_open ? open_failure_of(summary.open_error)
                                                     : open_failure_none;
  e.eof_mark_found = summary.eof_mark_found;
  e.eof_mark_offset = summary.eof_mark_offset;
  e.read_error = summary.read_error;
  e.digest_complete = summary.digest_complete;
  if (summary.digest_complete) {
    std::memcpy(e.signed_content_sha256, summary.signed_content_sha256, 32);
  }
  e.facts_complete = summary.bytes_complete;
}

// B records are usually all of one length; those of another length are pointed out.
void find_odd_fixes(explanation& e) {
  // The most common length; of equally common ones, the one that came first (a file cut off
  // in its second fix still has the length of its first as the usual one).
  std::size_t usual = 0;
  std::uint64_t fixes = e.fix_lengths[0].count;
  for (std::size_t n = 1; n < line_capacity; ++n) {
    const fix_length_tally& candidate = e.fix_lengths[n];
    fixes += candidate.count;
    const fix_length_tally& best = e.fix_lengths[usual];
    if (candidate.count > best.count ||
        (candidate.count > 0 && candidate.count == best.count && candidate.first[0] < best.first[0])) {
      usual = n;
    }
  }
  if (e.fix_lengths[usual].count == 0) return;
  e.usual_fix_length = usual;
  if (e.fix_lengths[usual].count == fixes) return;  // the usual file: no other length
  // The first few of all others are among the first few of each length: merge them in order.
  std::size_t taken[line_capacity] = {};
  for (;;) {
    std::size_t best = line_capacity;
    for (std::size_t n = 0; n < line_capacity; ++n) {
      if (n == usual || taken[n] >= e.fix_lengths[n].count || taken[n] >= first_lines_kept) continue;
      if (best == line_capacity || e.fix_lengths[n].first[taken[n]] < e.fix_lengths[best].first[taken[best]]) {
        best = n;
      }
    }
    if (best == line_capacity || e.odd_fixes.shown == first_lines_kept) break;
    e.odd_fixes.first[e.odd_fixes.shown++] = e.fix_lengths[best].first[taken[best]++];
  }
  for (std::size_t n = 0; n < line_capacity; ++n) {
    if (n != usual) e.odd_fixes.count += e.fix_lengths[n].count;
  }
}

// A stream was not found by looking for a point: its explanation names no place.
const point_lookup_report no_places{};

void start(explanation& out, const scan_observer* also) {
  std::memset(&out, 0, sizeof out);
  out.also = also;
  out.lookup = &no_places;
}

void finish(explanation& out, verdict result) {
  out.result = result;
  close_physical_line(out);
  find_odd_fixes(out);
}

// A regular file opened by path (validate_input's first_block): searched for a zip signature
// before the run's first line, in the run's first block when that holds the whole file (a
// file of up to 32 KiB), else read where it lies. A stream was looked at before the run.
void look_for_zip_signature(void* context, input_file& input, const unsigned char* bytes,
                            std::size_t length, bool drained) {
  explanation& e = *static_cast<explanation*>(context);
  if (input.stream != nullptr || input.size < 0) return;
  if (drained && length == static_cast<unsigned long long>(input.size)) {
    const std::size_t at = find_zip_signature(bytes, length);
    e.zip_signature = at < length;
    if (e.zip_signature) {
      e.zip_signature_offset = at;
      e.zip_signature_kind = static_cast<unsigned>(bytes[at + 2]) << 8 | bytes[at + 3];
    }
  } else {
    e.zip_signature = input_has_zip_signature(input, e.zip_signature_offset, e.zip_signature_kind);
  }
}

// The bytes after the last line the run read, when its text stopped short of the end.
void feed_facts(void* context, const unsigned char* bytes, std::size_t length) {
  facts_take(*static_cast<explanation*>(context)->facts, bytes, length);
}

// The --lines listing sees every line whole: plain lines go through on_line too.
scan_observer observer_for(explanation& out) {
  return scan_observer{&out, on_line, on_finish, out.also == nullptr ? on_plain_line : nullptr};
}

}  // namespace

void explain_path(const char* path, const verification_point* point,
                  const point_lookup_report& lookup, explanation& out,
                  const scan_observer* also, flight_facts* facts) {
  start(out, also);
  out.lookup = &lookup;
  if (facts != nullptr) *facts = flight_facts{};
  if (point == nullptr) {
    out.reason = reason_no_verification_point;
    finish(out, verdict_of_reason(out.reason));
    // No run reads the file: its facts are read apart.
    if (facts != nullptr) facts_of_path(path, *facts);
    return;
  }
  if (path == nullptr) {  // an argument that names no file (not valid UTF-16 on Windows)
    out.reason = reason_cannot_open;
    out.open_error = open_failure_other;
    finish(out, verdict_of_reason(out.reason));
    return;
  }
  // One descriptor for the whole file: it is searched for a zip signature apart from the run
  // (which stops at a 0x1A, and deflated data holds one often), in the run's first block or
  // by reads at its offsets (look_for_zip_signature), and its facts are read from the lines
  // the run reads, then from the rest of the file (after a 0x1A or another maker's A record).
  const scan_observer observer = observer_for(out);
  input_file input;
  if (!open_input(path, input)) {
    finish(out, validate_unopened(errno, &observer));
    return;
  }
  out.facts = facts != nullptr ? facts_start() : nullptr;
  const byte_watcher watcher{look_for_zip_signature, out.facts != nullptr ? feed_facts : nullptr,
                             out.facts != nullptr ? &facts_digest(*out.facts) : nullptr};
  finish(out, validate_input(input, *point, &observer, &watcher));
  if (out.facts != nullptr) {
    facts_finish(out.facts, *facts);
    out.facts = nullptr;
    if (!out.facts_complete) *facts = flight_facts{};
  }
}

void explain_stream(std::FILE* stream, const verification_point& point, explanation& out,
                    const scan_observer* also, sha256_context* file_digest) {
  start(out, also);
  out.zip_signature = stream_has_zip_signature(stream, out.zip_signature_offset, out.zip_signature_kind);
  const scan_observer observer = observer_for(out);
  const byte_watcher watcher{nullptr, nullptr, file_digest};
  finish(out, validate_stream(stream, point, &observer, file_digest != nullptr ? &watcher : nullptr));
}

void explain_bytes(const void* bytes, std::size_t size, const verification_point* point,
                   const point_lookup_report& lookup, explanation& out) {
  start(out, nullptr);
  out.lookup = &lookup;
  if (point == nullptr) {
    out.reason = reason_no_verification_point;
    finish(out, verdict_of_reason(out.reason));
    return;
  }
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  const std::size_t at = find_zip_signature(data, size);
  out.zip_signature = at < size;
  if (out.zip_signature) {
    out.zip_signature_offset = at;
    out.zip_signature_kind = static_cast<unsigned>(data[at + 2] << 8 | data[at + 3]);
  }
  std::FILE* stream = open_memory_stream(bytes, size);
  if (stream == nullptr) {
    out.reason = reason_out_of_memory;
    finish(out, verdict_of_reason(out.reason));
    return;
  }
  const scan_observer observer = observer_for(out);
  finish(out, validate_stream(stream, *point, &observer));
}

named_line_at named_line(const explanation& e) {
  if (e.reason < reason_count && reason_table[e.reason].list_key != nullptr) {
    const line_list& lines = e.rule_lines[e.reason];
    return lines.shown > 0 ? named_line_at{lines.first[0], e.rule_line_offset[e.reason]} : named_line_at{0, 0};
  }
  switch (e.reason) {
    case reason_fix_after_security_record: {
      const line_list& fixes = e.after[after_b_records];
      return fixes.shown > 0 ? named_line_at{fixes.first[0], e.after_fix_offset} : named_line_at{0, 0};
    }
    case reason_wrong_manufacturer: return named_line_at{e.manufacturer_line, e.manufacturer_offset};
    default: return named_line_at{0, 0};
  }
}

const after_kind_name after_kind_names[after_kind_count] = {
    {"b_records", "B record", "B records"},
    {"g_lines", "G line", "G lines"},
    {"l_records", "L record", "L records"},
    {"blank", "blank line", "blank lines"},
    {"other", "other line", "other lines"},
};

const char* open_failure_word(open_failure failure) {
  switch (failure) {
    case open_failure_none: return nullptr;
    case open_failure_missing: return "missing";
    case open_failure_directory: return "directory";
    case open_failure_not_a_file: return "not_a_file";
    case open_failure_no_permission: return "no_permission";
    case open_failure_other: return "other";
  }
  return "other";
}

line_end_style line_ends_of(const explanation& e) {
  const int kinds = (e.endings[ending_lf] > 0) + (e.endings[ending_cr_lf] > 0) + (e.endings[ending_cr] > 0);
  if (kinds > 1) return line_ends_mixed;
  if (e.endings[ending_lf] > 0) return line_ends_lf;
  if (e.endings[ending_cr_lf] > 0) return line_ends_cr_lf;
  if (e.endings[ending_cr] > 0) return line_ends_cr;
  return line_ends_none;
}

const char* line_end_word(line_end_style style) {
  switch (style) {
    case line_ends_none: return "none";
    case line_ends_lf: return "lf";
    case line_ends_cr_lf: return "cr_lf";
    case line_ends_cr: return "cr";
    case line_ends_mixed: return "mixed";
  }
  return "none";
}
