// One line per request on standard error: what an operator needs to follow the traffic,
// nothing of the upload's content and no pilot name.
#pragma once

#include <cstdint>
#include <string>

struct access_entry {
  const char* address;  // the client's numeric address
  const char* method;
  const char* path;
  int http_status;     // 0: none was sent (closed for its deadline or its silence)
  const char* status;  // the API status ("IGC_PASSED", ...), "timeout", or "-"
  std::uint64_t body_bytes;
  std::uint64_t duration_us;
  const std::string* ref;  // nullptr: none
};

// `time` seconds since the epoch, written as UTC ISO 8601. Every text from the client is
// quoted and escaped (\" \\ and \xHH for bytes outside printable ASCII), so a line is one line.
std::string access_line(std::int64_t time, const access_entry& entry);

// The same fields as one JSON object (--log-format json), without a line end: "time",
// "address", "method", "path", "http_status" (null when none was sent), "status" (null for
// "-"), "bytes", "duration_ms", "ref" (null when none). The object is ASCII; each text decodes
// to the client's own, but for a byte that is not UTF-8, which is U+FFFD.
std::string access_json(std::int64_t time, const access_entry& entry);

// A line of the server's own (start, stop, warnings, the HTTP library's messages), without
// "rizuzov-server: " and the line end, written to standard error in the chosen format:
// "rizuzov-server: TEXT" (escaped as access_line escapes) or {"time":...,"message":"TEXT"}.
void write_log_note(bool json, const std::string& text);

// Escapes `length` bytes of `text` as access_line does, without the quotes.
std::string escaped_log_text(const char* text, std::size_t length);
