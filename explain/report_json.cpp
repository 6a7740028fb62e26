// The JSON object on one file. Nothing here throws but std::bad_alloc: the text is appended
// to, and a string that is not UTF-8 is dumped by nlohmann::json, which replaces its invalid
// sequences instead of refusing them.
#include "explain/report_json.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "explain/report_fields.h"
#include "explain/utf8.h"

namespace {

using json = nlohmann::ordered_json;

// The object is written as text, member after member, in the bytes nlohmann::json's dump
// (ensure_ascii, invalid UTF-8 replaced) gives for it: building the library's tree of every
// object and dumping it took as long as explaining the file. A string that is not valid UTF-8
// is still dumped by the library, whose replacement of bad sequences this does not repeat.

// A comma unless the member or element is the first of its object or array.
void separate(std::string& out) {
  const char last = out.back();
  if (last != '{' && last != '[') out += ',';
}

void key(std::string& out, const char* name) {
  separate(out);
  out += '"';
  out += name;  // the keys are ASCII words
  out += "\":";
}

void unicode_escape(std::string& out, std::uint32_t unit) {
  static const char digits[] = "0123456789abcdef";
  const char text[6] = {'\\', 'u', digits[(unit >> 12) & 15], digits[(unit >> 8) & 15], digits[(unit >> 4) & 15],
                        digits[unit & 15]};
  out.append(text, sizeof text);
}

// The code point of the UTF-8 sequence at `p` (`n` bytes left) and its length; 0 for a
// sequence that is not valid UTF-8 (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t utf8_code_point(const unsigned char* p, std::size_t n, std::uint32_t& code) {
  const unsigned char c = p[0];
  std::size_t length = 0;
  std::uint32_t least = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, code = c & 0x1Fu, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, code = c & 0x0Fu, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, code = c & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (n < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = code << 6 | (p[i] & 0x3Fu);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// A JSON string: control characters, DEL and everything outside ASCII as \uXXXX (a pair of
// surrogates past U+FFFF), as the library writes them.
void string_value(std::string& out, const char* text, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const std::size_t mark = out.size();
  out += '"';
  for (std::size_t i = 0; i < length;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::size_t run = i + 1;
      while (run < length && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\') ++run;
      out.append(text + i, run - i);
      i = run;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: unicode_escape(out, c); break;
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t step = utf8_code_point(p + i, length - i, code);
    if (step == 0) {
      out.resize(mark);
      out += json(std::string(text, length)).dump(-1, ' ', true, json::error_handler_t::replace);
      return;
    }
    if (code <= 0xFFFF) {
      unicode_escape(out, code);
    } else {
      unicode_escape(out, 0xD7C0u + (code >> 10));
      unicode_escape(out, 0xDC00u + (code & 0x3FFu));
    }
    i += step;
  }
  out += '"';
}

void string_value(std::string& out, const std::string& text) { string_value(out, text.data(), text.size()); }

void number_value(std::string& out, std::uint64_t n) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) out += digits[--count];
}

void put_null(std::string& out, const char* name) {
  key(out, name);
  out += "null";
}

void put_string(std::string& out, const char* name, const char* text) {
  key(out, name);
  string_value(out, text, std::strlen(text));
}

void put_string(std::string& out, const char* name, const std::string& text) {
  key(out, name);
  string_value(out, text);
}

void put_number(std::string& out, const char* name, std::uint64_t n) {
  key(out, name);
  number_value(out, n);
}

void put_bool(std::string& out, const char* name, bool value) {
  key(out, name);
  out += value ? "true" : "false";
}

void line_numbers(std::string& out, const line_list& list) {
  out += '[';
  for (std::size_t i = 0; i < list.shown; ++i) {
    if (i > 0) out += ',';
    number_value(out, list.first[i]);
  }
  out += ']';
}

void put_counted(std::string& out, const char* name, const line_list& list) {
  key(out, name);
  out += "{\"count\":";
  number_value(out, list.count);
  out += ",\"first_lines\":";
  line_numbers(out, list);
  out += '}';
}

// A warning object, left open for its last member.
void open_warning(std::string& out, const char* kind, const line_list& list) {
  separate(out);
  out += "{\"kind\":\"";
  out += kind;
  out += "\",\"count\":";
  number_value(out, list.count);
  out += ",\"first_lines\":";
  line_numbers(out, list);
}

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

void put_warnings(std::string& out, const explanation& e) {
  key(out, "warnings");
  out += '[';
  if (e.split_lines.count > 0) {
    open_warning(out, "long_lines", e.split_lines);
    put_number(out, "pieces", e.split_pieces);
    out += '}';
  }
  if (e.odd_fixes.count > 0) {
    open_warning(out, "fix_length", e.odd_fixes);
    put_number(out, "usual_length", e.usual_fix_length);
    out += '}';
  }
  if (e.gapped_records.count > 0) {
    open_warning(out, "gap_in_record", e.gapped_records);
    out += '}';
  }
  if (e.zip_signature) {
    line_list line{};
    line.count = line.shown = 1;
    line.first[0] = e.zip_signature_line > 0 ? e.zip_signature_line : 1;
    open_warning(out, "appended_archive", line);
    put_number(out, "offset", e.zip_signature_offset);
    out += '}';
  }
  out += ']';
}

// The results table's columns from "explanation" on (but "line"), as the CSV has them, but
// for "sha256", which comes last (after "same_flight_as", json_report_tail's three): text,
// or null for an empty cell; "fixes" a number (null: the file was not read).
void put_row_fields(std::string& out, const report_row& row) {
  static const std::string none;
  for (std::size_t i = column_explanation; i < column_duplicate_of; ++i) {
    if (i == column_line || i == column_sha256) continue;
    const std::string* stored = stored_field(row, static_cast<report_column>(i));
    const std::string& value = stored != nullptr ? *stored : none;
    if (i == column_fixes) {
      if (row.facts.read) {
        put_number(out, report_columns[i], row.facts.fixes);
      } else {
        put_null(out, report_columns[i]);
      }
    } else if (value.empty()) {
      put_null(out, report_columns[i]);
    } else {
      put_string(out, report_columns[i], value);
    }
  }
}

// The object without its closing brace, and without the tail's members.
std::string report_without_tail(const char* file, const explanation& e, const point_fingerprint* point,
                                const std::string* line_text, const report_row* row,
                                const std::string* report_text) {
  std::string out;
  out.reserve(2048);
  out += '{';
  put_number(out, "schema_version", json_schema_version);
  put_string(out, "file", file);
  // A name that is not UTF-8 shows with U+FFFD above; its exact bytes here tell such names apart.
  const std::size_t file_length = std::strlen(file);
  if (is_utf8(file, file_length)) {
    put_null(out, "file_hex");
  } else {
    put_string(out, "file_hex", hex(reinterpret_cast<const std::uint8_t*>(file), file_length));
  }
  put_string(out, "result", verdict_line(e.result));
  put_number(out, "status", static_cast<std::uint64_t>(e.result));
  put_string(out, "reason", reason_word(e.reason));
  const named_line_at named = named_line(e);
  if (named.number > 0) {
    put_number(out, "line", named.number);
  } else {
    put_null(out, "line");
  }
  if (line_text != nullptr) put_string(out, "line_text", *line_text);
  if (e.observed) {
    put_bool(out, "looks_like_igc", e.igc_records_seen);
  } else {
    put_null(out, "looks_like_igc");
  }
  put_warnings(out, e);
  if (e.digest_complete) {
    put_string(out, "signed_content_sha256", hex(e.signed_content_sha256, 32));
  } else {
    put_null(out, "signed_content_sha256");
  }

  put_number(out, "lines", e.physical_lines);
  put_number(out, "pieces", e.pieces);
  key(out, "line_ends");
  out += '{';
  put_string(out, "style", line_end_word(line_ends_of(e)));
  put_number(out, "lf", e.endings[ending_lf]);
  put_number(out, "cr_lf", e.endings[ending_cr_lf]);
  put_number(out, "cr", e.endings[ending_cr]);
  out += '}';
  put_number(out, "signed_lines", e.signed_lines);
  key(out, "not_signed");
  out += '{';
  put_counted(out, "l_records", e.comments);
  put_counted(out, "ho_hp_headers", e.excluded_headers);
  put_counted(out, "too_short", e.too_short);
  out += '}';
  put_counted(out, "nul_cut_lines", e.nul_cut);
  if (e.eof_mark_found) {
    put_number(out, "eof_mark_offset", e.eof_mark_offset);
  } else {
    put_null(out, "eof_mark_offset");
  }
  put_bool(out, "read_error", e.read_error);
  put_bool(out, "last_line_unterminated", e.last_line_unterminated);
  if (e.security_record_found) {
    key(out, "security_record");
    out += '{';
    put_number(out, "line", e.security_record_line);
    put_number(out, "hex_digits", e.code_digits);
    put_number(out, "pairs_read", e.code_pairs);
    put_number(out, "unusual_pairs", e.code_odd_pairs);
    out += '}';
  } else {
    put_null(out, "security_record");
  }
  key(out, "after_security_record");
  out += '{';
  for (std::size_t kind = 0; kind < after_kind_count; ++kind) {
    put_counted(out, after_kind_names[kind].key, e.after[kind]);
  }
  out += '}';
  for (const reason_entry& rule : reason_table) {
    if (rule.list_key != nullptr) put_counted(out, rule.list_key, e.rule_lines[rule.reason]);
  }
  if (e.reason == reason_wrong_manufacturer && e.manufacturer_line > 0) {
    key(out, "manufacturer");
    out += '{';
    put_number(out, "line", e.manufacturer_line);
    put_string(out, "code", e.manufacturer_code);
    out += '}';
  } else {
    put_null(out, "manufacturer");
  }
  const char* open_error = open_failure_word(e.open_error);
  if (open_error != nullptr) {
    put_string(out, "open_error", open_error);
  } else {
    put_null(out, "open_error");
  }
  // Which point checked the file, by its public fingerprint only: where it was found is
  // --config's to tell, and a network answer must not tell it at all.
  if (point != nullptr && e.reason != reason_no_verification_point) {
    key(out, "verification_point");
    out += '{';
    put_string(out, "fingerprint", point->hex);
    put_bool(out, "demo", point->demo);
    out += '}';
  } else {
    put_null(out, "verification_point");
  }
  if (report_text != nullptr) put_string(out, "report", *report_text);
  if (row != nullptr) put_row_fields(out, *row);
  return out;
}

}  // namespace

std::string json_report(const char* file, const explanation& e, const point_fingerprint* point,
                        const std::string* line_text, const report_row* row, const std::string* report_text) {
  std::string text = report_without_tail(file, e, point, line_text, row, report_text);
  if (row != nullptr) {
    text += json_report_tail(*row);
  } else {
    text += '}';
  }
  return text;
}

std::string json_report_tail(const report_row& row) {
  // Begun as an object, so that its first member takes no comma; the brace then becomes the
  // comma after the head's last member.
  std::string out;
  out.reserve(256);
  out += '{';
  auto text = [&out](const char* name, const std::string& value) {
    if (value.empty()) {
      put_null(out, name);
    } else {
      put_string(out, name, value);
    }
  };
  text("duplicate_of", row.duplicate_of);
  text("same_flight_as", row.same_flight_as);
  text("sha256", sha256_field(row));
  out[0] = ',';
  out += '}';
  return out;
}

std::string json_report_head(const char* file, const explanation& e, const point_fingerprint* point,
                             const report_row& row) {
  return report_without_tail(file, e, point, nullptr, &row, nullptr);
}
