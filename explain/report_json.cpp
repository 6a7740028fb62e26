// The JSON object on one file. Built with nlohmann::json; nothing here throws but
// std::bad_alloc: only objects and arrays are built, and the dump replaces invalid UTF-8
// instead of refusing it.
#include "explain/report_json.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "explain/json_release.h"
#include "explain/report_fields.h"
#include "explain/utf8.h"

namespace {

using json = nlohmann::ordered_json;

// Members are appended in the order written, each key once by construction: the library's
// own insertion would search the object for the key first, and its brace lists build a
// temporary array for every pair.
json object_of(std::size_t count) {
  json object = json::object();
  object.get_ref<json::object_t&>().reserve(count);
  return object;
}

void put(json& object, const char* key, json value) {
  object.get_ref<json::object_t&>().emplace_back(key, std::move(value));
}

json line_numbers(const line_list& list) {
  json numbers = json::array();
  auto& items = numbers.get_ref<json::array_t&>();
  items.reserve(list.shown);
  for (std::size_t i = 0; i < list.shown; ++i) items.emplace_back(list.first[i]);
  return numbers;
}

json counted(const line_list& list) {
  json object = object_of(2);
  put(object, "count", list.count);
  put(object, "first_lines", line_numbers(list));
  return object;
}

json warning(const char* kind, const line_list& list) {
  json object = object_of(4);
  put(object, "kind", kind);
  put(object, "count", list.count);
  put(object, "first_lines", line_numbers(list));
  return object;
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

json warnings_json(const explanation& e) {
  json warnings = json::array();
  if (e.split_lines.count > 0) {
    json w = warning("long_lines", e.split_lines);
    put(w, "pieces", e.split_pieces);
    warnings.push_back(std::move(w));
  }
  if (e.odd_fixes.count > 0) {
    json w = warning("fix_length", e.odd_fixes);
    put(w, "usual_length", e.usual_fix_length);
    warnings.push_back(std::move(w));
  }
  if (e.gapped_records.count > 0) warnings.push_back(warning("gap_in_record", e.gapped_records));
  if (e.zip_signature) {
    line_list line{};
    line.count = line.shown = 1;
    line.first[0] = e.zip_signature_line > 0 ? e.zip_signature_line : 1;
    json w = warning("appended_archive", line);
    put(w, "offset", e.zip_signature_offset);
    warnings.push_back(std::move(w));
  }
  return warnings;
}

// The results table's columns from "explanation" on (but "line"), as the CSV has them, but
// for "sha256", which comes last (after "same_flight_as", json_report_tail's three): text,
// or null for an empty cell; "fixes" a number (null: the file was not read).
void put_row_fields(json& report, const report_row& row) {
  const report_fields fields = fields_of(row);
  for (std::size_t i = column_explanation; i < column_duplicate_of; ++i) {
    if (i == column_line || i == column_sha256) continue;
    const std::string& value = fields.values[i];
    if (i == column_fixes) {
      put(report, report_columns[i], row.facts.read ? json(row.facts.fixes) : json(nullptr));
    } else {
      put(report, report_columns[i], value.empty() ? json(nullptr) : json(value));
    }
  }
}

}  // namespace

std::string json_report(const char* file, const explanation& e, const point_fingerprint* point,
                        const std::string* line_text, const report_row* row, const std::string* report_text) {
  json report = object_of(47);
  const json_released<json> released{report};
  put(report, "schema_version", json_schema_version);
  put(report, "file", file);
  // A name that is not UTF-8 shows with U+FFFD above; its exact bytes here tell such names apart.
  const std::size_t file_length = std::strlen(file);
  put(report, "file_hex",
      is_utf8(file, file_length)
          ? json(nullptr)
          : json(hex(reinterpret_cast<const std::uint8_t*>(file), file_length)));
  put(report, "result", verdict_line(e.result));
  put(report, "status", static_cast<int>(e.result));
  put(report, "reason", reason_word(e.reason));
  const named_line_at named = named_line(e);
  put(report, "line", named.number > 0 ? json(named.number) : json(nullptr));
  if (line_text != nullptr) put(report, "line_text", *line_text);
  put(report, "looks_like_igc", e.observed ? json(e.igc_records_seen) : json(nullptr));
  put(report, "warnings", warnings_json(e));
  put(report, "signed_content_sha256",
      e.digest_complete ? json(hex(e.signed_content_sha256, 32)) : json(nullptr));

  put(report, "lines", e.physical_lines);
  put(report, "pieces", e.pieces);
  json ends = object_of(4);
  put(ends, "style", line_end_word(line_ends_of(e)));
  put(ends, "lf", e.endings[ending_lf]);
  put(ends, "cr_lf", e.endings[ending_cr_lf]);
  put(ends, "cr", e.endings[ending_cr]);
  put(report, "line_ends", std::move(ends));
  put(report, "signed_lines", e.signed_lines);
  json not_signed = object_of(3);
  put(not_signed, "l_records", counted(e.comments));
  put(not_signed, "ho_hp_headers", counted(e.excluded_headers));
  put(not_signed, "too_short", counted(e.too_short));
  put(report, "not_signed", std::move(not_signed));
  put(report, "nul_cut_lines", counted(e.nul_cut));
  put(report, "eof_mark_offset", e.eof_mark_found ? json(e.eof_mark_offset) : json(nullptr));
  put(report, "read_error", e.read_error);
  put(report, "last_line_unterminated", e.last_line_unterminated);
  json security_record(nullptr);
  if (e.security_record_found) {
    security_record = object_of(4);
    put(security_record, "line", e.security_record_line);
    put(security_record, "hex_digits", e.code_digits);
    put(security_record, "pairs_read", e.code_pairs);
    put(security_record, "unusual_pairs", e.code_odd_pairs);
  }
  put(report, "security_record", std::move(security_record));
  json after = object_of(after_kind_count);
  for (std::size_t kind = 0; kind < after_kind_count; ++kind) {
    put(after, after_kind_names[kind].key, counted(e.after[kind]));
  }
  put(report, "after_security_record", std::move(after));
  for (const reason_entry& rule : reason_table) {
    if (rule.list_key != nullptr) put(report, rule.list_key, counted(e.rule_lines[rule.reason]));
  }
  json manufacturer(nullptr);
  if (e.reason == reason_wrong_manufacturer && e.manufacturer_line > 0) {
    manufacturer = object_of(2);
    put(manufacturer, "line", e.manufacturer_line);
    put(manufacturer, "code", std::string(e.manufacturer_code));
  }
  put(report, "manufacturer", std::move(manufacturer));
  const char* open_error = open_failure_word(e.open_error);
  put(report, "open_error", open_error != nullptr ? json(open_error) : json(nullptr));
  // Which point checked the file, by its public fingerprint only: where it was found is
  // --config's to tell, and a network answer must not tell it at all.
  json used(nullptr);
  if (point != nullptr && e.reason != reason_no_verification_point) {
    used = object_of(2);
    put(used, "fingerprint", point->hex);
    put(used, "demo", point->demo);
  }
  put(report, "verification_point", std::move(used));
  if (report_text != nullptr) put(report, "report", *report_text);
  if (row != nullptr) put_row_fields(report, *row);
  // Everything outside ASCII as \uXXXX: U+2028, U+2029, U+0085 and the C1 controls in a name
  // would otherwise end the line for some line splitters, cutting an object in two.
  std::string text = report.dump(-1, ' ', true, json::error_handler_t::replace);
  if (row != nullptr) {
    text.pop_back();  // the closing brace: the last members follow
    text += json_report_tail(*row);
  }
  return text;
}

std::string json_report_tail(const report_row& row) {
  auto text = [](const std::string& value) {
    return value.empty() ? std::string("null") : json(value).dump(-1, ' ', true, json::error_handler_t::replace);
  };
  const std::string sha256 = fields_of(row).values[column_sha256];
  return ",\"duplicate_of\":" + text(row.duplicate_of) + ",\"same_flight_as\":" + text(row.same_flight_as) +
         ",\"sha256\":" + text(sha256) + "}";
}

std::string json_report_head(const char* file, const explanation& e, const point_fingerprint* point,
                             const report_row& row) {
  std::string object = json_report(file, e, point, nullptr, &row);
  // The tail's members are last: cut them as json_report_tail writes them.
  object.resize(object.size() - json_report_tail(row).size());
  return object;
}
