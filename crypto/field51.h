// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs with 64 x 64 -> 128-bit products,
// for the engines of 64-bit targets (the compiler must offer a 128-bit integer). Shared by
// the radix51 ladder and the fixed-point engine; each operation inline, since a call hands
// the limbs over through memory. Secret values throughout: no branch or memory index
// depends on a limb. Temporaries that outlive one operation are the caller's (in its
// workspace, which it wipes).
#pragma once

#include <cstdint>

#include "crypto/constant_time.h"
#include "crypto/field_arithmetic.h"
#include "platform/always_inline.h"

#if defined(__SIZEOF_INT128__)
#define RIZUZOV_HAVE_FIELD51 1

namespace field51 {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;  // -Wpedantic: a GCC and clang extension

constexpr u64 low_51_bits = (u64{1} << 51) - 1;

// Value = sum of v[i] * 2^(51 i), not reduced. "Carried": every limb below 2^51 + 2^12, as
// mul, square and mul_small leave them; add and sub then keep limbs below 2^53, which those
// three take (their sums stay below 2^113).
struct fe51 {
  u64 v[5];
};

RIZUZOV_ALWAYS_INLINE u128 wide(u64 x, u64 y) { return u128{x} * y; }

// h = r mod p from the five column sums, r[i] below 2^115 and r[4] below 2^109 (no 19 in
// it): the carry out of limb 4 is below 2^58, so 19 times it fits in 64 bits.
RIZUZOV_ALWAYS_INLINE void carry_columns(fe51& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<u64>(r0 >> 51);
  r2 += static_cast<u64>(r1 >> 51);
  r3 += static_cast<u64>(r2 >> 51);
  r4 += static_cast<u64>(r3 >> 51);
  u64 h0 = static_cast<u64>(r0) & low_51_bits;
  const u64 h1 = static_cast<u64>(r1) & low_51_bits;
  h0 += 19 * static_cast<u64>(r4 >> 51);  // 2^255 = 19 (mod p)
  h.v[0] = h0 & low_51_bits;
  h.v[1] = h1 + (h0 >> 51);
  h.v[2] = static_cast<u64>(r2) & low_51_bits;
  h.v[3] = static_cast<u64>(r3) & low_51_bits;
  h.v[4] = static_cast<u64>(r4) & low_51_bits;
}

// h = f * g (mod p); limbs of f and g below 2^53, h carried. Terms past 2^255 come back
// times 19.
RIZUZOV_ALWAYS_INLINE void mul(fe51& h, const fe51& f, const fe51& g) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const u64 g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  const u128 r0 = wide(f0, g0) + wide(f1, g4_19) + wide(f2, g3_19) + wide(f3, g2_19) + wide(f4, g1_19);
  const u128 r1 = wide(f0, g1) + wide(f1, g0) + wide(f2, g4_19) + wide(f3, g3_19) + wide(f4, g2_19);
  const u128 r2 = wide(f0, g2) + wide(f1, g1) + wide(f2, g0) + wide(f3, g4_19) + wide(f4, g3_19);
  const u128 r3 = wide(f0, g3) + wide(f1, g2) + wide(f2, g1) + wide(f3, g0) + wide(f4, g4_19);
  const u128 r4 = wide(f0, g4) + wide(f1, g3) + wide(f2, g2) + wide(f3, g1) + wide(f4, g0);
  carry_columns(h, r0, r1, r2, r3, r4);
}

// h = f^2 (mod p); limbs of f below 2^53, h carried. The products f_i f_j (i != j) doubled.
RIZUZOV_ALWAYS_INLINE void square(fe51& h, const fe51& f) {
  const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const u64 f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3;
  const u64 f3_19 = 19 * f3, f4_19 = 19 * f4;
  const u128 r0 = wide(f0, f0) + wide(f1_2, f4_19) + wide(f2_2, f3_19);
  const u128 r1 = wide(f0_2, f1) + wide(f2_2, f4_19) + wide(f3, f3_19);
  const u128 r2 = wide(f0_2, f2) + wide(f1, f1) + wide(f3_2, f4_19);
  const u128 r3 = wide(f0_2, f3) + wide(f1_2, f2) + wide(f4, f4_19);
  const u128 r4 = wide(f0_2, f4) + wide(f1_2, f3) + wide(f2, f2);
  carry_columns(h, r0, r1, r2, r3, r4);
}

// h = c * f (mod p) for a constant c below 2^20 (121666 in the ladder); limbs of f below
// 2^53, h carried.
RIZUZOV_ALWAYS_INLINE void mul_small(fe51& h, const fe51& f, u64 c) {
  const u128 r0 = wide(f.v[0], c);
  const u128 r1 = wide(f.v[1], c);
  const u128 r2 = wide(f.v[2], c);
  const u128 r3 = wide(f.v[3], c);
  const u128 r4 = wide(f.v[4], c);
  carry_columns(h, r0, r1, r2, r3, r4);
}

// h = f + g, not reduced: carried inputs give limbs below 2^52 + 2^13.
RIZUZOV_ALWAYS_INLINE void add(fe51& h, const fe51& f, const fe51& g) {
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

// h = f - g + 2p, not reduced: 2p's limbs (2^52 - 38, then 2^52 - 2) exceed a carried g's,
// so no limb goes below zero; the result's limbs are below 2^53.
RIZUZOV_ALWAYS_INLINE void sub(fe51& h, const fe51& f, const fe51& g) {
  h.v[0] = f.v[0] + 0xFFFFFFFFFFFDA - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0xFFFFFFFFFFFFE - g.v[i];
}

// Exchanges f and g when bit = 1; bit must be 0 or 1.
RIZUZOV_ALWAYS_INLINE void cswap(fe51& f, fe51& g, u64 bit) {
  const u64 mask = value_barrier(0 - bit);
  for (int i = 0; i < 5; ++i) {
    const u64 t = mask & (f.v[i] ^ g.v[i]);
    f.v[i] ^= t;
    g.v[i] ^= t;
  }
}

// f = g when bit = 1, f unchanged when bit = 0; bit must be 0 or 1.
RIZUZOV_ALWAYS_INLINE void cmove(fe51& f, const fe51& g, u64 bit) {
  const u64 mask = value_barrier(0 - bit);
  for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

// One pass of carries; the carry out of limb 4 comes back times 19.
RIZUZOV_ALWAYS_INLINE void carry_once(fe51& h) {
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= low_51_bits;
  }
  const u64 top = h.v[4] >> 51;
  h.v[4] &= low_51_bits;
  h.v[0] += 19 * top;
}

// Raises f to the power 2^n by n squarings; n is a public constant of a chain.
inline void square_times(fe51& h, const fe51& f, int n) {
  square(h, f);
  for (int i = 1; i < n; ++i) square(h, h);
}

// t0 = z^(2^250 - 1), the shared start of the inversion and of the square root's power;
// e_k stands for z^(2^k - 1). t1 is scratch of the caller's.
inline void power_2_250_minus_1(fe51& t0, fe51& t1, const fe51& z) {
  square(t0, z);
  mul(t0, t0, z);              // e_2
  square(t0, t0);
  mul(t0, t0, z);              // e_3
  square_times(t1, t0, 3);
  mul(t0, t1, t0);             // e_6
  square(t0, t0);
  mul(t0, t0, z);              // e_7
  square_times(t1, t0, 7);
  mul(t0, t1, t0);             // e_14
  square(t0, t0);
  mul(t0, t0, z);              // e_15
  square_times(t1, t0, 15);
  mul(t0, t1, t0);             // e_30
  square(t0, t0);
  mul(t0, t0, z);              // e_31
  square_times(t1, t0, 31);
  mul(t0, t1, t0);             // e_62
  square_times(t1, t0, 62);
  mul(t0, t1, t0);             // e_124
  square(t0, t0);
  mul(t0, t0, z);              // e_125
  square_times(t1, t0, 125);
  mul(t0, t1, t0);             // e_250
}

// d = z^(p - 2): the inverse of z, 0 for z = 0. The chain of fe_invert
// (field_arithmetic.cpp). t0 and t1 are scratch of the caller's; d may be z.
inline void invert(fe51& d, const fe51& z, fe51& t0, fe51& t1) {
  power_2_250_minus_1(t0, t1, z);
  square_times(t0, t0, 2);
  mul(t0, t0, z);              // z^(2^252 - 3)
  square_times(t0, t0, 2);
  mul(t0, t0, z);              // z^(2^254 - 11)
  square(t0, t0);
  mul(d, t0, z);               // z^(2^255 - 21)
}

// The canonical value of a carried f (0 <= value < p) as eight 32-bit limbs; f is consumed.
// After two carry passes the value is below 2^255 and limbs 1 to 4 below 2^51; limb 0 can
// reach 2^51 + 18 (the fold of a last carry of 1, which leaves limb 4 small). Adding 19 and
// carrying gives (value mod p) + 19, below 2^255; adding 2^255 - 19 then lets the carry out
// of bit 255, which is dropped, say whether the value was p or more, without a branch.
inline void to_field_element(field_element& d, fe51& f) {
  carry_once(f);
  carry_once(f);
  f.v[0] += 19;
  carry_once(f);  // now (value mod p) + 19, below 2^255
  f.v[0] += (u64{1} << 51) - 19;
  for (int i = 1; i < 5; ++i) f.v[i] += (u64{1} << 51) - 1;
  for (int i = 0; i < 4; ++i) {  // value + 2^255 - 19: bit 255 is dropped below
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= low_51_bits;
  }
  f.v[4] &= low_51_bits;
  const u64 w0 = f.v[0] | f.v[1] << 51;
  const u64 w1 = f.v[1] >> 13 | f.v[2] << 38;
  const u64 w2 = f.v[2] >> 26 | f.v[3] << 25;
  const u64 w3 = f.v[3] >> 39 | f.v[4] << 12;
  d.limb[0] = static_cast<std::uint32_t>(w0);
  d.limb[1] = static_cast<std::uint32_t>(w0 >> 32);
  d.limb[2] = static_cast<std::uint32_t>(w1);
  d.limb[3] = static_cast<std::uint32_t>(w1 >> 32);
  d.limb[4] = static_cast<std::uint32_t>(w2);
  d.limb[5] = static_cast<std::uint32_t>(w2 >> 32);
  d.limb[6] = static_cast<std::uint32_t>(w3);
  d.limb[7] = static_cast<std::uint32_t>(w3 >> 32);
}

// f = the canonical a in 51-bit limbs.
inline void from_field_element(fe51& f, const field_element& a) {
  const u64 w0 = a.limb[0] | u64{a.limb[1]} << 32;
  const u64 w1 = a.limb[2] | u64{a.limb[3]} << 32;
  const u64 w2 = a.limb[4] | u64{a.limb[5]} << 32;
  const u64 w3 = a.limb[6] | u64{a.limb[7]} << 32;
  f.v[0] = w0 & low_51_bits;
  f.v[1] = (w0 >> 51 | w1 << 13) & low_51_bits;
  f.v[2] = (w1 >> 38 | w2 << 26) & low_51_bits;
  f.v[3] = (w2 >> 25 | w3 << 39) & low_51_bits;
  f.v[4] = w3 >> 12;
}

}  // namespace field51

#endif
