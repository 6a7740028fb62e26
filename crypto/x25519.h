// The security code: X25519 (RFC 7748) of the content digest and the verification point.
#pragma once

#include <cstdint>

enum security_code_result {
  security_code_written = 0,
  security_code_missing_argument = 2,  // code, digest or point not given; nothing written
  security_code_no_workspace = 100,    // the heap refused the workspace; nothing written
};

// code = X25519(digest, verification_point) as RFC 7748 section 5 defines it: the digest is
// the scalar (clamped here), the point the u-coordinate (bit 255 ignored, values >= p taken
// mod p). The point is secret (whoever holds it can make codes); the digest is public, as is
// the code. The running time and the memory accesses depend on neither input all the same:
// the ladder mixes the scalar with the point's values in every step, and the workspace is
// wiped because it holds the point's. All three are 32 bytes.
security_code_result compute_security_code(std::uint8_t* code, const std::uint8_t* digest,
                                           const std::uint8_t* verification_point);

// Whether `stated` (32 bytes, little-endian, as a file states the code) is the code that
// compute_security_code would write, without computing that code: with the ladder's result
// X / Z, the stated value u matches when u * Z = X (mod p), one multiplication where the
// code takes an inversion. A stated value of p or more never matches (no code is written so),
// and Z = 0 matches a stated 0 only (the code is 0 then). `matches` receives 1 or 0; it is
// decided in constant time, and no branch or memory index depends on any input (the stated
// code is public, but how near a forged one comes must not show). Returns as
// compute_security_code does; `matches` is 0 unless the result is security_code_written.
security_code_result match_security_code(std::uint32_t& matches, const std::uint8_t* stated,
                                         const std::uint8_t* digest,
                                         const std::uint8_t* verification_point);

// True when `verification_point` (bit 255 ignored, values >= p taken mod p, as above) is one
// of the five u-coordinates of small order: 0, 1, p - 1 and the two points of order 8. With
// such a point the code is 0 for every digest, so it can verify nothing. Constant time: all five are compared whatever the point.
bool is_small_order_point(const std::uint8_t* verification_point);

// Which engine computes the code. `x25519_engine_auto` picks radix51 where the build has it
// (64-bit targets), the portable one elsewhere (32-bit targets), and where the build has the
// fixed-point engine, takes it once a few codes in a row have used one point (a batch, the
// service); tests pin each. All give the same code and run in constant time. portable:
// eight 32-bit limbs, the definition the others are tested against. radix51: five 51-bit
// limbs with 64 x 64 -> 128-bit products. fixed_point: the point's table of multiples on
// its Edwards model (crypto/x25519_fixed_point.h), built for every point pinned to it, then
// 64 additions a code.
enum x25519_engine {
  x25519_engine_auto,
  x25519_engine_portable,
  x25519_engine_radix51,
  x25519_engine_fixed_point,
};

// Selects the engine for all later codes. Returns false, and changes nothing, when the
// engine asked for is not available in this build or on this CPU.
bool x25519_select_engine(x25519_engine engine);

// The engine that codes use now, never auto: with auto selected, the ladder, whether or not
// the codes of a repeated point take the fixed-point engine.
x25519_engine x25519_current_engine();

// A verification point prepared for many codes: the fixed-point engine's table of its
// multiples (about 30 KiB, from the heap as the workspace is). Secret, as the point is.
struct prepared_point;

// Builds the table of `verification_point` (decoded as compute_security_code decodes it).
// nullptr when the heap refuses its memory or the build has no fixed-point engine.
prepared_point* prepare_point(const std::uint8_t* verification_point);

// Wipes the table and releases it; nullptr is ignored.
void release_prepared_point(prepared_point* point);

// compute_security_code and match_security_code with the point's table, whatever engine is
// selected; `point` must come from prepare_point (missing argument when null).
security_code_result compute_security_code_prepared(std::uint8_t* code, const std::uint8_t* digest,
                                                    const prepared_point* point);
security_code_result match_security_code_prepared(std::uint32_t& matches, const std::uint8_t* stated,
                                                  const std::uint8_t* digest,
                                                  const prepared_point* point);

// How many codes in a row with one point the automatic choice computes by the ladder before
// it builds that point's table (the build costs a few ladders; see docs/performance.md).
constexpr unsigned ladder_codes_before_table = 4;
