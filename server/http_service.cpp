// libmicrohttpd callbacks: routing, the upload through its multipart parser, early refusals,
// connection deadlines, one log line and the counters per request, and a graceful stop.
#include "server/http_service.h"

#include <malloc.h>
#include <microhttpd.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "server/access_log.h"
#include "server/form_boundary.h"
#include "server/metrics.h"
#include "server/point_health.h"
#include "server/process_metrics.h"
#include "server/refusals.h"
#include "server/slow_clients.h"
#include "server/upload_page.h"
#include "server/validation_workers.h"

struct service {
  service_settings settings;
  MHD_Daemon* daemon;
  server_metrics metrics;
  connection_table connections;
  client_counts clients;  // per-address counts the library cannot keep behind a trusted proxy
  validation_workers workers;
  std::atomic<std::size_t> upload_memory;  // reserved by requests in flight
  std::atomic<std::size_t> made_room;      // connections shut to make room, not yet logged
  std::atomic<std::size_t> silent_closed;  // bodies the library closed for silence, not yet logged
  // Built at the start, so that answering out of memory needs no memory of its own.
  api_answer out_of_memory_answers[api_endpoint_count];
  std::string page_policy;
  std::atomic<bool> stopping;
  unsigned library_timeout_s;  // the library's time-out for silence outside a body
  std::thread sweeper;
  std::mutex sweeper_lock;
  std::condition_variable sweeper_wake;
  bool sweeper_done;
  char bind_error[128];  // the library's reason when it cannot listen
};

namespace {

// Past this much of a refused body the connection is closed without reading the rest.
constexpr std::size_t drain_limit = 8 * upload_limit;

enum route { route_validate, route_explain, route_page, route_health, route_metrics, route_other };

struct request_state;

// An upload's answer being computed by a worker, its connection suspended meanwhile.
struct queued_answer {
  validation_job job;  // first: the job is the record
  service* owner;
  MHD_Connection* connection;
  request_state* state;
};

struct request_state {
  std::int64_t start_ms;
  std::chrono::steady_clock::time_point start;
  route where;
  std::string method;
  std::string path;
  upload_form form;
  MHD_PostProcessor* parser;
  tracked_connection* connection;  // nullptr when the library gave none
  std::size_t reserved;            // of the service's upload memory
  unsigned long long declared;     // Content-Length, 0 when none
  bool silence_limited;            // the library's time-out set to the body's
  // Decided before the body ended: answered once it has been read and dropped, so that the
  // client, still sending, does not lose the answer to a reset.
  refusal refused;
  const char* service_cause;       // refusal_service: why
  bool answered;
  bool close_after;  // the answer ends the connection
  bool counted_as_api;
  int http_status;
  const char* status;  // for the log: the API status or "-"
  std::string client;  // the peer's address, or the client a trusted proxy forwarded for
  bool holds_client_slot;
  bool over_client_cap;  // behind a trusted proxy, the client holds more requests than its cap
  queued_answer queued;
  api_answer answer;  // computed by a worker
  bool answer_ready;
  bool answer_failed;  // the worker ran out of memory
};

route route_of(const char* url) {
  if (std::strcmp(url, "/api/vali/json") == 0) return route_validate;
  if (std::strcmp(url, "/api/v1/explain") == 0) return route_explain;
  if (std::strcmp(url, "/healthz") == 0) return route_health;
  if (std::strcmp(url, "/metrics") == 0) return route_metrics;
  if (std::strcmp(url, "/") == 0) return route_page;
  return route_other;
}

api_endpoint endpoint_of(route where) {
  if (where == route_validate) return endpoint_validate;
  return where == route_explain ? endpoint_explain : endpoint_page;
}

// Over the cap of its address, or behind a trusted proxy of its client.
bool over_cap(const request_state& state) {
  return state.over_client_cap || (state.connection != nullptr && state.connection->over_address_cap);
}

// The page's form may carry several files; the API takes one a request.
std::size_t body_limit_of(const request_state& state) {
  return state.where == route_page ? batch_body_limit : body_limit;
}

bool is_upload(const request_state& state) {
  return state.where == route_validate || state.where == route_explain ||
         (state.where == route_page && state.method == MHD_HTTP_METHOD_POST);
}

MHD_Result send(service& s, MHD_Connection* connection, request_state& state, int http_status,
                const std::string& body, const char* content_type, const char* allow = nullptr) {
  // Added here, so that no answer of a full or stopping server goes without it.
  const bool busy = http_status == 503;
  MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  if (busy) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(busy_retry_after_s).c_str());
  if (std::strncmp(content_type, "text/html", 9) == 0) {
    MHD_add_response_header(response, "Content-Security-Policy", s.page_policy.c_str());
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  }
  if (s.stopping.load() || state.close_after) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(http_status), response);
  MHD_destroy_response(response);
  state.answered = true;
  state.http_status = http_status;
  return queued;
}

const char json_type[] = "application/json; charset=utf-8";
const char text_type[] = "text/plain; charset=utf-8";
const char html_type[] = "text/html; charset=utf-8";

MHD_Result send_api(service& s, MHD_Connection* connection, request_state& state, const api_answer& answer) {
  const api_endpoint endpoint = endpoint_of(state.where);
  count_answer(s.metrics, endpoint, answer.status);
  if (answer.status == status_err_request || answer.status == status_err_upload) {
    count_rejected(s.metrics, reject_bad_request);
  } else if (answer.status == status_err_size) {
    count_rejected(s.metrics, reject_too_large);
  } else if (answer.status == status_err_service) {
    write_log_note(s.settings.log_json, "service error on " + state.path + ": " +
                                            (answer.service_cause != nullptr ? answer.service_cause : "unknown cause"));
  }
  state.status = api_status_word(answer.status);
  return send(s, connection, state, answer.http_status, answer.body, endpoint == endpoint_page ? html_type : json_type);
}

bool is_api(const request_state& state) { return state.where == route_validate || state.where == route_explain; }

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
MHD_Result send_refusal(service& s, MHD_Connection* connection, request_state& state, refusal why,
                        const std::string& detail = {}) {
  const refusal_row& row = refusal_of(why);
  count_rejected(s.metrics, row.counted);
  if (why != refusal_method && why != refusal_not_found) state.close_after = true;
  const char* allow = why == refusal_method ? allowed_methods(state.where) : nullptr;
  const std::string text = detail.empty() ? std::string(row.plain) : std::string(row.plain) + ": " + detail;
  const bool on_page = state.where == route_page && is_upload(state) && row.on_page;
  if (!is_api(state) && !on_page) return send(s, connection, state, row.http_other, text + "\n", text_type, allow);
  const api_endpoint endpoint = endpoint_of(state.where);
  // The API's own message says it all for the refusals the page shows too; the others add why.
  api_answer answer = answer_refusal(row.status, endpoint, state.form, row.on_page ? nullptr : text.c_str());
  // Uploads refused by the API's own statuses count as its answers; refusals of HTTP do not.
  if (row.on_page) count_answer(s.metrics, endpoint, answer.status);
  if (why == refusal_service) {
    write_log_note(s.settings.log_json, "service error on " + state.path + ": " +
                                            (state.service_cause != nullptr ? state.service_cause : "unknown cause"));
  }
  state.status = api_status_word(answer.status);
  return send(s, connection, state, on_page ? 200 : refusal_http_status(row, state.where), answer.body,
              on_page ? html_type : json_type, allow);
}

MHD_Result add_piece(void* cls, MHD_ValueKind, const char* key, const char* file_name, const char*,
                     const char*, const char* data, std::uint64_t offset, std::size_t size) {
  auto& state = *static_cast<request_state*>(cls);
  try {
    add_form_piece(state.form, key, file_name, offset, data, size);
  } catch (...) {
    // Out of memory (std::bad_alloc): the rest of the body is read and dropped, and the
    // request answered ERR_SERVICE.
    state.refused = refusal_service;
    state.service_cause = "out of memory for the upload";
    std::string().swap(state.form.file);
    std::vector<upload_file>().swap(state.form.more_files);
  }
  return MHD_YES;
}

// GET and HEAD paths, and the refusals of every other path.
MHD_Result answer_plain(service& s, MHD_Connection* connection, request_state& state) {
  const bool read_only = state.method == MHD_HTTP_METHOD_GET || state.method == MHD_HTTP_METHOD_HEAD;
  if (state.where == route_other) return send_refusal(s, connection, state, refusal_not_found);
  if (!read_only) return send_refusal(s, connection, state, refusal_method, state.method);
  if (state.where == route_page) return send(s, connection, state, 200, upload_page(), html_type);
  const point_state point = check_point(s.settings.point);
  if (state.where == route_metrics) {
    return send(s, connection, state, 200, metrics_text(s.metrics) + point_metric_text(point.health) + process_metrics_text(),
                "text/plain; version=0.0.4; charset=utf-8");
  }
  if (point.health == point_healthy) return send(s, connection, state, 200, "ok\n", text_type);
  if (point.health == point_is_demo) {
    return send(s, connection, state, 200, std::string("ok, but ") + demo_point_warning + "\n", text_type);
  }
  write_log_note(s.settings.log_json, "health check: no usable verification point: " + point.cause);
  return send(s, connection, state, 503, "no usable verification point: " + point.words + "\n", text_type);
}

void set_phase(service& s, request_state& state, connection_phase phase, std::int64_t deadline_ms) {
  if (state.connection != nullptr) set_deadline(s.connections, *state.connection, phase, deadline_ms);
}

void set_body_deadline(service& s, request_state& state);

// Bytes of a body arrived (or it starts), kept or refused alike: its deadline and what it
// still owes.
void note_body_progress(service& s, request_state& state) {
  if (state.connection == nullptr) return;
  const unsigned long long received = state.form.body_bytes;
  note_progress(s.connections, *state.connection, monotonic_ms(), state.declared > received ? state.declared - received : 0);
  set_body_deadline(s, state);
}

// A body is about to be read, to be kept or dropped: the library closes the connection once
// it has been silent for the header time (the time-out counts from the last bytes read, as
// nginx's client_body_timeout does), and the sweep at the body's deadline.
MHD_Result begin_body(service& s, MHD_Connection* connection, request_state& state) {
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, s.settings.header_timeout_s);
  state.silence_limited = true;
  note_body_progress(s, state);
  return MHD_YES;
}

// A body must keep arriving: after the header time, at least the minimum rate on average,
// and all of it within the body time. A trickle is closed early; a fair upload never is.
void set_body_deadline(service& s, request_state& state) {
  const std::int64_t grace = 1000 * static_cast<std::int64_t>(s.settings.header_timeout_s);
  const std::int64_t whole = 1000 * static_cast<std::int64_t>(s.settings.body_timeout_s);
  const std::int64_t earned =
      static_cast<std::int64_t>(state.form.body_bytes) * 1000 / (s.settings.min_upload_rate > 0 ? s.settings.min_upload_rate : 1);
  set_phase(s, state, phase_body, state.start_ms + std::min(whole, grace + earned));
}

// Gives back the upload memory reserved so far.
void release_upload(service& s, request_state& state) {
  std::string().swap(state.form.file);
  std::vector<upload_file>().swap(state.form.more_files);
  s.upload_memory.fetch_sub(state.reserved);
  state.reserved = 0;
}

// Refuses an upload before its body: at once when the client waits for a go-ahead (Expect:
// 100-continue) or has announced more than is worth reading; after the body otherwise.
MHD_Result refuse_upload(service& s, MHD_Connection* connection, request_state& state, refusal why,
                         unsigned long long declared) {
  state.refused = why;
  const char* expect = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
  if ((expect != nullptr && strcasecmp(expect, "100-continue") == 0) || declared > drain_limit) {
    return send_refusal(s, connection, state, why);
  }
  return begin_body(s, connection, state);
}

constexpr std::size_t parser_buffer = 4096;

// The first call for an upload: everything that can be refused before the body is read.
MHD_Result start_upload(service& s, MHD_Connection* connection, request_state& state) {
  if (state.method != MHD_HTTP_METHOD_POST) return send_refusal(s, connection, state, refusal_method, state.method);
  unsigned long long declared = 0;
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr) declared = std::strtoull(length, nullptr, 10);
  state.declared = declared;
  if (over_cap(state) || (state.connection != nullptr && state.connection->server_full)) {
    return refuse_upload(s, connection, state, refusal_busy, declared);
  }
  if (declared > body_limit_of(state)) return refuse_upload(s, connection, state, refusal_size, declared);
  const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type == nullptr || strncasecmp(type, "multipart/form-data", 19) != 0) {
    return refuse_upload(s, connection, state, refusal_request, declared);
  }
  // The header is the request's, in the library's read buffer: mended there for its parser.
  mend_boundary_parameter(const_cast<char*>(type));
  // The parser's buffer holds part headers and field values (at most ref_limit), not the file.
  state.parser = MHD_create_post_processor(connection, parser_buffer, add_piece, &state);
  if (state.parser == nullptr && parser_takes_boundary(type, parser_buffer)) {
    state.service_cause = "out of memory for the form parser";
    return refuse_upload(s, connection, state, refusal_service, declared);
  }
  if (state.parser == nullptr) return refuse_upload(s, connection, state, refusal_request, declared);
  return begin_body(s, connection, state);
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& wanted = *static_cast<std::pair<const char*, std::vector<std::string>>*>(cls);
  if (strcasecmp(key, wanted.first) != 0 || value == nullptr) return MHD_YES;
  try {
    wanted.second.emplace_back(value);
  } catch (const std::bad_alloc&) {
    return MHD_NO;  // the lines collected so far end at a trusted hop or the peer: no forgery
  }
  return MHD_YES;
}

// One piece of a body. Upload memory is reserved as bytes arrive, never from a declared
// length: a connection holds only what it has sent. A refused body is read and dropped up to
// drain_limit, then the connection is closed.
MHD_Result take_body(service& s, request_state& state, const char* data, std::size_t size) {
  state.form.body_bytes += size;
  if (state.refused != refusal_none) {
    if (state.form.body_bytes <= drain_limit) {
      note_body_progress(s, state);
      return MHD_YES;
    }
    // Past the bound the refusal is not worth the reading: closed unanswered, logged with the
    // API status it would have had, and the HTTP status a plain client would have read.
    const refusal_row& row = refusal_of(state.refused);
    count_rejected(s.metrics, row.counted);
    const bool answered_as_api = is_api(state) || (is_upload(state) && row.on_page);
    state.status = answered_as_api ? api_status_word(row.status) : "-";
    state.http_status = row.http_explain;
    return MHD_NO;
  }
  if (state.form.body_bytes > body_limit_of(state)) {
    state.refused = refusal_size;
    release_upload(s, state);
    return MHD_YES;
  }
  const std::size_t before = s.upload_memory.fetch_add(size);
  state.reserved += size;
  if (before + size > s.settings.upload_memory_budget) {
    state.refused = refusal_busy;
    release_upload(s, state);
    return MHD_YES;
  }
  if (MHD_post_process(state.parser, data, size) != MHD_YES) state.form.malformed = true;
  if (state.form.file_too_large) {
    state.refused = refusal_size;
    release_upload(s, state);
    return MHD_YES;
  }
  note_body_progress(s, state);
  return MHD_YES;
}

// Content-Length and Transfer-Encoding as sent, every occurrence.
struct framing {
  unsigned lengths;
  bool lengths_differ;
  const char* first_length;
  unsigned encodings;
  bool chunked_only;
};

MHD_Result note_framing(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& f = *static_cast<framing*>(cls);
  if (value == nullptr) value = "";
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
    if (f.lengths++ == 0) {
      f.first_length = value;
    } else if (std::strcmp(value, f.first_length) != 0) {
      f.lengths_differ = true;
    }
  } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
    f.chunked_only = f.encodings++ == 0 && strcasecmp(value, "chunked") == 0;
  }
  return MHD_YES;
}

// The client's address: the peer's, or behind a trusted proxy the one it forwarded for.
std::string client_of(const service& s, MHD_Connection* connection, bool& proxied) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  const sockaddr* peer = info != nullptr ? info->client_addr : nullptr;
  proxied = address_in(s.settings.trusted_proxies, peer);
  if (!proxied) return address_text(peer);
  std::pair<const char*, std::vector<std::string>> wanted{
      s.settings.proxy_header == header_forwarded ? "Forwarded" : "X-Forwarded-For", {}};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &wanted);
  return forwarded_client(s.settings.trusted_proxies, s.settings.proxy_header, wanted.second, address_text(peer));
}

// A body framed two ways is read one way here and maybe another by a proxy in front, which
// then takes the rest for a request of its own: refused, and the connection closed.
const char* ambiguous_framing(MHD_Connection* connection) {
  framing f{};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, note_framing, &f);
  if (f.lengths_differ) return "Content-Length given twice, differently";
  if (f.encodings > 0 && f.lengths > 0) return "both Content-Length and Transfer-Encoding";
  if (f.encodings > 0 && !f.chunked_only) return "a Transfer-Encoding other than chunked";
  return nullptr;
}

MHD_Result start_request(service& s, MHD_Connection* connection, request_state& state) {
  if (const char* why = ambiguous_framing(connection)) {
    write_log_note(s.settings.log_json, std::string("refused a request with ") + why);
    return send_refusal(s, connection, state, refusal_framing, why);
  }
  const bool body_follows = is_upload(state) && state.method == MHD_HTTP_METHOD_POST;
  if (body_follows) return start_upload(s, connection, state);
  if (over_cap(state)) return send_refusal(s, connection, state, refusal_busy);
  if (is_upload(state)) return start_upload(s, connection, state);
  return answer_plain(s, connection, state);
}

// ERR_SERVICE from the answers built at the start: the library copies nothing of ours.
MHD_Result send_out_of_memory(service& s, MHD_Connection* connection, const char* url, request_state* state) {
  const api_endpoint endpoint = endpoint_of(route_of(url));
  const api_answer& answer = s.out_of_memory_answers[endpoint];
  count_answer(s.metrics, endpoint, status_err_service);
  try {
    write_log_note(s.settings.log_json, std::string("service error on ") + url + ": out of memory");
  } catch (...) {
    std::fputs("rizuzov-server: service error: out of memory\n", stderr);
  }
  if (state != nullptr) {
    state->status = api_status_word(status_err_service);
    state->answered = true;
    state->http_status = answer.http_status;
  }
  MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                           MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, endpoint == endpoint_page ? html_type : json_type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (endpoint == endpoint_page) MHD_add_response_header(response, "Content-Security-Policy", s.page_policy.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.http_status), response);
  MHD_destroy_response(response);
  return queued;
}

void compute_answer(service& s, request_state& state) {
  try {
    state.answer = answer_upload(state.form, s.settings.point, endpoint_of(state.where));
    state.answer_ready = true;
  } catch (...) {
    state.answer_failed = true;  // out of memory (std::bad_alloc): answered ERR_SERVICE
  }
}

void compute_queued_answer(validation_job& job) {
  queued_answer& queued = reinterpret_cast<queued_answer&>(job);
  compute_answer(*queued.owner, *queued.state);
  MHD_resume_connection(queued.connection);
}

// Under the queue's lock, before any worker can take the job and resume the connection.
void suspend_queued(validation_job& job) { MHD_suspend_connection(reinterpret_cast<queued_answer&>(job).connection); }

MHD_Result send_computed(service& s, MHD_Connection* connection, const char* url, request_state& state) {
  if (state.answer_ready) return send_api(s, connection, state, state.answer);
  release_upload(s, state);
  return send_out_of_memory(s, connection, url, &state);
}

MHD_Result handle_request(service& s, MHD_Connection* connection, const char* url, const char* method,
                          const char* upload_data, std::size_t* upload_data_size, request_state*& state) {
  if (state == nullptr) {
    state = new request_state{};
    state->start_ms = monotonic_ms();
    state->start = std::chrono::steady_clock::now();
    state->where = route_of(url);
    state->method = method;
    state->path = url;
    state->status = "-";
    state->form.many_files = state->where == route_page;
    s.metrics.in_flight.fetch_add(1);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr) state->connection = static_cast<tracked_connection*>(info->socket_context);
    set_phase(s, *state, phase_answering, state->start_ms + 1000 * static_cast<std::int64_t>(s.settings.body_timeout_s));
    bool proxied = false;
    state->client = client_of(s, connection, proxied);
    if (proxied) {
      // The library sees only the proxy: the cap per client behind it is kept here.
      const unsigned held = take_client_slot(s.clients, state->client);
      state->holds_client_slot = true;
      state->over_client_cap = held > s.settings.max_connections_per_ip;
    }
    return start_request(s, connection, *state);
  }
  if (*upload_data_size > 0) {
    const std::size_t size = *upload_data_size;
    *upload_data_size = 0;
    if (state->answered || (state->parser == nullptr && state->refused == refusal_none)) return MHD_YES;
    return take_body(s, *state, upload_data, size);
  }
  if (state->answered) return MHD_YES;
  if (state->answer_ready || state->answer_failed) return send_computed(s, connection, url, *state);
  set_phase(s, *state, phase_answering, monotonic_ms() + 1000 * static_cast<std::int64_t>(s.settings.body_timeout_s));
  if (state->parser != nullptr) {
    if (MHD_destroy_post_processor(state->parser) != MHD_YES) state->form.malformed = true;
    state->parser = nullptr;
  }
  if (state->refused != refusal_none) return send_refusal(s, connection, *state, state->refused);
  // The library calls again once a worker has resumed the connection.
  state->queued = queued_answer{{compute_queued_answer, nullptr}, &s, connection, state};
  if (queue_validation(s.workers, state->queued.job, suspend_queued)) return MHD_YES;
  compute_answer(s, *state);  // stopping: the workers are gone
  return send_computed(s, connection, url, *state);
}

// Nothing may unwind into the library's C frames: out of memory (std::bad_alloc) while
// reading or answering, the request is answered ERR_SERVICE when it still can be, and its
// connection closed otherwise.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, std::size_t* upload_data_size, void** request_cls) {
  service& s = *static_cast<service*>(cls);
  auto* state = static_cast<request_state*>(*request_cls);
  try {
    const MHD_Result result = handle_request(s, connection, url, method, upload_data, upload_data_size, state);
    *request_cls = state;
    return result;
  } catch (...) {
    *request_cls = state;
  }
  *upload_data_size = 0;
  if (state == nullptr) return send_out_of_memory(s, connection, url, nullptr);
  if (state->answered) return MHD_NO;
  release_upload(s, *state);
  if (state->parser != nullptr) {
    MHD_destroy_post_processor(state->parser);
    state->parser = nullptr;
  }
  return send_out_of_memory(s, connection, url, state);
}

void on_completed(void* cls, MHD_Connection* connection, void** request_cls, MHD_RequestTerminationCode code) {
  service& s = *static_cast<service*>(cls);
  auto* state = static_cast<request_state*>(*request_cls);
  if (state == nullptr) return;
  *request_cls = nullptr;
  if (state->parser != nullptr) MHD_destroy_post_processor(state->parser);
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - state->start);
  const auto duration_us = static_cast<std::uint64_t>(duration.count());
  count_request(s.metrics, duration_us, state->form.body_bytes);
  release_upload(s, *state);
  if (state->holds_client_slot) release_client_slot(s.clients, state->client);
  if (!state->answered && state->connection != nullptr && state->connection->closed_for_time) {
    state->status = "timeout";
  } else if (code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED) {
    state->status = "timeout";  // silent in its body: closed by the library
    count_rejected(s.metrics, reject_timeout);
    s.silent_closed.fetch_add(1);
  }
  // The connection stays for the next request: back to the time-out for silence between requests.
  if (state->silence_limited && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, s.library_timeout_s);
  }
  try {
    const std::string address = state->client.empty() ? std::string("-") : state->client;
    const bool has_ref = is_upload(*state);
    const access_entry entry{address.c_str(), state->method.c_str(), state->path.c_str(),
                             state->http_status, state->status, state->form.body_bytes, duration_us,
                             has_ref && !state->form.ref.empty() ? &state->form.ref : nullptr};
    std::string line = s.settings.log_json ? access_json(std::time(nullptr), entry) : access_line(std::time(nullptr), entry);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    std::fputs("rizuzov-server: out of memory for an access log line\n", stderr);
  }
  const std::int64_t now = monotonic_ms();
  if (state->connection != nullptr) note_progress(s.connections, *state->connection, now, 0);
  set_phase(s, *state, phase_headers, now + 1000 * static_cast<std::int64_t>(s.settings.header_timeout_s));
  delete state;
  s.metrics.in_flight.fetch_sub(1);
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
  service& s = *static_cast<service*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (fd == nullptr) return;
    auto* tracked = new (std::nothrow) tracked_connection{};
    try {
      if (tracked == nullptr) throw std::bad_alloc();
      tracked->fd = fd->connect_fd;
      tracked->phase = phase_headers;
      tracked->active_ms = monotonic_ms();
      tracked->address = address_key(peer != nullptr ? peer->client_addr : nullptr);
      // A trusted proxy carries many clients: they are capped each once their request names them.
      const sockaddr* from = peer != nullptr ? peer->client_addr : nullptr;
      track_connection(s.connections, *tracked,
                       address_in(s.settings.trusted_proxies, from) ? ~0U : s.settings.max_connections_per_ip);
    } catch (...) {
      // Out of memory: a connection without deadlines is not kept.
      delete tracked;
      shutdown(fd->connect_fd, SHUT_RDWR);
      return;
    }
    // Over its address's cap, a connection has a short while to send the request to be told 503.
    const std::int64_t header_ms = 1000 * static_cast<std::int64_t>(s.settings.header_timeout_s);
    set_deadline(s.connections, *tracked, phase_headers,
                 monotonic_ms() + (tracked->over_address_cap ? std::min<std::int64_t>(header_ms, 2000) : header_ms));
    *socket_context = tracked;
    s.metrics.connections.fetch_add(1);
    const std::size_t shut = make_room(s.connections, s.settings.max_connections, tracked, monotonic_ms());
    s.made_room.fetch_add(shut);
  } else if (*socket_context != nullptr) {
    auto* tracked = static_cast<tracked_connection*>(*socket_context);
    untrack_connection(s.connections, *tracked);
    if (tracked->closed_for_time) count_rejected(s.metrics, reject_timeout);
    delete tracked;
    *socket_context = nullptr;
    s.metrics.connections.fetch_sub(1);
  }
}

// The library's own messages (malformed requests, resource limits), on one escaped line each,
// named as the library's. A client that leaves is no event (the deadlines log their own
// closes); the failure to bind names port 0 when given an address, so its reason goes into
// start_service's error instead.
void on_library_message(void* cls, const char* format, va_list args) {
  service& s = *static_cast<service*>(cls);
  char message[512];
  std::vsnprintf(message, sizeof message, format, args);
  std::size_t length = std::strlen(message);
  while (length > 0 && message[length - 1] == '\n') --length;
  static const char* const routine[] = {
      "The connection was forcibly closed by remote peer",
      "Socket has been disconnected when reading request",
      "Connection was closed by remote side",
  };
  for (const char* prefix : routine) {
    if (std::strncmp(message, prefix, std::strlen(prefix)) == 0) return;
  }
  static const char bind_failure[] = "Failed to bind to port ";
  if (std::strncmp(message, bind_failure, sizeof bind_failure - 1) == 0) {
    const char* reason = std::strstr(message, ": ");
    const char* text = reason != nullptr ? reason + 2 : message;
    // Without the line end the library puts after the reason: the note adds its own.
    const std::size_t kept = std::min(static_cast<std::size_t>(message + length - text), sizeof s.bind_error - 1);
    std::memcpy(s.bind_error, text, kept);
    s.bind_error[kept] = '\0';
    return;
  }
  try {
    write_log_note(s.settings.log_json, "libmicrohttpd: " + escaped_log_text(message, length));
  } catch (...) {
    std::fputs("rizuzov-server: libmicrohttpd: a message lost for want of memory\n", stderr);
  }
}

// Every quarter second: closes the connections past their deadlines; and once traffic has
// stopped, gives the memory freed since back to the system, so that a burst of uploads does not
// leave the server's RSS at its peak.
void sweep(service& s) {
  std::unique_lock<std::mutex> held(s.sweeper_lock);
  std::uint64_t trimmed_at = 0;
  while (!s.sweeper_done) {
    s.sweeper_wake.wait_for(held, std::chrono::milliseconds(250));
    const std::size_t shut = shut_overdue_connections(s.connections, monotonic_ms());
    if (shut > 0) write_log_note(s.settings.log_json, "closed " + std::to_string(shut) + " slow connection(s) past their deadlines");
    const std::size_t silent = s.silent_closed.exchange(0);
    if (silent > 0) {
      write_log_note(s.settings.log_json, "closed " + std::to_string(silent) + " slow connection(s) silent for " +
                                              std::to_string(s.settings.header_timeout_s) + " s in a body");
    }
    const std::size_t made_room = s.made_room.exchange(0);
    if (made_room > 0) {
      write_log_note(s.settings.log_json, "server full: closed " + std::to_string(made_room) + " slow connection(s) to make room");
    }
    const std::uint64_t finished = s.metrics.duration_sum_us.load(std::memory_order_relaxed);
    if (s.metrics.in_flight.load() == 0 && finished != trimmed_at) {
      malloc_trim(0);
      trimmed_at = finished;
    }
  }
}

// Each connection is a descriptor: the soft limit (1,024 under systemd) goes up to the hard
// one where that is needed.
void raise_descriptor_limit(unsigned wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

service* start_service(const service_settings& settings, char* error, std::size_t error_size) {
  auto* s = new (std::nothrow) service{};
  if (s == nullptr) {
    std::snprintf(error, error_size, "out of memory");
    return nullptr;
  }
  s->settings = settings;
  init_connection_table(s->connections);
  for (int endpoint = 0; endpoint < api_endpoint_count; ++endpoint) {
    s->out_of_memory_answers[endpoint] = answer_refusal(status_err_service, static_cast<api_endpoint>(endpoint), upload_form{});
  }
  s->page_policy = page_security_policy();
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG |
                   MHD_ALLOW_SUSPEND_RESUME;
  if (settings.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // Past the caps, the library itself refuses connections; up to them, the slowest make room
  // or a request is told 503.
  const unsigned hard_limit = settings.max_connections + 256;
  const unsigned per_address_limit = std::min(2 * settings.max_connections_per_ip, 60000U);
  // The library's own time-out for silence stays behind the deadlines here, which count.
  const unsigned idle_timeout = settings.header_timeout_s + settings.body_timeout_s;
  s->library_timeout_s = idle_timeout;
  raise_descriptor_limit(hard_limit + 64);
  start_validation_workers(s->workers, settings.threads);
  s->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, on_request, s,
      MHD_OPTION_EXTERNAL_LOGGER, on_library_message, s,  // first, to catch every message
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&s->settings.address),
      MHD_OPTION_THREAD_POOL_SIZE, settings.threads,
      MHD_OPTION_CONNECTION_LIMIT, hard_limit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, settings.trusted_proxies.empty() ? per_address_limit : 0u,
      MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout,
      // Headers and the read buffer of each connection: 1,000 connections in 16 MB.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(16 * 1024),
      MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, s,
      MHD_OPTION_NOTIFY_CONNECTION, on_connection, s,
      MHD_OPTION_END);
  if (s->daemon == nullptr) {
    stop_validation_workers(s->workers);
    std::snprintf(error, error_size, "cannot listen on it: %s",
                  s->bind_error[0] != '\0' ? s->bind_error : "in use, or not this machine's address");
    delete s;
    return nullptr;
  }
  s->sweeper = std::thread(sweep, std::ref(*s));
  return s;
}

unsigned service_port(const service* s) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

void stop_service(service* s) {
  s->stopping.store(true);
  // New clients are refused at once (shutdown ends the listening); the descriptor itself is
  // closed only once the daemon has stopped: the pool's threads take it out of their epoll
  // sets on their own time, and the library aborts when it is gone before they have.
  const MHD_socket listener = MHD_quiesce_daemon(s->daemon);
  if (listener != MHD_INVALID_SOCKET) shutdown(listener, SHUT_RDWR);
  const std::int64_t give_up = monotonic_ms() + 1000 * static_cast<std::int64_t>(s->settings.drain_timeout_s);
  while (s->metrics.in_flight.load() > 0 && monotonic_ms() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (s->metrics.in_flight.load() > 0) {
    write_log_note(s->settings.log_json, std::to_string(s->metrics.in_flight.load()) + " request(s) still in flight after " +
                                             std::to_string(s->settings.drain_timeout_s) + " s: closed");
  }
  // The queued answers are computed and their connections resumed: the library refuses to stop
  // while one is suspended. Requests still arriving are answered where they are read.
  stop_validation_workers(s->workers);
  MHD_stop_daemon(s->daemon);
  if (listener != MHD_INVALID_SOCKET) close(listener);
  {
    const std::lock_guard<std::mutex> held(s->sweeper_lock);
    s->sweeper_done = true;
  }
  s->sweeper_wake.notify_one();
  s->sweeper.join();
  delete s;
}
