// Decoding and comparing the 32-byte security code.
#include "validator/security_check.h"

#include <cstdio>
#include <cstring>

#include "crypto/constant_time.h"
#include "crypto/x25519.h"

bool convert_pair(const char* text, unsigned int& value) {
  const std::uint32_t high = ct_hex_digit(static_cast<unsigned char>(text[0]));
  const std::uint32_t low = ct_hex_digit(static_cast<unsigned char>(text[1]));
  if (((high | low) & 16) == 0) {  // two digits
    value = high * 16 + low;
    return true;
  }
  return std::sscanf(text, "%02X", &value) == 1;  // 0: nothing a number begins with; EOF: only white space
}

namespace {

// Only for telling how the code reads: the stated code is the file's own text, public.
constexpr bool is_hex_digit(char c) {
  const unsigned lower = static_cast<unsigned char>(c) | 0x20u;
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}

}  // namespace

void decode_stated_code(const char* record, std::uint8_t stated[32], stated_code_reading* reading) {
  std::memset(stated, 0, 32);
  const std::size_t length = std::strlen(record);
  // How the code reads is worked out only for whoever asks: the check does not.
  stated_code_reading read{0, 0, 0, 0};
  if (reading != nullptr) {
    while (read.digits < 64 && 1 + read.digits < length && is_hex_digit(record[1 + read.digits])) {
      ++read.digits;
    }
  }
  for (std::size_t i = 0; i < 32; ++i) {
    const std::size_t start = 1 + 2 * i;  // fixed, whatever the last conversion consumed
    if (start >= length) break;
    unsigned int value = 0;
    if (!convert_pair(record + start, value)) break;
    stated[i] = static_cast<std::uint8_t>(value & 0xFF);
    ++read.pairs;
    if (reading == nullptr) continue;
    const bool plain = start + 1 < length && is_hex_digit(record[start]) && is_hex_digit(record[start + 1]);
    if (!plain && read.odd_pairs++ == 0) read.first_odd_column = start + 1;
  }
  if (reading != nullptr) *reading = read;
}

check_result check_security_record(const char* record, const std::uint8_t digest[32],
                                   const std::uint8_t verification_point[32]) {
  std::uint8_t stated[32];
  decode_stated_code(record, stated);
  // The stated code is checked against the ladder's projective result: one multiplication
  // instead of the inversion that writing the code takes, and the whole value compared at
  // once, so how many bytes of a forged code are right cannot show in the running time.
  std::uint32_t matches = 0;
  if (match_security_code(matches, stated, digest, verification_point) != security_code_written) {
    return check_no_workspace;
  }
  return matches != 0 ? check_passed : check_failed;
}
