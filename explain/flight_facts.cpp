// The facts of a flight for a results table, read from the bytes apart from the validator's
// run: they are the same whatever the verdict, and the other makers' files have them too.
#include "explain/flight_facts.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/sha256.h"
#include "explain/utf8.h"
#include "platform/file_system.h"

struct facts_reader {
  sha256_context digest;
  flight_facts facts;
  char line[256];           // the first bytes of the current line: every field fits
  std::size_t length;       // bytes of it stored
  bool past_security_record;
  bool a_record_seen;
  bool seen[6];             // each header taken once, the first time
};

namespace {

struct header_field {
  const char* code;
  std::string flight_facts::*field;
};

const header_field header_fields[] = {
    {"PLT", &flight_facts::pilot},          {"GTY", &flight_facts::glider_type},
    {"GID", &flight_facts::glider_id},      {"CID", &flight_facts::competition_id},
    {"CCL", &flight_facts::competition_class},
};

bool digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

// The value of a header: after its first ':' when it has one ("HFPLTPILOTINCHARGE:Name"),
// otherwise after the five characters of H, source and code ("HFDTE150419").
std::string header_value(const char* line, std::size_t length) {
  const void* colon = std::memchr(line, ':', length);
  const std::size_t from =
      colon != nullptr ? static_cast<std::size_t>(static_cast<const char*>(colon) - line) + 1 : 5;
  return from < length ? field_text(line + from, length - from) : std::string();
}

// DDMMYY as YYYY-MM-DD; years 80 to 99 are the 1900s, the first IGC files date from the 1990s.
std::string iso_date(const std::string& value) {
  if (value.size() < 6) return {};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!digit(value[i])) return {};
  }
  const int day = (value[0] - '0') * 10 + (value[1] - '0');
  const int month = (value[2] - '0') * 10 + (value[3] - '0');
  const int year = (value[4] - '0') * 10 + (value[5] - '0');
  if (day < 1 || day > 31 || month < 1 || month > 12) return {};
  std::string text = year >= 80 ? "19" : "20";
  text += value.substr(4, 2);
  text += '-';
  text += value.substr(2, 2);
  text += '-';
  text += value.substr(0, 2);
  return text;
}

void take_line(facts_reader& r) {
  const char* line = r.line;
  const std::size_t n = r.length;
  if (n == 0 || r.past_security_record) return;
  flight_facts& f = r.facts;
  switch (line[0]) {
    case 'A':
      if (!r.a_record_seen) {
        r.a_record_seen = true;
        f.maker = field_text(line + 1, n > 4 ? 3 : n - 1);
        if (n > 4) f.serial = field_text(line + 4, n > 7 ? 3 : n - 4);
      }
      break;
    case 'B':
      if (n >= 7 && digit(line[1]) && digit(line[2]) && digit(line[3]) && digit(line[4]) &&
          digit(line[5]) && digit(line[6])) {
        char time[9] = {line[1], line[2], ':', line[3], line[4], ':', line[5], line[6], '\0'};
        if (f.fixes == 0) f.first_fix = time;
        f.last_fix = time;
        ++f.fixes;
      }
      break;
    case 'G':
      // Over 16 characters with its line end, as the validator counts it.
      if (n + 1 > 16) r.past_security_record = true;
      break;
    case 'H':
      if (n < 5 || line[1] != 'F') break;
      if (std::memcmp(line + 2, "DTE", 3) == 0) {
        if (!r.seen[5]) f.date = iso_date(header_value(line, n));
        r.seen[5] = true;
        break;
      }
      for (std::size_t i = 0; i < sizeof header_fields / sizeof header_fields[0]; ++i) {
        if (r.seen[i] || std::memcmp(line + 2, header_fields[i].code, 3) != 0) continue;
        r.seen[i] = true;
        f.*header_fields[i].field = header_value(line, n);
      }
      break;
    default: break;
  }
}

}  // namespace

std::string field_text(const char* bytes, std::size_t length) {
  if (const void* nul = std::memchr(bytes, '\0', length); nul != nullptr) {
    length = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
  }
  while (length > 0 && (bytes[length - 1] == ' ' || bytes[length - 1] == '\t')) --length;
  std::size_t start = 0;
  while (start < length && (bytes[start] == ' ' || bytes[start] == '\t')) ++start;
  const auto* text = reinterpret_cast<const unsigned char*>(bytes + start);
  const std::size_t n = length - start;
  const bool utf8 = is_utf8(bytes + start, n);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    std::uint32_t code = text[i];
    std::size_t step = 1;
    if (utf8 && code >= 0x80) step = utf8_sequence(text + i, n - i, code);
    if (is_control(code)) code = 0xFFFD;
    if (step > 1 && code != 0xFFFD) {
      out.append(bytes + start + i, step);
    } else {
      append_utf8(out, code);
    }
    i += step;
  }
  return out;
}

facts_reader* facts_start() {
  auto* r = new (std::nothrow) facts_reader{};
  if (r == nullptr) return nullptr;
  sha256_init(r->digest);
  r->facts.read = true;
  return r;
}

void facts_feed(facts_reader& r, const void* bytes, std::size_t length) {
  sha256_update(r.digest, bytes, length);
  const auto* p = static_cast<const char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    const char c = p[i];
    if (c == '\n' || c == '\r') {
      take_line(r);
      r.length = 0;
    } else if (r.length < sizeof r.line) {
      r.line[r.length++] = c;
    }
  }
}

void facts_finish(facts_reader* r, flight_facts& out) {
  take_line(*r);
  sha256_final(r->digest, r->facts.sha256);
  out = std::move(r->facts);
  delete r;
}

void facts_of_bytes(const void* bytes, std::size_t length, flight_facts& out) {
  facts_reader* r = facts_start();
  if (r == nullptr) {
    out = flight_facts{};
    return;
  }
  facts_feed(*r, bytes, length);
  facts_finish(r, out);
}

void facts_of_path(const char* path, flight_facts& out) {
  out = flight_facts{};
  input_file input;
  if (path == nullptr || !open_input(path, input)) return;
  facts_reader* r = facts_start();
  void* block = std::malloc(65536);
  if (r == nullptr || block == nullptr) {
    std::free(block);
    if (r != nullptr) facts_finish(r, out);
    out = flight_facts{};
    close_input(input);
    return;
  }
  for (;;) {
    const std::size_t n = read_input(input, block, 65536);
    if (n > 0) facts_feed(*r, block, n);
    if (n < 65536) break;
  }
  const bool failed = input.failed;
  close_input(input);
  std::free(block);
  facts_finish(r, out);
  if (failed) out = flight_facts{};
}
