// Constant-time arithmetic modulo p = 2^255 - 19 on eight 32-bit limbs.
#include "crypto/field_arithmetic.h"

#include "crypto/constant_time.h"
#include "crypto/wipe.h"
#include "platform/always_inline.h"

namespace {

constexpr std::uint32_t low_31_bits = 0x7FFFFFFF;

// d = x when bit = 1, d = alt when bit = 0 (fe_select).
RIZUZOV_ALWAYS_INLINE void select_limbs(field_element& d, const field_element& alt,
                                        const field_element& x, std::uint32_t bit) {
  const std::uint32_t take_x = value_barrier(0 - bit);  // all ones or all zeros
  const std::uint32_t take_alt = ~take_x;
  // One barrier per limb keeps the loop scalar: vectorised (GCC 12 does at -O2), it reads the
  // eight limbs its caller has just stored one by one as two 16-byte loads, which cannot be
  // forwarded from those stores and stall for about 15 % of the ladder.
  for (int i = 0; i < 8; ++i) {
    d.limb[i] = value_barrier((x.limb[i] & take_x) | (alt.limb[i] & take_alt));
  }
}

// A column of the schoolbook product, kept as two 64-bit sums: the low and the high 32-bit
// halves of its products. Neither can overflow (a column has at most 8 products, and the
// carry in is below 2^36), so no add needs a carry out, on 64-bit and 32-bit machines alike.
struct column_sum {
  std::uint64_t low = 0;   // low halves, plus the carry from the previous column
  std::uint64_t high = 0;  // high halves, worth 2^32 each

  void add(std::uint64_t value) {
    low += static_cast<std::uint32_t>(value);
    high += value >> 32;
  }
  // The column's low 32 bits; the rest (below 2^36) becomes the carry that starts the next.
  std::uint32_t next_column() {
    const auto word = static_cast<std::uint32_t>(low);
    low = (low >> 32) + high;
    high = 0;
    return word;
  }
  void add_twice(std::uint64_t value) {
    add(value);
    add(value);
  }
};

std::uint64_t product(std::uint32_t x, std::uint32_t y) { return std::uint64_t{x} * y; }

// d = (r + 2^256 * overflow) mod p, for overflow < 2^26. Bit 255 and up are folded into
// s = (r mod 2^255) + 19 * bit 255 + 38 * overflow, below 2^255 + 2^32 < 2p; the final
// subtraction's t = s + 19 + 2^255 (mod 2^256) is formed in a second carry chain beside s.
RIZUZOV_ALWAYS_INLINE void fold_and_subtract(field_element& d, field_element& r, std::uint64_t overflow) {
  const std::uint64_t fold = 19 * std::uint64_t{r.limb[7] >> 31} + 38 * overflow;
  r.limb[7] &= low_31_bits;
  field_element s;
  field_element t;
  std::uint64_t cs = fold;
  std::uint64_t ct = fold + 19;
  for (int i = 0; i < 8; ++i) {
    cs += r.limb[i];
    ct += r.limb[i];
    s.limb[i] = static_cast<std::uint32_t>(cs);
    t.limb[i] = static_cast<std::uint32_t>(ct);
    cs >>= 32;
    ct >>= 32;
  }
  t.limb[7] += 0x80000000;  // + 2^255, the carry out of 2^256 dropped
  select_limbs(d, t, s, t.limb[7] >> 31);
}

// d = the 512-bit product w (sixteen words, least significant first) mod p, w below 2^510.
// Uses 2^256 = 38 and 2^255 = 19 (mod p): the low half with bit 255 cleared, plus 19 * that
// bit, plus 38 * the high half. Each column stays below 2^38; what ends at bit 256 and above
// (overflow <= 38) is folded once more with bit 255.
RIZUZOV_ALWAYS_INLINE void reduce_product(field_element& d, std::uint32_t* w) {
  field_element r;
  std::uint64_t c = 19 * std::uint64_t{w[7] >> 31};
  w[7] &= low_31_bits;
  for (int i = 0; i < 8; ++i) {
    c += w[i] + 38 * std::uint64_t{w[i + 8]};
    r.limb[i] = static_cast<std::uint32_t>(c);
    c >>= 32;
  }
  fold_and_subtract(d, r, c);
}

// Raises a to the power 2^n by n squarings; n is a public constant of the inversion chain.
void fe_square_times(field_element& d, const field_element& a, int n) {
  fe_square(d, a);
  for (int i = 1; i < n; ++i) fe_square(d, d);
}

}  // namespace

void fe_final_subtract(field_element& d, const field_element& s) {
  field_element t;
  std::uint64_t c = 19;
  for (int i = 0; i < 8; ++i) {
    c += s.limb[i];
    t.limb[i] = static_cast<std::uint32_t>(c);
    c >>= 32;
  }
  t.limb[7] += 0x80000000;  // + 2^255, the carry out of 2^256 dropped
  select_limbs(d, t, s, t.limb[7] >> 31);
}

void fe_add(field_element& d, const field_element& a, const field_element& b) {
  // s = a + b < 2p < 2^256 (no carry leaves limb 7), and beside it the final subtraction's
  // t = a + b + 19 + 2^255 (mod 2^256) = s - p.
  field_element s;
  field_element t;
  std::uint64_t cs = 0;
  std::uint64_t ct = 19;
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t sum = std::uint64_t{a.limb[i]} + b.limb[i];
    cs += sum;
    ct += sum;
    s.limb[i] = static_cast<std::uint32_t>(cs);
    t.limb[i] = static_cast<std::uint32_t>(ct);
    cs >>= 32;
    ct >>= 32;
  }
  t.limb[7] += 0x80000000;  // + 2^255, the carry out of 2^256 dropped
  select_limbs(d, t, s, t.limb[7] >> 31);
}

void fe_sub(field_element& d, const field_element& a, const field_element& b) {
  // s = a - b + p = a - b - 19 + 2^255, in (0, 2p); the final subtraction's t = s + 19 + 2^255
  // (mod 2^256) is simply a - b (mod 2^256), formed beside it. Borrows are signed carries in
  // [-2, 0] (arithmetic shift, defined since C++20).
  field_element s;
  field_element t;
  std::int64_t cs = -19;
  std::int64_t ct = 0;
  for (int i = 0; i < 8; ++i) {
    const std::int64_t difference = std::int64_t{a.limb[i]} - std::int64_t{b.limb[i]};
    cs += difference;
    ct += difference;
    if (i == 7) cs += 0x80000000;  // i is public: 2^255 goes into the top limb
    s.limb[i] = static_cast<std::uint32_t>(cs);
    t.limb[i] = static_cast<std::uint32_t>(ct);
    cs >>= 32;
    ct >>= 32;
  }
  select_limbs(d, t, s, t.limb[7] >> 31);
}

void fe_mul(field_element& d, const field_element& a, const field_element& b) {
  // The 512-bit product column by column, unrolled from
  //   for k = 0..14: { for i = max(0, k - 7)..min(k, 7): c.add(a[i] * b[k - i]);
  //                    w[k] = c.next_column(); }
  // Column k holds at most 8 products below 2^64 plus a carry below 2^36: each half-sum of
  // column_sum stays below 2^36, and so does the carry into the next column.
  const std::uint32_t a0 = a.limb[0], a1 = a.limb[1], a2 = a.limb[2], a3 = a.limb[3];
  const std::uint32_t a4 = a.limb[4], a5 = a.limb[5], a6 = a.limb[6], a7 = a.limb[7];
  const std::uint32_t b0 = b.limb[0], b1 = b.limb[1], b2 = b.limb[2], b3 = b.limb[3];
  const std::uint32_t b4 = b.limb[4], b5 = b.limb[5], b6 = b.limb[6], b7 = b.limb[7];
  std::uint32_t w[16];
  column_sum c;
  c.add(product(a0, b0));
  w[0] = c.next_column();
  c.add(product(a0, b1)); c.add(product(a1, b0));
  w[1] = c.next_column();
  c.add(product(a0, b2)); c.add(product(a1, b1)); c.add(product(a2, b0));
  w[2] = c.next_column();
  c.add(product(a0, b3)); c.add(product(a1, b2)); c.add(product(a2, b1)); c.add(product(a3, b0));
  w[3] = c.next_column();
  c.add(product(a0, b4)); c.add(product(a1, b3)); c.add(product(a2, b2)); c.add(product(a3, b1));
  c.add(product(a4, b0));
  w[4] = c.next_column();
  c.add(product(a0, b5)); c.add(product(a1, b4)); c.add(product(a2, b3)); c.add(product(a3, b2));
  c.add(product(a4, b1)); c.add(product(a5, b0));
  w[5] = c.next_column();
  c.add(product(a0, b6)); c.add(product(a1, b5)); c.add(product(a2, b4)); c.add(product(a3, b3));
  c.add(product(a4, b2)); c.add(product(a5, b1)); c.add(product(a6, b0));
  w[6] = c.next_column();
  c.add(product(a0, b7)); c.add(product(a1, b6)); c.add(product(a2, b5)); c.add(product(a3, b4));
  c.add(product(a4, b3)); c.add(product(a5, b2)); c.add(product(a6, b1)); c.add(product(a7, b0));
  w[7] = c.next_column();
  c.add(product(a1, b7)); c.add(product(a2, b6)); c.add(product(a3, b5)); c.add(product(a4, b4));
  c.add(product(a5, b3)); c.add(product(a6, b2)); c.add(product(a7, b1));
  w[8] = c.next_column();
  c.add(product(a2, b7)); c.add(product(a3, b6)); c.add(product(a4, b5)); c.add(product(a5, b4));
  c.add(product(a6, b3)); c.add(product(a7, b2));
  w[9] = c.next_column();
  c.add(product(a3, b7)); c.add(product(a4, b6)); c.add(product(a5, b5)); c.add(product(a6, b4));
  c.add(product(a7, b3));
  w[10] = c.next_column();
  c.add(product(a4, b7)); c.add(product(a5, b6)); c.add(product(a6, b5)); c.add(product(a7, b4));
  w[11] = c.next_column();
  c.add(product(a5, b7)); c.add(product(a6, b6)); c.add(product(a7, b5));
  w[12] = c.next_column();
  c.add(product(a6, b7)); c.add(product(a7, b6));
  w[13] = c.next_column();
  c.add(product(a7, b7));
  w[14] = c.next_column();
  w[15] = c.next_column();  // the product is below 2^510
  reduce_product(d, w);
}

void fe_square(field_element& d, const field_element& a) {
  // The 512-bit square column by column, unrolled from
  //   for k = 0..14: { for i < k - i: c.add_twice(a[i] * a[k - i]);
  //                    if k is even: c.add(a[k/2]^2);  w[k] = c.next_column(); }
  // At most 4 doubled products and one square per column: below 2^68 with the carry.
  const std::uint32_t a0 = a.limb[0], a1 = a.limb[1], a2 = a.limb[2], a3 = a.limb[3];
  const std::uint32_t a4 = a.limb[4], a5 = a.limb[5], a6 = a.limb[6], a7 = a.limb[7];
  std::uint32_t w[16];
  column_sum c;
  c.add(product(a0, a0));
  w[0] = c.next_column();
  c.add_twice(product(a0, a1));
  w[1] = c.next_column();
  c.add_twice(product(a0, a2)); c.add(product(a1, a1));
  w[2] = c.next_column();
  c.add_twice(product(a0, a3)); c.add_twice(product(a1, a2));
  w[3] = c.next_column();
  c.add_twice(product(a0, a4)); c.add_twice(product(a1, a3)); c.add(product(a2, a2));
  w[4] = c.next_column();
  c.add_twice(product(a0, a5)); c.add_twice(product(a1, a4)); c.add_twice(product(a2, a3));
  w[5] = c.next_column();
  c.add_twice(product(a0, a6)); c.add_twice(product(a1, a5)); c.add_twice(product(a2, a4));
  c.add(product(a3, a3));
  w[6] = c.next_column();
  c.add_twice(product(a0, a7)); c.add_twice(product(a1, a6)); c.add_twice(product(a2, a5));
  c.add_twice(product(a3, a4));
  w[7] = c.next_column();
  c.add_twice(product(a1, a7)); c.add_twice(product(a2, a6)); c.add_twice(product(a3, a5));
  c.add(product(a4, a4));
  w[8] = c.next_column();
  c.add_twice(product(a2, a7)); c.add_twice(product(a3, a6)); c.add_twice(product(a4, a5));
  w[9] = c.next_column();
  c.add_twice(product(a3, a7)); c.add_twice(product(a4, a6)); c.add(product(a5, a5));
  w[10] = c.next_column();
  c.add_twice(product(a4, a7)); c.add_twice(product(a5, a6));
  w[11] = c.next_column();
  c.add_twice(product(a5, a7)); c.add(product(a6, a6));
  w[12] = c.next_column();
  c.add_twice(product(a6, a7));
  w[13] = c.next_column();
  c.add(product(a7, a7));
  w[14] = c.next_column();
  w[15] = c.next_column();
  reduce_product(d, w);
}

void fe_mul121666(field_element& d, const field_element& a) {
  // 121666 < 2^17, so the ninth (overflow) word is below 2^17.
  field_element r;
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) {
    c += std::uint64_t{a.limb[i]} * 121666;
    r.limb[i] = static_cast<std::uint32_t>(c);
    c >>= 32;
  }
  fold_and_subtract(d, r, c);
}

void fe_invert(field_element& d, const field_element& z) {
  // z^(p - 2) = z^(2^255 - 21) by a fixed chain (254 squarings, 15 multiplications); in
  // the comments e_k stands for z^(2^k - 1). z is only read, so d may be z.
  field_element t0;
  field_element t1;
  fe_square(t0, z);
  fe_mul(t0, t0, z);              // e_2
  fe_square(t0, t0);
  fe_mul(t0, t0, z);              // e_3
  fe_square_times(t1, t0, 3);
  fe_mul(t0, t1, t0);             // e_6
  fe_square(t0, t0);
  fe_mul(t0, t0, z);              // e_7
  fe_square_times(t1, t0, 7);
  fe_mul(t0, t1, t0);             // e_14
  fe_square(t0, t0);
  fe_mul(t0, t0, z);              // e_15
  fe_square_times(t1, t0, 15);
  fe_mul(t0, t1, t0);             // e_30
  fe_square(t0, t0);
  fe_mul(t0, t0, z);              // e_31
  fe_square_times(t1, t0, 31);
  fe_mul(t0, t1, t0);             // e_62
  fe_square_times(t1, t0, 62);
  fe_mul(t0, t1, t0);             // e_124
  fe_square(t0, t0);
  fe_mul(t0, t0, z);              // e_125
  fe_square_times(t1, t0, 125);
  fe_mul(t0, t1, t0);             // e_250
  fe_square_times(t0, t0, 2);
  fe_mul(t0, t0, z);              // z^(2^252 - 3)
  fe_square_times(t0, t0, 2);
  fe_mul(t0, t0, z);              // z^(2^254 - 11)
  fe_square(t0, t0);
  fe_mul(d, t0, z);               // z^(2^255 - 21)
  secure_wipe(&t0, sizeof t0);
  secure_wipe(&t1, sizeof t1);
}

void fe_cswap(field_element& a, field_element& b, std::uint32_t bit) {
  const std::uint32_t mask = value_barrier(0 - bit);  // all ones or all zeros
  for (int i = 0; i < 8; ++i) {
    // Kept scalar by the barrier, for the reason given at select_limbs.
    const std::uint32_t t = value_barrier(mask & (a.limb[i] ^ b.limb[i]));
    a.limb[i] ^= t;
    b.limb[i] ^= t;
  }
}

void fe_select(field_element& d, const field_element& alt, const field_element& x,
               std::uint32_t bit) {
  select_limbs(d, alt, x, bit);
}

void fe_from_bytes(field_element& d, const std::uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* b = bytes + 4 * i;
    d.limb[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                std::uint32_t{b[3]} << 24;
  }
}

void fe_to_bytes(std::uint8_t* bytes, const field_element& a) {
  for (int i = 0; i < 8; ++i) {
    bytes[4 * i] = static_cast<std::uint8_t>(a.limb[i]);
    bytes[4 * i + 1] = static_cast<std::uint8_t>(a.limb[i] >> 8);
    bytes[4 * i + 2] = static_cast<std::uint8_t>(a.limb[i] >> 16);
    bytes[4 * i + 3] = static_cast<std::uint8_t>(a.limb[i] >> 24);
  }
}
