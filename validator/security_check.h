// The security record check: the code the file states against the code computed for it.
#pragma once

#include <cstdint>

// Decodes the stated code from a security record's text: pair i is converted with
// sscanf("%02X") from character 1 + 2i; decoding stops at the end of the text or at a pair
// no hexadecimal number begins at, and the bytes from there on stay 0.
void decode_stated_code(const char* record, std::uint8_t stated[32]);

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
