// The security code: X25519 (RFC 7748) of the content digest and the verification point.
#include "crypto/x25519.h"

#include <cstdlib>

#include "crypto/field_arithmetic.h"
#include "crypto/wipe.h"
#include "crypto/x25519_allocator.h"

namespace {

// The whole ladder state: the scalar and every secret-dependent value live here and
// nowhere else, so one wipe clears them.
struct ladder_workspace {
  field_element k;  // clamped scalar, still the digest's little-endian value
  field_element u;  // prepared verification point
  field_element x2;
  field_element z2;
  field_element x3;
  field_element z3;
  field_element t0;
  field_element t1;
};
static_assert(sizeof(ladder_workspace) == 256);

workspace_allocate_function workspace_allocate = std::malloc;
workspace_release_function workspace_release = std::free;

void set_one(field_element& d) {
  d = field_element{};
  d.limb[0] = 1;
}

// RFC 7748 section 5, the Montgomery ladder, with the conditional swaps deferred: w.x2, w.z2
// end as the projective u-coordinate of k * u.
void montgomery_ladder(ladder_workspace& w) {
  set_one(w.x2);
  w.z2 = field_element{};
  w.x3 = w.u;
  set_one(w.z3);
  std::uint32_t previous = 0;
  for (int i = 254; i >= 0; --i) {  // public count: always 255 steps
    // i is public, so the limb index and the shift are too.
    const std::uint32_t b = (w.k.limb[i / 32] >> (i % 32)) & 1;
    const std::uint32_t s = b ^ previous;
    fe_cswap(w.x2, w.x3, s);
    fe_cswap(w.z2, w.z3, s);
    previous = b;
    fe_add(w.t0, w.x3, w.z3);    // C = x3 + z3
    fe_sub(w.x3, w.x3, w.z3);    // D = x3 - z3
    fe_add(w.z3, w.x2, w.z2);    // A = x2 + z2
    fe_sub(w.x2, w.x2, w.z2);    // B = x2 - z2
    fe_mul(w.t0, w.t0, w.x2);    // CB = C * B
    fe_mul(w.x3, w.x3, w.z3);    // DA = D * A
    fe_square(w.z3, w.z3);       // AA = A^2
    fe_square(w.x2, w.x2);       // BB = B^2
    fe_sub(w.t1, w.z3, w.x2);    // E = AA - BB
    fe_mul121666(w.z2, w.t1);    // 121666 * E
    fe_add(w.z2, w.z2, w.x2);    // BB + 121666 * E (= AA + a24 * E, as AA = BB + E)
    fe_mul(w.z2, w.z2, w.t1);    // z2 = E * (AA + a24 * E)
    fe_mul(w.x2, w.x2, w.z3);    // x2 = AA * BB
    fe_sub(w.z3, w.t0, w.x3);    // CB - DA
    fe_square(w.z3, w.z3);       // (CB - DA)^2
    fe_mul(w.z3, w.z3, w.u);     // z3 = u * (CB - DA)^2
    fe_add(w.x3, w.x3, w.t0);    // DA + CB
    fe_square(w.x3, w.x3);       // x3 = (DA + CB)^2
  }
  fe_cswap(w.x2, w.x3, previous);
  fe_cswap(w.z2, w.z3, previous);
}

}  // namespace

void set_workspace_allocator(workspace_allocate_function allocate,
                             workspace_release_function release) {
  const bool restore = allocate == nullptr || release == nullptr;
  workspace_allocate = restore ? std::malloc : allocate;
  workspace_release = restore ? std::free : release;
}

int compute_security_code(std::uint8_t* code, const std::uint8_t* digest,
                          const std::uint8_t* verification_point) {
  if (code == nullptr || digest == nullptr || verification_point == nullptr) {
    return security_code_missing_argument;
  }
  // malloc'd storage implicitly holds the workspace object (C++20 implicit object creation).
  auto* w = static_cast<ladder_workspace*>(workspace_allocate(sizeof(ladder_workspace)));
  if (w == nullptr) return security_code_no_workspace;

  // decodeScalar25519 (RFC 7748 section 5): clear bits 0-2 and 255, set bit 254.
  fe_from_bytes(w->k, digest);
  w->k.limb[0] &= ~std::uint32_t{7};
  w->k.limb[7] &= 0x7FFFFFFF;
  w->k.limb[7] |= 0x40000000;

  // decodeUCoordinate: bit 255 masked; what remains is below 2^255 < 2p, so one final
  // subtraction makes it canonical (p .. 2^255 - 1 become 0 .. 18).
  fe_from_bytes(w->u, verification_point);
  w->u.limb[7] &= 0x7FFFFFFF;
  fe_final_subtract(w->u, w->u);

  montgomery_ladder(*w);

  fe_invert(w->t0, w->z2);  // z2 = 0 (low-order point) gives 0, as RFC 7748 requires
  fe_mul(w->t1, w->x2, w->t0);
  fe_to_bytes(code, w->t1);

  secure_wipe(w, sizeof(ladder_workspace));
  workspace_release(w);
  return security_code_written;
}
