// The access log line: fixed fields, then the client's texts quoted and escaped.
#include "server/access_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "explain/terminal_text.h"

std::string escaped_log_text(const char* text, std::size_t length) {
  return terminal_text(text, length, escape_quoted);
}

std::string access_line(std::int64_t time, const access_entry& entry) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Appended piece by piece: g++ 12 reports chains of std::string + as overlapping copies.
  std::string line = stamp;
  const auto quoted = [&line](const char* text, std::size_t length) {
    line += '"';
    line += escaped_log_text(text, length);
    line += '"';
  };
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, " %d %s %" PRIu64 " %" PRIu64 ".%03" PRIu64 "ms ",
                entry.http_status, entry.status, entry.body_bytes, entry.duration_us / 1000,
                entry.duration_us % 1000);
  line += ' ';
  line += entry.address;
  line += ' ';
  quoted(entry.method, std::strlen(entry.method));
  line += ' ';
  quoted(entry.path, std::strlen(entry.path));
  line += numbers;
  if (entry.ref != nullptr) {
    line += "ref=";
    quoted(entry.ref->data(), entry.ref->size());
  } else {
    line += "ref=-";
  }
  return line;
}
