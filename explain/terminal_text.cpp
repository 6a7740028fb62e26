// Escaping text from outside for a terminal, as coreutils quote names and git quotes paths.
#include "explain/terminal_text.h"

#include <cstdint>
#include <cstring>

#include "explain/utf8.h"

namespace {

// Unicode general category Cf (format characters), Unicode 15.1, as first-last ranges: they
// are invisible or reorder text, so two names that differ only in them look the same.
struct code_range {
  std::uint32_t first;
  std::uint32_t last;
};
constexpr code_range format_characters[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; left-to-right, right-to-left marks
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x2060, 0x2064},    // word joiner, invisible operators
    {0x2066, 0x206F},    // bidirectional isolates, deprecated format controls
    {0xFEFF, 0xFEFF},    // byte order mark, zero-width no-break space
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  // musical beams and slurs
    {0xE0001, 0xE0001},  {0xE0020, 0xE007F},  // tags
};

// Code points that move the cursor, end a line for some reader, reorder what follows, or do
// not show at all.
bool is_unsafe_code_point(std::uint32_t code) {
  if ((code >= 0x80 && code <= 0x9F) ||  // C1 controls (CSI is U+009B)
      code == 0x2028 || code == 0x2029) {  // line and paragraph separators
    return true;
  }
  for (const code_range& range : format_characters) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

void append_byte_escape(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 15];
}

void append_controls_escaped(std::string& out, const unsigned char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        append_byte_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t n = utf8_sequence(text + i, length - i, code);
    if (n == 0) {  // a stray byte: shown alone, and the next byte is looked at afresh
      append_byte_escape(out, c);
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (is_unsafe_code_point(code)) {
        append_byte_escape(out, text[i + k]);
      } else {
        out += static_cast<char>(text[i + k]);
      }
    }
    i += n;
  }
}

void append_all_but_ascii_escaped(std::string& out, const unsigned char* text, std::size_t length,
                                  bool quoted) {
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      append_byte_escape(out, c);
    }
  }
}

}  // namespace

std::string terminal_text(const char* text, std::size_t length, terminal_escaping how) {
  std::string out;
  out.reserve(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (how == escape_controls) {
    append_controls_escaped(out, bytes, length);
  } else {
    append_all_but_ascii_escaped(out, bytes, length, how == escape_quoted);
  }
  return out;
}

void write_terminal_text(std::FILE* out, const char* text, std::size_t length,
                         terminal_escaping how) {
  const std::string shown = terminal_text(text, length, how);
  std::fwrite(shown.data(), 1, shown.size(), out);
}

void write_terminal_name(std::FILE* out, const char* name) {
  write_terminal_text(out, name, std::strlen(name), escape_controls);
}
