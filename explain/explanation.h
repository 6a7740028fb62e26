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
};

// B records of one length: how many, and where the first few stand.
struct fix_length_tally {
  std::uint64_t count;
  std::uint64_t first[first_lines_kept];
};

struct explanation {
  verdict result;
  run_reason reason;
  int open_error;  // errno from opening the file (reason_cannot_open)
  point_lookup_report lookup;  // where the point was looked for (no_verification_point)

  bool observed;  // the run reached the scan (false: it ended before the file was read)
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
  line_list broken_fixes;        // fixes other programs read otherwise than they were signed
  fix_line_end first_broken_end; // how the first of them broke the line end rule, if it did
  std::uint64_t first_broken_next;  // the line other programs read as part of it, if so
  line_list separator_fixes;     // lines holding a fix behind a separator
  line_list gapped_records;      // E, F, K records with such bytes inside
  bool eof_mark_found;           // a 0x1A ended the text before the security record
  std::uint64_t eof_mark_offset;
  bool read_error;
  bool last_line_unterminated;   // the last line read has no line end (a cut-off file)

  bool security_record_found;
  std::uint64_t security_record_line;
  std::size_t code_digits;       // hex digits after the G, at most 64

  line_list after_fixes;         // after the security record, by first kept character
  line_list after_g;
  line_list after_l;
  line_list after_blank;         // nothing kept on the line
  line_list after_other;

  std::uint64_t manufacturer_line;  // the A record of another manufacturer
  char manufacturer_code[4];        // its three characters, printable or '?'

  bool digest_complete;
  std::uint8_t signed_content_sha256[32];

  fix_length_tally fix_lengths[line_capacity];  // signed B records by text length (no line end)
  std::size_t usual_fix_length;                 // the most common one (0: no fixes)
  line_list odd_fixes;                          // B records of another length

  // Scan state between lines.
  std::uint64_t last_physical;
  std::uint64_t pieces_in_physical;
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

// The fixed word for `reason` ("passed", "code_mismatch", ...).
const char* reason_word(run_reason reason);

// Why a file could not be opened: "missing", "directory", "no_permission" or "other".
const char* open_error_word(int error);
