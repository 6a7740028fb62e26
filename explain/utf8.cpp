// Reading UTF-8 as RFC 3629 defines it.
#include "explain/utf8.h"

// Decodes and checks one multi-byte sequence at a time; is_utf8 walks a whole text with it,
// stepping over ASCII itself and stopping at the first 0.
std::size_t utf8_sequence(const unsigned char* text, std::size_t left, std::uint32_t& code) {
  const unsigned char lead = text[0];
  std::size_t length = 0;
  std::uint32_t low = 0;  // the smallest code point of that length: below it, an overlong form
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
    // C0 and C1 could only begin overlong forms, F5 and above only code points past U+10FFFF.
    return 0;
  }
  // Keeps the loop below from reading past the text.
  if (left < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (text[i] & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below 0x800, so it is refused as overlong.
  if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool is_utf8(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t n = utf8_sequence(bytes + i, length - i, code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_replacing(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::string out;
  out.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    std::uint32_t code = 0;
    const std::size_t n = bytes[i] < 0x80 ? 1 : utf8_sequence(bytes + i, length - i, code);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text + i, n);
      i += n;
    }
  }
  return out;
}
