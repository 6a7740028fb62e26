#include "validator/verdict.h"

const char* verdict_line(verdict v) {
  switch (v) {
    case verdict_passed: return "RIZUZOV:PASSED,1";
    case verdict_failed: return "RIZUZOV::FAILED,2";  // two colons: the callers expect them
    case verdict_bad_input: return "RIZUZOV:ERROR,100";
    case verdict_wrong_manufacturer: return "RIZUZOV:ERROR,101";
    case verdict_out_of_memory: return "RIZUZOV:ERROR,200";
  }
  return "RIZUZOV::FAILED,2";
}

verdict verdict_of_reason(run_reason reason) {
  switch (reason) {
    case reason_no_verification_point:
    case reason_cannot_open: return verdict_bad_input;
    case reason_out_of_memory: return verdict_out_of_memory;
    case reason_wrong_manufacturer: return verdict_wrong_manufacturer;
    case reason_no_security_record:
    case reason_code_mismatch:
    case reason_broken_fix:
    case reason_fix_behind_separator:
    case reason_fix_after_security_record: return verdict_failed;
    case reason_passed: return verdict_passed;
  }
  return verdict_failed;
}
