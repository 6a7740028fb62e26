// What the fuzz entries share: the point they validate with and how input bytes become a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "config/verification_point.h"
#include "validator/text_reader.h"

// The public demo point (config/demo_verification_point.hex), so that signed seeds pass and
// the fuzzer explores the accepting path as well; a test value, not a secret.
constexpr verification_point fuzz_point = {{
    0xAB, 0x5D, 0xDD, 0xA7, 0x09, 0x9D, 0xC4, 0x57, 0xAB, 0x47, 0x64, 0x4A, 0x1A, 0x6D, 0xE2, 0xE4,
    0x2F, 0xAD, 0xB2, 0xD5, 0xE4, 0xB7, 0xFE, 0x06, 0x09, 0xE5, 0xDA, 0x90, 0x97, 0xA0, 0xA5, 0x12,
}};

// POSIX lets fmemopen refuse a size of 0; an empty file is then an empty temporary file.
inline std::FILE* stream_over(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::tmpfile();
  return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

// Inputs stay small for speed, so on their own they never cross the reader's block. An input
// that starts with 0xFF and two offset bytes is instead placed behind an L record that ends
// up to 1023 bytes before the first block boundary, so the boundary falls inside it (CR LF
// split across blocks, a line piece or 0x1A at the edge). L records are never signed.
constexpr std::uint8_t shift_marker = 0xFF;
constexpr std::size_t shift_header = 3;

inline std::vector<std::uint8_t> shifted(const std::uint8_t* data, std::size_t size) {
  const std::size_t before_boundary = (data[1] | std::size_t{data[2]} << 8) % 1024;
  std::vector<std::uint8_t> bytes(text_block_size - before_boundary, 'L');
  bytes.back() = '\n';
  bytes.insert(bytes.end(), data + shift_header, data + size);
  return bytes;
}

// The file the fuzzer's input stands for: the input itself, or shifted as above.
inline void file_of_input(const std::uint8_t*& data, std::size_t& size, std::vector<std::uint8_t>& storage) {
  if (size >= shift_header && data[0] == shift_marker) {
    storage = shifted(data, size);
    data = storage.data();
    size = storage.size();
  }
}
