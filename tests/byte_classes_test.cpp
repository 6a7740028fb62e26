// The byte classes' searches agree with their byte-by-byte forms for every byte value at
// every position, inside whole 16-byte steps and in the tail after them, and read nothing
// past the bytes they are given (each buffer is allocated to its exact size, so that the
// sanitizer build catches a read past it).
#include "validator/byte_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/cpu_features.h"

namespace {

// The classes, written out by hand from their definitions.
TEST(ByteClasses, Definitions) {
  for (unsigned v = 0; v < 256; ++v) {
    const auto c = static_cast<unsigned char>(v);
    EXPECT_EQ(is_kept_byte(c), v >= 0x21 && v <= 0x7E) << v;
    const bool separator = v == 0x0B || v == 0x0C || v == 0x1C || v == 0x1D || v == 0x1E || v == 0x85;
    EXPECT_EQ(single_byte_separators[c], separator) << v;
    EXPECT_EQ(separator_starts[c], separator || v == 0xE2) << v;
    EXPECT_EQ(is_line_end_byte(c, false), v == '\n' || v == '\r' || v == 0x1A) << v;
    EXPECT_EQ(is_line_end_byte(c, true), v == '\n' || v == '\r') << v;
  }
}

// A window's four masks, each byte value at each of its 64 places, on backgrounds of each
// class; the 16-byte form and, where the processor has AVX2, the 32-byte one.
TEST(ByteClasses, WindowClassesAgreeWithTheirPortableForm) {
  const std::unique_ptr<unsigned char[]> owned(new unsigned char[window_size]);
  unsigned char* p = owned.get();
  for (const unsigned char background : {'7', ' ', 'B', '\r', '\n'}) {
    for (std::size_t at = 0; at < window_size; ++at) {
      for (unsigned v = 0; v < 256; ++v) {
        std::fill(p, p + window_size, background);
        p[at] = static_cast<unsigned char>(v);
        const window_classes expected = classify_window_portable(p);
        // Written out from the definitions for the byte changed.
        const std::uint64_t bit = std::uint64_t{1} << at;
        ASSERT_EQ((expected.not_kept & bit) != 0, v < 0x21 || v > 0x7E) << v;
        ASSERT_EQ((expected.cr & bit) != 0, v == '\r') << v;
        ASSERT_EQ((expected.lf & bit) != 0, v == '\n') << v;
        ASSERT_EQ((expected.b & bit) != 0, v == 'B') << v;
        std::vector<window_classes> found{classify_window(p)};
#if defined(RIZUZOV_WINDOW_AVX2)
        if (cpu_has_avx2()) found.push_back(classify_window_avx2(p));
#endif
        for (const window_classes& w : found) {
          ASSERT_EQ(w.not_kept, expected.not_kept) << "byte " << v << " at " << at << " on " << background;
          ASSERT_EQ(w.cr, expected.cr) << "byte " << v << " at " << at;
          ASSERT_EQ(w.lf, expected.lf) << "byte " << v << " at " << at;
          ASSERT_EQ(w.b, expected.b) << "byte " << v << " at " << at;
        }
      }
    }
  }
}

TEST(ByteClasses, SearchesAgreeWithTheirPortableForms) {
  // Backgrounds: kept, not kept, and B (which ends a plain run past its first byte).
  for (const unsigned char background : {'7', ' ', 'B'}) {
    for (std::size_t n = 0; n <= 50; ++n) {
      const std::unique_ptr<unsigned char[]> owned(new unsigned char[n == 0 ? 1 : n]);
      unsigned char* p = owned.get();
      // The copy may fill all n bytes, and no more.
      const std::unique_ptr<unsigned char[]> copy_owned(new unsigned char[n == 0 ? 1 : n]);
      unsigned char* copy = copy_owned.get();
      for (std::size_t at = 0; at < (n == 0 ? 1 : n); ++at) {
        for (unsigned v = 0; v < 256; ++v) {
          for (std::size_t i = 0; i < n; ++i) p[i] = background;
          if (n > 0) p[at] = static_cast<unsigned char>(v);
          SCOPED_TRACE("background " + std::to_string(background) + ", length " + std::to_string(n) +
                       ", byte " + std::to_string(v) + " at " + std::to_string(at));
          std::fill(copy, copy + n, 0);  // never a kept byte
          const std::size_t plain = plain_run_copying(p, n, copy);
          ASSERT_EQ(std::string(copy, copy + plain), std::string(p, p + plain));
          ASSERT_EQ(plain, plain_run_copying_portable(p, n, copy));
          bool b_expected = true;
          const std::size_t kept_expected = kept_run_portable(p, n, b_expected);
          for (const bool eof_mark_is_text : {false, true}) {
            std::fill(copy, copy + n, '\n');  // a line end: never part of the run
            std::size_t kept = 0;
            bool b = !b_expected;
            const std::size_t run = line_run_copying(p, n, eof_mark_is_text, copy, kept, b);
            ASSERT_EQ(std::string(copy, copy + run), std::string(p, p + run));
            ASSERT_EQ(kept, kept_expected);
            ASSERT_EQ(b, b_expected);
            ASSERT_EQ(run, line_run_copying_portable(p, n, eof_mark_is_text, copy, kept, b));
          }
          ASSERT_EQ(separator_free_run(p, n), separator_free_run_portable(p, n));
        }
      }
    }
  }
}

// The portable forms themselves, on lines written out by hand.
TEST(ByteClasses, PortableForms) {
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  unsigned char copy[64];
  bool b = false;
  const std::string fix = "B1101355206343N00006198WA0058700558\r\n";
  EXPECT_EQ(kept_run_portable(bytes(fix), fix.size(), b), 35u);
  EXPECT_FALSE(b);
  EXPECT_EQ(plain_run_copying_portable(bytes(fix), fix.size(), copy), 35u);
  const std::string joined = "B1101355206343NB1101355206343N\n";
  EXPECT_EQ(plain_run_copying_portable(bytes(joined), joined.size(), copy), 15u);
  EXPECT_EQ(kept_run_portable(bytes(joined), joined.size(), b), 30u);
  EXPECT_TRUE(b);
  const std::string b_after_run = "K123 B\n";
  EXPECT_EQ(kept_run_portable(bytes(b_after_run), b_after_run.size(), b), 4u);
  EXPECT_FALSE(b);
  const std::string cut = "AB\x1A" "CD\n";
  std::size_t kept = 0;
  EXPECT_EQ(line_run_copying_portable(bytes(cut), cut.size(), false, copy, kept, b), 2u);
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(line_run_copying_portable(bytes(cut), cut.size(), true, copy, kept, b), 5u);
  EXPECT_EQ(kept, 2u);
  EXPECT_TRUE(b);
  const std::string ls = "LX\xC3\x85Y\xE2\x80\xA8";
  EXPECT_EQ(separator_free_run_portable(bytes(ls), ls.size()), 3u);  // 0x85, Å's second byte
}

}  // namespace
