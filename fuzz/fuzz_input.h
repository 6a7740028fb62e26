// What the fuzz entries share: the point they validate with and how input bytes become a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/verification_point.h"
#include "validator/text_reader.h"

// The public demo point, so that signed seeds pass and the fuzzer explores the accepting path
// as well; a test value, not a secret. The build passes the committed file's text
// (config/demo_verification_point.hex) as RIZUZOV_FUZZ_POINT_HEX.
inline verification_point load_fuzz_point() {
  static const char text[] = RIZUZOV_FUZZ_POINT_HEX;
  verification_point point;
  if (parse_verification_point(reinterpret_cast<const unsigned char*>(text), sizeof text - 1, point) !=
      point_file_usable) {
    std::abort();
  }
  return point;
}
inline const verification_point fuzz_point = load_fuzz_point();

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
