// The constant-time helpers against the plain comparisons and the C library they stand for,
// at the edges where a mask trick goes wrong: top bits differing, 0, all ones.
#include "crypto/constant_time.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

namespace {

TEST(ConstantTime, ComparisonsAndSelect) {
  const std::uint32_t values[] = {0,          1,          2,          9,          10,
                                  0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE,
                                  0xFFFFFFFF};
  for (const std::uint32_t x : values) {
    EXPECT_EQ(ct_is_zero(x), x == 0 ? 1u : 0u) << x;
    for (const std::uint32_t y : values) {
      SCOPED_TRACE(std::to_string(x) + " " + std::to_string(y));
      EXPECT_EQ(ct_equal(x, y), x == y ? 1u : 0u);
      EXPECT_EQ(ct_less(x, y), x < y ? 1u : 0u);
      EXPECT_EQ(ct_greater(x, y), x > y ? 1u : 0u);
      EXPECT_EQ(ct_select(1, x, y), x);
      EXPECT_EQ(ct_select(0, x, y), y);
    }
  }
  const std::uint8_t a[4] = {1, 2, 3, 4};
  const std::uint8_t b[4] = {1, 2, 3, 5};
  EXPECT_EQ(ct_bytes_equal(a, a, 4), 1u);
  EXPECT_EQ(ct_bytes_equal(a, b, 4), 0u);
  EXPECT_EQ(ct_bytes_equal(a, b, 3), 1u);
}

// Every byte: a hexadecimal digit and its value as sscanf("%x") reads it; white space as
// isspace() in the C locale.
TEST(ConstantTime, HexDigitsAndSpace) {
  for (unsigned c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const std::uint32_t digit = ct_hex_digit(c);
    const bool is_hex = std::isxdigit(static_cast<int>(c)) != 0;
    EXPECT_EQ((digit >> 4) == 0, is_hex);
    if (is_hex) {
      const char text[2] = {static_cast<char>(c), '\0'};
      unsigned value = 99;
      ASSERT_EQ(std::sscanf(text, "%x", &value), 1);
      EXPECT_EQ(digit & 15, value);
    }
    EXPECT_EQ(ct_is_space(c), std::isspace(static_cast<int>(c)) != 0 ? 1u : 0u);
  }
}

}  // namespace
