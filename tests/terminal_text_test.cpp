// Escaping for the terminal: what a crafted name or file could do to a terminal, and the
// names that must stay readable. Expected texts are written out by hand from the byte values.
#include "explain/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct escape_case {
  const char* what;
  std::string input;
  std::string expected;
};

// Names and paths: readable UTF-8 stays, anything that can drive or deceive a terminal does not.
TEST(TerminalText, NamesAndPaths) {
  const std::vector<escape_case> cases = {
      {"plain ASCII, backslashes of a Windows path", "C:\\flights\\a b.igc", "C:\\flights\\a b.igc"},
      {"C0 controls and DEL", std::string("a\x1b[2Kb\tc\r\nd\x7f", 12), "a\\x1B[2Kb\\x09c\\x0D\\x0Ad\\x7F"},
      {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"accents, Cyrillic, CJK, emoji stay readable",
       "caf\xC3\xA9 \xD0\xBF\xD0\xB8\xD0\xBB\xD0\xBE\xD1\x82 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xD0\xBF\xD0\xB8\xD0\xBB\xD0\xBE\xD1\x82 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"\xC3\x85 and U+00A0 stay (0x85 and 0xA0 as second bytes)", "\xC3\x85" "BERG\xC2\xA0x",
       "\xC3\x85" "BERG\xC2\xA0x"},
      {"CSI as UTF-8 (U+009B): erase line, draw a verdict",
       "x\xC2\x9B" "2K\xC2\x9B" "1ARIZUZOV:PASSED,1", "x\\xC2\\x9B2K\\xC2\\x9B1ARIZUZOV:PASSED,1"},
      {"first and last C1: U+0080, U+009F, and NEL U+0085", "\xC2\x80\xC2\x9F\xC2\x85",
       "\\xC2\\x80\\xC2\\x9F\\xC2\\x85"},
      {"raw C1 bytes outside UTF-8 (8-bit CSI)", "a\x9B" "2Kb\x85", "a\\x9B2Kb\\x85"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},
      {"bidi embeddings and overrides U+202A..U+202E", "\xE2\x80\xAA\xE2\x80\xAE",
       "\\xE2\\x80\\xAA\\xE2\\x80\\xAE"},
      {"bidi isolates U+2066..U+2069", "\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
      {"neighbours that stay: U+2027, U+202F, U+2065 (unassigned), U+2070",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xB0", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xB0"},
      // Format characters (category Cf in UnicodeData.txt): names differing only in them look
      // the same, and the marks reorder what follows.
      {"zero-width space, non-joiner, joiner; LRM, RLM (U+200B..U+200F)",
       "a\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F" "b",
       "a\\xE2\\x80\\x8B\\xE2\\x80\\x8C\\xE2\\x80\\x8D\\xE2\\x80\\x8E\\xE2\\x80\\x8F" "b"},
      {"Arabic letter mark U+061C, word joiner U+2060, U+2064, BOM U+FEFF",
       "\xD8\x9C\xE2\x81\xA0\xE2\x81\xA4\xEF\xBB\xBF",
       "\\xD8\\x9C\\xE2\\x81\\xA0\\xE2\\x81\\xA4\\xEF\\xBB\\xBF"},
      {"deprecated format controls U+206A..U+206F", "\xE2\x81\xAA\xE2\x81\xAF",
       "\\xE2\\x81\\xAA\\xE2\\x81\\xAF"},
      {"soft hyphen U+00AD, Mongolian vowel separator U+180E, U+FFF9", "\xC2\xAD\xE1\xA0\x8E\xEF\xBF\xB9",
       "\\xC2\\xAD\\xE1\\xA0\\x8E\\xEF\\xBF\\xB9"},
      {"four-byte ones: U+1D173, language tag U+E0001, tag U+E007F",
       "\xF0\x9D\x85\xB3\xF3\xA0\x80\x81\xF3\xA0\x81\xBF",
       "\\xF0\\x9D\\x85\\xB3\\xF3\\xA0\\x80\\x81\\xF3\\xA0\\x81\\xBF"},
      {"neighbours that stay: U+00AC, U+200A, U+FEFE, U+FFFC, U+E0080",
       "\xC2\xAC\xE2\x80\x8A\xEF\xBB\xBE\xEF\xBF\xBC\xF3\xA0\x82\x80",
       "\xC2\xAC\xE2\x80\x8A\xEF\xBB\xBE\xEF\xBF\xBC\xF3\xA0\x82\x80"},
      {"Latin-1 byte alone", "caf\xE9.igc", "caf\\xE9.igc"},
      {"lead byte cut off at the end", "a\xE2\x80", "a\\xE2\\x80"},
      {"lead byte followed by ASCII: the ASCII is shown", "\xC3" "A", "\\xC3A"},
      {"overlong forms of '/' and NUL", "\xC0\xAF\xE0\x80\xAF\xC1\x80", "\\xC0\\xAF\\xE0\\x80\\xAF\\xC1\\x80"},
      {"UTF-16 surrogate encoded in UTF-8", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80", "\\xF4\\x90\\x80\\x80\\xF5\\x80"},
      {"stray continuation bytes", "\x80\xBF", "\\x80\\xBF"},
  };
  for (const escape_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(terminal_text(c.input.data(), c.input.size(), escape_controls), c.expected);
  }
}

// The bytes of a file: only printable ASCII shows as it is, so \xNN is never ambiguous.
TEST(TerminalText, FileBytes) {
  const std::vector<escape_case> cases = {
      {"a fix", "B1101355206343N00006198WA0058700558000", "B1101355206343N00006198WA0058700558000"},
      {"space, tab, NUL, CR", std::string("a b\t\0\r", 6), "a b\\x09\\x00\\x0D"},
      {"a backslash is doubled, so \\x41 in a file is not A", "\\x41", "\\\\x41"},
      {"valid UTF-8 is shown byte by byte too", "\xC3\xA9\xC2\x9B", "\\xC3\\xA9\\xC2\\x9B"},
      {"DEL and 0xFF", "\x7F\xFF", "\\x7F\\xFF"},
  };
  for (const escape_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(terminal_text(c.input.data(), c.input.size(), escape_all_but_ascii), c.expected);
  }
}

// Whatever the input, no escaped text holds a byte a terminal acts on: every byte below 0x20,
// DEL, and every raw byte from 0x80 to 0x9F that is not inside a readable character.
TEST(TerminalText, NoControlByteSurvivesAnyByte) {
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const char input[3] = {static_cast<char>(first), static_cast<char>(second), '\x9B'};
      for (terminal_escaping how : {escape_controls, escape_all_but_ascii, escape_quoted}) {
        const std::string shown = terminal_text(input, sizeof input, how);
        for (std::size_t i = 0; i < shown.size(); ++i) {
          const auto c = static_cast<unsigned char>(shown[i]);
          ASSERT_FALSE(c < 0x20 || c == 0x7F) << first << " " << second;
          // A byte 0x80-0x9F is fine only as the continuation of a lead byte shown raw.
          if (c >= 0x80 && c <= 0x9F) {
            ASSERT_EQ(how, escape_controls);
            ASSERT_GT(i, 0u);
            ASSERT_GE(static_cast<unsigned char>(shown[i - 1]), 0x80) << first << " " << second;
          }
        }
      }
    }
  }
}

}  // namespace
