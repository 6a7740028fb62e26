// Escaping text from outside for a terminal, as coreutils quote names and git quotes paths.
#include "explain/terminal_text.h"

#include <cstdint>
#include <cstring>

namespace {

// The length of the well-formed UTF-8 sequence at `text[0..left)` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), with its code point in `code`; 0 if none.
std::size_t utf8_sequence(const unsigned char* text, std::size_t left, std::uint32_t& code) {
  const unsigned char lead = text[0];
  std::size_t length = 0;
  std::uint32_t low = 0;  // the smallest code point of that length
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    low = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    low = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    low = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3F);
  }
  if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Code points that move the cursor, end a line for some reader, or reorder what follows.
bool is_unsafe_code_point(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) ||      // C1 controls (CSI is U+009B)
         code == 0x2028 || code == 0x2029 ||    // line and paragraph separators
         (code >= 0x202A && code <= 0x202E) ||  // embeddings and overrides
         (code >= 0x2066 && code <= 0x2069);    // isolates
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

void append_all_but_ascii_escaped(std::string& out, const unsigned char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = text[i];
    if (c == '\\') {
      out += "\\\\";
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
    append_all_but_ascii_escaped(out, bytes, length);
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
