// rizuzov: validates the security code of one IGC flight-recorder file.
//
// Usage: rizuzov FILE
// Writes exactly one result line to standard output and exits with its number.
#include <cstdlib>

#include "config/verification_point.h"
#include "platform/file_system.h"
#include "platform/standard_output.h"
#include "validator/validate_file.h"
#include "validator/verdict.h"

namespace {

// `path` is UTF-8; nullptr is a path that names no file.
verdict run(int argc, const char* path) {
  verdict result = verdict_bad_input;
  if (argc == 2 && path != nullptr) {
    verification_point point;
    if (load_verification_point(point)) {
      result = validate_path(path, point);
    }
    wipe_verification_point(point);
  }
  return result;
}

}  // namespace

#if defined(_WIN32)
// Built with -municode: the arguments arrive as UTF-16, so that names outside the ANSI code
// page survive. The result line ends in CR LF there (write_output_line).
int wmain(int argc, wchar_t** argv) {
  char* path = argc == 2 ? utf8_from_wide(argv[1]) : nullptr;
  const verdict result = run(argc, path);
  std::free(path);
  write_output_line(verdict_line(result));
  return result;
}
#else
int main(int argc, char** argv) {
  const verdict result = run(argc, argc == 2 ? argv[1] : nullptr);
  write_output_line(verdict_line(result));
  return result;
}
#endif
