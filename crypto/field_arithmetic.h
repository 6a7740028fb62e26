// Constant-time arithmetic modulo p = 2^255 - 19 on eight 32-bit limbs.
#pragma once

#include <cstdint>

// Value = sum of limb[i] * 2^(32 i); canonical (0 <= value < p) between operations.
struct field_element {
  std::uint32_t limb[8];
};

// Every operation below writes its first argument, which may be the same element as any
// input. Inputs must be canonical unless stated otherwise; results are then canonical. No
// branch and no memory index depends on a limb value or on `bit`; `bit` must be 0 or 1.
// Temporaries live in automatic storage; nothing is allocated.

// d = s mod p for 0 <= s < 2p (s need not be canonical): the shared final subtraction.
// Forms t = s + 19 + 2^255 mod 2^256 = s - p; bit 255 of t is set exactly when s < p.
void fe_final_subtract(field_element& d, const field_element& s);

// d = (a + b) mod p
void fe_add(field_element& d, const field_element& a, const field_element& b);

// d = (a - b) mod p
void fe_sub(field_element& d, const field_element& a, const field_element& b);

// d = (a * b) mod p; a and b may be the same element (squaring).
void fe_mul(field_element& d, const field_element& a, const field_element& b);

// d = (a * a) mod p: the same result as fe_mul(d, a, a) from 36 limb products instead of 64.
void fe_square(field_element& d, const field_element& a);

// d = (121666 * a) mod p; 121666 = (A + 2) / 4 for Curve25519's A = 486662 (RFC 7748).
void fe_mul121666(field_element& d, const field_element& a);

// d = z^(p - 2) mod p: the inverse of z, and 0 for z = 0.
void fe_invert(field_element& d, const field_element& z);

// Exchanges a and b when bit = 1; leaves both bit for bit unchanged when bit = 0.
void fe_cswap(field_element& a, field_element& b, std::uint32_t bit);

// d = x when bit = 1, d = alt when bit = 0.
void fe_select(field_element& d, const field_element& alt, const field_element& x,
               std::uint32_t bit);

// d = the 256-bit little-endian value of bytes[0..31] (limb i from bytes 4i..4i+3). Not
// reduced: the result is canonical only if the value is below p.
void fe_from_bytes(field_element& d, const std::uint8_t* bytes);

// bytes[0..31] = the little-endian encoding of a.
void fe_to_bytes(std::uint8_t* bytes, const field_element& a);
