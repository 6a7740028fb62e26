// The frame of a run: acquire the resources, scan, check, release in a fixed order.
#include "validator/validate_file.h"

#include <cstdlib>

#include "crypto/sha256.h"
#include "crypto/wipe.h"
#include "platform/file_system.h"
#include "validator/record_scanner.h"
#include "validator/security_check.h"
#include "validator/text_reader.h"

namespace {

// After the security record nothing is signed, but fixes may not be appended there: a B
// record after it makes the file fail. Everything else there is ignored.
bool fixes_follow(text_reader& reader, char* line) {
  while (text_read_line(reader, line) > 0) {
    if (line[0] == 'B') return true;
  }
  return false;
}

// The run proper, once the file, the context and the line buffer are held.
verdict scan_and_check(text_reader& reader, sha256_context& context, char* line,
                       const verification_point& point) {
  sha256_init(context);
  switch (scan_records(reader, line, context)) {
    case scan_manufacturer_mismatch: return verdict_wrong_manufacturer;
    case scan_end_of_input: return verdict_failed;
    case scan_security_record: break;
  }
  std::uint8_t digest[32];
  sha256_final(context, digest);
  const check_result check = check_security_record(line, digest, point.bytes);
  secure_wipe(digest, sizeof digest);
  switch (check) {
    case check_no_workspace: return verdict_out_of_memory;
    case check_failed: return verdict_failed;
    case check_passed: break;
  }
  return fixes_follow(reader, line) ? verdict_failed : verdict_passed;
}

}  // namespace

verdict validate_stream(std::FILE* stream, const verification_point& point,
                        const scan_observer* observer) {
  (void)observer;  // wired up with the scanner changes that follow
  // The reader's block goes with the open file, as a stream's buffer would.
  text_reader reader;
  text_reader_start(reader, stream);

  auto* context = static_cast<sha256_context*>(std::malloc(sizeof(sha256_context)));
  if (context == nullptr) {
    std::fclose(stream);
    return verdict_out_of_memory;
  }
  char* line = static_cast<char*>(std::malloc(line_capacity));
  if (line == nullptr) {
    std::free(context);
    std::fclose(stream);
    return verdict_out_of_memory;
  }

  const verdict result = scan_and_check(reader, *context, line, point);

  // Released in this order on every path: line buffer, context, file.
  std::free(line);
  std::free(context);
  std::fclose(stream);
  return result;
}

verdict validate_path(const char* path, const verification_point& point,
                      const scan_observer* observer) {
  std::FILE* stream = open_for_reading(path);
  if (stream == nullptr) return verdict_bad_input;
  return validate_stream(stream, point, observer);
}
