// The security code: X25519 (RFC 7748) of the content digest and the verification point.
#include "crypto/x25519.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "crypto/engine_choice.h"
#include "crypto/constant_time.h"
#include "crypto/field_arithmetic.h"
#include "crypto/wipe.h"
#include "crypto/x25519_allocator.h"
#include "crypto/x25519_fixed_point.h"
#include "crypto/x25519_radix51.h"

namespace {

// The whole computation's state: the scalar and every secret-dependent value live here and
// nowhere else, so one wipe clears them. The 32-bit ladder uses the eight elements; the
// 51-bit engines read k and u (the fixed-point engine k only) and keep their own state after
// them, leaving their result in x2 and z2.
struct ladder_workspace {
  field_element k;  // clamped scalar, still the digest's little-endian value
  field_element u;  // prepared verification point
  field_element x2;
  field_element z2;
  field_element x3;
  field_element z3;
  field_element t0;
  field_element t1;
  union {
    radix51_ladder_state radix51;
    fixed_point_state fixed;
  };
};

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

bool engine_available(x25519_engine engine) {
  switch (engine) {
    case x25519_engine_auto:
    case x25519_engine_portable:
      return true;
    case x25519_engine_radix51:
      return x25519_radix51_available();
    case x25519_engine_fixed_point:
      return x25519_fixed_point_available();
  }
  return false;
}

// The fastest ladder this build and CPU have.
x25519_engine detect_engine() {
  if (x25519_radix51_available()) return x25519_engine_radix51;
  return x25519_engine_portable;
}

// Decided at the first use, once per process; auto until then.
std::atomic<x25519_engine> chosen_engine{x25519_engine_auto};
// False once a test pins an engine: then no table is built unless that engine is the
// fixed-point one.
std::atomic<bool> automatic_choice{true};

x25519_engine active_engine() { return engine_in_use(chosen_engine, x25519_engine_auto, detect_engine); }

void forget_table();

// The ladder for a code without a table.
x25519_engine ladder_engine() {
  const x25519_engine engine = active_engine();
  return engine == x25519_engine_fixed_point ? detect_engine() : engine;
}

}  // namespace

bool x25519_select_engine(x25519_engine engine) {
  const bool automatic = engine == x25519_engine_auto;
  if (automatic) engine = detect_engine();
  if (!engine_available(engine)) return false;
  chosen_engine.store(engine, std::memory_order_relaxed);
  automatic_choice.store(automatic, std::memory_order_relaxed);
  forget_table();  // codes count from none again
  return true;
}

x25519_engine x25519_current_engine() { return active_engine(); }

void set_workspace_allocator(workspace_allocate_function allocate,
                             workspace_release_function release) {
  const bool restore = allocate == nullptr || release == nullptr;
  workspace_allocate = restore ? std::malloc : allocate;
  workspace_release = restore ? std::free : release;
}

struct prepared_point {
  x25519_point_table table;
  unsigned users;  // codes computing with the table now (under the cache's lock)
  bool retired;    // replaced in the cache: released by its last user
};

namespace {

// k = the clamped digest (decodeScalar25519, RFC 7748 section 5: bits 0-2 and 255 cleared,
// bit 254 set).
void decode_scalar(field_element& k, const std::uint8_t* digest) {
  fe_from_bytes(k, digest);
  k.limb[0] &= ~std::uint32_t{7};
  k.limb[7] &= 0x7FFFFFFF;
  k.limb[7] |= 0x40000000;
}

// u = the canonical point (decodeUCoordinate): bit 255 masked; what remains is below
// 2^255 < 2p, so one final subtraction makes it canonical (p .. 2^255 - 1 become 0 .. 18).
void decode_point(field_element& u, const std::uint8_t* verification_point) {
  fe_from_bytes(u, verification_point);
  u.limb[7] &= 0x7FFFFFFF;
  fe_final_subtract(u, u);
}

// The workspace for one call, prepared: k the clamped digest, u the canonical point (left
// 0 without one: a table holds its point). Null when the heap refuses it.
ladder_workspace* prepared_workspace(const std::uint8_t* digest,
                                     const std::uint8_t* verification_point) {
  // malloc'd storage implicitly holds the workspace object (C++20 implicit object creation).
  auto* w = static_cast<ladder_workspace*>(workspace_allocate(sizeof(ladder_workspace)));
  if (w == nullptr) return nullptr;
  decode_scalar(w->k, digest);
  w->u = field_element{};
  if (verification_point != nullptr) decode_point(w->u, verification_point);
  return w;
}

void release_workspace(ladder_workspace* w) {
  secure_wipe(w, sizeof(ladder_workspace));
  workspace_release(w);
}

// (w.x2 : w.z2) = k * u, canonical: by the table when there is one, else by the ladder in use.
void projective_result(ladder_workspace& w, const prepared_point* table) {
  if (table != nullptr) {  // public: whether this point has a table
    x25519_fixed_point_projective(w.fixed, w.x2, w.z2, w.k, table->table);
  } else if (ladder_engine() == x25519_engine_radix51) {  // public: the CPU, not the inputs
    x25519_radix51_projective(w.radix51, w.x2, w.z2, w.k, w.u);
  } else {
    montgomery_ladder(w);
  }
}

// 1 when a is 0, else 0; a canonical.
std::uint32_t fe_is_zero(const field_element& a) {
  std::uint32_t any = 0;
  for (const std::uint32_t limb : a.limb) any |= limb;
  return ct_is_zero(any);
}

// 1 when the 256-bit value of a is below p, else 0: a + 19 then neither reaches bit 255
// nor carries out of bit 255.
std::uint32_t fe_is_canonical(const field_element& a) {
  std::uint64_t c = 19;
  for (int i = 0; i < 7; ++i) {
    c += a.limb[i];
    c >>= 32;
  }
  c += a.limb[7];  // below 2^33: bit 31 is bit 255 of a + 19, bit 32 the carry beyond
  return ct_is_zero(static_cast<std::uint32_t>(c >> 31));
}

// The code from the workspace's k (and u, without a table), written to `code`.
void write_code(std::uint8_t* code, ladder_workspace& w, const prepared_point* table) {
  if (table != nullptr) {  // the 51-bit engines with their own inversion
    x25519_fixed_point(w.fixed, w.t1, w.k, table->table);
  } else if (ladder_engine() == x25519_engine_radix51) {
    x25519_radix51(w.radix51, w.t1, w.k, w.u);
  } else {
    projective_result(w, table);
    fe_invert(w.t0, w.z2);  // z2 = 0 (low-order point) gives 0, as RFC 7748 requires
    fe_mul(w.t1, w.x2, w.t0);
  }
  fe_to_bytes(code, w.t1);
}

// matches = 1 when `stated` is the code of the workspace's k (and u, without a table).
void match_code(std::uint32_t& matches, const std::uint8_t* stated, ladder_workspace& w,
                const prepared_point* table) {
  projective_result(w, table);
  // t0 = the stated value when it is canonical, else 0 (the product needs a canonical
  // factor; the answer is no either way).
  fe_from_bytes(w.t1, stated);
  const std::uint32_t canonical = fe_is_canonical(w.t1);
  w.t0 = field_element{};
  fe_select(w.t0, w.t0, w.t1, canonical);
  fe_mul(w.t1, w.t0, w.z2);
  fe_sub(w.t1, w.t1, w.x2);  // 0 exactly when t0 = x2 / z2, for z2 other than 0
  const std::uint32_t at_infinity = fe_is_zero(w.z2);
  const std::uint32_t equal = ct_select(at_infinity, fe_is_zero(w.t0), fe_is_zero(w.t1));
  matches = canonical & equal;
}

void release_table(prepared_point* point) {
  secure_wipe(point, sizeof(prepared_point));
  workspace_release(point);
}

// The table of the canonical point u, or nullptr when the heap refuses the table or the
// scratch of its build.
prepared_point* build_table(const field_element& u) {
  if (!x25519_fixed_point_available()) return nullptr;
  auto* point = static_cast<prepared_point*>(workspace_allocate(sizeof(prepared_point)));
  if (point == nullptr) return nullptr;
  auto* scratch = static_cast<table_build_scratch*>(workspace_allocate(sizeof(table_build_scratch)));
  if (scratch == nullptr) {
    workspace_release(point);
    return nullptr;
  }
  x25519_fixed_point_build(point->table, *scratch, u);
  secure_wipe(scratch, sizeof(table_build_scratch));
  workspace_release(scratch);
  point->users = 0;
  point->retired = false;
  return point;
}

// Held briefly (a table's build, about four ladders' time, at the longest). A spin lock that
// yields, taken and given back by plain calls: std::mutex's failure path, or a guard
// object's destructor (a cleanup), would link in the C++ runtime's exception support, which
// every run of a static program pays for.
std::atomic_flag cache_lock_flag;

void lock_cache() {
  while (cache_lock_flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void unlock_cache() { cache_lock_flag.clear(std::memory_order_release); }

// The automatic choice's table: one point at a time, for every thread. Whether a code's
// point is the one before is the one decision taken on the point outside constant time: it
// tells when the configured point changed, never what it is.
struct {
  std::uint8_t point[32];  // the canonical point of the last codes
  unsigned uses;           // codes in a row with it, up to ladder_codes_before_table + 1
  prepared_point* table;   // its table once built
  bool exit_wipe_registered;
} cache;

// Under the cache's lock: `table` leaves the cache, released now or by its last user.
void retire(prepared_point* table) {
  if (table == nullptr) return;
  table->retired = true;
  if (table->users == 0) release_table(table);
}

void forget_table() {
  lock_cache();
  retire(cache.table);
  cache.table = nullptr;
  cache.uses = 0;
  secure_wipe(cache.point, sizeof cache.point);
  unlock_cache();
}

// At exit the table (and the point it was for) is wiped like any other.
void wipe_cache_at_exit() { forget_table(); }

// The table for the codes of `verification_point`, counted as in use, or nullptr for the
// ladder: a pinned ladder never takes one; a pinned fixed-point engine always does; the
// automatic choice from the point's (ladder_codes_before_table + 1)-th code in a row on.
prepared_point* acquire_table(const std::uint8_t* verification_point) {
  const x25519_engine engine = active_engine();
  const bool pinned_table = engine == x25519_engine_fixed_point;
  if (!pinned_table && (!automatic_choice.load(std::memory_order_relaxed) ||
                        !x25519_fixed_point_available())) {
    return nullptr;
  }
  const unsigned ladder_codes = pinned_table ? 0 : ladder_codes_before_table;
  field_element u;
  std::uint8_t canonical[32];
  decode_point(u, verification_point);
  fe_to_bytes(canonical, u);
  lock_cache();
  if (ct_bytes_equal(canonical, cache.point, sizeof canonical) == 0 || cache.uses == 0) {
    retire(cache.table);
    cache.table = nullptr;
    cache.uses = 0;
    std::memcpy(cache.point, canonical, sizeof canonical);
  }
  if (cache.uses <= ladder_codes) ++cache.uses;
  if (cache.table == nullptr && cache.uses > ladder_codes) {
    cache.table = build_table(u);
    if (cache.table != nullptr && !cache.exit_wipe_registered) {
      cache.exit_wipe_registered = std::atexit(wipe_cache_at_exit) == 0;
    }
  }
  prepared_point* table = cache.table;
  if (table != nullptr) ++table->users;
  unlock_cache();
  secure_wipe(&u, sizeof u);
  secure_wipe(canonical, sizeof canonical);
  return table;
}

void release_use(prepared_point* table) {
  if (table == nullptr) return;
  lock_cache();
  --table->users;
  if (table->retired && table->users == 0) release_table(table);
  unlock_cache();
}

// The point's table if it has one (else the ladder's state from the point), the workspace
// for `digest`, `use` on both, then both released: the frame of every code.
template <typename use_function>
security_code_result with_workspace(const std::uint8_t* digest, const std::uint8_t* verification_point,
                                    use_function use) {
  prepared_point* table = acquire_table(verification_point);
  ladder_workspace* w = prepared_workspace(digest, table == nullptr ? verification_point : nullptr);
  if (w == nullptr) {
    release_use(table);
    return security_code_no_workspace;
  }
  use(*w, table);
  release_workspace(w);
  release_use(table);
  return security_code_written;
}

}  // namespace

security_code_result compute_security_code(std::uint8_t* code, const std::uint8_t* digest,
                                           const std::uint8_t* verification_point) {
  if (code == nullptr || digest == nullptr || verification_point == nullptr) {
    return security_code_missing_argument;
  }
  return with_workspace(digest, verification_point, [code](ladder_workspace& w, const prepared_point* table) {
    write_code(code, w, table);
  });
}

security_code_result match_security_code(std::uint32_t& matches, const std::uint8_t* stated,
                                         const std::uint8_t* digest,
                                         const std::uint8_t* verification_point) {
  matches = 0;
  if (stated == nullptr || digest == nullptr || verification_point == nullptr) {
    return security_code_missing_argument;
  }
  return with_workspace(digest, verification_point,
                        [&matches, stated](ladder_workspace& w, const prepared_point* table) {
                          match_code(matches, stated, w, table);
                        });
}

prepared_point* prepare_point(const std::uint8_t* verification_point) {
  if (verification_point == nullptr) return nullptr;
  field_element u;
  decode_point(u, verification_point);
  prepared_point* point = build_table(u);
  secure_wipe(&u, sizeof u);
  return point;
}

void release_prepared_point(prepared_point* point) {
  if (point != nullptr) release_table(point);
}

security_code_result compute_security_code_prepared(std::uint8_t* code, const std::uint8_t* digest,
                                                    const prepared_point* point) {
  if (code == nullptr || digest == nullptr || point == nullptr) return security_code_missing_argument;
  ladder_workspace* w = prepared_workspace(digest, nullptr);
  if (w == nullptr) return security_code_no_workspace;
  write_code(code, *w, point);
  release_workspace(w);
  return security_code_written;
}

security_code_result match_security_code_prepared(std::uint32_t& matches, const std::uint8_t* stated,
                                                  const std::uint8_t* digest,
                                                  const prepared_point* point) {
  matches = 0;
  if (stated == nullptr || digest == nullptr || point == nullptr) return security_code_missing_argument;
  ladder_workspace* w = prepared_workspace(digest, nullptr);
  if (w == nullptr) return security_code_no_workspace;
  match_code(matches, stated, *w, point);
  release_workspace(w);
  return security_code_written;
}

namespace {

// The u-coordinates of small order, canonical, little-endian (p - 1 and the two of order 8;
// 0 and 1 are checked by value below).
constexpr std::uint8_t small_order_points[3][32] = {
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
};

}  // namespace

bool is_small_order_point(const std::uint8_t* verification_point) {
  // Prepared as the ladder prepares it, so that every encoding of a value is caught.
  field_element u;
  fe_from_bytes(u, verification_point);
  u.limb[7] &= 0x7FFFFFFF;
  fe_final_subtract(u, u);
  std::uint8_t canonical[32];
  fe_to_bytes(canonical, u);

  // One accumulator per candidate, each zero exactly when the point equals it.
  std::uint32_t differs[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t b = canonical[i];
    differs[0] |= b;
    differs[1] |= b ^ (i == 0 ? 1u : 0u);
    for (int k = 0; k < 3; ++k) differs[2 + k] |= b ^ small_order_points[k][i];
  }
  std::uint32_t any_equal = 0;
  for (const std::uint32_t d : differs) any_equal |= ct_is_zero(d);
  secure_wipe(canonical, sizeof canonical);
  secure_wipe(&u, sizeof u);
  secure_wipe(differs, sizeof differs);
  return any_equal != 0;
}
