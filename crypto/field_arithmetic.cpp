// Constant-time arithmetic modulo p = 2^255 - 19 on eight 32-bit limbs.
#include "crypto/field_arithmetic.h"

#include "crypto/wipe.h"

namespace {

constexpr std::uint32_t low_31_bits = 0x7FFFFFFF;

// The value r + 2^256 * overflow, r's bit 255 included, folded below 2^255 + 1463 (< 2p)
// with 2^255 = 19 and 2^256 = 38 (mod p): limb 0 receives 19 * bit 255 + 38 * overflow.
// Requires overflow < 2^26 so the first column cannot overflow 64 bits.
void fold_high_bits(field_element& r, std::uint64_t overflow) {
  std::uint64_t c = 19 * std::uint64_t{r.limb[7] >> 31} + 38 * overflow;
  r.limb[7] &= low_31_bits;
  for (int i = 0; i < 8; ++i) {
    c += r.limb[i];
    r.limb[i] = static_cast<std::uint32_t>(c);
    c >>= 32;
  }
}

// Raises a to the power 2^n by n squarings; n is a public constant of the inversion chain.
void fe_square_times(field_element& d, const field_element& a, int n) {
  fe_mul(d, a, a);
  for (int i = 1; i < n; ++i) fe_mul(d, d, d);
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
  fe_select(d, t, s, t.limb[7] >> 31);
}

void fe_add(field_element& d, const field_element& a, const field_element& b) {
  // a + b < 2p < 2^256: no carry leaves limb 7.
  field_element s;
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) {
    c += std::uint64_t{a.limb[i]} + b.limb[i];
    s.limb[i] = static_cast<std::uint32_t>(c);
    c >>= 32;
  }
  fe_final_subtract(d, s);
}

void fe_sub(field_element& d, const field_element& a, const field_element& b) {
  // s = a - b + p = a - b - 19 + 2^255, in (0, 2p). The borrow is a signed carry in [-2, 0]
  // (arithmetic shift, defined since C++20).
  field_element s;
  std::int64_t c = -19;
  for (int i = 0; i < 8; ++i) {
    c += std::int64_t{a.limb[i]} - std::int64_t{b.limb[i]};
    if (i == 7) c += 0x80000000;  // i is public: 2^255 goes into the top limb
    s.limb[i] = static_cast<std::uint32_t>(c);
    c >>= 32;
  }
  fe_final_subtract(d, s);
}

void fe_mul(field_element& d, const field_element& a, const field_element& b) {
  // Column k of the 512-bit product is the sum of a[i] * b[k - i]. Each 64-bit product is
  // split into halves: at most 8 of each per column, so both sums stay below 2^35 and the
  // carry into the next column below 2^36.
  std::uint32_t w[16];
  std::uint64_t carry = 0;
  for (int k = 0; k < 15; ++k) {
    const int first = k < 8 ? 0 : k - 7;  // public bounds of the column
    const int last = k < 8 ? k : 7;
    std::uint64_t low = carry;
    std::uint64_t high = 0;
    for (int i = first; i <= last; ++i) {
      const std::uint64_t product = std::uint64_t{a.limb[i]} * b.limb[k - i];
      low += product & 0xFFFFFFFF;
      high += product >> 32;
    }
    w[k] = static_cast<std::uint32_t>(low);
    carry = (low >> 32) + high;
  }
  w[15] = static_cast<std::uint32_t>(carry);  // the product is below 2^510

  // Reduction with 2^256 = 38 and 2^255 = 19 (mod p): low half with bit 255 cleared, plus
  // 19 * that bit, plus 38 * high half. Each column stays below 2^38; what ends at bit 255
  // and above (overflow <= 38) is folded once more.
  field_element r;
  std::uint64_t c = 19 * std::uint64_t{w[7] >> 31};
  w[7] &= low_31_bits;
  for (int i = 0; i < 8; ++i) {
    c += w[i] + 38 * std::uint64_t{w[i + 8]};
    r.limb[i] = static_cast<std::uint32_t>(c);
    c >>= 32;
  }
  fold_high_bits(r, c);
  fe_final_subtract(d, r);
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
  fold_high_bits(r, c);
  fe_final_subtract(d, r);
}

void fe_invert(field_element& d, const field_element& z) {
  // z^(p - 2) = z^(2^255 - 21) by a fixed chain (254 squarings, 15 multiplications); in
  // the comments e_k stands for z^(2^k - 1). z is only read, so d may be z.
  field_element t0;
  field_element t1;
  fe_mul(t0, z, z);
  fe_mul(t0, t0, z);              // e_2
  fe_mul(t0, t0, t0);
  fe_mul(t0, t0, z);              // e_3
  fe_square_times(t1, t0, 3);
  fe_mul(t0, t1, t0);             // e_6
  fe_mul(t0, t0, t0);
  fe_mul(t0, t0, z);              // e_7
  fe_square_times(t1, t0, 7);
  fe_mul(t0, t1, t0);             // e_14
  fe_mul(t0, t0, t0);
  fe_mul(t0, t0, z);              // e_15
  fe_square_times(t1, t0, 15);
  fe_mul(t0, t1, t0);             // e_30
  fe_mul(t0, t0, t0);
  fe_mul(t0, t0, z);              // e_31
  fe_square_times(t1, t0, 31);
  fe_mul(t0, t1, t0);             // e_62
  fe_square_times(t1, t0, 62);
  fe_mul(t0, t1, t0);             // e_124
  fe_mul(t0, t0, t0);
  fe_mul(t0, t0, z);              // e_125
  fe_square_times(t1, t0, 125);
  fe_mul(t0, t1, t0);             // e_250
  fe_square_times(t0, t0, 2);
  fe_mul(t0, t0, z);              // z^(2^252 - 3)
  fe_square_times(t0, t0, 2);
  fe_mul(t0, t0, z);              // z^(2^254 - 11)
  fe_mul(t0, t0, t0);
  fe_mul(d, t0, z);               // z^(2^255 - 21)
  secure_wipe(&t0, sizeof t0);
  secure_wipe(&t1, sizeof t1);
}

void fe_cswap(field_element& a, field_element& b, std::uint32_t bit) {
  const std::uint32_t mask = 0 - bit;  // all ones or all zeros
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t t = mask & (a.limb[i] ^ b.limb[i]);
    a.limb[i] ^= t;
    b.limb[i] ^= t;
  }
}

void fe_select(field_element& d, const field_element& alt, const field_element& x,
               std::uint32_t bit) {
  const std::uint32_t take_x = 0 - bit;
  const std::uint32_t take_alt = bit - 1;
  for (int i = 0; i < 8; ++i) d.limb[i] = (x.limb[i] & take_x) | (alt.limb[i] & take_alt);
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
