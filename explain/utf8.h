// Reading UTF-8 as RFC 3629 defines it, for names that come from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence at `text[0..left)`, with
// its code point in `code`; 0 when the bytes there are not one (an ASCII byte, a stray or cut
// off byte, an overlong form, a surrogate, anything above U+10FFFF). `left` is at least 1.
std::size_t utf8_sequence(const unsigned char* text, std::size_t left, std::uint32_t& code);

// True when `text[0..length)` is well-formed UTF-8 throughout.
bool is_utf8(const char* text, std::size_t length);

// `text[0..length)` as well-formed UTF-8: every byte that is not part of a well-formed
// sequence becomes U+FFFD.
std::string utf8_replacing(const char* text, std::size_t length);
