// Compression with the CPU's SHA-256 instructions (x86 SHA extensions, ARMv8 SHA2).
#pragma once

#include <cstdint>

// True when this build has a hardware compression and the running CPU supports it.
bool sha256_hw_available();

// One compression: `state` is H0..H7, `block` the 64 message bytes in file order (as the
// context's block buffer holds them). Only call when sha256_hw_available() is true.
void sha256_hw_compress(std::uint32_t state[8], const std::uint32_t block[16]);
