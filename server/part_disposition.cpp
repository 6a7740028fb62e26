// A part's headers are lines between the delimiter line and the first empty line; only the
// Content-Disposition of the igcfile part is kept.
#include "server/part_disposition.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace {

bool space(char c) { return c == ' ' || c == '\t'; }

bool token_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

std::size_t skip_space(const std::string& s, std::size_t at) {
  while (at < s.size() && space(s[at])) ++at;
  return at;
}

// The value at `at` (token or quoted string), unescaped, with `at` moved past it.
bool read_value(const std::string& s, std::size_t& at, std::string& value, bool& escaped) {
  value.clear();
  escaped = false;
  if (at < s.size() && s[at] == '"') {
    for (++at; at < s.size(); ++at) {
      if (s[at] == '"') {
        ++at;
        return true;
      }
      if (s[at] == '\\' && at + 1 < s.size()) {
        escaped = true;
        ++at;
      }
      value += s[at];
    }
    return false;
  }
  // Clients put bytes outside tokens (spaces, UTF-8) in unquoted values too: up to ';'.
  const std::size_t begin = at;
  while (at < s.size() && s[at] != ';') ++at;
  std::size_t end = at;
  while (end > begin && space(s[end - 1])) --end;
  value.assign(s, begin, end - begin);
  return end > begin;
}

}  // namespace

bool parse_disposition(const std::string& value, std::string& name, std::string& file_name, bool& escaped) {
  name.clear();
  file_name.clear();
  escaped = false;
  bool have_name = false;
  bool have_file = false;
  std::size_t at = value.find(';');
  while (at != std::string::npos && at < value.size()) {
    at = skip_space(value, at + 1);
    const std::size_t key = at;
    while (at < value.size() && token_character(value[at])) ++at;
    const std::string parameter = value.substr(key, at - key);
    at = skip_space(value, at);
    if (parameter.empty() || at >= value.size() || value[at] != '=') return have_name;
    at = skip_space(value, at + 1);
    std::string text;
    bool text_escaped = false;
    if (!read_value(value, at, text, text_escaped)) return have_name;
    if (!have_name && strcasecmp(parameter.c_str(), "name") == 0) {
      name = text;
      have_name = true;
    } else if (!have_file && strcasecmp(parameter.c_str(), "filename") == 0) {
      file_name = text;
      escaped = text_escaped;
      have_file = true;
    }
    at = value.find(';', at);
  }
  return have_name;
}

void start_disposition_reader(disposition_reader& reader, const char* type) {
  reader = disposition_reader{};
  const char* at = type != nullptr ? std::strstr(type, "boundary=") : nullptr;
  if (at == nullptr) return;
  std::string boundary = at + 9;
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  reader.delimiter = "--" + boundary;
  reader.line.reserve(header_line_limit);  // no allocation while the body is read
}

namespace {

void take_line(disposition_reader& r) {
  std::string& line = r.line;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (r.line_too_long) {
    // No delimiter nor header of ours is this long: a line of a part's content.
  } else if (line.compare(0, r.delimiter.size(), r.delimiter) == 0 &&
             (line.size() == r.delimiter.size() || line.compare(r.delimiter.size(), std::string::npos, "--") == 0)) {
    r.in_headers = line.size() == r.delimiter.size();
  } else if (r.in_headers && line.empty()) {
    r.in_headers = false;
  } else if (r.in_headers && !r.found && strncasecmp(line.c_str(), "Content-Disposition:", 20) == 0) {
    std::string name;
    std::string file_name;
    bool escaped = false;
    if (parse_disposition(line.substr(20), name, file_name, escaped) && name == "igcfile") {
      r.found = true;
      r.escaped = escaped;
      r.file_name = file_name;
    }
  }
  line.clear();
  r.line_too_long = false;
}

}  // namespace

void read_dispositions(disposition_reader& r, const char* data, std::size_t size) {
  if (r.delimiter.empty() || r.found) return;
  while (size > 0) {
    const auto* end = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t piece = end != nullptr ? static_cast<std::size_t>(end - data) : size;
    const std::size_t room = header_line_limit - std::min(header_line_limit, r.line.size());
    if (piece > room) r.line_too_long = true;
    r.line.append(data, std::min(piece, room));
    if (end == nullptr) return;
    take_line(r);
    if (r.found) return;
    data += piece + 1;
    size -= piece + 1;
  }
}
