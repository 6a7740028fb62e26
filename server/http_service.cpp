// The libmicrohttpd adapter: moves bytes between the library and the request's answer
// (request_answer.cpp, where every request is decided), keeps each request's phase and each
// connection's deadlines, and writes one log line and the counters per request.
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
#include "server/part_disposition.h"
#include "server/request_answer.h"
#include "server/slow_clients.h"
#include "server/upload_page.h"
#include "server/validation_workers.h"

struct service {
  service_settings settings;
  MHD_Daemon* daemon;
  server_metrics metrics;
  connection_table connections;  // and the one count per address (or per client behind a proxy)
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

const char json_type[] = "application/json; charset=utf-8";
const char html_type[] = "text/html; charset=utf-8";

// Where a request stands, from its headers to its answer.
enum request_phase : unsigned char {
  request_reading,    // its body read into the form (or none to read)
  request_draining,   // its body refused: read and dropped, the refusal answered after it
  request_computing,  // a worker computes the answer, the connection suspended meanwhile
  request_computed,   // the worker's answer is ready
  request_failed,     // the worker ran out of memory: answered ERR_SERVICE
  request_answered,   // the answer is the library's
};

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
  request_head head;
  upload_form form;
  MHD_PostProcessor* parser;
  disposition_reader dispositions;  // the file name as the client wrote it, beside the parser
  tracked_connection* connection;  // nullptr when the library gave none
  std::size_t reserved;            // of the service's upload memory
  unsigned long long declared;     // Content-Length, 0 when none
  bool silence_limited;            // the library's time-out set to the body's
  // Held by the library's thread while it reads a body into the form, and by the sweep while it
  // takes a silent body's memory back (try_lock only, under the table's lock: no cycle).
  std::mutex body_lock;
  refusal refused;                 // request_draining: what the body's answer will be
  const char* service_cause;       // refusal_service: why
  // A worker writes `answer` and then the phase (release) before it resumes the connection;
  // the library's thread reads the phase (acquire) before the answer. The library's own lock
  // around suspending and resuming orders them too, but nothing here leans on it.
  std::atomic<request_phase> phase;
  int http_status;
  const char* status;  // for the log: the API status, or "-"
  std::string client_key;  // behind a trusted proxy: the client's count in the table
  bool holds_client_slot;
  queued_answer queued;
  request_answer answer;  // computed by a worker
};

request_env env_of(const service& s) { return request_env{s.settings.point, &s.metrics}; }

// Hands the answer to the library with the headers it asks for, and counts and logs it.
MHD_Result send(service& s, MHD_Connection* connection, request_state& state, const request_answer& a) {
  if (a.counts_answer) count_answer(s.metrics, a.endpoint, a.status);
  if (a.counts_rejection) count_rejected(s.metrics, a.rejected);
  if (!a.note.empty()) write_log_note(s.settings.log_json, a.note);
  MHD_Response* response = MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (a.allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, a.allow);
  if (a.retry_after) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(busy_retry_after_s).c_str());
  if (a.page) {
    MHD_add_response_header(response, "Content-Security-Policy", s.page_policy.c_str());
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  }
  if (s.stopping.load() || a.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(a.http_status), response);
  MHD_destroy_response(response);
  state.phase.store(request_answered);
  state.http_status = a.http_status;
  state.status = a.status_word != nullptr ? a.status_word : "-";
  return queued;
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

void set_phase(service& s, request_state& state, connection_phase phase, std::int64_t deadline_ms) {
  if (state.connection != nullptr) set_deadline(s.connections, *state.connection, phase, deadline_ms);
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

// Bytes of a body arrived (or it starts), kept or refused alike: its deadline and what it
// still owes.
void note_body_progress(service& s, request_state& state) {
  if (state.connection == nullptr) return;
  const unsigned long long received = state.form.body_bytes;
  note_progress(s.connections, *state.connection, monotonic_ms(), state.declared > received ? state.declared - received : 0,
                state.reserved);
  set_body_deadline(s, state);
}

// A body is about to be read, to be kept or dropped: the library closes the connection once
// it has been silent for the header time (the time-out counts from the last bytes read, as
// nginx's client_body_timeout does), and the sweep at the body's deadline.
MHD_Result begin_body(service& s, MHD_Connection* connection, request_state& state) {
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, s.settings.header_timeout_s);
  state.silence_limited = true;
  if (state.connection != nullptr) watch_body(s.connections, *state.connection, &state);
  note_body_progress(s, state);
  return MHD_YES;
}

// Gives back the upload memory reserved so far.
void release_upload(service& s, request_state& state) {
  std::string().swap(state.form.file);
  std::vector<upload_file>().swap(state.form.more_files);
  s.upload_memory.fetch_sub(state.reserved);
  state.reserved = 0;
}

// From here the body is read and dropped, and `why` answered after it.
void refuse_body(service& s, request_state& state, refusal why) {
  state.refused = why;
  state.phase.store(request_draining);
  release_upload(s, state);
}

constexpr std::size_t parser_buffer = 4096;

// What bodies silent for silent_body_ms or more may hold together before the silent longest
// give theirs back. A body still sending is never asked; one paused keeps its memory up to
// this. Many connections that send a burst and go silent would otherwise hold the budget.
constexpr std::size_t silent_upload_memory = std::size_t{8} << 20;
constexpr std::int64_t silent_body_ms = 250;
// Past this much upload memory in flight, an address's bodies hold no more than its share of
// it: a thousand bodies from a few addresses arriving at once leave the rest to others. The
// budget bounds everything; this bounds what a few addresses' many bodies take of it.
constexpr std::size_t shared_upload_memory = std::size_t{16} << 20;

// The form parser for the body; when none can be made, the refusal to answer instead.
request_answer open_form(service& s, MHD_Connection* connection, request_state& state, request_answer read) {
  const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  // The header is the request's, in the library's read buffer: mended there for its parser.
  mend_boundary_parameter(const_cast<char*>(type));
  // The parser's buffer holds part headers and field values (at most ref_limit), not the file.
  state.parser = MHD_create_post_processor(connection, parser_buffer, add_piece, &state);
  if (state.parser != nullptr) {
    start_disposition_reader(state.dispositions, type);
    return read;
  }
  // The library does not say why it made none: for want of memory only when memory for one is
  // short now too, and otherwise for the boundary, however the library reads it, so that no
  // change of the library's own arithmetic turns a client's mistake into ERR_SERVICE.
  void* volatile probe = std::malloc(parser_buffer + 1024);
  const bool memory_short = probe == nullptr;
  std::free(probe);
  if (memory_short) {
    state.service_cause = "out of memory for the form parser";
    return answer_request(state.head, nullptr, refusal_service, state.service_cause, env_of(s));
  }
  return answer_request(state.head, nullptr, refusal_request, nullptr, env_of(s));
}

// One piece of a body. Upload memory is reserved as bytes arrive, never from a declared
// length: a connection holds only what it has sent. A refused body is read and dropped up to
// drain_limit, then the connection is closed.
MHD_Result take_body(service& s, request_state& state, const char* data, std::size_t size) {
  const std::lock_guard<std::mutex> reading(state.body_lock);
  state.form.body_bytes += size;
  if (state.phase.load() == request_draining) {
    if (state.form.body_bytes <= drain_limit) {
      note_body_progress(s, state);
      return MHD_YES;
    }
    // Past the bound the refusal is not worth the reading: closed unanswered, logged with the
    // API status it would have had, and the HTTP status a plain client would have read.
    const refusal_row& row = refusal_of(state.refused);
    count_rejected(s.metrics, row.counted);
    const bool answered_as_api = is_api(state.head) || (is_upload(state.head) && row.on_page);
    state.status = answered_as_api ? api_status_word(row.status) : "-";
    state.http_status = row.http_explain;
    return MHD_NO;
  }
  if (state.parser == nullptr) return MHD_YES;  // no body wanted: dropped
  if (state.form.body_bytes > body_limit_of(state.head)) {
    refuse_body(s, state, refusal_size);
    return MHD_YES;
  }
  const std::size_t before = s.upload_memory.fetch_add(size);
  state.reserved += size;
  // A trusted proxy's peer address is every client's: its bodies are not one client's many.
  if (state.connection != nullptr && !state.holds_client_slot &&
      over_address_share(s.connections, *state.connection, before + size, shared_upload_memory)) {
    refuse_body(s, state, refusal_busy);
    return MHD_YES;
  }
  if (before + size > s.settings.upload_memory_budget) {
    // Spent: bodies silent for a while give theirs back to one still sending (closed now, the
    // memory returned once the library releases them); without them, this one is refused.
    std::size_t shut = 0;
    const bool made = make_memory(s.connections, before + size - s.settings.upload_memory_budget, state.connection,
                                  monotonic_ms(), shut);
    s.made_room.fetch_add(shut);
    if (!made) {
      refuse_body(s, state, refusal_busy);
      return MHD_YES;
    }
  }
  read_dispositions(state.dispositions, data, size);
  if (MHD_post_process(state.parser, data, size) != MHD_YES) state.form.malformed = true;
  if (state.form.file_too_large) {
    refuse_body(s, state, refusal_size);
    return MHD_YES;
  }
  if (state.refused != refusal_none) refuse_body(s, state, state.refused);  // out of memory in a piece
  note_body_progress(s, state);
  return MHD_YES;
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


// The headers that matter, every occurrence, as sent.
struct head_headers {
  request_head* head;
  bool out_of_memory;
};

MHD_Result note_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& h = *static_cast<head_headers*>(cls);
  if (value == nullptr) value = "";
  h.head->header_fields += 1;
  h.head->header_bytes += std::strlen(key) + std::strlen(value) + 4;
  try {
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) h.head->content_lengths.emplace_back(value);
    if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) h.head->transfer_encodings.emplace_back(value);
  } catch (const std::bad_alloc&) {
    h.out_of_memory = true;
    return MHD_NO;
  }
  return MHD_YES;
}

// What the request says of itself and what the server knows of it, for its answer.
void read_head(service& s, MHD_Connection* connection, request_state& state, const char* url, const char* method) {
  request_head& head = state.head;
  head.method = method;
  head.path = url;
  head_headers headers{&head, false};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, note_header, &headers);
  if (headers.out_of_memory) throw std::bad_alloc();
  const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type != nullptr) head.content_type = type;
  const char* expect = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
  head.expect_continue = expect != nullptr && strcasecmp(expect, "100-continue") == 0;
  bool proxied = false;
  head.client = client_of(s, connection, proxied);
  if (proxied) {
    // The library sees only the proxy: its clients are counted each, per request.
    state.client_key = client_key(head.client);
    const unsigned held = take_client_slot(s.connections, state.client_key);
    state.holds_client_slot = true;
    head.over_cap = held > s.settings.max_connections_per_ip;
  }
  if (state.connection != nullptr) {
    head.over_cap = head.over_cap || state.connection->over_address_cap;
    head.server_full = state.connection->server_full;
  }
  head.stopping = s.stopping.load();
  if (!head.content_lengths.empty()) state.declared = std::strtoull(head.content_lengths.front().c_str(), nullptr, 10);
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
    state->phase.store(request_answered);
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
    state.answer = answer_request(state.head, &state.form, refusal_none, nullptr, env_of(s));
    state.phase.store(request_computed, std::memory_order_release);
  } catch (...) {
    state.phase.store(request_failed, std::memory_order_release);  // out of memory (std::bad_alloc)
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
  if (state.phase.load(std::memory_order_acquire) == request_computed) return send(s, connection, state, state.answer);
  release_upload(s, state);
  return send_out_of_memory(s, connection, url, &state);
}

// The headers are in: answered at once, or its body is to be read (kept or dropped).
MHD_Result start_request(service& s, MHD_Connection* connection, request_state& state) {
  request_answer a = answer_request(state.head, nullptr, refusal_none, nullptr, env_of(s));
  if (a.step == step_read_body) a = open_form(s, connection, state, std::move(a));
  if (a.step == step_answer) return send(s, connection, state, a);
  if (a.step == step_drain_body) {
    state.refused = a.refused;
    state.phase.store(request_draining);
  }
  return begin_body(s, connection, state);
}

// The body is read: a refusal answered, or the upload handed to a worker.
MHD_Result finish_body(service& s, MHD_Connection* connection, const char* url, request_state& state) {
  set_phase(s, state, phase_answering, monotonic_ms() + 1000 * static_cast<std::int64_t>(s.settings.body_timeout_s));
  if (state.parser != nullptr) {
    if (MHD_destroy_post_processor(state.parser) != MHD_YES) state.form.malformed = true;
    state.parser = nullptr;
  }
  // The parser cut a file name at its first quote, escaped or not: the name as it was meant.
  const disposition_reader& d = state.dispositions;
  if (d.found && d.escaped && state.form.file_seen && !d.file_name.empty()) state.form.file_name = d.file_name;
  if (state.phase.load() == request_draining) {
    return send(s, connection, state, answer_request(state.head, &state.form, state.refused, state.service_cause, env_of(s)));
  }
  // The library calls again once a worker has resumed the connection.
  state.phase.store(request_computing);
  state.queued = queued_answer{{compute_queued_answer, nullptr}, &s, connection, &state};
  if (queue_validation(s.workers, state.queued.job, suspend_queued)) return MHD_YES;
  compute_answer(s, state);  // stopping: the workers are gone
  return send_computed(s, connection, url, state);
}

MHD_Result handle_request(service& s, MHD_Connection* connection, const char* url, const char* method,
                          const char* upload_data, std::size_t* upload_data_size, request_state*& state) {
  if (state == nullptr) {
    state = new request_state{};
    state->start_ms = monotonic_ms();
    state->start = std::chrono::steady_clock::now();
    state->status = "-";
    s.metrics.in_flight.fetch_add(1);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr) state->connection = static_cast<tracked_connection*>(info->socket_context);
    set_phase(s, *state, phase_answering, state->start_ms + 1000 * static_cast<std::int64_t>(s.settings.body_timeout_s));
    read_head(s, connection, *state, url, method);
    state->form.many_files = route_of(state->head.path) == route_page;
    return start_request(s, connection, *state);
  }
  const request_phase phase = state->phase.load(std::memory_order_acquire);
  if (*upload_data_size > 0) {
    const std::size_t size = *upload_data_size;
    *upload_data_size = 0;
    if (phase != request_reading && phase != request_draining) return MHD_YES;
    return take_body(s, *state, upload_data, size);
  }
  switch (phase) {
    case request_reading:
    case request_draining: return finish_body(s, connection, url, *state);
    case request_computed:
    case request_failed: return send_computed(s, connection, url, *state);
    case request_computing:
    case request_answered: break;
  }
  return MHD_YES;
}

// Under the table's lock, from the sweep: a silent body's upload memory given back at once. Its
// request is then refused as when memory is spent (503, answered once the body is in); the
// connection stays, under the body's deadlines.
std::size_t give_back_silent(void* body, void* cls) {
  service& s = *static_cast<service*>(cls);
  auto& state = *static_cast<request_state*>(body);
  const std::unique_lock<std::mutex> held(state.body_lock, std::try_to_lock);
  if (!held.owns_lock() || state.phase.load() != request_reading || state.reserved == 0) return 0;
  const std::size_t freed = state.reserved;
  refuse_body(s, state, refusal_busy);
  return freed;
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
  if (state->phase.load() == request_answered) return MHD_NO;
  {
    const std::lock_guard<std::mutex> reading(state->body_lock);
    release_upload(s, *state);
  }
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
  if (state->connection != nullptr) watch_body(s.connections, *state->connection, nullptr);
  if (state->parser != nullptr) MHD_destroy_post_processor(state->parser);
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - state->start);
  const auto duration_us = static_cast<std::uint64_t>(duration.count());
  count_request(s.metrics, duration_us, state->form.body_bytes);
  release_upload(s, *state);
  if (state->holds_client_slot) release_client_slot(s.connections, state->client_key);
  if (state->phase.load() != request_answered && state->connection != nullptr && state->connection->closed_for_time) {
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
    const std::string address = state->head.client.empty() ? std::string("-") : state->head.client;
    const bool has_ref = is_upload(state->head);
    const access_entry entry{address.c_str(), state->head.method.c_str(), state->head.path.c_str(),
                             state->http_status, state->status, state->form.body_bytes, duration_us,
                             has_ref && !state->form.ref.empty() ? &state->form.ref : nullptr};
    std::string line = s.settings.log_json ? access_json(std::time(nullptr), entry) : access_line(std::time(nullptr), entry);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    std::fputs("rizuzov-server: out of memory for an access log line\n", stderr);
  }
  const std::int64_t now = monotonic_ms();
  if (state->connection != nullptr) note_progress(s.connections, *state->connection, now, 0, 0);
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
    // Escaped by the note, once, as the format wants.
    write_log_note(s.settings.log_json, "libmicrohttpd: " + std::string(message, length));
  } catch (...) {
    std::fputs("rizuzov-server: libmicrohttpd: a message lost for want of memory\n", stderr);
  }
}

// Every quarter second: closes the connections past their deadlines, takes memory back from
// silent bodies, and gives the memory freed since back to the system, busy or not: freed
// blocks otherwise stay in the process, its RSS at the peak of the last burst of uploads.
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
    const std::size_t gave = take_back_silent_memory(s.connections, silent_upload_memory, silent_body_ms, monotonic_ms(),
                                                     give_back_silent, &s);
    if (gave > 0) {
      write_log_note(s.settings.log_json, "upload memory: " + std::to_string(gave) +
                                              " body(ies) silent for 0.25 s gave theirs back, to be answered 503");
    }
    const std::size_t made_room = s.made_room.exchange(0);
    if (made_room > 0) {
      write_log_note(s.settings.log_json, "server full: closed " + std::to_string(made_room) + " slow connection(s) to make room");
    }
    const std::uint64_t finished = s.metrics.duration_sum_us.load(std::memory_order_relaxed);
    if (finished != trimmed_at || gave > 0) {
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
  // The caps are the server's (the connection table's, one count per address or per client
  // behind a trusted proxy): up to them the slowest make room or a request is told 503. The
  // library's own limits, set well past them, are only a backstop for a flood the table could
  // not answer: past them the library refuses connections unanswered.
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
      // Headers and the read buffer of each connection: 1,000 connections in 16 MB. It holds
      // more than the server's own header bounds (header_byte_limit, header_field_limit),
      // which the request's answer checks and refuses as the API's 431. Past what it holds
      // (some 15 KB of header lines, or 180 fields of 20 bytes) the library alone answers,
      // with its own HTML 431 or by closing the connection: no request reaches this server.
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

// Asks the library rather than the settings, since the system picks the port when 0 was given;
// returns 0 if the library cannot tell.
unsigned service_port(const service* s) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

void begin_stop(service* s) { s->stopping.store(true); }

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
