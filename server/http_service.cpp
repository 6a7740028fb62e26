// libmicrohttpd callbacks: routing, the upload through its multipart parser, early refusals,
// connection deadlines, one log line and the counters per request, and a graceful stop.
#include "server/http_service.h"

#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>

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

#include "config/verification_point.h"
#include "server/access_log.h"
#include "server/metrics.h"
#include "server/slow_clients.h"
#include "server/upload_page.h"

struct service {
  service_settings settings;
  MHD_Daemon* daemon;
  server_metrics metrics;
  connection_table connections;
  std::atomic<std::size_t> upload_memory;  // reserved by requests in flight
  std::atomic<bool> stopping;
  std::thread sweeper;
  std::mutex sweeper_lock;
  std::condition_variable sweeper_wake;
  bool sweeper_done;
};

namespace {

enum route { route_validate, route_explain, route_page, route_health, route_metrics, route_other };

struct request_state {
  std::int64_t start_ms;
  std::chrono::steady_clock::time_point start;
  route where;
  std::string method;
  std::string path;
  upload_form form;
  MHD_PostProcessor* parser;
  std::size_t reserved;  // of the service's upload memory
  bool answered;
  bool counted_as_api;
  int http_status;
  const char* status;  // for the log: the API status or "-"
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

bool is_upload(const request_state& state) {
  return state.where == route_validate || state.where == route_explain ||
         (state.where == route_page && state.method == MHD_HTTP_METHOD_POST);
}

MHD_Result send(service& s, MHD_Connection* connection, request_state& state, int http_status,
                const std::string& body, const char* content_type, const char* allow = nullptr) {
  MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  if (std::strncmp(content_type, "text/html", 9) == 0) {
    MHD_add_response_header(response, "Content-Security-Policy", page_security_policy().c_str());
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  }
  if (s.stopping.load()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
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
    std::fprintf(stderr, "rizuzov-server: service error on %s: %s\n", state.path.c_str(),
                 answer.service_cause != nullptr ? answer.service_cause : "unknown cause");
  }
  state.status = api_status_word(answer.status);
  return send(s, connection, state, answer.http_status, answer.body, endpoint == endpoint_page ? html_type : json_type);
}

MHD_Result send_busy(service& s, MHD_Connection* connection, request_state& state) {
  count_rejected(s.metrics, reject_busy);
  return send(s, connection, state, 503, "busy: try again later\n", text_type);
}

MHD_Result add_piece(void* cls, MHD_ValueKind, const char* key, const char* file_name, const char*,
                     const char*, const char* data, std::uint64_t offset, std::size_t size) {
  auto& state = *static_cast<request_state*>(cls);
  add_form_piece(state.form, key, file_name, offset, data, size);
  return MHD_YES;
}

// GET and HEAD paths, and the refusals of every other path.
MHD_Result answer_plain(service& s, MHD_Connection* connection, request_state& state) {
  const bool read_only = state.method == MHD_HTTP_METHOD_GET || state.method == MHD_HTTP_METHOD_HEAD;
  if (state.where == route_other) {
    count_rejected(s.metrics, reject_not_found);
    return send(s, connection, state, 404, "not found\n", text_type);
  }
  if (!read_only) {
    count_rejected(s.metrics, reject_method_not_allowed);
    return send(s, connection, state, 405, "method not allowed\n", text_type,
                state.where == route_page ? "GET, HEAD, POST" : "GET, HEAD");
  }
  if (state.where == route_page) return send(s, connection, state, 200, upload_page(), html_type);
  if (state.where == route_metrics) {
    return send(s, connection, state, 200, metrics_text(s.metrics), "text/plain; version=0.0.4; charset=utf-8");
  }
  if (point_usable(s.settings.point)) return send(s, connection, state, 200, "ok\n", text_type);
  std::fprintf(stderr, "rizuzov-server: health check: no usable verification point\n");
  return send(s, connection, state, 503, "no usable verification point\n", text_type);
}

// The first call for an upload: everything that can be refused before the body is read.
MHD_Result start_upload(service& s, MHD_Connection* connection, request_state& state) {
  if (state.method != MHD_HTTP_METHOD_POST) {
    count_rejected(s.metrics, reject_method_not_allowed);
    return send(s, connection, state, 405, "method not allowed\n", text_type, "POST");
  }
  if (s.metrics.connections.load() > static_cast<std::int64_t>(s.settings.max_connections)) {
    return send_busy(s, connection, state);
  }
  const api_endpoint endpoint = endpoint_of(state.where);
  std::size_t expected = body_limit;
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr) {
    char* end = nullptr;
    const unsigned long long declared = std::strtoull(length, &end, 10);
    if (declared > body_limit) return send_api(s, connection, state, answer_refusal(status_err_size, endpoint));
    expected = static_cast<std::size_t>(declared);
  }
  const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type == nullptr || strncasecmp(type, "multipart/form-data", 19) != 0) {
    return send_api(s, connection, state, answer_refusal(status_err_request, endpoint));
  }
  // Memory for uploads is reserved before they arrive: a flood of large uploads gets 503
  // instead of taking the machine's memory.
  const std::size_t before = s.upload_memory.fetch_add(expected);
  state.reserved = expected;
  if (before + expected > s.settings.upload_memory_budget) return send_busy(s, connection, state);
  // The parser's buffer holds part headers and field values (at most ref_limit), not the file.
  state.parser = MHD_create_post_processor(connection, 4096, add_piece, &state);
  if (state.parser == nullptr) return send_api(s, connection, state, answer_refusal(status_err_request, endpoint));
  return MHD_YES;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, std::size_t* upload_data_size, void** request_cls) {
  service& s = *static_cast<service*>(cls);
  auto* state = static_cast<request_state*>(*request_cls);
  if (state == nullptr) {
    state = new (std::nothrow) request_state{};
    if (state == nullptr) return MHD_NO;
    *request_cls = state;
    state->start_ms = monotonic_ms();
    state->start = std::chrono::steady_clock::now();
    state->where = route_of(url);
    state->method = method;
    state->path = url;
    state->status = "-";
    s.metrics.in_flight.fetch_add(1);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      set_deadline(s.connections, *static_cast<tracked_connection*>(info->socket_context),
                   state->start_ms + 1000 * static_cast<std::int64_t>(s.settings.body_timeout_s));
    }
    if (is_upload(*state)) return start_upload(s, connection, *state);
    return answer_plain(s, connection, *state);
  }
  if (*upload_data_size > 0) {
    const std::size_t size = *upload_data_size;
    *upload_data_size = 0;
    if (state->answered || state->parser == nullptr) return MHD_YES;
    state->form.body_bytes += size;
    if (state->form.body_bytes > body_limit) {
      state->form.file_too_large = true;
    } else if (MHD_post_process(state->parser, upload_data, size) != MHD_YES) {
      state->form.malformed = true;
    }
    if (state->form.file_too_large) {
      // A body without a length (chunked) has gone past the limit: the library cannot answer
      // in the middle of a body, so the connection is closed here, with nothing more read.
      count_rejected(s.metrics, reject_too_large);
      state->status = api_status_word(status_err_size);
      state->http_status = 413;
      return MHD_NO;
    }
    return MHD_YES;
  }
  if (state->answered) return MHD_YES;
  if (state->parser != nullptr) {
    if (MHD_destroy_post_processor(state->parser) != MHD_YES) state->form.malformed = true;
    state->parser = nullptr;
  }
  return send_api(s, connection, *state, answer_upload(state->form, s.settings.point, endpoint_of(state->where)));
}

std::string client_address(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char host[NI_MAXHOST] = "-";
  if (info != nullptr && info->client_addr != nullptr) {
    const socklen_t length = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(info->client_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      std::strcpy(host, "-");
    }
  }
  return host;
}

void on_completed(void* cls, MHD_Connection* connection, void** request_cls, MHD_RequestTerminationCode) {
  service& s = *static_cast<service*>(cls);
  auto* state = static_cast<request_state*>(*request_cls);
  if (state == nullptr) return;
  *request_cls = nullptr;
  if (state->parser != nullptr) MHD_destroy_post_processor(state->parser);
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - state->start);
  const auto duration_us = static_cast<std::uint64_t>(duration.count());
  count_request(s.metrics, duration_us, state->form.body_bytes);
  s.upload_memory.fetch_sub(state->reserved);
  const std::string address = client_address(connection);
  const bool has_ref = is_upload(*state);
  const access_entry entry{address.c_str(), state->method.c_str(), state->path.c_str(),
                           state->http_status, state->status, state->form.body_bytes, duration_us,
                           has_ref && !state->form.ref.empty() ? &state->form.ref : nullptr};
  std::string line = access_line(std::time(nullptr), entry);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info != nullptr && info->socket_context != nullptr) {
    set_deadline(s.connections, *static_cast<tracked_connection*>(info->socket_context),
                 monotonic_ms() + 1000 * static_cast<std::int64_t>(s.settings.header_timeout_s));
  }
  delete state;
  s.metrics.in_flight.fetch_sub(1);
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
  service& s = *static_cast<service*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* tracked = new (std::nothrow) tracked_connection{};
    if (info == nullptr || tracked == nullptr) {
      delete tracked;
      return;
    }
    tracked->fd = info->connect_fd;
    tracked->deadline_ms = monotonic_ms() + 1000 * static_cast<std::int64_t>(s.settings.header_timeout_s);
    track_connection(s.connections, *tracked);
    *socket_context = tracked;
    s.metrics.connections.fetch_add(1);
  } else if (*socket_context != nullptr) {
    auto* tracked = static_cast<tracked_connection*>(*socket_context);
    untrack_connection(s.connections, *tracked);
    if (tracked->closed_for_time) count_rejected(s.metrics, reject_timeout);
    delete tracked;
    *socket_context = nullptr;
    s.metrics.connections.fetch_sub(1);
  }
}

// The library's own messages (malformed requests, resource limits), on one escaped line each.
void on_library_message(void*, const char* format, va_list args) {
  char message[512];
  std::vsnprintf(message, sizeof message, format, args);
  std::size_t length = std::strlen(message);
  while (length > 0 && message[length - 1] == '\n') --length;
  std::string line = "rizuzov-server: libmicrohttpd: ";
  line += escaped_log_text(message, length);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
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
    if (shut > 0) std::fprintf(stderr, "rizuzov-server: closed %zu slow connection(s)\n", shut);
    const std::uint64_t finished = s.metrics.duration_sum_us.load(std::memory_order_relaxed);
    if (s.metrics.in_flight.load() == 0 && finished != trimmed_at) {
      malloc_trim(0);
      trimmed_at = finished;
    }
  }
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
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  if (settings.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // Past the cap, the library itself refuses connections; up to it plus a margin, a request
  // is told 503 instead.
  const unsigned hard_limit = settings.max_connections + 16 * (settings.threads > 0 ? settings.threads : 1);
  const unsigned idle_timeout = settings.header_timeout_s > 0 ? settings.header_timeout_s : 1;
  s->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, on_request, s,
      MHD_OPTION_EXTERNAL_LOGGER, on_library_message, nullptr,  // first, to catch every message
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&s->settings.address),
      MHD_OPTION_THREAD_POOL_SIZE, settings.threads,
      MHD_OPTION_CONNECTION_LIMIT, hard_limit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, settings.max_connections_per_ip,
      MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout,
      // Headers and the read buffer of each connection: 1,000 connections in 16 MB.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(16 * 1024),
      MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, s,
      MHD_OPTION_NOTIFY_CONNECTION, on_connection, s,
      MHD_OPTION_END);
  if (s->daemon == nullptr) {
    std::snprintf(error, error_size, "cannot listen on the address (in use, or not this machine's)");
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
  const MHD_socket listener = MHD_quiesce_daemon(s->daemon);
  if (listener != MHD_INVALID_SOCKET) close(listener);
  const std::int64_t give_up = monotonic_ms() + 1000 * static_cast<std::int64_t>(s->settings.drain_timeout_s);
  while (s->metrics.in_flight.load() > 0 && monotonic_ms() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (s->metrics.in_flight.load() > 0) {
    std::fprintf(stderr, "rizuzov-server: %lld request(s) still in flight after %u s: closed\n",
                 static_cast<long long>(s->metrics.in_flight.load()), s->settings.drain_timeout_s);
  }
  MHD_stop_daemon(s->daemon);
  {
    const std::lock_guard<std::mutex> held(s->sweeper_lock);
    s->sweeper_done = true;
  }
  s->sweeper_wake.notify_one();
  s->sweeper.join();
  delete s;
}
