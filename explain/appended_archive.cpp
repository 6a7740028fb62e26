// Looking for a zip signature in a regular file, block by block.
#include "explain/appended_archive.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "validator/zip_signature.h"

bool stream_has_zip_signature(std::FILE* stream, std::uint64_t& at, unsigned& kind) {
  // A regular file only: seeking a pipe fails here but may seem to work on Windows, losing
  // its bytes.
  struct stat info;
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const long start = std::ftell(stream);
  if (start < 0 || std::fseek(stream, 0, SEEK_SET) != 0) return false;
  constexpr std::size_t block = 1 << 16;
  constexpr std::size_t kept = 3;  // a signature may begin in the block before
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(kept + block));
  bool found = false;
  std::uint64_t buffer_offset = 0;  // of buffer[0] in the file
  std::size_t held = 0;
  while (buffer != nullptr) {
    const std::size_t got = std::fread(buffer + held, 1, block, stream);
    if (got == 0) break;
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
  std::clearerr(stream);
  if (std::fseek(stream, start, SEEK_SET) != 0) return false;
  return found;
}
