// The five outcomes of a run (exit status and result line) and the reasons behind them.
#pragma once

#include <cstddef>

enum verdict {
  verdict_passed = 1,
  verdict_failed = 2,
  verdict_bad_input = 100,  // wrong argument count, unopenable file, no usable verification point
  verdict_wrong_manufacturer = 101,
  verdict_out_of_memory = 200,
};

// The exact result line for `v`, without its newline.
const char* verdict_line(verdict v);

// Why a run ends with its verdict: a finer split of the five result lines. When several
// apply, the one listed first decides, so a run keeps the smallest reason it met.
enum run_reason : unsigned char {
  reason_no_verification_point,      // no usable point is installed: no file can be checked
  reason_cannot_open,                // the file cannot be opened, or is no file to read
  reason_out_of_memory,
  reason_wrong_manufacturer,         // an A record names another manufacturer than KZM
  reason_no_security_record,         // the input (or a 0x1A before it) ended first
  reason_code_mismatch,              // the security code does not match
  reason_wide_byte_order_mark,       // the file starts with a UTF-16 or UTF-32 byte order mark
  reason_broken_fix,                 // a fix before the security record reads otherwise elsewhere
  reason_fix_behind_separator,       // a fix behind a byte other programs end a line at
  reason_fix_inside_line,            // a fix shape inside a line, not at its start
  reason_fix_after_security_record,  // a B record follows the security record
  reason_passed,
  reason_count,
};

// Keeps in `reason` whichever of it and `met` is listed first.
inline void keep_first_reason(run_reason& reason, run_reason met) {
  if (met < reason) reason = met;
}

// Everything said about one reason, in one row of reason_table.
struct reason_entry {
  run_reason reason;
  verdict result;
  const char* word;      // its fixed word in JSON ("code_mismatch")
  char mark;             // rizuzov-explain --lines marks a line that breaks it so; ' ': none
  const char* sentence;  // why, for a person: "Failed: ..." (lines after the first indented by two)
  // Reasons a line breaks (fix_rules.h): the JSON list of those lines, and how the text
  // report counts them ("3 fixes" + after). Left out (nullptr) for reasons no single line
  // decides.
  const char* list_key = nullptr;
  const char* one = nullptr;
  const char* many = nullptr;
  const char* after = nullptr;
};

// One row per reason, at the index of its reason.
inline constexpr reason_entry reason_table[reason_count] = {
    {.reason = reason_no_verification_point,
     .result = verdict_bad_input,
     .word = "no_verification_point",
     .mark = ' ',
     .sentence = "Error: no usable verification point was found, so no file can be checked."},
    {.reason = reason_cannot_open,
     .result = verdict_bad_input,
     .word = "cannot_open",
     .mark = ' ',
     .sentence = "Error: the file cannot be opened."},
    {.reason = reason_out_of_memory,
     .result = verdict_out_of_memory,
     .word = "out_of_memory",
     .mark = ' ',
     .sentence = "Error: out of memory. There is no verdict on the file."},
    {.reason = reason_wrong_manufacturer,
     .result = verdict_wrong_manufacturer,
     .word = "wrong_manufacturer",
     .mark = ' ',
     .sentence = "Error: an A record names another manufacturer than KZM."},
    {.reason = reason_no_security_record,
     .result = verdict_failed,
     .word = "no_security_record",
     .mark = ' ',
     .sentence = "Failed: no security record. The text ended before a G line longer than 16 characters."},
    {.reason = reason_code_mismatch,
     .result = verdict_failed,
     .word = "code_mismatch",
     .mark = ' ',
     .sentence = "Failed: the security code does not match. A signed character was changed, or the\n"
                 "  file was signed for another verification point: the two cannot be told apart."},
    {.reason = reason_wide_byte_order_mark,
     .result = verdict_failed,
     .word = "wide_byte_order_mark",
     .mark = '!',
     .sentence = "Failed: the file starts with a UTF-16 or UTF-32 byte order mark. Programs that\n"
                 "  honour it read other characters, and other fixes, than were signed.",
     .list_key = "wide_byte_order_marks",
     .one = "line",
     .many = "lines",
     .after = " starting with a UTF-16 or UTF-32 byte order mark."},
    {.reason = reason_broken_fix,
     .result = verdict_failed,
     .word = "broken_fix",
     .mark = '!',
     .sentence = "Failed: a fix is broken by white space, control bytes, a NUL or its line ends.\n"
                 "  These are not signed, and other programs read other values from it, or no fix.",
     .list_key = "broken_fixes",
     .one = "fix",
     .many = "fixes",
     .after = " broken by white space, control bytes, a NUL byte or a line end."},
    {.reason = reason_fix_behind_separator,
     .result = verdict_failed,
     .word = "fix_behind_separator",
     .mark = '!',
     .sentence = "Failed: a fix stands behind a byte that other programs end a line at (VT, FF,\n"
                 "  FS, GS, RS, NEL, LS or PS). Nothing signed it as a fix, but they read one.",
     .list_key = "fixes_behind_separator",
     .one = "line",
     .many = "lines",
     .after = " with a fix behind a byte other programs end a line at."},
    {.reason = reason_fix_inside_line,
     .result = verdict_failed,
     .word = "fix_inside_line",
     .mark = '!',
     .sentence = "Failed: a fix (B, time and latitude) stands inside a line, not at its start.\n"
                 "  Programs that read lines into other buffers, end lines elsewhere, or search for\n"
                 "  fixes anywhere read a fix there that nothing signed as one.",
     .list_key = "fixes_inside_lines",
     .one = "line",
     .many = "lines",
     .after = " with a fix inside, not at the start."},
    {.reason = reason_fix_after_security_record,
     .result = verdict_failed,
     .word = "fix_after_security_record",
     .mark = '!',
     .sentence = "Failed: a B record follows the security record. It is not signed, but other\n"
                 "  programs read it as a fix (also behind white space, control bytes or 0x1A)."},
    {.reason = reason_passed,
     .result = verdict_passed,
     .word = "passed",
     .mark = ' ',
     .sentence = "Passed: the security record holds the code computed from the signed content."},
};

constexpr bool reason_rows_in_order() {
  for (std::size_t i = 0; i < reason_count; ++i) {
    if (reason_table[i].reason != static_cast<run_reason>(i)) return false;
  }
  return true;
}
static_assert(reason_rows_in_order(), "reason_table: one row per reason, in the order of run_reason");

// The verdict a reason gives.
inline verdict verdict_of_reason(run_reason reason) {
  return reason < reason_count ? reason_table[reason].result : verdict_failed;
}
