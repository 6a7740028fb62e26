// SHA-256 (FIPS 180-4) computed in a streaming fashion over the signed content of a file.
#pragma once

#include <cstddef>
#include <cstdint>

// Streaming state. The block buffer holds the bytes of the block being filled, in file
// order; during a compression it doubles as the 16-word message schedule, so after one
// only its first `fill` bytes mean anything.
struct sha256_context {
  std::uint32_t chaining[8];  // H0..H7
  std::uint32_t block[16];    // 64 bytes, accessed bytewise while filling
  std::uint32_t fill;         // bytes of `block` filled: 0..63 between calls
  std::uint64_t count;        // bytes fed in so far
};

// Sets the FIPS 180-4 initial hash value, fill 0, count 0.
void sha256_init(sha256_context& context);

// Feeds `length` bytes (0 changes nothing). Never allocates.
void sha256_update(sha256_context& context, const void* bytes, std::size_t length);

// The same as sha256_update(a, bytes_a, length_a) then sha256_update(b, bytes_b, length_b):
// with the CPU's SHA instructions the two messages' whole blocks are compressed side by side,
// which takes about two thirds of the time of one after the other. Never allocates.
void sha256_update_pair(sha256_context& a, const void* bytes_a, std::size_t length_a, sha256_context& b,
                        const void* bytes_b, std::size_t length_b);

// One compression of the full block buffer into the chaining words. Leaves the block
// buffer's contents undefined.
void sha256_compress(sha256_context& context);

// Pads, appends the bit length, compresses and writes the 32-byte digest (H0 first,
// big-endian). The context is not used again afterwards.
void sha256_final(sha256_context& context, std::uint8_t digest[32]);

// Which compression runs. `sha256_engine_auto` picks the CPU's SHA instructions when it
// has them (decided once per process), otherwise the portable code; tests pin either one.
enum sha256_engine { sha256_engine_auto, sha256_engine_portable, sha256_engine_hardware };

// Selects the engine for all later compressions. Returns false, and changes nothing, when
// the hardware engine is asked for on a CPU without it.
bool sha256_select_engine(sha256_engine engine);

// The engine that compressions use now: portable or hardware, never auto.
sha256_engine sha256_current_engine();
