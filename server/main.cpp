// rizuzov-server: the validator as an HTTP service (see rizuzov-server(8)).
//
// Usage: rizuzov-server [--listen ADDRESS:PORT] [--point FILE] [OPTION VALUE]...
// Runs until SIGTERM or SIGINT, then lets requests in flight finish. Exit status: 0 after a
// stop, 2 for a usage error, 1 when it cannot listen. With --health-check, asks a running
// server for /healthz instead: 0 when healthy, 1 otherwise.
#include <signal.h>

#include <cstdio>

#include "server/api_answer.h"  // point_usable
#include "server/health_check.h"
#include "server/http_service.h"
#include "server/server_options.h"

int main(int argc, char** argv) {
  server_options options = parse_server_options(argc, argv);
  if (!options.error.empty()) {
    std::fprintf(stderr, "rizuzov-server: %s\n%sTry 'rizuzov-server --help' for more.\n", options.error.c_str(),
                 server_usage);
    return 2;
  }
  if (options.mode == mode_help) {
    std::fputs(server_usage, stdout);
    std::fputs(server_help, stdout);
    return 0;
  }
  if (options.mode == mode_version) {
    std::printf("%s\n", server_name);
    return 0;
  }
  if (options.mode == mode_health_check) return check_health(options.settings);
  options.settings.point.path = options.point_path.empty() ? nullptr : options.point_path.c_str();
  // Served anyway: the point is read per request, so installing one later needs no restart.
  if (!point_usable(options.settings.point)) {
    std::fprintf(stderr, "rizuzov-server: no usable verification point%s%s: every validation fails with "
                 "ERR_SERVICE and /healthz answers 503 until one is installed\n",
                 options.point_path.empty() ? "" : " in ", options.point_path.c_str());
  }

  // The library's threads inherit this mask: only the main thread takes the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char error[256];
  service* s = start_service(options.settings, error, sizeof error);
  if (s == nullptr) {
    std::fprintf(stderr, "rizuzov-server: %s: %s\n", options.listen.c_str(), error);
    return 1;
  }
  const std::size_t colon = options.listen.rfind(':');
  std::fprintf(stderr, "rizuzov-server: listening on %s:%u\n", options.listen.substr(0, colon).c_str(),
               service_port(s));

  int taken = 0;
  sigwait(&stop_signals, &taken);
  std::fprintf(stderr, "rizuzov-server: %s: finishing the requests in flight\n", taken == SIGTERM ? "SIGTERM" : "SIGINT");
  stop_service(s);
  std::fprintf(stderr, "rizuzov-server: stopped\n");
  return 0;
}
