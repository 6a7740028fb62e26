#include "crypto/sha256_hw.h"

bool sha256_hw_available() { return false; }

void sha256_hw_compress(std::uint32_t*, const std::uint32_t*) {}
