/*
 * Turns a verdict into its fixed text, a string literal the caller must not free.
 */
#include "validator/verdict.h"

const char* verdict_line(verdict v) {
  switch (v) {
    case verdict_passed: return "RIZUZOV:PASSED,1";
    case verdict_failed: return "RIZUZOV::FAILED,2";  // two colons: the callers expect them
    case verdict_bad_input: return "RIZUZOV:ERROR,100";
    case verdict_wrong_manufacturer: return "RIZUZOV:ERROR,101";
    case verdict_out_of_memory: return "RIZUZOV:ERROR,200";
  }
  // Reached only by a value that is no enumerator: it reads as failed, never as passed.
  return "RIZUZOV::FAILED,2";
}
