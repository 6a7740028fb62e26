// Collects the fields of an upload piece by piece, keeping nothing past a limit.
#include "server/upload_form.h"

#include <cstring>

namespace {

// Appends to a short field; over `limit` the field is marked and no more is kept.
void add_short(std::string& field, std::size_t limit, bool& too_large, const char* data,
               std::size_t size) {
  if (size > limit - field.size() || field.size() > limit) {
    too_large = true;
    return;
  }
  field.append(data, size);
}

}  // namespace

void add_form_piece(upload_form& form, const char* key, const char* file_name,
                    std::uint64_t offset, const char* data, std::size_t size) {
  if (key == nullptr) return;
  if (std::strcmp(key, "igcfile") == 0) {
    if (offset == 0) {
      if (form.file_seen) {
        // The same part goes on only with a later offset; a new one starts at 0 again,
        // unless the first held no byte yet.
        if (!form.file.empty() || form.file_too_large) form.file_repeated = true;
        if (form.file_repeated) return;
      }
      form.file_seen = true;
      if (file_name == nullptr || file_name[0] == '\0') {
        form.file_unnamed = true;
      } else if (form.file_name.empty()) {
        form.file_name.assign(file_name, strnlen(file_name, 4096));
      }
    }
    if (form.file_repeated || form.file_too_large) return;
    if (size > upload_limit - form.file.size()) {
      form.file_too_large = true;
      form.file.clear();
      form.file.shrink_to_fit();
      return;
    }
    form.file.append(data, size);
  } else if (std::strcmp(key, "ref") == 0) {
    add_short(form.ref, ref_limit, form.field_too_large, data, size);
  } else if (std::strcmp(key, "md5") == 0) {
    add_short(form.md5, short_field_limit, form.field_too_large, data, size);
  } else if (std::strcmp(key, "out") == 0) {
    add_short(form.out, short_field_limit, form.field_too_large, data, size);
  }
}
