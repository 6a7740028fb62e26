// Every request decided in one place: the routes, the framing, the caps, the refusals from
// their table, the upload's answer, the plain paths.
#include "server/request_answer.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "server/point_health.h"
#include "server/process_metrics.h"
#include "server/upload_page.h"

namespace {

const char json_type[] = "application/json; charset=utf-8";
const char text_type[] = "text/plain; charset=utf-8";
const char html_type[] = "text/html; charset=utf-8";
const char metrics_type[] = "text/plain; version=0.0.4; charset=utf-8";

request_answer plain(int http_status, std::string body, const char* type = text_type) {
  request_answer a{};
  a.step = step_answer;
  a.http_status = http_status;
  a.content_type = type;
  a.body = std::move(body);
  a.page = type == html_type;
  a.retry_after = http_status == 503;  // no answer of a full, stopping or unready server without it
  return a;
}

const char* allowed_methods(route where) {
  if (where == route_page) return "GET, HEAD, POST";
  return where == route_validate || where == route_explain ? "POST" : "GET, HEAD";
}

int refusal_http_status(const refusal_row& row, route where) {
  if (where == route_validate) return row.http_validate;
  return where == route_explain ? row.http_explain : row.http_other;
}

// Every refusal, from the table: the API's JSON on the API endpoints, a result page for the
// page's form where the table says so, text elsewhere. `detail` is added to the message.
request_answer refusal_answer(const request_head& head, const upload_form& form, refusal why,
                              const char* cause, const std::string& detail = {}) {
  const route where = route_of(head.path);
  const refusal_row& row = refusal_of(why);
  const char* allow = why == refusal_method ? allowed_methods(where) : nullptr;
  const std::string text = detail.empty() ? std::string(row.plain) : std::string(row.plain) + ": " + detail;
  const bool on_page = where == route_page && is_upload(head) && row.on_page;
  request_answer a{};
  if (!is_api(head) && !on_page) {
    a = plain(row.http_other, text + "\n");
  } else {
    const api_endpoint endpoint = endpoint_of(where);
    // The API's own message says it all for the refusals the page shows too; the others add why.
    const api_answer answer = answer_refusal(row.status, endpoint, form, row.on_page ? nullptr : text.c_str());
    a = plain(on_page ? 200 : refusal_http_status(row, where), answer.body, on_page ? html_type : json_type);
    a.status_word = api_status_word(answer.status);
    // Uploads refused by the API's own statuses count as its answers; refusals of HTTP do not.
    a.counts_answer = row.on_page;
    a.endpoint = endpoint;
    a.status = answer.status;
  }
  a.allow = allow;
  a.close = why != refusal_method && why != refusal_not_found;
  a.counts_rejection = true;
  a.rejected = row.counted;
  if (why == refusal_service) {
    a.note = "service error on " + head.path + ": " + (cause != nullptr ? cause : "unknown cause");
  }
  return a;
}

// A body framed two ways is read one way here and maybe another by a proxy in front, which
// then takes the rest for a request of its own: refused, and the connection closed.
const char* ambiguous_framing(const request_head& head) {
  for (const std::string& length : head.content_lengths) {
    if (length != head.content_lengths.front()) return "Content-Length given twice, differently";
  }
  const std::size_t encodings = head.transfer_encodings.size();
  if (encodings > 0 && !head.content_lengths.empty()) return "both Content-Length and Transfer-Encoding";
  if (encodings > 0 && (encodings > 1 || strcasecmp(head.transfer_encodings.front().c_str(), "chunked") != 0)) {
    return "a Transfer-Encoding other than chunked";
  }
  return nullptr;
}

unsigned long long declared_length(const request_head& head) {
  return head.content_lengths.empty() ? 0 : std::strtoull(head.content_lengths.front().c_str(), nullptr, 10);
}

// A refusal decided before the body: answered at once when the client waits for a go-ahead
// or has announced more than is worth reading; after the body otherwise, so that the client,
// still sending, does not lose the answer to a reset.
request_answer refuse_unread(const request_head& head, refusal why, const char* cause) {
  if (head.expect_continue || declared_length(head) > drain_limit) {
    return refusal_answer(head, upload_form{}, why, cause);
  }
  request_answer a{};
  a.step = step_drain_body;
  a.refused = why;
  return a;
}

// Everything that can be refused before an upload's body is read.
request_answer start_upload(const request_head& head) {
  if (head.method != "POST") return refusal_answer(head, upload_form{}, refusal_method, nullptr, head.method);
  if (head.over_cap || head.server_full) return refuse_unread(head, refusal_busy, nullptr);
  if (declared_length(head) > body_limit_of(head)) return refuse_unread(head, refusal_size, nullptr);
  if (strncasecmp(head.content_type.c_str(), "multipart/form-data", 19) != 0) {
    return refuse_unread(head, refusal_request, nullptr);
  }
  request_answer a{};
  a.step = step_read_body;
  return a;
}

// GET and HEAD paths, and the refusals of every other path.
request_answer answer_plain(const request_head& head, const request_env& env) {
  const route where = route_of(head.path);
  const bool read_only = head.method == "GET" || head.method == "HEAD";
  if (where == route_other) return refusal_answer(head, upload_form{}, refusal_not_found, nullptr);
  if (!read_only) return refusal_answer(head, upload_form{}, refusal_method, nullptr, head.method);
  if (where == route_page) return plain(200, upload_page(), html_type);
  if (where == route_live) return plain(200, "ok\n");
  if (where == route_ready && head.stopping) return plain(503, "not ready: stopping\n");
  const point_state point = check_point(env.point);
  if (where == route_metrics) {
    return plain(200, metrics_text(*env.metrics) + point_metric_text(point) + process_metrics_text(), metrics_type);
  }
  if (point.health == point_healthy) return plain(200, "ok\n");
  if (point.health == point_is_demo) return plain(200, std::string("ok, but ") + demo_point_warning + "\n");
  request_answer a = plain(503, "no usable verification point: " + point.words + "\n");
  a.note = "health check: no usable verification point: " + point.cause;
  return a;
}

// The answer of a complete upload that nothing refused.
request_answer upload_answer(const request_head& head, const upload_form& form, const request_env& env) {
  const api_endpoint endpoint = endpoint_of(route_of(head.path));
  const api_answer answer = answer_upload(form, env.point, endpoint);
  request_answer a = plain(answer.http_status, answer.body, endpoint == endpoint_page ? html_type : json_type);
  a.status_word = api_status_word(answer.status);
  a.counts_answer = true;
  a.endpoint = endpoint;
  a.status = answer.status;
  if (answer.status == status_err_request || answer.status == status_err_upload) {
    a.counts_rejection = true;
    a.rejected = reject_bad_request;
  } else if (answer.status == status_err_size) {
    a.counts_rejection = true;
    a.rejected = reject_too_large;
  } else if (answer.status == status_err_service) {
    a.note = "service error on " + head.path + ": " +
             (answer.service_cause != nullptr ? answer.service_cause : "unknown cause");
  }
  return a;
}

}  // namespace

route route_of(const std::string& path) {
  if (path == "/api/vali/json") return route_validate;
  if (path == "/api/v1/explain") return route_explain;
  if (path == "/healthz") return route_health;
  if (path == "/livez") return route_live;
  if (path == "/readyz") return route_ready;
  if (path == "/metrics") return route_metrics;
  if (path == "/") return route_page;
  return route_other;
}

api_endpoint endpoint_of(route where) {
  if (where == route_validate) return endpoint_validate;
  return where == route_explain ? endpoint_explain : endpoint_page;
}

bool is_api(const request_head& head) {
  const route where = route_of(head.path);
  return where == route_validate || where == route_explain;
}

std::size_t body_limit_of(const request_head& head) {
  return route_of(head.path) == route_page ? batch_body_limit : body_limit;
}

bool is_upload(const request_head& head) {
  return is_api(head) || (route_of(head.path) == route_page && head.method == "POST");
}

request_answer answer_request(const request_head& head, const upload_form* form, refusal refused,
                              const char* cause, const request_env& env) {
  request_answer a{};
  if (form != nullptr) {
    a = refused != refusal_none ? refusal_answer(head, *form, refused, cause) : upload_answer(head, *form, env);
  } else if (refused != refusal_none) {
    a = refuse_unread(head, refused, cause);  // the body's reader could not be made
  } else if (head.header_fields > header_field_limit || head.header_bytes > header_byte_limit) {
    // Before anything else the headers say; a body, as framed, read and dropped first.
    const bool no_body = head.content_lengths.empty() && head.transfer_encodings.empty();
    a = no_body ? refusal_answer(head, upload_form{}, refusal_headers, nullptr) : refuse_unread(head, refusal_headers, nullptr);
  } else if (const char* why = ambiguous_framing(head)) {
    a = refusal_answer(head, upload_form{}, refusal_framing, nullptr, why);
    a.note = std::string("refused a request with ") + why;
  } else if (is_upload(head) && head.method == "POST") {
    a = start_upload(head);
  } else if (head.over_cap) {
    a = refusal_answer(head, upload_form{}, refusal_busy, nullptr);
  } else if (is_upload(head)) {
    a = start_upload(head);
  } else {
    a = answer_plain(head, env);
  }
  if (head.stopping) a.close = true;
  return a;
}
