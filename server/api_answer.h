// The answer to one complete upload, for each endpoint: the upload's check written as the
// API's JSON or the page, with its HTTP status, with no socket in sight.
#pragma once

#include <cstddef>
#include <string>

#include "server/point_source.h"
#include "server/upload_check.h"
#include "server/upload_form.h"

enum api_endpoint {
  endpoint_validate,  // POST /api/vali/json
  endpoint_explain,   // POST /api/v1/explain
  endpoint_page,      // POST /: the upload page's form, answered as a page
};
constexpr int api_endpoint_count = 3;

struct api_answer {
  int http_status;
  api_status status;
  std::string body;           // one JSON object without a line end; a page for endpoint_page
  const char* service_cause;  // status_err_service: why, for the log (never the point)
};

// The server's name and version, as answers and --version give it.
extern const char server_name[];

// Answers `form` (complete: every piece added) as `endpoint` does.
api_answer answer_upload(const upload_form& form, const point_source& point, api_endpoint endpoint);

// The answer for a request refused before its body was read in full (status_err_size,
// status_err_request, status_err_service), naming the file and the ref of `form` when their
// parts came before the refusal; `detail` (or nullptr) is added to the message.
api_answer answer_refusal(api_status status, api_endpoint endpoint, const upload_form& form,
                          const char* detail = nullptr);
