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

// The file the pieces go to: the first, or the last of more_files.
struct file_slot {
  bool& unnamed;
  std::string& name;
  bool& too_large;
  std::string& bytes;
};

file_slot current_file(upload_form& form) {
  if (form.more_files.empty()) return {form.file_unnamed, form.file_name, form.file_too_large, form.file};
  upload_file& last = form.more_files.back();
  return {last.unnamed, last.name, last.too_large, last.bytes};
}

// A part starting at 0 continues the current file when that holds no byte yet and has the
// same name.
bool continues(upload_form& form, const char* file_name) {
  const file_slot current = current_file(form);
  const bool same_name = unnamed(file_name) ? current.unnamed : !current.unnamed && browser_file_name(file_name) == current.name;
  return current.bytes.empty() && !current.too_large && same_name;
}

void add_file_piece(upload_form& form, const char* file_name, std::uint64_t offset, const char* data,
                    std::size_t size) {
  if (offset == 0) {
    if (!form.file_seen) {
      form.file_seen = true;
      form.files_sent = 1;
      form.file_unnamed = unnamed(file_name);
      if (!form.file_unnamed) form.file_name = browser_file_name(file_name);
    } else if (!form.file_repeated && !continues(form, file_name)) {
      if (!form.many_files) form.file_repeated = true;
      if (form.many_files && ++form.files_sent <= batch_file_limit) {
        upload_file& next = form.more_files.emplace_back();
        next.unnamed = unnamed(file_name);
        if (!next.unnamed) next.name = browser_file_name(file_name);
      }
    }
  }
  if (form.file_repeated || form.files_sent > batch_file_limit) return;
  const file_slot current = current_file(form);
  if (current.too_large) return;
  if (size > upload_limit - current.bytes.size()) {
    current.too_large = true;
    form.file_too_large = true;
    form.too_large_name = current.name;
    current.bytes.clear();
    current.bytes.shrink_to_fit();
    return;
  }
  current.bytes.append(data, size);
}

}  // namespace

void add_form_piece(upload_form& form, const char* key, const char* file_name,
                    std::uint64_t offset, const char* data, std::size_t size) {
  if (key == nullptr) return;
  if (std::strcmp(key, "igcfile") == 0) {
    add_file_piece(form, file_name, offset, data, size);
  } else if (std::strcmp(key, "ref") == 0) {
    add_short(form, form.ref, 1, ref_limit, offset, data, size);
  } else if (std::strcmp(key, "md5") == 0) {
    add_short(form, form.md5, 2, short_field_limit, offset, data, size);
  } else if (std::strcmp(key, "out") == 0) {
    add_short(form, form.out, 4, short_field_limit, offset, data, size);
  }
}
