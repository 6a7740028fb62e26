// Options in the style of the other programs: long options, each with its value as the
// next argument or after '='; numbers in a stated range.
#include "server/server_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

const char server_usage[] = "usage: rizuzov-server [--listen ADDRESS:PORT] [--point FILE] [OPTION[=]VALUE]...\n"
                            "       rizuzov-server --health-check [--listen ADDRESS:PORT]\n"
                            "       rizuzov-server --help | --version\n";

const char server_help[] =
    "Answers validation requests over HTTP with the verdict rizuzov gives (see rizuzov-server(8)).\n"
    "  --listen ADDRESS:PORT       where to listen (127.0.0.1:8080; [::1]:8080 for IPv6)\n"
    "  --point FILE                the verification point file (default: the installed one)\n"
    "  --threads N                 validating threads (default: one per usable processor)\n"
    "  --max-connections N         open connections served (1024); one more closes the one\n"
    "                              nearest its deadline (503 when all are being answered)\n"
    "  --max-connections-per-ip N  open connections from one address (64)\n"
    "  --header-timeout SECONDS    to send a request's headers, or to start the next one (10)\n"
    "  --body-timeout SECONDS      to send a request's body (60)\n"
    "  --min-upload-rate BYTES     per second a body keeps up after the header time (1000)\n"
    "  --upload-memory MB          uploads held in memory at once, over all requests (256)\n"
    "  --shutdown-delay SECONDS    on SIGTERM, how long to go on accepting while /readyz says 503 (0)\n"
    "  --drain-timeout SECONDS     then how long requests in flight may still take (10)\n"
    "  --trusted-proxy ADDRESS[/PREFIX]  a reverse proxy (repeatable): from it, the client is the\n"
    "                              address its forwarding header names, for the log and the cap\n"
    "  --proxy-header NAME         the header the proxies write: X-Forwarded-For (default) or\n"
    "                              Forwarded; the other is ignored\n"
    "  --allow-demo-point          serve the public demo point on an address other than loopback\n"
    "  --log-format text|json      the access log's lines: text (default) or one JSON object each\n"
    "  --health-check              ask the server at --listen for /healthz: status 0 when healthy\n"
    "  --help                      this text\n"
    "  --version                   the version\n"
    "Endpoints: POST /api/vali/json, POST /api/v1/explain, GET /healthz, GET /livez, GET /readyz,\n"
    "GET /metrics.\n"
    "Uploads over 3,000,000 bytes, packed or unpacked, are refused. One access log line per\n"
    "request goes to standard error; no upload is written to disk or logged.\n";

namespace {

bool parse_number(const char* text, unsigned long low, unsigned long high, unsigned long& value) {
  // strtoul would skip leading spaces and take a sign, turning "-1" into a huge value, so the
  // first character must be a digit. Null stands for an option given last, without its value.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success; an old error would otherwise
  // refuse a good number.
  errno = 0;
  value = std::strtoul(text, &end, 10);
  // The end test refuses trailing text such as "64k". `value` has been written even when the
  // result is false.
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

}  // namespace

bool parse_listen_address(const std::string& text, service_settings& settings) {
  // The last colon, since an IPv6 address has its own: "[::1]:8080" splits into "[::1]" and
  // "8080".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  unsigned long port = 0;
  // Port 0 is accepted; on bind, the system then picks a free port. A bad port returns before
  // `settings` is touched, a bad address after it was cleared.
  if (!parse_number(text.c_str() + colon + 1, 0, 65535, port)) return false;
  settings.address = {};
  // The brackets alone choose IPv6. "::1:8080" gives the host "::1", which is then tried as IPv4
  // and refused. The size test comes first because front() needs a non-empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&settings.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton reads numeric addresses only and does no lookup, so "localhost" is refused.
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) return false;
    settings.address_length = sizeof(sockaddr_in6);
    return true;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&settings.address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
  settings.address_length = sizeof(sockaddr_in);
  return true;
}

namespace {

// The processors this process may run on (a cpuset or taskset leaves fewer than the machine
// has): more validating threads than those only take turns on them.
unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 0 ? processors : 1;
}

}  // namespace

server_options parse_server_options(int argc, const char* const* argv) {
  server_options o{};
  o.mode = mode_serve;
  o.listen = "127.0.0.1:8080";
  o.settings.threads = usable_processors();
  o.settings.max_connections = 1024;
  o.settings.max_connections_per_ip = 64;
  o.settings.header_timeout_s = 10;
  o.settings.body_timeout_s = 60;
  o.settings.min_upload_rate = 1000;
  o.settings.drain_timeout_s = 10;
  unsigned long upload_mb = 256;

  struct numeric {
    const char* name;
    unsigned long low, high;
    unsigned* target;
  };
  const numeric numerics[] = {
      {"--threads", 1, 64, &o.settings.threads},
      {"--max-connections", 1, 60000, &o.settings.max_connections},
      {"--max-connections-per-ip", 1, 60000, &o.settings.max_connections_per_ip},
      {"--header-timeout", 1, 3600, &o.settings.header_timeout_s},
      {"--body-timeout", 1, 3600, &o.settings.body_timeout_s},
      {"--min-upload-rate", 1, 100000000, &o.settings.min_upload_rate},
      {"--drain-timeout", 0, 3600, &o.settings.drain_timeout_s},
      {"--shutdown-delay", 0, 3600, &o.settings.shutdown_delay_s},
  };

  o.settings.proxy_header = header_x_forwarded_for;
  std::string split_name;  // "--option" of "--option=value"
  for (int i = 1; i < argc && o.error.empty(); ++i) {
    const char* arg = argv[i];
    const char* inline_value = nullptr;
    const char* equals = std::strncmp(arg, "--", 2) == 0 ? std::strchr(arg, '=') : nullptr;
    if (equals != nullptr) {
      split_name.assign(arg, static_cast<std::size_t>(equals - arg));
      arg = split_name.c_str();
      inline_value = equals + 1;
    }
    const bool is_flag = std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "--version") == 0 ||
                         std::strcmp(arg, "--health-check") == 0 || std::strcmp(arg, "--allow-demo-point") == 0;
    if (is_flag && inline_value != nullptr) {
      o.error = std::string(arg) + " takes no value";
      break;
    }
    if (std::strcmp(arg, "--allow-demo-point") == 0) {
      o.allow_demo_point = true;
      continue;
    }
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      o.mode = mode_help;
      continue;
    }
    if (std::strcmp(arg, "--version") == 0) {
      o.mode = mode_version;
      continue;
    }
    if (std::strcmp(arg, "--health-check") == 0) {
      o.mode = mode_health_check;
      continue;
    }
    const char* value = inline_value != nullptr ? inline_value : i + 1 < argc ? argv[i + 1] : nullptr;
    bool known = false;
    for (const numeric& n : numerics) {
      if (std::strcmp(arg, n.name) != 0) continue;
      known = true;
      unsigned long number = 0;
      if (!parse_number(value, n.low, n.high, number)) {
        o.error = std::string(arg) + " takes a number from " + std::to_string(n.low) + " to " + std::to_string(n.high);
      }
      *n.target = static_cast<unsigned>(number);
    }
    if (std::strcmp(arg, "--upload-memory") == 0) {
      known = true;
      if (!parse_number(value, 4, 1 << 20, upload_mb)) o.error = "--upload-memory takes a number of MB from 4";
    } else if (std::strcmp(arg, "--listen") == 0) {
      known = true;
      if (value == nullptr) {
        o.error = "--listen takes ADDRESS:PORT";
      } else {
        o.listen = value;
      }
    } else if (std::strcmp(arg, "--point") == 0) {
      known = true;
      if (value == nullptr || value[0] == '\0') {
        o.error = "--point takes a FILE";
      } else {
        o.point_path = value;
      }
    }
    if (std::strcmp(arg, "--trusted-proxy") == 0) {
      known = true;
      address_prefix prefix{};
      if (value == nullptr || !parse_address_prefix(value, prefix)) {
        o.error = "--trusted-proxy takes a numeric ADDRESS or ADDRESS/PREFIX, such as 127.0.0.1 or 10.0.0.0/8";
      } else {
        o.settings.trusted_proxies.push_back(prefix);
      }
    } else if (std::strcmp(arg, "--proxy-header") == 0) {
      known = true;
      if (value != nullptr && strcasecmp(value, "X-Forwarded-For") == 0) {
        o.settings.proxy_header = header_x_forwarded_for;
      } else if (value != nullptr && strcasecmp(value, "Forwarded") == 0) {
        o.settings.proxy_header = header_forwarded;
      } else {
        o.error = "--proxy-header takes X-Forwarded-For or Forwarded";
      }
    } else if (std::strcmp(arg, "--log-format") == 0) {
      known = true;
      if (value != nullptr && std::strcmp(value, "text") == 0) {
        o.log_json = false;
      } else if (value != nullptr && std::strcmp(value, "json") == 0) {
        o.log_json = true;
      } else {
        o.error = "--log-format takes text or json";
      }
    }
    if (!known) {
      o.error = std::string("unknown argument ") + argv[i];
    }
    if (inline_value == nullptr) ++i;  // the value
  }
  if (o.error.empty() && !parse_listen_address(o.listen, o.settings)) {
    o.error = "--listen takes a numeric ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080";
  }
  o.settings.upload_memory_budget = static_cast<std::size_t>(upload_mb) << 20;
  return o;
}
