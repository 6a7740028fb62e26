// /proc/self, getrusage and getrlimit, written in Prometheus' text format.
#include "server/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>


namespace {

double wall_clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Set when the program is loaded, which is when the process starts for this purpose.
const double process_start = wall_clock_now();

void metric(std::string& text, const char* name, const char* type, const char* help, const char* value) {
  text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + value + "\n";
}

}  // namespace

std::string process_metrics_text() {
  std::string text;
  text += "# HELP rizuzov_build_info The running version, as a label.\n# TYPE rizuzov_build_info gauge\n";
  text += std::string("rizuzov_build_info{version=\"") + RIZUZOV_VERSION + "\"} 1\n";
  char value[64];
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    const double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::snprintf(value, sizeof value, "%.6f", seconds);
    metric(text, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", value);
  }
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    unsigned long long resident = 0;
    if (std::fscanf(statm, "%llu %llu", &pages, &resident) == 2) {
      const auto page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
      std::snprintf(value, sizeof value, "%llu", resident * page);
      metric(text, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", value);
      std::snprintf(value, sizeof value, "%llu", pages * page);
      metric(text, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", value);
    }
    std::fclose(statm);
  }
  if (DIR* fds = opendir("/proc/self/fd")) {
    long count = -1;  // the directory's own descriptor
    while (const dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(fds);
    std::snprintf(value, sizeof value, "%ld", count);
    metric(text, "process_open_fds", "gauge", "Number of open file descriptors.", value);
  }
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    std::snprintf(value, sizeof value, "%llu", static_cast<unsigned long long>(files.rlim_cur));
    metric(text, "process_max_fds", "gauge", "Maximum number of open file descriptors.", value);
  }
  std::snprintf(value, sizeof value, "%.3f", process_start);
  metric(text, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", value);
  return text;
}
