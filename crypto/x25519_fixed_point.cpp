// X25519 with one point and many scalars: a table of the point's multiples on its Edwards
// model, then signed radix-16 digits of the scalar, one table addition each.
#include "crypto/x25519_fixed_point.h"

#include "crypto/wipe.h"

#if defined(RIZUZOV_HAVE_FIELD51)

using namespace field51;

namespace {

constexpr fe51 zero{{0, 0, 0, 0, 0}};
constexpr fe51 one{{1, 0, 0, 0, 0}};
// 2 d for the curve's model, d = -121665 / 121666, and 2 / d for the twist's.
constexpr fe51 two_d_curve{
    {0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
constexpr fe51 two_d_twist{
    {0x1e4ed9b93f099, 0x6109e550b8978, 0x5ce7b305aeeb4, 0x6432b162114cd, 0x120fda429ab9}};
// A square root of -1: 2^((p - 1) / 4).
constexpr fe51 sqrt_minus_one{
    {0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};

// h = f - g + 4p, not reduced: for a g that is a sum of two carried values (limbs below
// 2^53 - 76); with a carried f the limbs stay below 2^53 + 2^52, which mul takes when its
// other factor is below 2^53 + 2^14.
RIZUZOV_ALWAYS_INLINE void sub_loose(fe51& h, const fe51& f, const fe51& g) {
  h.v[0] = f.v[0] + 0x1FFFFFFFFFFFB4 - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0x1FFFFFFFFFFFFC - g.v[i];
}

// 1 when a = b (mod p), else 0; a and b carried or sums of two carried values. Both are
// brought to canonical form in the caller's scratch.
u64 equal_mod_p(const fe51& a, const fe51& b, fe51& sa, fe51& sb) {
  field_element ca;
  field_element cb;
  sa = a;
  sb = b;
  carry_once(sa);
  carry_once(sb);
  to_field_element(ca, sa);
  to_field_element(cb, sb);
  std::uint32_t differs = 0;
  for (int i = 0; i < 8; ++i) differs |= ca.limb[i] ^ cb.limb[i];
  secure_wipe(&ca, sizeof ca);
  secure_wipe(&cb, sizeof cb);
  return value_barrier(ct_is_zero(value_barrier(differs)));
}

// r = the square root of n / den when that is a square (returns 1), else a value of no
// use (returns 0); n carried, den below 2^53. 0 / den is the square of 0. The candidate
// n den^3 (n den^7)^((p - 5) / 8) squares to n / den, or to -n / den (then times the root
// of -1), or to +-sqrt(-1) n / den when n / den is no square.
u64 square_root_ratio(fe51& r, const fe51& n, const fe51& den, fe51* t) {
  fe51& den3 = t[0];
  fe51& power = t[1];
  fe51& check = t[2];
  square(den3, den);
  mul(den3, den3, den);     // den^3
  square(power, den3);
  mul(power, power, den);   // den^7
  mul(power, power, n);     // n den^7
  power_2_250_minus_1(t[3], t[4], power);
  square_times(t[3], t[3], 2);
  mul(t[3], t[3], power);   // (n den^7)^(2^252 - 3)
  mul(r, n, den3);
  mul(r, r, t[3]);
  square(check, r);
  mul(check, check, den);   // den r^2
  const u64 plus = equal_mod_p(check, n, t[3], t[4]);
  sub(t[5], zero, n);
  const u64 minus = equal_mod_p(check, t[5], t[3], t[4]);
  mul(t[6], r, sqrt_minus_one);
  cmove(r, t[6], minus);
  return plus | minus;
}

// r = r + q for a point q in precomputed form (Hisil, Wong, Carter and Dawson's "madd" for
// a = -1): 7 multiplications. t: four elements of scratch.
RIZUZOV_ALWAYS_INLINE void add_precomputed(edwards_extended& r, const edwards_precomputed& q, fe51* t) {
  add(t[0], r.y, r.x);
  sub(t[1], r.y, r.x);
  mul(t[0], t[0], q.y_plus_x);   // B = (Y + X)(y + x)
  mul(t[1], t[1], q.y_minus_x);  // A = (Y - X)(y - x)
  mul(t[2], r.t, q.xy2d);        // C = T 2d' x y
  add(t[3], r.z, r.z);           // D = 2 Z
  sub(r.x, t[0], t[1]);          // E = B - A
  add(r.y, t[0], t[1]);          // H = B + A
  add(r.z, t[3], t[2]);          // G = D + C
  sub(r.t, t[3], t[2]);          // F = D - C, below 2^53 + 2^13
  mul(t[0], r.x, r.t);           // X = E F
  mul(t[1], r.z, r.y);           // Y = G H
  mul(t[2], r.t, r.z);           // Z = F G
  mul(r.t, r.x, r.y);            // T = E H
  r.x = t[0];
  r.y = t[1];
  r.z = t[2];
}

// r = 2 r ("dbl-2008-hwcd" for a = -1, every coordinate negated, which names the same
// point): 4 squarings and 4 multiplications, T not read. t: four elements of scratch.
RIZUZOV_ALWAYS_INLINE void double_point(edwards_extended& r, fe51* t) {
  square(t[0], r.x);        // XX
  square(t[1], r.y);        // YY
  square(t[2], r.z);
  add(t[2], t[2], t[2]);    // 2 Z^2
  add(t[3], r.x, r.y);
  square(t[3], t[3]);       // (X + Y)^2
  add(r.y, t[1], t[0]);     // YY + XX
  sub(r.z, t[1], t[0]);     // YY - XX
  sub_loose(r.x, t[3], r.y);  // (X + Y)^2 - YY - XX
  carry_once(r.z);
  sub(r.t, t[2], r.z);      // 2 Z^2 - (YY - XX), below 2^53 + 2^13
  mul(t[0], r.x, r.t);
  mul(t[1], r.y, r.z);
  mul(t[2], r.z, r.t);
  mul(r.t, r.x, r.y);
  r.x = t[0];
  r.y = t[1];
  r.z = t[2];
}

// r = r + q, both extended ("add-2008-hwcd-3" for a = -1, k = 2 d'): 9 multiplications.
void add_extended(edwards_extended& r, const edwards_extended& q, const fe51& two_d, fe51* t) {
  sub(t[0], r.y, r.x);
  sub(t[1], q.y, q.x);
  mul(t[0], t[0], t[1]);   // A
  add(t[1], r.y, r.x);
  add(t[2], q.y, q.x);
  mul(t[1], t[1], t[2]);   // B
  mul(t[2], r.t, q.t);
  mul(t[2], t[2], two_d);  // C
  mul(t[3], r.z, q.z);
  add(t[3], t[3], t[3]);   // D
  sub(r.x, t[1], t[0]);    // E
  add(r.y, t[1], t[0]);    // H
  add(r.z, t[3], t[2]);    // G
  sub(r.t, t[3], t[2]);    // F
  mul(t[0], r.x, r.t);
  mul(t[1], r.z, r.y);
  mul(t[2], r.t, r.z);
  mul(r.t, r.x, r.y);
  r.x = t[0];
  r.y = t[1];
  r.z = t[2];
}

// w.entry = digit * 256^j * P from row j, the digit from -8 to 8: every entry of the row is
// read and the one wanted kept by masks; a negative digit takes the entry's negative,
// (-x, y): y + x and y - x exchanged, 2 d' x y negated.
RIZUZOV_ALWAYS_INLINE void select_entry(fixed_point_state& w, const edwards_precomputed* row, signed char digit) {
  const auto d = static_cast<std::uint32_t>(static_cast<std::int32_t>(digit));
  const std::uint32_t negative = d >> 31;
  const std::uint32_t magnitude = (d ^ (0u - negative)) + negative;
  w.entry.y_plus_x = one;
  w.entry.y_minus_x = one;
  w.entry.xy2d = zero;
  for (std::uint32_t m = 1; m <= 8; ++m) {  // public count and index
    const u64 take = ct_equal(magnitude, m);
    cmove(w.entry.y_plus_x, row[m - 1].y_plus_x, take);
    cmove(w.entry.y_minus_x, row[m - 1].y_minus_x, take);
    cmove(w.entry.xy2d, row[m - 1].xy2d, take);
  }
  cswap(w.entry.y_plus_x, w.entry.y_minus_x, negative);
  sub(w.minus, zero, w.entry.xy2d);
  cmove(w.entry.xy2d, w.minus, negative);
}

// The clamped scalar (below 2^255) as 64 signed radix-16 digits from -8 to 8: each digit
// above 7 gives 16 to the next, without a branch.
void recode(signed char* digits, const field_element& k) {
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t byte = (k.limb[i / 4] >> (8 * (i % 4))) & 0xFF;
    digits[2 * i] = static_cast<signed char>(byte & 15);
    digits[2 * i + 1] = static_cast<signed char>(byte >> 4);
  }
  int carry = 0;
  for (int i = 0; i < 63; ++i) {
    const int digit = digits[i] + carry;
    carry = (digit + 8) >> 4;
    digits[i] = static_cast<signed char>(digit - (carry << 4));
  }
  digits[63] = static_cast<signed char>(digits[63] + carry);  // at most 7 + 1
}

// The precomputed form of (X : Y : Z) with zinv = 1 / Z.
void store_entry(edwards_precomputed& e, const edwards_extended& p, const fe51& zinv,
                 const fe51& two_d, fe51* t) {
  mul(t[0], p.x, zinv);  // x
  mul(t[1], p.y, zinv);  // y
  add(e.y_plus_x, t[1], t[0]);
  carry_once(e.y_plus_x);
  sub(e.y_minus_x, t[1], t[0]);
  carry_once(e.y_minus_x);
  mul(t[2], t[0], t[1]);
  mul(e.xy2d, t[2], two_d);
}

}  // namespace

bool x25519_fixed_point_available() { return true; }

void x25519_fixed_point_build(x25519_point_table& table, table_build_scratch& s,
                              const field_element& u) {
  fe51* t = s.t;
  from_field_element(s.u, u);
  // q = u^2 + A u + 1, never 0 (A^2 - 4 is no square). On the curve x^2 = -486664 u / q,
  // on the twist x^2 = -486660 u / q; for u other than 0 exactly one is a square.
  square(s.q, s.u);
  mul_small(t[0], s.u, 486662);
  add(s.q, s.q, t[0]);
  add(s.q, s.q, one);
  carry_once(s.q);
  mul_small(t[0], s.u, 486664);
  sub(s.n_curve, zero, t[0]);
  carry_once(s.n_curve);
  mul_small(t[0], s.u, 486660);
  sub(s.n_twist, zero, t[0]);
  carry_once(s.n_twist);
  const u64 on_curve = square_root_ratio(s.root_curve, s.n_curve, s.q, t);
  square_root_ratio(s.root_twist, s.n_twist, s.q, t);
  s.twist = 1 ^ on_curve;
  table.twist = s.twist;

  // y = (u - 1) / (u + 1) on the curve, (u + 1) / (u - 1) on the twist: neither divides by
  // 0, since -1 is on the twist only and 1 on the curve only.
  add(t[0], s.u, one);
  sub(t[1], s.u, one);
  cswap(t[0], t[1], s.twist);  // t[0] the denominator, t[1] the numerator
  invert(s.inv, t[0], t[2], t[3]);
  mul(s.y, t[1], s.inv);
  s.two_d = two_d_curve;
  cmove(s.two_d, two_d_twist, s.twist);
  s.base.x = s.root_curve;
  cmove(s.base.x, s.root_twist, s.twist);
  s.base.y = s.y;
  s.base.z = one;
  mul(s.base.t, s.base.x, s.base.y);

  // Row j: 1..8 times 256^j P by additions; 8 * 256^j P doubled five times is the next base.
  for (int j = 0; j < 32; ++j) {
    edwards_extended* row = s.points + 8 * j;
    row[0] = s.base;
    for (int m = 1; m < 8; ++m) {
      row[m] = row[m - 1];
      add_extended(row[m], s.base, s.two_d, t);
    }
    s.base = row[7];
    for (int i = 0; i < 5; ++i) double_point(s.base, t);
  }

  // Every Z inverted with one inversion (Montgomery's trick); Z is never 0 on a complete model.
  s.prefix[0] = s.points[0].z;
  for (int i = 1; i < 256; ++i) mul(s.prefix[i], s.prefix[i - 1], s.points[i].z);
  invert(s.inv, s.prefix[255], t[0], t[1]);
  for (int i = 255; i > 0; --i) {
    mul(s.zinv, s.inv, s.prefix[i - 1]);
    mul(s.inv, s.inv, s.points[i].z);
    store_entry(table.rows[i / 8][i % 8], s.points[i], s.zinv, s.two_d, t);
  }
  store_entry(table.rows[0][0], s.points[0], s.inv, s.two_d, t);
}

namespace {

// w.t[0] : w.t[1] = the u-coordinate of k * P, projective, carried.
void multiply(fixed_point_state& w, const field_element& k, const x25519_point_table& table) {
  recode(w.digits, k);
  w.r.x = zero;  // the neutral point (0, 1)
  w.r.y = one;
  w.r.z = one;
  w.r.t = zero;
  // k = sum of d_i 16^i: the odd digits' terms first, each from row i / 2 (16 times too
  // small), then 16 times the sum, then the even digits' terms.
  for (int i = 1; i < 64; i += 2) {
    select_entry(w, table.rows[i / 2], w.digits[i]);
    add_precomputed(w.r, w.entry, w.t);
  }
  for (int i = 0; i < 4; ++i) double_point(w.r, w.t);
  for (int i = 0; i < 64; i += 2) {
    select_entry(w, table.rows[i / 2], w.digits[i]);
    add_precomputed(w.r, w.entry, w.t);
  }
  // u = (Z + Y) / (Z - Y) on the curve, (Z + Y) / (Y - Z) on the twist; the neutral point
  // gives Z - Y = 0, infinity, as the ladder's z = 0.
  add(w.t[0], w.r.z, w.r.y);
  sub(w.t[1], w.r.z, w.r.y);
  sub(w.t[2], w.r.y, w.r.z);
  cmove(w.t[1], w.t[2], table.twist);
}

}  // namespace

void x25519_fixed_point_projective(fixed_point_state& w, field_element& x, field_element& z,
                                   const field_element& k, const x25519_point_table& table) {
  multiply(w, k, table);
  to_field_element(x, w.t[0]);
  to_field_element(z, w.t[1]);
}

void x25519_fixed_point(fixed_point_state& w, field_element& x, const field_element& k,
                        const x25519_point_table& table) {
  multiply(w, k, table);
  invert(w.minus, w.t[1], w.t[2], w.t[3]);  // 0 at infinity, as RFC 7748 requires
  mul(w.t[0], w.t[0], w.minus);
  to_field_element(x, w.t[0]);
}

#else

bool x25519_fixed_point_available() { return false; }

void x25519_fixed_point_build(x25519_point_table&, table_build_scratch&, const field_element&) {}

void x25519_fixed_point_projective(fixed_point_state&, field_element&, field_element&,
                                   const field_element&, const x25519_point_table&) {}

void x25519_fixed_point(fixed_point_state&, field_element&, const field_element&,
                        const x25519_point_table&) {}

#endif
