// Looking for a zip end record near the end of a buffer or a file.
#include "explain/appended_archive.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

bool find_zip_end_record(const std::uint8_t* data, std::size_t size, std::size_t& at) {
  static const std::uint8_t signature[] = {'P', 'K', 5, 6};
  if (size < sizeof signature) return false;
  // memchr skips to each 'P', which flight text seldom holds: each upload is searched.
  const std::uint8_t* p = data + (size > zip_end_search ? size - zip_end_search : 0);
  const std::uint8_t* const last_start = data + size - sizeof signature;
  bool found = false;
  while (p <= last_start) {
    const void* hit = std::memchr(p, 'P', static_cast<std::size_t>(last_start - p) + 1);
    if (hit == nullptr) break;
    p = static_cast<const std::uint8_t*>(hit);
    if (std::memcmp(p, signature, sizeof signature) == 0) {
      at = static_cast<std::size_t>(p - data);
      found = true;
    }
    ++p;
  }
  return found;
}

bool stream_has_zip_end_record(std::FILE* stream, std::uint64_t& at) {
  // A regular file only: seeking a pipe fails here but may seem to work on Windows, losing
  // its bytes.
  struct stat info;
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const long start = std::ftell(stream);
  if (start < 0 || std::fseek(stream, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(stream);
  const long from = size > static_cast<long>(zip_end_search) ? size - static_cast<long>(zip_end_search) : 0;
  bool found = false;
  auto* tail = static_cast<std::uint8_t*>(std::malloc(zip_end_search));
  if (size >= 0 && tail != nullptr && std::fseek(stream, from, SEEK_SET) == 0) {
    const std::size_t got = std::fread(tail, 1, static_cast<std::size_t>(size - from), stream);
    std::size_t offset = 0;
    found = find_zip_end_record(tail, got, offset);
    at = static_cast<std::uint64_t>(from) + offset;
  }
  std::free(tail);
  std::clearerr(stream);
  if (std::fseek(stream, start, SEEK_SET) != 0) return false;
  return found;
}

bool input_has_zip_end_record(input_file& input, std::uint64_t& at) {
  if (input.stream != nullptr) return stream_has_zip_end_record(input.stream, at);
  if (input.size < 0) return false;
  const auto size = static_cast<unsigned long long>(input.size);
  const unsigned long long from = size > zip_end_search ? size - zip_end_search : 0;
  const auto length = static_cast<std::size_t>(size - from);
  auto* tail = static_cast<std::uint8_t*>(std::malloc(length));
  if (tail == nullptr) return false;
  const std::size_t got = read_input_at(input, from, tail, length);
  std::size_t offset = 0;
  const bool found = find_zip_end_record(tail, got, offset);
  at = from + offset;
  std::free(tail);
  return found;
}
