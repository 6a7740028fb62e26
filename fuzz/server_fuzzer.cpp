// libFuzzer entry over the service's upload handling: the input's first byte picks the
// endpoint and the optional fields, the rest is the uploaded file (plain, gzip or zip, as its
// bytes say). Every answer must be one JSON object with a status of the API, and with a usable
// point and memory to spare no upload may end in ERR_SERVICE.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "server/api_answer.h"
#include "server/upload_form.h"

namespace {

const point_source demo_point{RIZUZOV_SOURCE_DIR "/config/demo_verification_point.hex"};

bool known_status(const std::string& status) {
  for (int s = 0; s < api_status_count; ++s) {
    if (status == api_status_word(static_cast<api_status>(s))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const char* file = reinterpret_cast<const char*>(data + 1);
  const std::size_t file_size = size - 1;

  upload_form form{};
  // The file in two pieces, as the multipart parser may hand it over.
  const std::size_t split = (options >> 4) % (file_size + 1);
  add_form_piece(form, "igcfile", "flight.igc", 0, file, split);
  add_form_piece(form, "igcfile", "flight.igc", split, file + split, file_size - split);
  if (options & 2) add_form_piece(form, "out", nullptr, 0, "vali", 4);
  if (options & 4) add_form_piece(form, "md5", nullptr, 0, "00000000000000000000000000000000", 32);
  if (options & 8) add_form_piece(form, "ref", nullptr, 0, file, file_size < 16 ? file_size : 16);
  const api_endpoint endpoint = (options & 1) ? endpoint_explain : endpoint_validate;

  const api_answer answer = answer_upload(form, demo_point, endpoint);
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) std::abort();
  if (answer.status == status_err_service || answer.status == status_failed_nc) std::abort();
  if (endpoint == endpoint_validate || answer.http_status != 200) {
    if (!body.contains("status") || !body["status"].is_string() || !known_status(body["status"])) std::abort();
    if (body["status"] != api_status_word(answer.status)) std::abort();
    if ((options & 4) && answer.status != status_err_upload_hash && answer.status != status_err_size) {
      // A wrong hash is told before anything else but the size.
      std::abort();
    }
  }
  return 0;
}
