// The floor of validating many files in one process, for bench/many_files.sh: per file only
// what no validator can skip (open, one fstat, the reads, close; the SHA-256 of all its bytes,
// a little more than the signed ones; one match of a code by the fixed-point engine, the
// point's table built once), and no rules, no report. Prints the count of files read.
//
// With --two-digests first, the floor of a report that also shows each file's SHA-256: the
// bytes digested twice, side by side as the batch compresses its two digests, one standing
// for the signed content (a little more than it; picking out its characters is left out).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/verification_point.h"
#include "crypto/sha256.h"
#include "crypto/x25519.h"
#include "platform/file_system.h"

int main(int argc, char** argv) {
  const bool two_digests = argc > 1 && std::strcmp(argv[1], "--two-digests") == 0;
  verification_point point;
  if (!load_verification_point(point)) return 2;
  prepared_point* table = prepare_point(point.bytes);
  wipe_verification_point(point);
  if (table == nullptr) return 2;
  constexpr std::size_t capacity = 1 << 20;
  auto* bytes = static_cast<unsigned char*>(std::malloc(capacity));
  auto* contexts = static_cast<sha256_context*>(std::malloc(2 * sizeof(sha256_context)));
  if (bytes == nullptr || contexts == nullptr) return 2;
  sha256_context& context = contexts[0];
  sha256_context& signed_context = contexts[1];
  std::uint32_t matched = 0;
  int files = 0;
  for (int i = two_digests ? 2 : 1; i < argc; ++i) {
    input_file input;
    if (!open_input(argv[i], input)) continue;
    sha256_init(context);
    sha256_init(signed_context);
    for (std::size_t got; (got = read_input(input, bytes, capacity)) > 0;) {
      if (two_digests) {
        sha256_update_pair(signed_context, bytes, got, context, bytes, got);
      } else {
        sha256_update(context, bytes, got);
      }
    }
    close_input(input);
    std::uint8_t digest[32];
    sha256_final(context, digest);
    std::uint8_t signed_digest[32];
    sha256_final(signed_context, signed_digest);
    std::uint32_t matches = 0;
    // A stated code of some value.
    match_security_code_prepared(matches, two_digests ? signed_digest : digest, digest, table);
    matched += matches;
    ++files;
  }
  release_prepared_point(table);
  std::free(contexts);
  std::free(bytes);
  std::printf("%d files\n", files + static_cast<int>(matched));
  return 0;
}
