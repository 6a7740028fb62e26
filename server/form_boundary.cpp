// Reading the parameters of a Content-Type value (RFC 9110: name=value pairs after ';', the
// names case-insensitive, the values tokens or quoted strings).
#include "server/form_boundary.h"

#include <strings.h>

#include <cstring>

namespace {

bool space(char c) { return c == ' ' || c == '\t'; }

// RFC 9110's tchar.
bool token_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

char* skip_space(char* at) {
  while (space(*at)) ++at;
  return at;
}

// The end of the value at `at` (a token or a quoted string), or nullptr when there is none.
char* value_end(char* at) {
  if (*at != '"') {
    char* end = at;
    while (token_character(*end)) ++end;
    return end == at ? nullptr : end;
  }
  for (char* c = at + 1; *c != '\0'; ++c) {
    if (*c == '\\') {
      if (*++c == '\0') return nullptr;
    } else if (*c == '"') {
      return c + 1;
    }
  }
  return nullptr;
}

}  // namespace

void mend_boundary_parameter(char* type) {
  static const char media_type[] = "multipart/form-data";
  static const char parameter[] = ";boundary=";
  constexpr std::size_t prefix = sizeof media_type - 1;
  if (strncasecmp(type, media_type, prefix) != 0) return;
  char* at = std::strchr(type + prefix, ';');
  while (at != nullptr) {
    char* name = skip_space(at + 1);
    char* name_end = name;
    while (token_character(*name_end)) ++name_end;
    if (name_end == name || *name_end != '=') return;
    char* value = name_end + 1;
    char* end = value_end(value);
    if (end == nullptr) return;
    if (name_end - name == 8 && strncasecmp(name, "boundary", 8) == 0) {
      // The type, ';' and the name stood before the value: the value moves back, if at all.
      char* to = type + prefix;
      std::memcpy(to, parameter, sizeof parameter - 1);
      to += sizeof parameter - 1;
      const std::size_t length = static_cast<std::size_t>(end - value);
      std::memmove(to, value, length);
      to[length] = '\0';
      return;
    }
    at = skip_space(end);
    if (*at != ';') return;
  }
}
