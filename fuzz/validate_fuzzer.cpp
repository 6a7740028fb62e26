// libFuzzer entry: the whole validation of arbitrary file bytes must end in a verdict on the
// content and release everything it took (ASan, UBSan and LeakSanitizer watch the run).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "validator/validate_file.h"
#include "validator/verdict.h"

namespace {

// An in-memory file always opens and the heap does not run out here, so the bytes alone can
// only decide between these three; ERROR,100 or ERROR,200 (or no verdict at all) is a fault.
bool verdict_of_content(verdict v) {
  return v == verdict_passed || v == verdict_failed || v == verdict_wrong_manufacturer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> padded;
  file_of_input(data, size, padded);
  std::FILE* stream = stream_over(data, size);
  if (stream == nullptr) std::abort();  // the harness itself failed, not the validator
  const verdict result = validate_stream(stream, fuzz_point);
  if (!verdict_of_content(result)) std::abort();
  return 0;
}
