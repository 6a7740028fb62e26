// Compression with the CPU's SHA-256 instructions (x86 SHA extensions, ARMv8 SHA2).
#pragma once

#include <cstddef>
#include <cstdint>

// The 64 round constants K of FIPS 180-4 section 4.2.2, 16-byte aligned.
extern const std::uint32_t sha256_round_constants[64];

// True when this build has a hardware compression and the running CPU supports it.
bool sha256_hw_available();

// One compression: `state` is H0..H7, `block` the 64 message bytes in file order (as the
// context's block buffer holds them). Only call when sha256_hw_available() is true.
void sha256_hw_compress(std::uint32_t state[8], const std::uint32_t block[16]);

// `count` compressions of consecutive 64-byte blocks at `bytes` (any alignment), the state
// kept in registers between them. Same precondition.
void sha256_hw_compress_blocks(std::uint32_t state[8], const void* bytes, std::size_t count);

// `count` blocks of each of two messages, into two states: the same as two calls of
// sha256_hw_compress_blocks, the two compressions interleaved where that is faster.
void sha256_hw_compress_blocks_pair(std::uint32_t state_a[8], const void* a, std::uint32_t state_b[8],
                                    const void* b, std::size_t count);
