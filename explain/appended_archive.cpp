// Looking for a zip signature in a regular file, block by block.
#include "explain/appended_archive.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "validator/zip_signature.h"

namespace {

// Reads the file from its start through `read_block` (at most `wanted` bytes at `offset`,
// 0 at its end) and finds the first signature, across block edges too.
template <typename read_function>
bool scan_for_signature(read_function read_block, std::uint64_t& at, unsigned& kind) {
  constexpr std::size_t block = 1 << 16;
  constexpr std::size_t kept = 3;  // a signature may begin in the block before
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(kept + block));
  bool found = false;
  std::uint64_t buffer_offset = 0;  // of buffer[0] in the file
  std::uint64_t read_offset = 0;
  std::size_t held = 0;
  while (buffer != nullptr) {
    const std::size_t got = read_block(read_offset, buffer + held, block);
    if (got == 0) break;
    read_offset += got;
    held += got;
    const std::size_t hit = find_zip_signature(buffer, held);
    if (hit < held) {
      found = true;
      at = buffer_offset + hit;
      kind = static_cast<unsigned>(buffer[hit + 2]) << 8 | buffer[hit + 3];
      break;
    }
    const std::size_t keep = held < kept ? held : kept;
    std::memmove(buffer, buffer + held - keep, keep);
    buffer_offset += held - keep;
    held = keep;
  }
  std::free(buffer);
  return found;
}

}  // namespace

bool stream_has_zip_signature(std::FILE* stream, std::uint64_t& at, unsigned& kind) {
  // A regular file only: seeking a pipe fails here but may seem to work on Windows, losing
  // its bytes.
  struct stat info;
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const long start = std::ftell(stream);
  if (start < 0 || std::fseek(stream, 0, SEEK_SET) != 0) return false;
  const bool found = scan_for_signature(
      [stream](std::uint64_t, std::uint8_t* into, std::size_t wanted) { return std::fread(into, 1, wanted, stream); },
      at, kind);
  std::clearerr(stream);
  if (std::fseek(stream, start, SEEK_SET) != 0) return false;
  return found;
}

bool input_has_zip_signature(input_file& input, std::uint64_t& at, unsigned& kind) {
  if (input.stream != nullptr) return stream_has_zip_signature(input.stream, at, kind);
  if (input.size < 0) return false;
  return scan_for_signature(
      [&input](std::uint64_t offset, std::uint8_t* into, std::size_t wanted) {
        return read_input_at(input, offset, into, wanted);
      },
      at, kind);
}
