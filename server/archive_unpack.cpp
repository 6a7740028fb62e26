// A .zip checked part by part by the checks rizuzov-explain applies too (explain/zip_archive),
// then its one file read through libarchive over the memory buffer; a .gz through zlib.
#include "server/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

namespace {

// Reads the current entry's data into `out`, at most limit + 1 bytes.
unpack_status read_entry(archive* a, std::size_t limit, std::string& out) {
  char chunk[16384];
  for (;;) {
    const la_ssize_t got = archive_read_data(a, chunk, sizeof chunk);
    if (got < 0) return unpack_malformed;
    if (got == 0) return unpack_ok;
    const std::size_t room = limit + 1 - out.size();
    const std::size_t take = static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room;
    out.append(chunk, take);
    if (out.size() > limit) return unpack_too_large;
  }
}

unpack_status unpack_zip(archive* a, const std::uint8_t* data, std::size_t size, std::size_t limit,
                         std::string& out, unpack_reason& why) {
  std::vector<zip_record> records;
  if (!list_zip(data, size, zip_record_limit, records, why)) return unpack_malformed;
  const std::size_t flight = find_flight(records, why);
  if (flight == records.size()) return unpack_malformed;
  // libarchive's seekable reader goes through the entries in local order, which is the
  // directory's here: the flight is its entry number `flight`, of the size recorded. No
  // fixture can make the sizes differ (list_zip holds the local header's to the directory's,
  // which libarchive reads): the check stays against a libarchive that walks otherwise. Data
  // that unpacks to another size than recorded libarchive refuses itself (the tests' "size a
  // byte short" and "long" cases).
  why.text = "the zip library reads its entries otherwise";
  if (archive_read_support_format_zip(a) != ARCHIVE_OK) return unpack_no_memory;
  if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) return unpack_malformed;
  archive_entry* entry = nullptr;
  for (std::size_t i = 0; i <= flight; ++i) {
    const int header = archive_read_next_header(a, &entry);
    if (header != ARCHIVE_OK && header != ARCHIVE_WARN) return unpack_malformed;
    if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) != records[i].size) {
      return unpack_malformed;
    }
  }
  if (archive_entry_is_encrypted(entry)) return unpack_malformed;
  why.text = "its file is damaged (a wrong CRC, or data cut short)";
  const unpack_status status = read_entry(a, limit, out);
  if (status != unpack_malformed) why = unpack_reason{};
  return status;
}

}  // namespace

unpack_status unpack_upload(upload_kind kind, const std::uint8_t* data, std::size_t size,
                            std::size_t limit, std::string& out, unpack_reason& why) {
  out.clear();
  why = unpack_reason{};
  unpack_status status = unpack_no_memory;
  if (kind == upload_gzip) {
    status = unpack_gzip(data, size, limit, out, why);
  } else if (archive* a = archive_read_new(); a != nullptr) {
    status = unpack_zip(a, data, size, limit, out, why);
    archive_read_free(a);
  }
  if (status != unpack_malformed) why = unpack_reason{};
  if (status != unpack_ok && status != unpack_too_large) out.clear();
  return status;
}
