// libFuzzer entry over an upload as it arrives: the input is sent as one HTTP request to the
// service itself, on a loopback socket, so that libmicrohttpd's multipart parser cuts the body
// into the pieces the form collects, and the answer is read back and checked.
//
// Input: one options byte, then the Content-Type header's value up to the first LF, then the
// body. Options, bits 0-1: the endpoint (/api/vali/json, /api/v1/explain, /, /api/vali/json);
// bit 2: the body sent chunked, in chunks of 1 + (options >> 3) * 17 bytes, which the parser
// receives as pieces of those sizes. Every request must be answered: a known API status in
// JSON (or a page), never ERR_SERVICE (the point is usable and memory is ample), never a
// closed connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "server/http_service.h"

namespace {

service* the_service = nullptr;
int connection = -1;

void start() {
  service_settings settings{};
  auto& address = reinterpret_cast<sockaddr_in&>(settings.address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  settings.address_length = sizeof address;
  settings.threads = 0;  // the library's own polling thread
  settings.max_connections = 64;
  settings.max_connections_per_ip = 64;
  settings.header_timeout_s = 30;
  settings.body_timeout_s = 30;
  settings.upload_memory_budget = std::size_t{64} << 20;
  settings.drain_timeout_s = 1;
  settings.point.path = RIZUZOV_SOURCE_DIR "/config/demo_verification_point.hex";
  char error[256];
  the_service = start_service(settings, error, sizeof error);
  if (the_service == nullptr) {
    std::fprintf(stderr, "request_fuzzer: %s\n", error);
    std::abort();
  }
}

bool connect_once() {
  connection = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(service_port(the_service)));
  return connection >= 0 && connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void disconnect() {
  if (connection >= 0) close(connection);
  connection = -1;
}

bool send_all(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer: its status and body. False when the connection closed first.
bool read_answer(int& status, std::string& body, bool& closing) {
  std::string in;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (std::sscanf(in.c_str(), "HTTP/1.1 %d", &status) != 1) std::abort();
        const std::size_t at = in.find("\r\nContent-Length: ");
        if (at == std::string::npos || at > head_end) std::abort();
        length = std::strtoull(in.c_str() + at + 18, nullptr, 10);
        closing = in.find("\r\nConnection: close") < head_end;
        head_end += 4;
      }
    }
    if (head_end != std::string::npos && in.size() >= head_end + length) {
      body = in.substr(head_end, length);
      return true;
    }
    // libFuzzer's timer for slow inputs (SIGALRM, every half of -timeout) interrupts the wait.
    pollfd ready{connection, POLLIN, 0};
    int polled = 0;
    do {
      polled = poll(&ready, 1, 20000);
    } while (polled < 0 && errno == EINTR);
    if (polled != 1) {
      std::fprintf(stderr, "request_fuzzer: no answer within 20 s\n");
      std::abort();
    }
    char chunk[65536];
    const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in.append(chunk, static_cast<std::size_t>(n));
  }
}

bool known_status(const std::string& status) {
  for (int s = 0; s < api_status_count; ++s) {
    if (status == api_status_word(static_cast<api_status>(s))) return true;
  }
  return false;
}

std::string request(const char* path, const std::string& type, const std::string& body, bool chunked,
                    std::size_t chunk_size) {
  std::string r = std::string("POST ") + path + " HTTP/1.1\r\nHost: fuzz\r\nContent-Type: " + type + "\r\n";
  if (!chunked) return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  r += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    const std::size_t n = body.size() - at < chunk_size ? body.size() - at : chunk_size;
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    r += size_line;
    r.append(body, at, n);
    r += "\r\n";
  }
  return r + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (the_service == nullptr) start();
  const std::uint8_t options = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string::npos || line_end > 200) return 0;
  std::string type = rest.substr(0, line_end);
  // A header value of visible characters and spaces: others are the library's to refuse (400,
  // its own page), before any of this service's code runs.
  for (const char c : type) {
    if (c < ' ' || c > '~') return 0;
  }
  const std::string body = rest.substr(line_end + 1);
  static const char* const paths[] = {"/api/vali/json", "/api/v1/explain", "/", "/api/vali/json"};
  const char* path = paths[options & 3];
  const std::string bytes = request(path, type, body, (options & 4) != 0, 1 + (options >> 3) * 17u);

  if (connection < 0 && !connect_once()) std::abort();
  int status = 0;
  std::string answer;
  bool closing = false;
  if (!send_all(bytes) || !read_answer(status, answer, closing)) {
    // A connection the service closed after an answer, a keep-alive that ended: once more on a
    // new one, which must be answered.
    disconnect();
    if (!connect_once() || !send_all(bytes) || !read_answer(status, answer, closing)) {
      std::fprintf(stderr, "request_fuzzer: connection closed without an answer\n");
      std::abort();
    }
  }
  if (closing) disconnect();

  if ((options & 3) == 2) {
    if (status != 200 || answer.rfind("<!doctype html>", 0) != 0) std::abort();
    return 0;
  }
  const auto o = nlohmann::json::parse(answer, nullptr, false);
  if (o.is_discarded() || !o.is_object()) std::abort();
  if ((options & 3) == 1 && status == 200) {
    // The explaining endpoint's report, the validator having run.
    if (!o.contains("reason") || !o["reason"].is_string()) std::abort();
    return 0;
  }
  if (!o.contains("status") || !o["status"].is_string() || !known_status(o["status"])) std::abort();
  if (o["status"] == "ERR_SERVICE") std::abort();
  if ((options & 3) != 1 && status != 200) std::abort();
  return 0;
}
