// X25519 on five 51-bit limbs with 64 x 64 -> 128-bit products, for 64-bit targets.
#pragma once

#include "crypto/field51.h"
#include "crypto/field_arithmetic.h"

// True when this build has the ladder: the compiler offers a 128-bit integer (64-bit GCC and
// clang targets: x86-64, AArch64; not 32-bit x86).
bool x25519_radix51_available();

#if defined(RIZUZOV_HAVE_FIELD51)
// Everything secret the ladder holds: part of the caller's heap workspace, which the caller
// wipes (the ladder leaves its values there).
struct radix51_ladder_state {
  field51::fe51 u;
  field51::fe51 x2;
  field51::fe51 z2;
  field51::fe51 x3;
  field51::fe51 z3;
  field51::fe51 t0;
  field51::fe51 t1;
  field51::fe51 t2;  // the inversion's
  field51::fe51 t3;
};
#else
struct radix51_ladder_state {
  unsigned char unused;
};
#endif

// x = the u-coordinate of k * u (RFC 7748 section 5: the ladder, then x2 / z2, 0 when z2 is
// 0), canonical, from the clamped scalar k and the canonical point u. Secret inputs k and u;
// no branch or memory index depends on them. Only call when x25519_radix51_available().
void x25519_radix51(radix51_ladder_state& w, field_element& x, const field_element& k,
                    const field_element& u);

// The ladder alone: (x : z) = k * u as the ladder ends (x2 and z2), both canonical, not
// divided. As x25519_radix51 otherwise.
void x25519_radix51_projective(radix51_ladder_state& w, field_element& x, field_element& z,
                               const field_element& k, const field_element& u);

// For tests: this ladder's field operations, each result brought back to canonical form.
// For canonical a and b, all mod p: the operations alone, and chained as the ladder chains
// them (a product's output into a difference or a sum, that into a square or a product),
// where the limbs reach their largest.
struct engine_operation_results {
  field_element sum;                // a + b
  field_element difference;         // a - b
  field_element product;            // a * b
  field_element square;             // a^2
  field_element small_product_sum;  // 121666 * a + b
  field_element chained;            // (a * b - b)^2 * (a * b + a) - 121666 * (b^2 - a^2)
  field_element inverse;            // a^(p - 2)
};
// Only call when x25519_radix51_available().
void x25519_radix51_operations(engine_operation_results& out, const field_element& a,
                               const field_element& b);
