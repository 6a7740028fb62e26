// rizuzov: validates the security code of one IGC flight-recorder file.
//
// Usage: rizuzov FILE
// Writes exactly one result line to standard output and exits with its number.
#include <cstdio>

#include "config/verification_point.h"
#include "validator/validate_file.h"
#include "validator/verdict.h"

int main(int argc, char** argv) {
  verdict result = verdict_bad_input;
  if (argc == 2) {
    verification_point point;
    if (load_verification_point(point)) {
      result = validate_path(argv[1], point);
    }
    wipe_verification_point(point);
  }
  std::printf("%s\n", verdict_line(result));
  return result;
}
