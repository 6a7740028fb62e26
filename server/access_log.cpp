// The access log line: fixed fields, then the client's texts quoted and escaped.
#include "server/access_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "explain/terminal_text.h"

namespace {

using json = nlohmann::ordered_json;

std::string utc_stamp(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

// The one JSON writer of the log: one object on one line, in ASCII (anything else as \uXXXX,
// controls among it), each text the client's own once decoded; a byte that is not UTF-8 is
// U+FFFD (the text format keeps every byte).
std::string json_line(const json& object) { return object.dump(-1, ' ', true, json::error_handler_t::replace); }

}  // namespace

std::string escaped_log_text(const char* text, std::size_t length) {
  return terminal_text(text, length, escape_quoted);
}

std::string access_line(std::int64_t time, const access_entry& entry) {
  // Appended piece by piece: g++ 12 reports chains of std::string + as overlapping copies.
  std::string line = utc_stamp(time);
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

std::string access_json(std::int64_t time, const access_entry& entry) {
  json line = json::object();
  line["time"] = utc_stamp(time);
  line["address"] = entry.address;
  line["method"] = entry.method;
  line["path"] = entry.path;
  if (entry.http_status != 0) {
    line["http_status"] = entry.http_status;
  } else {
    line["http_status"] = nullptr;
  }
  if (std::strcmp(entry.status, "-") != 0) {
    line["status"] = entry.status;
  } else {
    line["status"] = nullptr;
  }
  line["bytes"] = entry.body_bytes;
  line["duration_ms"] = static_cast<double>(entry.duration_us) / 1000.0;
  if (entry.ref != nullptr) {
    line["ref"] = *entry.ref;
  } else {
    line["ref"] = nullptr;
  }
  return json_line(line);
}

void write_log_note(bool as_json, const std::string& text) {
  std::string line;
  if (as_json) {
    json note = json::object();
    note["time"] = utc_stamp(std::time(nullptr));
    note["message"] = text;
    line = json_line(note);
  } else {
    line = "rizuzov-server: " + escaped_log_text(text.data(), text.size());
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}
