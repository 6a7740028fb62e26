// Constant-time primitives on 32-bit words: no branch and no memory index depends on their
// arguments. A "ctl" is a word that is 0 or 1; the other arguments may be any 32-bit value
// unless a line says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns x, hiding where it came from: an optimiser that knows a mask is built from a 0/1 bit
// may turn the masked choice back into a branch on that bit (clang 14 at -O1 did so in the
// field's final subtraction; the valgrind check caught it). For 32- and 64-bit words.
template <typename word>
inline word value_barrier(word x) {
#if defined(__GNUC__)
  __asm__("" : "+r"(x));  // an empty statement the compiler must assume changes x
#else
  static volatile word zero = 0;
  x ^= zero;
#endif
  return x;
}

// 1 when x is 0, else 0.
inline std::uint32_t ct_is_zero(std::uint32_t x) { return ~(x | (0u - x)) >> 31; }

// 1 when x == y, else 0.
inline std::uint32_t ct_equal(std::uint32_t x, std::uint32_t y) { return ct_is_zero(x ^ y); }

// 1 when x > y, else 0 (unsigned): the top bit of y - x, corrected where the operands'
// top bits differ.
inline std::uint32_t ct_greater(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t z = y - x;
  return (z ^ ((x ^ y) & (x ^ z))) >> 31;
}

// 1 when x < y, else 0 (unsigned).
inline std::uint32_t ct_less(std::uint32_t x, std::uint32_t y) { return ct_greater(y, x); }

// 1 when lo <= x <= hi, else 0 (unsigned).
inline std::uint32_t ct_in_range(std::uint32_t x, std::uint32_t lo, std::uint32_t hi) {
  return (1u ^ ct_less(x, lo)) & (1u ^ ct_less(hi, x));
}

// x when ctl is 1, y when ctl is 0. ctl must be 0 or 1.
inline std::uint32_t ct_select(std::uint32_t ctl, std::uint32_t x, std::uint32_t y) {
  return y ^ ((0u - ctl) & (x ^ y));
}

// 1 when a[0..n) and b[0..n) hold the same bytes, else 0; all n bytes are read either way.
inline std::uint32_t ct_bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t difference = 0;
  for (std::size_t i = 0; i < n; ++i) difference |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  return ct_is_zero(difference);
}

// The value of c (a byte) as a hexadecimal digit, either case, in the low 4 bits; bit 4
// (value 16) set when c is no hexadecimal digit.
inline std::uint32_t ct_hex_digit(std::uint32_t c) {
  const std::uint32_t is_decimal = ct_in_range(c, '0', '9');
  const std::uint32_t lower = c | 0x20;  // 'A'..'F' to 'a'..'f'; no decimal digit lands there
  const std::uint32_t is_letter = ct_in_range(lower, 'a', 'f');
  const std::uint32_t value = ct_select(is_decimal, c - '0', lower - 'a' + 10) & 15;
  return value | ((1u ^ (is_decimal | is_letter)) << 4);
}

// 1 when c (a byte) is white space as isspace() in the C locale sees it: space, \t \n \v \f \r.
inline std::uint32_t ct_is_space(std::uint32_t c) {
  return ct_equal(c, ' ') | ct_in_range(c, '\t', '\r');
}
