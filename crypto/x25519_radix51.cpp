// X25519 on five 51-bit limbs with 64 x 64 -> 128-bit products, for 64-bit targets.
#include "crypto/x25519_radix51.h"

#if defined(RIZUZOV_HAVE_FIELD51)

using namespace field51;

namespace {

// RFC 7748 section 5, as montgomery_ladder in x25519.cpp: (x2 : z2) = k * u.
void ladder(radix51_ladder_state& w, const field_element& k) {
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
    mul_small(w.z2, w.t1, 121666);  // 121666 * E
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

void x25519_radix51(radix51_ladder_state& w, field_element& x, const field_element& k,
                    const field_element& u) {
  from_field_element(w.u, u);
  ladder(w, k);
  invert(w.t0, w.z2, w.t2, w.t3);
  mul(w.t1, w.x2, w.t0);
  to_field_element(x, w.t1);
}

void x25519_radix51_projective(radix51_ladder_state& w, field_element& x, field_element& z,
                               const field_element& k, const field_element& u) {
  from_field_element(w.u, u);
  ladder(w, k);
  to_field_element(x, w.x2);
  to_field_element(z, w.z2);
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
  mul_small(r, x, 121666);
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
  mul_small(s, s, 121666);  // 121666 * (b^2 - a^2)
  sub(r, r, s);
  to_field_element(out.chained, r);
  invert(r, x, s, t);
  to_field_element(out.inverse, r);
}

#else

bool x25519_radix51_available() { return false; }

void x25519_radix51_operations(engine_operation_results&, const field_element&,
                               const field_element&) {}

void x25519_radix51(radix51_ladder_state&, field_element&, const field_element&,
                    const field_element&) {}

void x25519_radix51_projective(radix51_ladder_state&, field_element&, field_element&,
                               const field_element&, const field_element&) {}

#endif
