// The metrics Prometheus' client libraries give every process, and the build's version.
#pragma once

#include <string>

// rizuzov_build_info{version=...} 1, then process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and process_start_time_seconds,
// as the Prometheus client libraries name them (read from /proc/self on Linux; a value that
// cannot be read is left out).
std::string process_metrics_text();
