// The Montgomery ladder with AVX2: the four coordinates of a ladder step in four lanes.
#include "crypto/x25519_avx2.h"

#if defined(__x86_64__) && !defined(_WIN32)
// Not on Windows: its 64-bit ABI gives no 32-byte aligned stack, and GCC spills 32-byte
// registers there with aligned stores. Not on 32-bit x86, where the portable ladder stays.
#define RIZUZOV_X25519_AVX2 1
#include <immintrin.h>
#endif

#include "crypto/constant_time.h"
#include "crypto/wipe.h"
#include "platform/cpu_features.h"

#if defined(RIZUZOV_X25519_AVX2)

// Every function of this file that touches a 32-byte register carries the attribute, so the
// rest of the build keeps the baseline instruction set and nothing here is inlined into it.
#define RIZUZOV_AVX2 __attribute__((target("avx2")))

namespace {

// Four field elements side by side: limb[i] holds limb i of element j in its 64-bit lane j,
// below 2^32 (the upper half zero). Canonical after every operation, as field_element.
struct quad {
  __m256i limb[8];
};

// A ladder step's lanes. Masks have all 64 bits of a lane set or clear.
constexpr int lane0 = 0x03, lane1 = 0x0C, lane2 = 0x30, lane3 = 0xC0;  // _mm256_blend_epi32

RIZUZOV_AVX2 inline __m256i low_32_bits() { return _mm256_set1_epi64x(0xFFFFFFFF); }

RIZUZOV_AVX2 inline __m256i add(__m256i x, __m256i y) { return _mm256_add_epi64(x, y); }

// Shared end of every operation: d = s mod p, from s (eight limbs, s < 2p) and
// t = s + 19 + 2^255 mod 2^256 = s - p, whose bit 255 is set exactly when s < p.
RIZUZOV_AVX2 inline void select_reduced(quad& d, const quad& s, const quad& t) {
  const __m256i keep_s = _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_srli_epi64(t.limb[7], 31));
  for (int i = 0; i < 8; ++i) {
    d.limb[i] = _mm256_xor_si256(
        t.limb[i], _mm256_and_si256(_mm256_xor_si256(s.limb[i], t.limb[i]), keep_s));
  }
}

// Lane by lane: d = (a + b) mod p where `subtract` is clear, d = (a - b) mod p where it is set.
// a - b is formed as a + ~b + 1 (mod 2^256): then s = a + ~b + (p + 1) = a - b + p, in
// (0, 2p), and t = a + ~b + 1 = s - p; for a sum, s = a + b and t = a + b + 19 + 2^255. Each
// column sum stays below 2^34.
RIZUZOV_AVX2 void add_or_subtract(quad& d, const quad& a, const quad& b, __m256i subtract) {
  const __m256i mask = low_32_bits();
  const __m256i invert = _mm256_and_si256(subtract, mask);
  // p + 1 = 2^255 - 18 in limbs, for the subtracting lanes.
  const __m256i p_plus_one_0 = _mm256_and_si256(subtract, _mm256_set1_epi64x(0xFFFFFFEE));
  const __m256i p_plus_one_7 = _mm256_and_si256(subtract, _mm256_set1_epi64x(0x7FFFFFFF));
  // t's constant: 1 in limb 0 for a difference; 19 in limb 0 and 2^31 in limb 7 for a sum.
  const __m256i t_0 = _mm256_blendv_epi8(_mm256_set1_epi64x(19), _mm256_set1_epi64x(1), subtract);
  const __m256i t_7 = _mm256_andnot_si256(subtract, _mm256_set1_epi64x(0x80000000));
  quad s;
  quad t;
  __m256i cs = _mm256_setzero_si256();
  __m256i ct = _mm256_setzero_si256();
  for (int i = 0; i < 8; ++i) {  // i is public
    const __m256i sum = add(a.limb[i], _mm256_xor_si256(b.limb[i], invert));
    const __m256i ks = i == 0 ? p_plus_one_0 : i == 7 ? p_plus_one_7 : invert;
    const __m256i kt = i == 0 ? t_0 : i == 7 ? t_7 : _mm256_setzero_si256();
    cs = add(add(_mm256_srli_epi64(cs, 32), sum), ks);
    ct = add(add(_mm256_srli_epi64(ct, 32), sum), kt);
    s.limb[i] = _mm256_and_si256(cs, mask);
    t.limb[i] = _mm256_and_si256(ct, mask);
  }
  select_reduced(d, s, t);
}

// These are always inlined into the ladder step: called, each passes its quads through
// memory and the step waits on the stores (about 7 % of the ladder).
#define RIZUZOV_AVX2_INLINE RIZUZOV_AVX2 inline __attribute__((always_inline))

// d = (r + 2^256 * overflow) mod p, for 32-bit limbs r and overflow < 2^26: bit 255 and up
// are folded into s = (r mod 2^255) + 19 * bit 255 + 38 * overflow < 2^255 + 2^32 < 2p, and
// beside it t = s + 19 + 2^255 (mod 2^256).
RIZUZOV_AVX2_INLINE void fold_and_reduce(quad& d, quad& r, __m256i overflow) {
  const __m256i mask = low_32_bits();
  const __m256i bit_255 = _mm256_srli_epi64(r.limb[7], 31);
  const __m256i fold = add(_mm256_mul_epu32(bit_255, _mm256_set1_epi64x(19)),
                           _mm256_mul_epu32(overflow, _mm256_set1_epi64x(38)));
  r.limb[7] = _mm256_and_si256(r.limb[7], _mm256_set1_epi64x(0x7FFFFFFF));
  quad s;
  quad t;
  __m256i cs = fold;
  __m256i ct = add(fold, _mm256_set1_epi64x(19));
  for (int i = 0; i < 8; ++i) {
    cs = add(cs, r.limb[i]);
    ct = add(ct, r.limb[i]);
    s.limb[i] = _mm256_and_si256(cs, mask);
    t.limb[i] = _mm256_and_si256(ct, mask);
    cs = _mm256_srli_epi64(cs, 32);
    ct = _mm256_srli_epi64(ct, 32);
  }
  t.limb[7] = _mm256_xor_si256(t.limb[7], _mm256_set1_epi64x(0x80000000));  // + 2^255
  select_reduced(d, s, t);
}

// Lane by lane: d = (m * a + b) mod p for the small factor m of each lane (m < 2^17); the
// overflow word is below 2^18.
RIZUZOV_AVX2_INLINE void multiply_small_add(quad& d, const quad& a, __m256i m, const quad& b) {
  const __m256i mask = low_32_bits();
  quad r;
  __m256i c = _mm256_setzero_si256();
  for (int i = 0; i < 8; ++i) {
    c = add(add(c, b.limb[i]), _mm256_mul_epu32(a.limb[i], m));
    r.limb[i] = _mm256_and_si256(c, mask);
    c = _mm256_srli_epi64(c, 32);
  }
  fold_and_reduce(d, r, c);
}

// 38 x for x < 2^58, without a 64-bit multiplication.
RIZUZOV_AVX2 inline __m256i times_38(__m256i x) {
  return add(add(_mm256_slli_epi64(x, 5), _mm256_slli_epi64(x, 2)), _mm256_slli_epi64(x, 1));
}

// Lane by lane: d = (a * b) mod p, 32 x 32 -> 64-bit products (vpmuludq).
RIZUZOV_AVX2_INLINE void multiply(quad& d, const quad& a, const quad& b) {
  // Column k of the schoolbook product, unrolled from the loops. A column holds at most eight
  // products below 2^64, so its sum does not fit a lane: `sum` keeps it mod 2^64 and `high`
  // the sum of the products' upper halves; sum - high * 2^32 is then exactly the sum of the
  // lower halves (below 2^35). Column k is worth that plus the previous column's `high`,
  // below 2^36.
  __m256i column[16];
  __m256i carried = _mm256_setzero_si256();
#pragma GCC unroll 15
  for (int k = 0; k < 15; ++k) {
    __m256i sum = _mm256_setzero_si256();
    __m256i high = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int i = k < 8 ? 0 : k - 7; i <= (k < 8 ? k : 7); ++i) {
      const __m256i product = _mm256_mul_epu32(a.limb[i], b.limb[k - i]);
      sum = add(sum, product);
      high = add(high, _mm256_srli_epi64(product, 32));
    }
    column[k] = add(_mm256_sub_epi64(sum, _mm256_slli_epi64(high, 32)), carried);
    carried = high;
  }
  column[15] = carried;

  // 2^256 = 38 (mod p): r_k = column k + 38 * column (k + 8), below 39 * 2^36 < 2^42, in one
  // carry chain; its carry out of limb 7 (below 2^11) is worth 38 each, and bit 255 19.
  const __m256i mask = low_32_bits();
  quad r;
  __m256i c = _mm256_setzero_si256();
  for (int k = 0; k < 8; ++k) {
    c = add(add(_mm256_srli_epi64(c, 32), column[k]), times_38(column[k + 8]));
    r.limb[k] = _mm256_and_si256(c, mask);
  }
  fold_and_reduce(d, r, _mm256_srli_epi64(c, 32));
}

// d = b in the lanes of `lanes` (blend mask), a elsewhere.
template <int lanes>
RIZUZOV_AVX2 void blend(quad& d, const quad& a, const quad& b) {
  for (int i = 0; i < 8; ++i) d.limb[i] = _mm256_blend_epi32(a.limb[i], b.limb[i], lanes);
}

// A lane order for _mm256_permute4x64_epi64. A constant, not a function: unoptimised builds
// define the intrinsic as a macro whose order must be a constant expression.
template <int l0, int l1, int l2, int l3>
constexpr int order = l0 | l1 << 2 | l2 << 4 | l3 << 6;

// Everything the ladder holds, in one place for one wipe.
struct ladder_state {
  quad x;  // x2, x2, x3, x3
  quad z;  // z2, z2, z3, z3
  quad l;
  quad a;
  quad b;
  quad r;
  quad m;
  quad n;
  quad t;
  field_element u;
  field_element square;
  field_element z3;
};

// Exchanges lanes 0, 1 with lanes 2, 3 where `swap` is all ones: (x2, z2) with (x3, z3).
RIZUZOV_AVX2 void swap_halves(quad& d, __m256i swap) {
  for (int i = 0; i < 8; ++i) {
    const __m256i v = d.limb[i];
    const __m256i other = _mm256_permute4x64_epi64(v, (order<2, 3, 0, 1>));
    d.limb[i] = _mm256_xor_si256(v, _mm256_and_si256(_mm256_xor_si256(v, other), swap));
  }
}

// Lane 0 or 2 (public) of each limb, taken from the register itself: no copy of the secret
// in memory to wipe on every step.
template <int lane>
RIZUZOV_AVX2 void get_lane(field_element& d, const quad& x) {
  static_assert(lane == 0 || lane == 2);
  for (int i = 0; i < 8; ++i) {
    __m128i half;
    if constexpr (lane == 0) {
      half = _mm256_castsi256_si128(x.limb[i]);
    } else {
      half = _mm256_extracti128_si256(x.limb[i], 1);
    }
    d.limb[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(half));
  }
}

// d = x in lanes `lanes` (blend mask), a elsewhere.
RIZUZOV_AVX2 void set_lanes(quad& d, const quad& a, const field_element& x, int lanes) {
  for (int i = 0; i < 8; ++i) {
    const __m256i v = _mm256_set1_epi64x(x.limb[i]);
    // lanes is one of three public constants
    d.limb[i] = lanes == (lane0 | lane1) ? _mm256_blend_epi32(a.limb[i], v, lane0 | lane1)
                : lanes == (lane2 | lane3) ? _mm256_blend_epi32(a.limb[i], v, lane2 | lane3)
                                           : v;
  }
}

// The step formulas are those of the portable ladder (x25519.cpp): two multiplications of
// four lanes, one of one, instead of ten one after the other.
RIZUZOV_AVX2 void ladder(ladder_state& w, const field_element& k, const field_element& u) {
  field_element one{};
  one.limb[0] = 1;
  const field_element zero{};
  w.u = u;
  set_lanes(w.x, w.x, u, ~0);        // x3 = u
  set_lanes(w.x, w.x, one, lane0 | lane1);   // x2 = 1
  set_lanes(w.z, w.x, one, ~0);      // z3 = 1
  set_lanes(w.z, w.z, zero, lane0 | lane1);  // z2 = 0

  const __m256i subtract_1_3 = _mm256_set_epi64x(-1, 0, -1, 0);
  const __m256i subtract_2_3 = _mm256_set_epi64x(-1, -1, 0, 0);
  const __m256i a24_in_lane_3 = _mm256_set_epi64x(121666, 0, 0, 0);
  const __m256i zero_limb = _mm256_setzero_si256();
  std::uint32_t previous = 0;
  for (int i = 254; i >= 0; --i) {  // public count: always 255 steps
    // i is public, so the limb index and the shift are too.
    const std::uint32_t bit = (k.limb[i / 32] >> (i % 32)) & 1;
    const __m256i swap = _mm256_set1_epi64x(
        static_cast<long long>(value_barrier(0 - std::uint64_t{bit ^ previous})));
    previous = bit;
    swap_halves(w.x, swap);
    swap_halves(w.z, swap);
    add_or_subtract(w.l, w.x, w.z, subtract_1_3);  // A, B, C, D
    for (int l = 0; l < 8; ++l) {
      w.a.limb[l] = _mm256_permute4x64_epi64(w.l.limb[l], (order<3, 2, 0, 1>));  // D, C, A, B
      w.b.limb[l] = _mm256_permute4x64_epi64(w.l.limb[l], (order<0, 1, 0, 1>));  // A, B, A, B
    }
    multiply(w.r, w.a, w.b);  // DA, CB, AA, BB
    for (int l = 0; l < 8; ++l) {
      const __m256i r = w.r.limb[l];
      w.a.limb[l] = _mm256_permute4x64_epi64(r, (order<2, 0, 0, 2>));  // AA, DA, DA, AA
      w.b.limb[l] = _mm256_blend_epi32(_mm256_permute4x64_epi64(r, (order<0, 1, 1, 3>)),
                                       zero_limb, lane0);  // 0, CB, CB, BB
      w.n.limb[l] = _mm256_permute4x64_epi64(r, (order<3, 0, 0, 3>));  // BB, ., ., BB
    }
    add_or_subtract(w.m, w.a, w.b, subtract_2_3);       // AA, DA + CB, DA - CB, E
    multiply_small_add(w.t, w.m, a24_in_lane_3, w.n);  // BB, ., ., BB + 121666 E
    blend<lane1 | lane2>(w.n, w.t, w.m);                // BB, DA + CB, DA - CB, BB + 121666 E
    multiply(w.t, w.m, w.n);                            // x2 = AA BB, x3 = (DA + CB)^2,
                                                        // (DA - CB)^2, z2 = E (BB + 121666 E)
    get_lane<2>(w.square, w.t);
    fe_mul(w.z3, w.square, w.u);  // z3 = u (DA - CB)^2
    for (int l = 0; l < 8; ++l) {
      const __m256i t = w.t.limb[l];
      w.x.limb[l] = _mm256_permute4x64_epi64(t, (order<0, 0, 1, 1>));  // x2, x2, x3, x3
      w.z.limb[l] = _mm256_blend_epi32(_mm256_permute4x64_epi64(t, (order<3, 3, 3, 3>)),
                                       _mm256_set1_epi64x(w.z3.limb[l]),
                                       lane2 | lane3);  // z2, z2, z3, z3
    }
  }
  const __m256i swap =
      _mm256_set1_epi64x(static_cast<long long>(value_barrier(0 - std::uint64_t{previous})));
  swap_halves(w.x, swap);
  swap_halves(w.z, swap);
}

}  // namespace

bool x25519_avx2_available() {
  static const bool available = cpu_has_avx2();  // asked once per process
  return available;
}

RIZUZOV_AVX2 void x25519_avx2_ladder(field_element& x2, field_element& z2,
                                     const field_element& k, const field_element& u) {
  ladder_state w;
  ladder(w, k, u);
  get_lane<0>(x2, w.x);
  get_lane<0>(z2, w.z);
  secure_wipe(&w, sizeof w);
}

namespace {

RIZUZOV_AVX2 void load_lanes(quad& d, const field_element x[4]) {
  for (int i = 0; i < 8; ++i) d.limb[i] = _mm256_setr_epi64x(x[0].limb[i], x[1].limb[i], x[2].limb[i], x[3].limb[i]);
}

RIZUZOV_AVX2 void store_lanes(field_element d[4], const quad& x) {
  alignas(32) std::uint64_t lanes[4];
  for (int i = 0; i < 8; ++i) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), x.limb[i]);
    for (int j = 0; j < 4; ++j) d[j].limb[i] = static_cast<std::uint32_t>(lanes[j]);
  }
}

}  // namespace

RIZUZOV_AVX2 void x25519_avx2_lane_operations(lane_results& out, const field_element a[4],
                                              const field_element b[4]) {
  quad qa;
  quad qb;
  quad d;
  load_lanes(qa, a);
  load_lanes(qb, b);
  add_or_subtract(d, qa, qb, _mm256_setzero_si256());
  store_lanes(out.sum, d);
  add_or_subtract(d, qa, qb, _mm256_set1_epi64x(-1));
  store_lanes(out.difference, d);
  multiply(d, qa, qb);
  store_lanes(out.product, d);
  multiply_small_add(d, qa, _mm256_set1_epi64x(121666), qb);
  store_lanes(out.small_product_sum, d);
}

#else

bool x25519_avx2_available() { return false; }

void x25519_avx2_lane_operations(lane_results&, const field_element*, const field_element*) {}

void x25519_avx2_ladder(field_element&, field_element&, const field_element&,
                        const field_element&) {}

#endif
