// What a run sees, line by line, for tools that explain a verdict. The validator itself
// passes no observer and pays one pointer test per line for the possibility.
#pragma once

#include <cstddef>
#include <cstdint>

#include "validator/fix_rules.h"    // fix_line_end
#include "validator/text_reader.h"  // line_ending
#include "validator/verdict.h"      // run_reason

// How the scan took a line.
enum line_kind {
  line_signed,                 // its kept characters were digested (possibly none)
  line_comment,                // L record: not signed
  line_excluded_header,        // HO or HP header: not signed
  line_too_short,              // fewer than 3 characters, line end included: not signed
  line_wrong_manufacturer,     // A record of another manufacturer: the run ends here
  line_security_record,        // the first G line longer than 16 characters: not signed
  line_after_security_record,  // read after the security record: never signed
};

struct scanned_line {
  std::uint64_t number;    // 1-based, in reading order; each piece of a long line counts
  std::uint64_t physical;  // 1-based number of the physical line the piece belongs to
  std::uint64_t offset;    // file offset of the line's first byte
  const char* bytes;       // what the reader stored, NUL bytes included, line end as one LF
  std::size_t stored;      // number of those bytes (1..255)
  std::size_t length;      // the line's text: bytes before the first NUL
  std::size_t kept;        // characters digested (signed lines only; 0 otherwise)
  std::size_t first_kept;  // index of its first character from '!' to '~'; `stored`: none
  bool kept_lead;          // every such character leads the line: nothing inside it
  line_kind kind;
  line_ending ending;
  bool fix;                // its first character from '!' to '~' is B
  run_reason rule;         // the first-listed rule this line breaks; reason_passed when none
  // For rule reason_broken_fix through a line end: the line holds the first kept character
  // after that fix (the security record's, for the fix at the start of the file), and these
  // say which fix and which line end it lacks.
  fix_line_end fix_end;
  bool start_fix;          // that fix is the file's first kept character
  std::uint64_t fix_physical;
  // The fix before this line is the first whose lead's kind the line end rule compares the
  // others' with (fix_line_end_other_lead: one differs from it).
  bool sets_lead_kind;
  unsigned char lead_kind;  // that fix's lead_kind (fix_rules.h), when the rule compared it
};

struct run_summary {
  run_reason reason;
  int open_error;                      // errno from opening the file (reason_cannot_open)
  bool eof_mark_found;                 // a 0x1A ended the text the scan read (any outcome)
  std::uint64_t eof_mark_offset;       // its file offset
  bool read_error;                     // a read of the input failed: taken as end of input
  std::uint8_t signed_content_sha256[32];  // the digest of the signed content (public)
  bool digest_complete;                    // false when the run ended before the digest did
  bool bytes_complete;  // with a byte_watcher: the input was read to its end, no read failed
};

// A plain line (find_plain_line's: 2 to 254 characters from '!' to '~', no B past the first,
// then its line end) read on a quiet rule state, which it leaves quiet, breaking no rule and
// not the first fix whose lead's kind the line end rule compares. The rest of what its
// scanned_line would say follows from that: a new physical line of one piece, kind
// line_signed, stored = length = kept + 1, first_kept 0, kept_lead, fix when it starts with
// B, rule reason_passed, fix_end fix_line_end_kept, start_fix and sets_lead_kind false,
// fix_physical 0.
struct plain_line_seen {
  const char* text;        // its `kept` characters, not followed by its line end
  std::size_t kept;
  std::uint64_t offset;    // file offset of its first byte
  std::uint64_t physical;  // as scanned_line's
  line_ending ending;      // never ending_none
};

// Every callback is optional. `on_line` sees every line the run reads, in order, the lines
// after the security record included (with an observer the run reads to the end of the file
// whatever the verdict, which does not change it); `on_finish` is called once, last, on every
// path, the file that could not be opened included. With `on_plain_line`, most plain lines
// are told there instead of to on_line (a file's B records, mostly): the run takes them by
// the block, as it does without an observer, not one by one through the line reader.
struct scan_observer {
  void* context;
  void (*on_line)(void* context, const scanned_line& line);
  void (*on_finish)(void* context, const run_summary& summary);
  void (*on_plain_line)(void* context, const plain_line_seen& line);
};
