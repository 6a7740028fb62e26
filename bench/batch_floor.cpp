// The floor of validating many files in one process, for bench/many_files.sh: per file only
// what no validator can skip (open, one fstat, the reads, close; the SHA-256 of all its bytes,
// a little more than the signed ones; one match of a code by the fixed-point engine, the
// point's table built once), and no rules, no report. Prints the count of files read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/verification_point.h"
#include "crypto/sha256.h"
#include "crypto/x25519.h"
#include "platform/file_system.h"

int main(int argc, char** argv) {
  verification_point point;
  if (!load_verification_point(point)) return 2;
  prepared_point* table = prepare_point(point.bytes);
  wipe_verification_point(point);
  if (table == nullptr) return 2;
  constexpr std::size_t capacity = 1 << 20;
  auto* bytes = static_cast<unsigned char*>(std::malloc(capacity));
  auto* context = static_cast<sha256_context*>(std::malloc(sizeof(sha256_context)));
  if (bytes == nullptr || context == nullptr) return 2;
  std::uint32_t matched = 0;
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    input_file input;
    if (!open_input(argv[i], input)) continue;
    sha256_init(*context);
    for (std::size_t got; (got = read_input(input, bytes, capacity)) > 0;) sha256_update(*context, bytes, got);
    close_input(input);
    std::uint8_t digest[32];
    sha256_final(*context, digest);
    std::uint32_t matches = 0;
    match_security_code_prepared(matches, digest, digest, table);  // a stated code of some value
    matched += matches;
    ++files;
  }
  release_prepared_point(table);
  std::free(context);
  std::free(bytes);
  std::printf("%d files\n", files + static_cast<int>(matched));
  return 0;
}
