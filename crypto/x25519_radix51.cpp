// X25519 on five 51-bit limbs with 64 x 64 -> 128-bit products, for 64-bit targets.
#include "crypto/x25519_radix51.h"

#include <cstdint>

#include "crypto/constant_time.h"
#include "crypto/wipe.h"

#if defined(__SIZEOF_INT128__)

namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;  // -Wpedantic: a GCC and clang extension

constexpr u64 low_51_bits = (u64{1} << 51) - 1;

#if defined(__GNUC__)
#define RIZUZOV_INLINE inline __attribute__((always_inline))
#else
#define RIZUZOV_INLINE inline
#endif

// Value = sum of v[i] * 2^(51 i), not reduced. "Carried": every limb below 2^51 + 2^12, as
// mul, square and mul121666 leave them; add and sub then keep limbs below 2^53, which those
// three take (their sums stay below 2^113).
struct fe51 {
  u64 v[5];
};

RIZUZOV_INLINE u128 wide(u64 x, u64 y) { return u128{x} * y; }

// h = r mod p from the five column sums, r[i] below 2^115 and r[4] below 2^109 (no 19 in
// it): the carry out of limb 4 is below 2^58, so 19 times it fits in 64 bits.
RIZUZOV_INLINE void carry_columns(fe51& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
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
RIZUZOV_INLINE void mul(fe51& h, const fe51& f, const fe51& g) {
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
RIZUZOV_INLINE void square(fe51& h, const fe51& f) {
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

// h = 121666 * f (mod p); limbs of f below 2^53, h carried.
RIZUZOV_INLINE void mul121666(fe51& h, const fe51& f) {
  const u128 r0 = wide(f.v[0], 121666);
  const u128 r1 = wide(f.v[1], 121666);
  const u128 r2 = wide(f.v[2], 121666);
  const u128 r3 = wide(f.v[3], 121666);
  const u128 r4 = wide(f.v[4], 121666);
  carry_columns(h, r0, r1, r2, r3, r4);
}

// h = f + g, not reduced: carried inputs give limbs below 2^52 + 2^13.
RIZUZOV_INLINE void add(fe51& h, const fe51& f, const fe51& g) {
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

// h = f - g + 2p, not reduced: 2p's limbs (2^52 - 38, then 2^52 - 2) exceed a carried g's,
// so no limb goes below zero; the result's limbs are below 2^53.
RIZUZOV_INLINE void sub(fe51& h, const fe51& f, const fe51& g) {
  h.v[0] = f.v[0] + 0xFFFFFFFFFFFDA - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0xFFFFFFFFFFFFE - g.v[i];
}

// Exchanges f and g when bit = 1; bit must be 0 or 1.
RIZUZOV_INLINE void cswap(fe51& f, fe51& g, u64 bit) {
  const u64 mask = value_barrier(0 - bit);
  for (int i = 0; i < 5; ++i) {
    const u64 t = mask & (f.v[i] ^ g.v[i]);
    f.v[i] ^= t;
    g.v[i] ^= t;
  }
}

// One pass of carries; the carry out of limb 4 comes back times 19.
RIZUZOV_INLINE void carry_once(fe51& h) {
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= low_51_bits;
  }
  const u64 top = h.v[4] >> 51;
  h.v[4] &= low_51_bits;
  h.v[0] += 19 * top;
}

// Raises f to the power 2^n by n squarings; n is a public constant of the inversion chain.
void square_times(fe51& h, const fe51& f, int n) {
  square(h, f);
  for (int i = 1; i < n; ++i) square(h, h);
}

// d = z^(p - 2): the inverse of z, 0 for z = 0. The chain of fe_invert (field_arithmetic.cpp);
// e_k stands for z^(2^k - 1).
void invert(fe51& d, const fe51& z) {
  fe51 t0;
  fe51 t1;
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
  square_times(t0, t0, 2);
  mul(t0, t0, z);              // z^(2^252 - 3)
  square_times(t0, t0, 2);
  mul(t0, t0, z);              // z^(2^254 - 11)
  square(t0, t0);
  mul(d, t0, z);               // z^(2^255 - 21)
  secure_wipe(&t0, sizeof t0);
  secure_wipe(&t1, sizeof t1);
}

// The canonical value of a carried f (0 <= value < p) as eight 32-bit limbs. After two carry
// passes the value is below 2^255 with limbs below 2^51; adding 19 and then 2^255 - 19
// lets the final carry out of bit 255 say whether it was p or more, without a branch.
void to_field_element(field_element& d, fe51& f) {
  carry_once(f);
  carry_once(f);
  f.v[0] += 19;
  carry_once(f);  // now (f mod p) + 19, below 2^255, limbs below 2^51
  f.v[0] += (u64{1} << 51) - 19;
  for (int i = 1; i < 5; ++i) f.v[i] += (u64{1} << 51) - 1;
  for (int i = 0; i < 4; ++i) {  // value + 2^255 - 19: bit 255 is dropped below
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= low_51_bits;
  }
  f.v[4] &= low_51_bits;
  const u64 w[4] = {f.v[0] | f.v[1] << 51, f.v[1] >> 13 | f.v[2] << 38,
                    f.v[2] >> 26 | f.v[3] << 25, f.v[3] >> 39 | f.v[4] << 12};
  for (int i = 0; i < 4; ++i) {
    d.limb[2 * i] = static_cast<std::uint32_t>(w[i]);
    d.limb[2 * i + 1] = static_cast<std::uint32_t>(w[i] >> 32);
  }
}

// f = the canonical a in 51-bit limbs.
void from_field_element(fe51& f, const field_element& a) {
  u64 w[4];
  for (int i = 0; i < 4; ++i) w[i] = a.limb[2 * i] | u64{a.limb[2 * i + 1]} << 32;
  f.v[0] = w[0] & low_51_bits;
  f.v[1] = (w[0] >> 51 | w[1] << 13) & low_51_bits;
  f.v[2] = (w[1] >> 38 | w[2] << 26) & low_51_bits;
  f.v[3] = (w[2] >> 25 | w[3] << 39) & low_51_bits;
  f.v[4] = w[3] >> 12;
  secure_wipe(w, sizeof w);
}

// Everything secret the computation holds, in one place for one wipe.
struct ladder_state {
  fe51 u;
  fe51 x2;
  fe51 z2;
  fe51 x3;
  fe51 z3;
  fe51 t0;
  fe51 t1;
};

// RFC 7748 section 5, as montgomery_ladder in x25519.cpp: (x2 : z2) = k * u.
void ladder(ladder_state& w, const field_element& k) {
  w.x2 = fe51{{1, 0, 0, 0, 0}};
  w.z2 = fe51{};
  w.x3 = w.u;
  w.z3 = fe51{{1, 0, 0, 0, 0}};
  u64 previous = 0;
  for (int i = 254; i >= 0; --i) {  // public count: always 255 steps
    // i is public, so the limb index and the shift are too.
    const u64 b = (k.limb[i / 32] >> (i % 32)) & 1;
    const u64 s = b ^ previous;
    cswap(w.x2, w.x3, s);
    cswap(w.z2, w.z3, s);
    previous = b;
    add(w.t0, w.x3, w.z3);    // C = x3 + z3
    sub(w.x3, w.x3, w.z3);    // D = x3 - z3
    add(w.z3, w.x2, w.z2);    // A = x2 + z2
    sub(w.x2, w.x2, w.z2);    // B = x2 - z2
    mul(w.t0, w.t0, w.x2);    // CB = C * B
    mul(w.x3, w.x3, w.z3);    // DA = D * A
    square(w.z3, w.z3);       // AA = A^2
    square(w.x2, w.x2);       // BB = B^2
    sub(w.t1, w.z3, w.x2);    // E = AA - BB
    mul121666(w.z2, w.t1);    // 121666 * E
    add(w.z2, w.z2, w.x2);    // BB + 121666 * E (= AA + a24 * E)
    mul(w.z2, w.z2, w.t1);    // z2 = E * (AA + a24 * E)
    mul(w.x2, w.x2, w.z3);    // x2 = AA * BB
    sub(w.z3, w.t0, w.x3);    // CB - DA
    square(w.z3, w.z3);       // (CB - DA)^2
    mul(w.z3, w.z3, w.u);     // z3 = u * (CB - DA)^2
    add(w.x3, w.x3, w.t0);    // DA + CB
    square(w.x3, w.x3);       // x3 = (DA + CB)^2
  }
  cswap(w.x2, w.x3, previous);
  cswap(w.z2, w.z3, previous);
}

}  // namespace

bool x25519_radix51_available() { return true; }

void x25519_radix51(field_element& x, const field_element& k, const field_element& u) {
  ladder_state w;
  from_field_element(w.u, u);
  ladder(w, k);
  invert(w.t0, w.z2);
  mul(w.t1, w.x2, w.t0);
  to_field_element(x, w.t1);
  secure_wipe(&w, sizeof w);
}

void x25519_radix51_projective(field_element& x, field_element& z, const field_element& k,
                               const field_element& u) {
  ladder_state w;
  from_field_element(w.u, u);
  ladder(w, k);
  to_field_element(x, w.x2);
  to_field_element(z, w.z2);
  secure_wipe(&w, sizeof w);
}

void x25519_radix51_operations(engine_operation_results& out, const field_element& a,
                               const field_element& b) {
  fe51 x;
  fe51 y;
  fe51 r;
  fe51 s;
  fe51 t;
  from_field_element(x, a);
  from_field_element(y, b);
  add(r, x, y);
  to_field_element(out.sum, r);
  sub(r, x, y);
  to_field_element(out.difference, r);
  mul(r, x, y);
  to_field_element(out.product, r);
  square(r, x);
  to_field_element(out.square, r);
  mul121666(r, x);
  add(r, r, y);
  to_field_element(out.small_product_sum, r);
  mul(t, x, y);       // a * b, carried
  sub(r, t, y);
  square(r, r);       // (a * b - b)^2
  add(s, t, x);
  mul(r, r, s);       // (a * b - b)^2 * (a * b + a)
  square(s, y);
  square(t, x);
  sub(s, s, t);
  mul121666(s, s);    // 121666 * (b^2 - a^2)
  sub(r, r, s);
  to_field_element(out.chained, r);
  invert(r, x);
  to_field_element(out.inverse, r);
}

#else

bool x25519_radix51_available() { return false; }

void x25519_radix51_operations(engine_operation_results&, const field_element&,
                               const field_element&) {}

void x25519_radix51(field_element&, const field_element&, const field_element&) {}

void x25519_radix51_projective(field_element&, field_element&, const field_element&,
                               const field_element&) {}

#endif
