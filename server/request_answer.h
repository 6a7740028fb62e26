// Where a request is decided: from what it is (method, path, the headers that matter, the
// client, the form) to its answer (status, headers, body, whether to close), with no socket
// in sight. The HTTP adapter (http_service.cpp) asks once the headers are in, and is told to
// answer at once or to read the body (to keep it, or to drop it and answer a refusal); it
// asks again once the body is read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/api_answer.h"
#include "server/metrics.h"
#include "server/point_source.h"
#include "server/refusals.h"
#include "server/upload_form.h"

enum route {
  route_validate,
  route_explain,
  route_page,
  route_health,  // /healthz: a usable point
  route_live,    // /livez: the process answers
  route_ready,   // /readyz: a usable point, and not stopping
  route_metrics,
  route_other,
};

route route_of(const std::string& path);

// The most of a request's header fields the server takes (names and values, with ": " and the
// line end each, as sent): past either bound it answers 431. The library's memory for a
// connection (http_service.cpp) holds more, so that well past them the answer is this
// server's; only past what that memory holds does the library answer alone.
constexpr std::size_t header_field_limit = 100;
constexpr std::size_t header_byte_limit = 8 * 1024;

// Past this much of a refused body the connection is closed without reading the rest.
constexpr std::size_t drain_limit = 8 * upload_limit;

// What a request says of itself once its headers are in, and what the server knows of it.
struct request_head {
  std::string method;
  std::string path;
  std::vector<std::string> content_lengths;     // every Content-Length, as sent
  std::vector<std::string> transfer_encodings;  // every Transfer-Encoding, as sent
  std::string content_type;                     // "" when none
  std::size_t header_fields;  // how many header fields came
  std::size_t header_bytes;   // their names and values, with ": " and the line end each
  bool expect_continue;  // Expect: 100-continue: the client waits for a go-ahead
  std::string client;    // the peer's address, or the client a trusted proxy named
  bool over_cap;         // its client holds more connections or requests than its cap
  bool server_full;      // no other connection could make room for it: an upload is told 503
  bool stopping;         // the server is stopping: not ready, the connection ends with the answer
};

// Outside the request: where the point is read, and the counters /metrics shows.
struct request_env {
  point_source point;
  const server_metrics* metrics;
};

enum request_step {
  step_answer,      // send the answer below
  step_read_body,   // read the body into the form, then ask again
  step_drain_body,  // read the body and drop it, then ask again with `refused`
};

struct request_answer {
  request_step step;
  refusal refused;  // step_drain_body: the refusal to answer once the body is read
  int http_status;
  const char* content_type;
  std::string body;
  const char* allow;  // the Allow header, or nullptr
  bool retry_after;   // Retry-After: busy_retry_after_s
  bool page;          // a page: with the page's Content-Security-Policy and Referrer-Policy
  bool close;         // the connection ends with this answer
  // For the counters and the log.
  const char* status_word;  // the API status word, or nullptr when the answer is not the API's
  bool counts_answer;      // counted as an answer of `endpoint` with `status`
  api_endpoint endpoint;
  api_status status;
  bool counts_rejection;
  reject_cause rejected;
  std::string note;  // a line for the log, or empty
};

// The answer to `head`. `form` is nullptr while the body is unread; then `refused` (or
// refusal_none) is what was decided of the body as it was read, `cause` why when it is
// refusal_service. An upload read in full and refused nothing is validated here: on a worker.
request_answer answer_request(const request_head& head, const upload_form* form, refusal refused,
                              const char* cause, const request_env& env);

// The API's endpoint for the log and the counters (the page for every other route).
api_endpoint endpoint_of(route where);

// The most a body may hold: the page's form may carry several files, the API one.
std::size_t body_limit_of(const request_head& head);

// Whether the request of `head` sends an upload (or is refused as one).
bool is_upload(const request_head& head);
bool is_api(const request_head& head);
