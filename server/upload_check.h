// One upload checked, as both the API's JSON answer and the page's answer need it: the
// API's statuses and what became of the upload, before it is written in any form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "explain/explanation.h"
#include "explain/point_fingerprint.h"
#include "server/point_source.h"
#include "server/upload_form.h"

// The statuses of the validation API, in the order its answers list them.
enum api_status : unsigned char {
  status_passed,
  status_failed,
  status_failed_nc,  // never produced: rizuzov has no "failed, not certified" verdict
  status_err_request,
  status_err_upload,
  status_err_upload_hash,
  status_err_size,
  status_err_format,
  status_err_format_gzip,
  status_err_format_zip,
  status_err_unsupported,
  status_err_service,
  api_status_count,
};

// "IGC_PASSED", "ERR_SIZE", ...
const char* api_status_word(api_status status);
// "PASSED", "FAILED" or "ERROR".
const char* api_result_word(api_status status);

// What became of one upload, before it is written in any form.
struct upload_outcome {
  api_status status;
  explanation* e;  // heap, nullptr when the validator did not run; release_outcome frees it
  point_fingerprint point;  // the point's, when the validator ran
  std::string unpacked;  // an archive's content
  const char* content;   // the bytes validated (the upload or `unpacked`); nullptr if none
  std::size_t content_size;
  const char* service_cause;
  const char* detail;  // ERR_FORMAT...: why, added to the message (static text), or nullptr
  bool detail_names_field;  // ... then the extra field of a zip named after it
  std::uint16_t detail_field;
};

// Checks and validates `form`. `form` must outlive the outcome (`content` may point into it).
void check_upload(const upload_form& form, const point_source& point, upload_outcome& out);
void release_outcome(upload_outcome& outcome);

// The status's message: for PASSED and FAILED the reason's sentence on one line; for
// ERR_UNSUPPORTED with the manufacturer code; for a refused archive or file with why.
std::string outcome_message(const upload_outcome& outcome);

// The base name of an upload's file name: after its last '/' or '\'.
std::string base_file_name(const std::string& name);
