// The facts behind one file's verdict, collected from the validator's own run through its
// observer. Nothing here is derived from the verification point except the verdict itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config/verification_point.h"
#include "validator/scan_observer.h"
#include "validator/text_reader.h"
#include "validator/verdict.h"

// How many line numbers are kept of each kind of line pointed out.
constexpr std::size_t first_lines_kept = 5;

// A count of lines and the numbers (physical lines, as an editor counts them) of the first few.
struct line_list {
  std::uint64_t count;
  std::size_t shown;  // min(count, first_lines_kept)
  std::uint64_t first[first_lines_kept];
  std::uint64_t last;  // the last line counted: its further pieces are not counted again
};

// The line ends found in a file.
enum line_end_style { line_ends_none, line_ends_lf, line_ends_cr_lf, line_ends_cr, line_ends_mixed };

// Why a file could not be opened.
enum open_failure {
  open_failure_none,
  open_failure_missing,        // no such file
  open_failure_directory,
  open_failure_not_a_file,     // a device or a socket: reading it might never end
  open_failure_no_permission,
  open_failure_other,
};

// The lines after the security record, by their first character from '!' to '~'.
enum after_kind {
  after_b_records,  // fixes: they fail the file
  after_g_lines,
  after_l_records,
  after_blank,      // no such character
  after_other,
  after_kind_count,
};

// How each kind is named: its JSON key, and in words for one line and for several.
struct after_kind_name {
  const char* key;
  const char* one;
  const char* many;
};
extern const after_kind_name after_kind_names[after_kind_count];

// B records of one length: how many, and where the first few stand.
struct fix_length_tally {
  std::uint64_t count;
  std::uint64_t first[first_lines_kept];
};

struct explanation {
  verdict result;
  run_reason reason;
  open_failure open_error;  // reason_cannot_open: why
  // Where the point was looked for (no_verification_point): the caller's, which outlives
  // every explanation of its run (a copy per file would copy two full paths).
  const point_lookup_report* lookup;

  bool observed;  // the run reached the scan (false: it ended before the file was read)
  bool igc_records_seen;         // an A record on line 1 or a fix with its time and latitude
  std::uint64_t pieces;          // lines as read: a physical line over 255 counts per piece
  std::uint64_t physical_lines;
  std::uint64_t endings[4];      // by line_ending
  std::uint64_t signed_lines;
  line_list comments;            // L records
  line_list excluded_headers;    // HO, HP headers
  line_list too_short;           // under 3 characters, line end counted
  line_list split_lines;         // physical lines read as more than one piece
  std::uint64_t split_pieces;    // the pieces those lines were read as
  line_list nul_cut;             // lines whose text a NUL cut short
  // The lines that broke each rule about fixes (reason_table's rows with a list_key): for
  // reason_broken_fix the fixes other programs read otherwise than they were signed.
  line_list rule_lines[reason_count];
  fix_line_end first_broken_end; // how the first broken fix broke the line end rule, if it did
  bool first_broken_at_start;    // ... being the fix at the start of the file
  std::uint64_t first_broken_next;  // the line other programs read as part of it, if so
  // fix_line_end_other_lead: the kind of line ends (lead_kind) leading the first broken fix,
  // and those leading the first fix compared, on line lead_kind_line.
  unsigned char first_broken_lead_kind;
  unsigned char file_lead_kind;
  std::uint64_t lead_kind_line;
  line_list gapped_records;      // E, F, K records with such bytes inside
  bool eof_mark_found;           // a 0x1A ended the text before the security record
  std::uint64_t eof_mark_offset;
  bool read_error;
  bool last_line_unterminated;   // the last line read has no line end (a cut-off file)

  bool security_record_found;
  std::uint64_t security_record_line;
  std::size_t code_digits;       // hex digits after the G, at most 64
  // The stated code as the check reads it: pair i converted from column 2 + 2i as sscanf's
  // "%02X" converts it, up to the first pair that does not convert.
  std::size_t code_pairs;         // pairs converted, at most 32
  std::size_t code_odd_pairs;     // of those, pairs not written as two hexadecimal digits
  std::size_t code_first_odd_column;  // the column of the first of them (0: none)

  line_list after[after_kind_count];  // after the security record, by kind

  // A zip signature anywhere in the file (regular files only): zip readers may open the file
  // as an archive. The first one's offset, its last two bytes (0x0506 for PK 05 06), and the
  // line holding it (the last line read, if the scan stopped before it).
  bool zip_signature;
  std::uint64_t zip_signature_offset;
  unsigned zip_signature_kind;
  std::uint64_t zip_signature_line;

  std::uint64_t manufacturer_line;  // the A record of another manufacturer
  char manufacturer_code[4];        // its three characters, printable or '?'

  bool digest_complete;
  std::uint8_t signed_content_sha256[32];

  fix_length_tally fix_lengths[line_capacity];  // signed B records by text length (no line end)
  std::size_t usual_fix_length;                 // the most common one (0: no fixes)
  line_list odd_fixes;                          // B records of another length

  // Scan state between lines. last_physical and last_fix_physical are the reader's numbers,
  // which count the empty line of each CR CR LF line end (joined_ends so far) as a line.
  std::uint64_t last_physical;
  std::uint64_t pieces_in_physical;
  bool physical_is_long;  // a piece of it was cut at the reader's capacity, not at a 0x1A
  line_ending last_ending;
  std::uint64_t joined_ends;
  std::uint64_t last_fix_physical;
  std::uint64_t last_fix_line;  // the same fix's line as an editor numbers it
  // File offsets of lines: the physical line being read, the last fix's and the first line
  // with a kept character; and of the first line in each rule's list, in after[b_records]
  // and the manufacturer's (named_line).
  std::uint64_t physical_offset;
  std::uint64_t last_fix_offset;
  std::uint64_t first_kept_offset;
  bool first_kept_seen;
  std::uint64_t rule_line_offset[reason_count];
  std::uint64_t after_fix_offset;
  std::uint64_t manufacturer_offset;
  const scan_observer* also;  // told of every line too (the --lines listing)
};

// Runs the validation of the file at `path` with `point` (the same run as the validator's)
// and fills `out`. `point` is nullptr when no usable point was found; `lookup` says why.
// `path` nullptr stands for an argument that names no file.
// `also`, when given, sees every line as the run reads it (its on_finish is not called).
void explain_path(const char* path, const verification_point* point,
                  const point_lookup_report& lookup, explanation& out,
                  const scan_observer* also = nullptr);

// The same for an opened stream (binary, at the start), which it closes.
void explain_stream(std::FILE* stream, const verification_point& point, explanation& out,
                    const scan_observer* also = nullptr);

// The same for a file held in memory (an archive's entry, standard input read whole).
void explain_bytes(const void* bytes, std::size_t size, const verification_point* point,
                   const point_lookup_report& lookup, explanation& out);

// The line an explanation names for its reason: the first line that broke the rule (a fix's
// line for reason_broken_fix), the first fix after the security record, or the A record of
// another manufacturer. `number` 0: none.
struct named_line_at {
  std::uint64_t number;  // as an editor numbers lines
  std::uint64_t offset;  // the file offset of its first byte
};
named_line_at named_line(const explanation& e);

// The fixed word for `reason` ("passed", "code_mismatch", ...): reason_table's.
inline const char* reason_word(run_reason reason) {
  return reason < reason_count ? reason_table[reason].word : "code_mismatch";
}

// "missing", "directory", "not_a_file", "no_permission" or "other"; nullptr for none.
const char* open_failure_word(open_failure failure);

// The line ends a file's lines end in: one kind, several (mixed) or none.
line_end_style line_ends_of(const explanation& e);

// "lf", "cr_lf", "cr", "mixed" or "none".
const char* line_end_word(line_end_style style);
