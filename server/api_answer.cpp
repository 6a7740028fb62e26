// One upload in, one answer out: the upload's check written as the API's JSON, or as the
// page for the page's form.
#include "server/api_answer.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "explain/explanation.h"
#include "explain/flight_facts.h"
#include "explain/json_release.h"
#include "explain/report_json.h"
#include "explain/report_text.h"
#include "server/batch_page.h"
#include "server/upload_page.h"
#include "validator/verdict.h"

// Turns an upload form into an answer body. answer_upload has check_upload fill an upload_outcome,
// writes it as a page, a short JSON answer or a full report, then releases it. check_upload stops
// at the first error: form faults, the stated hash, unpacking, the look of the A record, and last
// validate_content, which alone attaches an explanation. The verification point is loaded, used
// and wiped inside that last step, so only its fingerprint reaches the answer.
const char server_name[] = "rizuzov-server " RIZUZOV_VERSION;

namespace {

using json = nlohmann::ordered_json;

// The explain endpoint answers errors with the status a plain HTTP client understands.
int explain_http_status(api_status status) {
  switch (status) {
    case status_err_size: return 413;
    case status_err_format:
    case status_err_format_gzip:
    case status_err_format_zip: return 422;
    case status_err_service: return 500;
    // Request, upload and hash errors end here. An unsupported manufacturer comes with an
    // explanation, so answer_upload sends its report with status 200 instead.
    default: return 400;
  }
}

// The SHA-256 of the bytes validated, in lower-case hexadecimal: a client that unpacks or
// stores the upload itself checks with it that it keeps the bytes that were validated.
std::string content_sha256(const upload_outcome& o) {
  std::uint8_t digest[32];
  if (o.content_digest_known) {
    std::memcpy(digest, o.content_sha256, sizeof digest);
  } else {
    sha256_context context;
    sha256_init(context);
    sha256_update(context, o.content, o.content_size);
    sha256_final(context, digest);
  }
  static const char digits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 15];
  }
  return text;
}

std::string vali_body(const upload_outcome& o, const std::string& igc, const std::string& ref,
                      bool with_output) {
  json answer = json::object();
  const json_released<json> released{answer};
  auto& members = answer.get_ref<json::object_t&>();
  members.reserve(8);
  members.emplace_back("result", api_result_word(o.status));
  members.emplace_back("status", api_status_word(o.status));
  members.emplace_back("msg", outcome_message(o));
  members.emplace_back("igc", igc);
  members.emplace_back("ref", ref);
  members.emplace_back("server", server_name);
  if (with_output) {
    json lines = json::array();
    if (o.e != nullptr) lines.push_back(verdict_line(o.e->result));
    members.emplace_back("output", std::move(lines));
  }
  // Beyond the API, after its keys: clients that read those read on unchanged.
  if (o.content != nullptr && o.status != status_err_service) members.emplace_back("sha256", content_sha256(o));
  return answer.dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

api_answer answer_upload(const upload_form& form, const point_source& point, api_endpoint endpoint) {
  if (endpoint == endpoint_page && form.files_sent > 1) return answer_batch(form, point);
  upload_outcome o;
  check_upload(form, point, o);
  const std::string igc = base_file_name(form.file_name);
  api_answer answer{200, o.status, {}, o.service_cause};
  if (endpoint == endpoint_page) {
    answer.body = result_page(o, igc);
  } else if (endpoint == endpoint_validate) {
    // "ncfail" asks for the output of IGC_FAILED_NC answers only, which never come.
    answer.body = vali_body(o, igc, form.ref, form.out == "vali");
  } else if (o.e != nullptr && o.status != status_err_service) {
    // The line the explanation names, for the page to show as it is in the upload.
    const named_line_at named = named_line(*o.e);
    const std::string text = named.number > 0 ? line_text_at(o.content, o.content_size, named.offset) : "";
    // ... the report rizuzov-explain prints, which the page shows as it is, and the fields of
    // its results table, with sha256, the flight's bytes as validated, last.
    const std::string report = text_report(o, igc);
    flight_facts facts{};
    if (o.content != nullptr) facts_of_bytes(o.content, o.content_size, facts);
    const report_row row = make_row(igc.c_str(), *o.e, std::move(facts));
    answer.body = json_report(igc.c_str(), *o.e, &o.point, named.number > 0 ? &text : nullptr, &row, &report);
  } else {
    answer.http_status = explain_http_status(o.status);
    answer.body = vali_body(o, igc, form.ref, false);
  }
  release_outcome(o);
  return answer;
}

api_answer answer_refusal(api_status status, api_endpoint endpoint, const upload_form& form, const char* detail) {
  upload_outcome o{};
  o.status = status;
  o.detail = detail;
  api_answer answer{endpoint == endpoint_explain ? explain_http_status(status) : 200, status, {}, nullptr};
  const std::string igc = base_file_name(form.file_name);
  if (endpoint == endpoint_page && form.files_sent > 1) {
    answer.body = batch_refusal_page(status, form);
  } else {
    answer.body = endpoint == endpoint_page ? result_page(o, igc) : vali_body(o, igc, form.ref, false);
  }
  return answer;
}
