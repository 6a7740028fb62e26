// The five outcomes of a run (exit status and result line) and the reasons behind them.
#pragma once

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
  reason_broken_fix,                 // a fix before the security record reads otherwise elsewhere
  reason_fix_behind_separator,       // a fix behind a byte other programs end a line at
  reason_fix_after_security_record,  // a B record follows the security record
  reason_passed,
};

// Keeps in `reason` whichever of it and `met` is listed first.
inline void keep_first_reason(run_reason& reason, run_reason met) {
  if (met < reason) reason = met;
}

// The verdict a reason gives.
verdict verdict_of_reason(run_reason reason);
