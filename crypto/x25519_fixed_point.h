// X25519 with one point and many scalars: the point moved once to an Edwards model and a
// table of its multiples built once, then 64 table additions and 4 doublings a scalar, where
// the ladder takes 255 steps. For 64-bit targets (five 51-bit limbs, crypto/field51.h).
//
// A u-coordinate is on the curve or on its twist. A point on the curve is moved to the
// curve's Edwards form, -x^2 + y^2 = 1 + d x^2 y^2 with y = (u - 1) / (u + 1); one on the
// twist to the twist's own, -x^2 + y^2 = 1 + (1/d) x^2 y^2 with y = (u + 1) / (u - 1), whose
// points map back to u = (1 + y) / (y - 1). Both addition laws are complete (-1 a square, d
// and 1/d not), so every point, low-order ones included, gives k * u exactly as the ladder
// does, and u = 0 (the point (0, -1)) needs no case of its own. Which model a point takes
// is decided by masks, once per point.
#pragma once

#include <cstdint>

#include "crypto/field51.h"
#include "crypto/field_arithmetic.h"

// True when this build has the engine (as x25519_radix51_available()).
bool x25519_fixed_point_available();

#if defined(RIZUZOV_HAVE_FIELD51)
// A point (x, y) of either model as the additions take it: y + x, y - x and 2 d' x y, d' the
// model's d; carried limbs.
struct edwards_precomputed {
  field51::fe51 y_plus_x;
  field51::fe51 y_minus_x;
  field51::fe51 xy2d;
};

// Extended coordinates: x = X / Z, y = Y / Z, x y = T / Z.
struct edwards_extended {
  field51::fe51 x;
  field51::fe51 y;
  field51::fe51 z;
  field51::fe51 t;
};

// The table for one point P: rows[j][m - 1] = m * 256^j * P for m = 1..8, and the model.
// Secret (derived from the point): heap only, wiped before it is released.
struct x25519_point_table {
  edwards_precomputed rows[32][8];
  field51::u64 twist;  // 1: P is on the twist, 0: on the curve (a mask's bit, never a branch)
};

// One scalar's state: part of the caller's heap workspace, which the caller wipes.
struct fixed_point_state {
  signed char digits[64];  // the scalar in signed radix 16, each from -8 to 8
  edwards_extended r;
  edwards_precomputed entry;  // the row's entry for one digit
  field51::fe51 minus;
  field51::fe51 t[4];
};

// The table's build: scratch of the caller's heap, wiped by the caller (about 52 KiB).
struct table_build_scratch {
  edwards_extended points[256];  // row j's entries at 8 j .. 8 j + 7, projective
  field51::fe51 prefix[256];     // products of their Z, for one inversion for all
  edwards_extended base;         // 256^j * P
  field51::fe51 two_d;           // 2 d' of P's model
  field51::fe51 u, q, n_curve, n_twist, root_curve, root_twist, y, zinv, inv;
  field51::fe51 t[8];
  field51::u64 twist;
};
#else
struct x25519_point_table {
  unsigned char unused;
};
struct fixed_point_state {
  unsigned char unused;
};
struct table_build_scratch {
  unsigned char unused;
};
#endif

// Builds the table of the canonical point u. Secret input; no branch or memory index depends
// on it. Only call when x25519_fixed_point_available().
void x25519_fixed_point_build(x25519_point_table& table, table_build_scratch& scratch,
                              const field_element& u);

// (x : z) = the u-coordinate of k * P, projective, both canonical, for the clamped scalar k
// and the table of P; z = 0 at infinity, as the ladder's. Reads every entry of each row it
// uses: no memory index depends on k or on the table. Only call when
// x25519_fixed_point_available().
void x25519_fixed_point_projective(fixed_point_state& w, field_element& x, field_element& z,
                                   const field_element& k, const x25519_point_table& table);

// x = the u-coordinate of k * P (0 at infinity), canonical, with this engine's inversion.
// As x25519_fixed_point_projective otherwise.
void x25519_fixed_point(fixed_point_state& w, field_element& x, const field_element& k,
                        const x25519_point_table& table);
