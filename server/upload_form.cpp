// Collects the fields of an upload piece by piece, keeping nothing past a limit.
#include "server/upload_form.h"

#include <cstring>

namespace {

// Appends to a short field; over `limit` the field is marked and no more is kept. A second
// part of the same field (`bit` in form.repeated) is marked and none of it kept.
void add_short(upload_form& form, std::string& field, unsigned bit, std::size_t limit, std::uint64_t offset,
               const char* data, std::size_t size) {
  if (offset == 0 && !field.empty()) form.repeated |= bit;
  if ((form.repeated & bit) != 0) return;
  if (size > limit - field.size() || field.size() > limit) {
    form.field_too_large = true;
    return;
  }
  field.append(data, size);
}

// Browsers write a file name's '"', CR and LF as %22, %0D and %0A (and nothing else so).
std::string browser_file_name(const char* raw) {
  std::string name;
  const std::size_t length = strnlen(raw, 4096);
  for (std::size_t i = 0; i < length; ++i) {
    if (raw[i] == '%' && i + 2 < length && raw[i + 1] == '2' && raw[i + 2] == '2') {
      name += '"';
    } else if (raw[i] == '%' && i + 2 < length && raw[i + 1] == '0' && (raw[i + 2] == 'D' || raw[i + 2] == 'A')) {
      name += raw[i + 2] == 'D' ? '\r' : '\n';
    } else {
      name += raw[i];
      continue;
    }
    i += 2;
  }
  return name;
}

bool unnamed(const char* file_name) { return file_name == nullptr || file_name[0] == '\0'; }

}  // namespace

void add_form_piece(upload_form& form, const char* key, const char* file_name,
                    std::uint64_t offset, const char* data, std::size_t size) {
  if (key == nullptr) return;
  if (std::strcmp(key, "igcfile") == 0) {
    if (offset == 0) {
      if (form.file_seen) {
        const bool same_name = unnamed(file_name) ? form.file_unnamed
                                                  : !form.file_unnamed && browser_file_name(file_name) == form.file_name;
        if (!form.file.empty() || form.file_too_large || !same_name) form.file_repeated = true;
        if (form.file_repeated) return;
      } else {
        form.file_seen = true;
        form.file_unnamed = unnamed(file_name);
        if (!form.file_unnamed) form.file_name = browser_file_name(file_name);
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
    add_short(form, form.ref, 1, ref_limit, offset, data, size);
  } else if (std::strcmp(key, "md5") == 0) {
    add_short(form, form.md5, 2, short_field_limit, offset, data, size);
  } else if (std::strcmp(key, "out") == 0) {
    add_short(form, form.out, 4, short_field_limit, offset, data, size);
  }
}
