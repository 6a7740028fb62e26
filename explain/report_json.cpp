// The JSON object on one file. Built with nlohmann::json; nothing here can throw: only
// objects and arrays are built, and the dump replaces invalid UTF-8 instead of refusing it.
#include "explain/report_json.h"

#include <nlohmann/json.hpp>

#include "explain/config_report.h"

namespace {

using json = nlohmann::ordered_json;

json line_numbers(const line_list& list) {
  json numbers = json::array();
  for (std::size_t i = 0; i < list.shown; ++i) numbers.push_back(list.first[i]);
  return numbers;
}

json counted(const line_list& list) {
  return json{{"count", list.count}, {"first_lines", line_numbers(list)}};
}

json warning(const char* kind, const line_list& list) {
  return json{{"kind", kind}, {"count", list.count}, {"first_lines", line_numbers(list)}};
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

json lookup_json(const point_lookup_report& lookup) {
  json places = json::array();
  for (std::size_t i = 0; i < lookup.count; ++i) {
    const point_lookup_step& step = lookup.steps[i];
    places.push_back(json{{"path", step.path}, {"status", point_status_word(step.status)}});
  }
  return places;
}

json warnings_json(const explanation& e) {
  json warnings = json::array();
  if (e.split_lines.count > 0) {
    json w = warning("long_lines", e.split_lines);
    w["pieces"] = e.split_pieces;
    warnings.push_back(w);
  }
  if (e.odd_fixes.count > 0) {
    json w = warning("fix_length", e.odd_fixes);
    w["usual_length"] = e.usual_fix_length;
    warnings.push_back(w);
  }
  if (e.gapped_records.count > 0) warnings.push_back(warning("gap_in_record", e.gapped_records));
  return warnings;
}

}  // namespace

std::string json_report(const char* file, const explanation& e) {
  json report;
  report["file"] = file;
  report["result"] = verdict_line(e.result);
  report["status"] = static_cast<int>(e.result);
  report["reason"] = reason_word(e.reason);
  report["looks_like_igc"] = e.observed ? json(e.igc_records_seen) : json(nullptr);
  report["warnings"] = warnings_json(e);
  report["signed_content_sha256"] =
      e.digest_complete ? json(hex(e.signed_content_sha256, 32)) : json(nullptr);

  report["lines"] = e.physical_lines;
  report["pieces"] = e.pieces;
  report["line_ends"] = json{{"style", line_end_word(line_ends_of(e))},
                             {"lf", e.endings[ending_lf]},
                             {"cr_lf", e.endings[ending_cr_lf]},
                             {"cr", e.endings[ending_cr]}};
  report["signed_lines"] = e.signed_lines;
  report["not_signed"] = json{{"l_records", counted(e.comments)},
                              {"ho_hp_headers", counted(e.excluded_headers)},
                              {"too_short", counted(e.too_short)}};
  report["nul_cut_lines"] = counted(e.nul_cut);
  report["eof_mark_offset"] = e.eof_mark_found ? json(e.eof_mark_offset) : json(nullptr);
  report["read_error"] = e.read_error;
  report["last_line_unterminated"] = e.last_line_unterminated;
  report["security_record"] =
      e.security_record_found
          ? json{{"line", e.security_record_line},
                 {"hex_digits", e.code_digits},
                 {"pairs_read", e.code_pairs},
                 {"unusual_pairs", e.code_odd_pairs}}
          : json(nullptr);
  json after = json::object();
  for (std::size_t kind = 0; kind < after_kind_count; ++kind) {
    after[after_kind_names[kind].key] = counted(e.after[kind]);
  }
  report["after_security_record"] = after;
  report["broken_fixes"] = counted(e.broken_fixes);
  report["fixes_behind_separator"] = counted(e.separator_fixes);
  report["manufacturer"] = e.reason == reason_wrong_manufacturer && e.manufacturer_line > 0
                               ? json{{"line", e.manufacturer_line}, {"code", std::string(e.manufacturer_code)}}
                               : json(nullptr);
  const char* open_error = open_failure_word(e.open_error);
  report["open_error"] = open_error != nullptr ? json(open_error) : json(nullptr);
  report["verification_point"] = lookup_json(e.lookup);
  // Everything outside ASCII as \uXXXX: U+2028, U+2029, U+0085 and the C1 controls in a name
  // would otherwise end the line for some line splitters, cutting an object in two.
  return report.dump(-1, ' ', true, json::error_handler_t::replace);
}
