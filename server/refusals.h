// Every way a request is refused, in one table: the API's status, the HTTP status on each
// endpoint, the counter and the log's word. A refusal is looked up here whenever it is
// decided: before the body, during it, or past the drain bound.
#pragma once

#include "server/api_answer.h"
#include "server/metrics.h"

enum refusal : unsigned char {
  refusal_none,
  refusal_size,       // over the upload or body limit
  refusal_request,    // not a multipart form the parser takes
  refusal_framing,    // a body framed two ways, or by an unknown Transfer-Encoding
  refusal_headers,    // too many header fields, or too long
  refusal_busy,       // the server full, the client over its cap, upload memory spent, or stopping
  refusal_service,    // out of memory for this request
  refusal_method,     // a method the path does not take
  refusal_not_found,  // no such path
  refusal_count,
};

struct refusal_row {
  api_status status;      // on the API endpoints, and on the page when `on_page`
  bool on_page;           // the page's form is answered with a result page (HTTP 200)
  int http_validate;      // POST /api/vali/json: its clients read the status from the JSON
  int http_explain;       // POST /api/v1/explain
  int http_other;         // the page and every other path
  reject_cause counted;   // the rejected counter's label
  const char* plain;      // the text answer off the API endpoints, and the detail of the API's message
};

const refusal_row& refusal_of(refusal why);


// Seconds a client told busy is asked to wait (Retry-After).
constexpr int busy_retry_after_s = 5;
