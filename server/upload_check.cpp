// One upload checked: the form's faults, the hash, unpacking, the IGC check, then the
// validator's own run over the bytes in memory. What became of it, in no form yet: the JSON
// answer and the page each write it their way.
#include "server/upload_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/verification_point.h"
#include "explain/report_text.h"
#include "explain/utf8.h"
#include "server/archive_unpack.h"
#include "server/md5.h"
#include "validator/verdict.h"
#include "validator/zip_signature.h"

namespace {

struct status_text {
  const char* word;
  const char* message;
};

const status_text status_texts[api_status_count] = {
    {"IGC_PASSED", nullptr},
    {"IGC_FAILED", nullptr},
    {"IGC_FAILED_NC", nullptr},
    {"ERR_REQUEST", "Bad request"},
    {"ERR_UPLOAD", "File upload failed"},
    {"ERR_UPLOAD_HASH", "File hashes do not match"},
    {"ERR_SIZE", "File too large - max 3mb"},
    {"ERR_FORMAT", "Not an IGC file"},
    {"ERR_FORMAT_GZIP", "Not a valid gzip file"},
    {"ERR_FORMAT_ZIP", "Not a valid zip file"},
    {"ERR_UNSUPPORTED", "IGC program not supported - "},
    {"ERR_SERVICE", "Service error"},
};

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The stated hash (32 hexadecimal digits, either case, white space around allowed) is the
// MD5 of the bytes as uploaded.
bool hash_matches(const std::string& stated, const std::string& bytes) {
  std::size_t first = 0;
  std::size_t end = stated.size();
  while (first < end && std::strchr(" \t\r\n", stated[first]) != nullptr) ++first;
  while (end > first && std::strchr(" \t\r\n", stated[end - 1]) != nullptr) --end;
  if (end - first != 32) return false;
  std::uint8_t digest[16];
  md5(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest);
  for (std::size_t i = 0; i < 16; ++i) {
    const char high = stated[first + 2 * i];
    const char low = stated[first + 2 * i + 1];
    if (!hex_digit(high) || !hex_digit(low)) return false;
    if ((hex_value(high) << 4 | hex_value(low)) != digest[i]) return false;
  }
  return true;
}

bool upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// An IGC file begins with its A record: 'A', an upper-case letter, then two upper-case
// letters or digits (the manufacturer code is the three after the 'A').
bool looks_like_igc(const std::string& content) {
  if (content.size() < 4) return false;
  const auto* c = reinterpret_cast<const unsigned char*>(content.data());
  const auto letter_or_digit = [](unsigned char b) { return upper(b) || (b >= '0' && b <= '9'); };
  return c[0] == 'A' && upper(c[1]) && letter_or_digit(c[2]) && letter_or_digit(c[3]);
}

api_status status_of_verdict(verdict v) {
  switch (v) {
    case verdict_passed: return status_passed;
    case verdict_failed: return status_failed;
    case verdict_wrong_manufacturer: return status_err_unsupported;
    default: return status_err_service;
  }
}

const char* service_cause_of(const explanation& e) {
  if (e.result == verdict_out_of_memory) return "the validator ran out of memory";
  if (e.reason == reason_cannot_open) return "the validator could not read the upload in memory";
  return "the validator could not check the upload";
}

// Validates `content`, which `out` then points at.
void validate_content(const std::string& content, const point_source& source, upload_outcome& out) {
  out.status = status_err_service;
  auto* e = static_cast<explanation*>(std::malloc(sizeof(explanation)));
  if (e == nullptr) {
    out.service_cause = "out of memory for the explanation";
    return;
  }
  verification_point point;
  if (!read_point(source, point)) {
    wipe_verification_point(point);
    std::free(e);
    out.service_cause = "no usable verification point";
    return;
  }
  // The validator reads the upload through its own reader, over the buffer itself.
  std::FILE* stream = fmemopen(const_cast<char*>(content.data()), content.size(), "rb");
  if (stream == nullptr) {
    wipe_verification_point(point);
    std::free(e);
    out.service_cause = "cannot open the upload in memory";
    return;
  }
  explain_stream(stream, point, *e);
  out.point = fingerprint_of(point);
  wipe_verification_point(point);
  out.status = status_of_verdict(e->result);
  out.e = e;
  out.content = content.data();
  out.content_size = content.size();
  if (out.status == status_err_service) out.service_cause = service_cause_of(*e);
}

// Zip readers may open such content as an archive: another service could store what that
// holds as the flight that passed here.
bool archive_appended(const std::string& content) {
  return find_zip_signature(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()) < content.size();
}

api_status upload_error(const upload_form& form) {
  if (form.file_too_large) return status_err_size;
  if (form.malformed) return status_err_upload;
  if (!form.file_seen || form.file_unnamed || form.file_repeated || form.field_too_large || form.repeated != 0) {
    return status_err_request;
  }
  if (!form.md5.empty() && !hash_matches(form.md5, form.file)) return status_err_upload_hash;
  // ref comes back as sent, for the client to match: JSON holds nothing but UTF-8. After the
  // hash, which is told before the fields' other faults.
  if (!is_utf8(form.ref.data(), form.ref.size())) return status_err_request;
  return status_passed;  // none
}

}  // namespace

void check_upload(const upload_form& form, const point_source& source, upload_outcome& out) {
  out = upload_outcome{};
  out.status = upload_error(form);
  if (out.status != status_passed) return;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(form.file.data());
  const upload_kind kind = kind_of_upload(bytes, form.file.size());
  if (kind == upload_plain) {
    if (!looks_like_igc(form.file)) {
      out.status = status_err_format;
    } else if (archive_appended(form.file)) {
      out.status = status_err_format;
      out.detail = "an archive is appended to the flight";
    } else {
      validate_content(form.file, source, out);
    }
    return;
  }
  unpack_reason why{};
  const unpack_status unpacked = unpack_upload(kind, bytes, form.file.size(), upload_limit, out.unpacked, why);
  out.detail = why.text;
  out.detail_names_field = why.names_field;
  out.detail_field = why.field;
  if (unpacked == unpack_too_large) {
    out.status = status_err_size;
  } else if (unpacked == unpack_no_memory) {
    out.status = status_err_service;
    out.service_cause = "out of memory unpacking";
  } else if (unpacked != unpack_ok) {
    out.status = kind == upload_gzip ? status_err_format_gzip : status_err_format_zip;
  } else if (!looks_like_igc(out.unpacked)) {
    out.status = status_err_format;
  } else if (archive_appended(out.unpacked)) {
    out.status = status_err_format;
    out.detail = "an archive is appended to the flight";
  } else {
    validate_content(out.unpacked, source, out);
  }
}

void release_outcome(upload_outcome& outcome) {
  std::free(outcome.e);
  outcome.e = nullptr;
}

std::string outcome_message(const upload_outcome& o) {
  if (o.status == status_passed || o.status == status_failed) return reason_sentence_on_one_line(o.e->reason);
  std::string message = status_texts[o.status].message;
  if (o.status == status_err_unsupported) message += o.e->manufacturer_code;
  if (o.detail != nullptr) {
    message += ": ";
    message += o.detail;
    if (o.detail_names_field) {
      char field[16];
      std::snprintf(field, sizeof field, " (0x%04X)", static_cast<unsigned>(o.detail_field));
      message += field;
    }
  }
  return message;
}

const char* api_status_word(api_status status) { return status_texts[status].word; }

const char* api_result_word(api_status status) {
  if (status == status_passed) return "PASSED";
  if (status == status_failed || status == status_failed_nc) return "FAILED";
  return "ERROR";
}

std::string base_file_name(const std::string& name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

