// rizuzov-server: the validator as an HTTP service (see rizuzov-server(8)).
//
// Usage: rizuzov-server [--listen ADDRESS:PORT] [--point FILE] [OPTION[=]VALUE]...
// Runs until SIGTERM or SIGINT, then lets requests in flight finish; SIGHUP is logged and
// ignored. Exit status: 0 after a stop, 2 for a usage error, 1 when it cannot listen or
// would serve the demo point beyond loopback. With --health-check, asks a running
// server for /healthz instead: 0 when healthy, 1 otherwise.
#include <malloc.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/access_log.h"
#include "server/client_address.h"
#include "server/health_check.h"
#include "server/http_service.h"
#include "server/point_health.h"
#include "server/server_options.h"

namespace {

bool is_loopback(const service_settings& settings) {
  std::vector<address_prefix> loopback(2);
  parse_address_prefix("127.0.0.0/8", loopback[0]);
  parse_address_prefix("::1", loopback[1]);
  return address_in(loopback, reinterpret_cast<const sockaddr*>(&settings.address));
}

}  // namespace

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
  options.settings.log_json = options.log_json;
  const bool json = options.log_json;
  // Checked again wherever the point is read: a point file replaced by the demo point later
  // is refused there too.
  options.settings.point.demo_refused = !is_loopback(options.settings) && !options.allow_demo_point;
  // Served anyway: the point is read per request, so installing one later needs no restart.
  point_source at_start = options.settings.point;
  at_start.demo_refused = false;  // refused below with its own words, and the exit status
  const point_state point = check_point(at_start);
  if (point.health == point_unusable) {
    write_log_note(json, "no usable verification point: " + point.cause + ": every validation fails with "
                   "ERR_SERVICE and /healthz answers 503 until one is installed");
  } else if (point.health == point_is_demo) {
    write_log_note(json, std::string("warning: ") + demo_point_warning);
    // Beyond loopback, the demo point would make the service vouch for files anyone signs.
    if (!is_loopback(options.settings) && !options.allow_demo_point) {
      write_log_note(json, options.listen + " is not a loopback address: not serving the demo point there "
                     "without --allow-demo-point");
      return 1;
    }
  }

  // The library's threads inherit this mask: only the main thread takes the stop signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // An upload's buffer is freed with its answer, and glibc gives the free top of a thread's
  // heap back to the system once 128 KB lie there: under load every upload faulted its pages
  // in afresh (one fault a request, and an madvise). Up to 1 MB stays; the service's sweep
  // trims the rest, while busy too.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Uploads are strings of tens of KB to MB: with the heap's threshold for mapping blocks of
  // their own rising as large ones are freed, freed uploads would stay in the process. Every
  // block from 32 KB mapped and unmapped on its own keeps the RSS near what is held. (Fewer
  // arenas would save a few MB more, but cost a fifth of the validations per second.)
#if defined(M_MMAP_THRESHOLD)
  mallopt(M_MMAP_THRESHOLD, 32 * 1024);
#endif
  char error[256];
  service* s = start_service(options.settings, error, sizeof error);
  if (s == nullptr) {
    write_log_note(json, options.listen + ": " + error);
    return 1;
  }
  const std::size_t colon = options.listen.rfind(':');
  write_log_note(json, "listening on " + options.listen.substr(0, colon) + ":" + std::to_string(service_port(s)));

  // SIGHUP: nothing to reload (the point is read per request) and standard error is the
  // journal's or the container runtime's, which rotate on their own.
  int taken = 0;
  while (sigwait(&stop_signals, &taken) == 0 && taken == SIGHUP) write_log_note(json, "SIGHUP: ignored");
  const char* signal_name = taken == SIGTERM ? "SIGTERM" : "SIGINT";
  begin_stop(s);
  if (options.settings.shutdown_delay_s > 0) {
    // Still accepting: requests routed here until the endpoints change are answered.
    write_log_note(json, std::string(signal_name) + ": not ready; accepting for " +
                             std::to_string(options.settings.shutdown_delay_s) + " s more");
    timespec delay{static_cast<time_t>(options.settings.shutdown_delay_s), 0};
    while (nanosleep(&delay, &delay) != 0) {
    }
  }
  write_log_note(json, std::string(signal_name) + ": finishing the requests in flight");
  stop_service(s);
  write_log_note(json, "stopped");
  return 0;
}
