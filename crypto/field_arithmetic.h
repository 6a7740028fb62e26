// Constant-time arithmetic modulo p = 2^255 - 19 on eight 32-bit limbs.
#pragma once

#include <cstdint>

// Value = sum of limb[i] * 2^(32 i); canonical (0 <= value < p) between operations.
struct field_element {
  std::uint32_t limb[8];
};
