// The frame of a run: acquire the resources, scan, check, release in a fixed order.
#include "validator/validate_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/sha256.h"
#include "platform/file_system.h"
#include "validator/record_scanner.h"
#include "validator/security_check.h"
#include "validator/text_reader.h"

namespace {

// Tells the observer, if any, why the run ends; returns the verdict that reason gives.
verdict finish(const scan_observer* observer, run_summary& summary, run_reason reason) {
  if (observer != nullptr && observer->on_finish != nullptr) {
    summary.reason = reason;
    observer->on_finish(observer->context, summary);
  }
  return verdict_of_reason(reason);
}

// The run proper, once the file, the context and the line buffer are held.
run_reason scan_and_check(text_reader& reader, sha256_context& context, char* line,
                          const verification_point& point, const scan_observer* observer,
                          run_summary& summary) {
  sha256_init(context);
  scan_state state = start_scan(observer);
  const scan_outcome outcome = scan_records(reader, line, context, state);
  summary.eof_mark_found = reader.stopped;
  summary.eof_mark_offset = text_reader_offset(reader);
  if (outcome == scan_manufacturer_mismatch) return reason_wrong_manufacturer;
  std::uint8_t digest[32];
  // Without a security record the digest decides nothing, but it identifies the content.
  sha256_final(context, digest);
  std::memcpy(summary.signed_content_sha256, digest, sizeof digest);
  summary.digest_complete = true;
  if (outcome == scan_end_of_input) return reason_no_security_record;
  // The digest is public (rizuzov-explain prints it): it is not wiped. The point is what
  // must stay secret.
  const check_result check = check_security_record(line, digest, point.bytes);
  if (check == check_no_workspace) return reason_out_of_memory;
  if (check == check_failed) keep_first_reason(state.rule, reason_code_mismatch);
  // Once a rule has decided, only an observer wants to see the rest.
  if (state.rule == reason_passed || observer != nullptr) scan_after_security_record(reader, line, state);
  return state.rule;
}

}  // namespace

verdict validate_input(input_file& input, const verification_point& point,
                       const scan_observer* observer, first_block_function first_block) {
  run_summary summary{};
  // The reader and its block go with the open file, as a stream's buffer would, and come
  // from the heap as one would: a 64 KiB stack frame is probed page by page under
  // stack-clash protection, where the heap's pages are touched only as reads fill them.
  // The block follows the reader in one allocation.
  const std::size_t block_size = text_block_size_for(input.size);
  auto* reader = static_cast<text_reader*>(std::malloc(sizeof(text_reader) + block_size));
  if (reader == nullptr) {
    close_input(input);
    return finish(observer, summary, reason_out_of_memory);
  }
  text_reader_start(*reader, input, reinterpret_cast<unsigned char*>(reader + 1), block_size);
  if (observer != nullptr && first_block != nullptr) {
    text_reader_fill(*reader);
    first_block(observer->context, reader->input, reader->block, reader->end, reader->drained);
  }

  auto* context = static_cast<sha256_context*>(std::malloc(sizeof(sha256_context)));
  if (context == nullptr) {
    std::free(reader);
    close_input(input);
    return finish(observer, summary, reason_out_of_memory);
  }
  char* line = static_cast<char*>(std::malloc(line_capacity));
  if (line == nullptr) {
    std::free(context);
    std::free(reader);
    close_input(input);
    return finish(observer, summary, reason_out_of_memory);
  }

  const run_reason reason = scan_and_check(*reader, *context, line, point, observer, summary);
  summary.read_error = reader->input.failed;

  // Released in this order on every path: line buffer, context, file (with its reader).
  std::free(line);
  std::free(context);
  text_reader_release(*reader);
  std::free(reader);
  close_input(input);
  return finish(observer, summary, reason);
}

verdict validate_unopened(int error, const scan_observer* observer) {
  run_summary summary{};
  summary.open_error = error;
  return finish(observer, summary, reason_cannot_open);
}

verdict validate_stream(std::FILE* stream, const verification_point& point,
                        const scan_observer* observer) {
  input_file input = input_of_stream(stream);
  return validate_input(input, point, observer);
}

verdict validate_path(const char* path, const verification_point& point,
                      const scan_observer* observer) {
  input_file input;
  if (!open_input(path, input)) return validate_unopened(errno, observer);
  return validate_input(input, point, observer);
}
