// The Montgomery ladder with AVX2: the four coordinates of a ladder step in four lanes.
#pragma once

#include "crypto/field_arithmetic.h"

// True when this build has the AVX2 ladder (x86-64 outside Windows) and the running CPU and
// operating system support AVX2.
bool x25519_avx2_available();

// The ladder of RFC 7748 section 5 on the clamped scalar k and the canonical point u:
// (x2 : z2) = k * u, canonical, the very values the portable ladder gives. Secret inputs k
// and u; no branch or memory index depends on them, and the ladder's own state is wiped
// before it returns. Only call when x25519_avx2_available() is true.
void x25519_avx2_ladder(field_element& x2, field_element& z2, const field_element& k,
                        const field_element& u);

// For tests: the ladder's lane operations on four pairs at once, lane j on a[j] and b[j]:
// a + b, a - b, a * b and 121666 * a + b, all mod p. Only call when x25519_avx2_available().
struct lane_results {
  field_element sum[4];
  field_element difference[4];
  field_element product[4];
  field_element small_product_sum[4];
};
void x25519_avx2_lane_operations(lane_results& out, const field_element a[4], const field_element b[4]);
