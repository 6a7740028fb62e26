// rizuzov with the portable SHA-256 compression pinned: times the whole run as on a CPU
// without SHA instructions. Otherwise the same steps as validator/main.cpp.
#include <cstdio>

#include "config/verification_point.h"
#include "crypto/sha256.h"
#include "validator/validate_file.h"
#include "validator/verdict.h"

int main(int argc, char** argv) {
  sha256_select_engine(sha256_engine_portable);
  verdict result = verdict_bad_input;
  if (argc == 2) {
    verification_point point;
    if (load_verification_point(point)) result = validate_path(argv[1], point);
    wipe_verification_point(point);
  }
  std::printf("%s\n", verdict_line(result));
  return result;
}
