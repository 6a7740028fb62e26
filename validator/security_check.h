// The security record check: the code the file states against the code computed for it.
#pragma once

#include <cstddef>
#include <cstdint>

// How the stated code was read, for tools that explain a verdict.
struct stated_code_reading {
  std::size_t digits;            // hexadecimal digits right after the G, at most 64
  std::size_t pairs;             // pairs converted, at most 32
  std::size_t odd_pairs;         // of those, pairs not written as two hexadecimal digits
  std::size_t first_odd_column;  // the 1-based column of the first of them; 0: none
};

// Decodes the stated code from a security record's text: pair i is converted with
// sscanf("%02X") from character 1 + 2i; decoding stops at the end of the text or at a pair
// no hexadecimal number begins at, and the bytes from there on stay 0. sscanf skips white
// space and takes a sign, so "+E" reads as 0E and " 5" as 5 followed by the next character,
// and a single digit before another character converts too: `reading`, when given, counts
// such pairs.
void decode_stated_code(const char* record, std::uint8_t stated[32],
                        stated_code_reading* reading = nullptr);

// One pair as sscanf(text, "%02X", &value) converts it: true (value set) when it converts
// one item. Two hexadecimal digits, almost every pair, are read directly: sscanf reads
// exactly them, skipping no white space and finding no sign or prefix.
bool convert_pair(const char* text, unsigned int& value);

enum check_result {
  check_passed,
  check_failed,
  check_no_workspace,  // the computation could not get its memory: no verdict on the file
};

// Compares the stated code with the one computed from `digest` and `verification_point`,
// in constant time.
check_result check_security_record(const char* record, const std::uint8_t digest[32],
                                   const std::uint8_t verification_point[32]);
