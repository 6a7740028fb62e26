// A .gz upload through zlib, which checks each member's CRC-32 and length (libarchive's gzip
// filter does not); a .zip through libarchive over the memory buffer, seekable, so that the
// central directory decides the first entry.
#include "server/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <new>

upload_kind kind_of_upload(const std::uint8_t* data, std::size_t size) {
  if (size >= 3 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 0x08) return upload_gzip;
  if (size >= 4 && data[0] == 'P' && data[1] == 'K' && data[2] == 3 && data[3] == 4) return upload_zip;
  return upload_plain;
}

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
                         std::string& out) {
  if (archive_read_support_format_zip(a) != ARCHIVE_OK) return unpack_no_memory;
  if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) return unpack_malformed;
  archive_entry* entry = nullptr;
  const int header = archive_read_next_header(a, &entry);
  if (header != ARCHIVE_OK && header != ARCHIVE_WARN) return unpack_malformed;
  if (archive_entry_is_encrypted(entry)) return unpack_malformed;
  return read_entry(a, limit, out);
}

// Every member of the stream in turn (RFC 1952: concatenated members are one file); bytes
// after the last member that start no member are damage.
unpack_status unpack_gzip(const std::uint8_t* data, std::size_t size, std::size_t limit, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return unpack_no_memory;
  z.next_in = const_cast<std::uint8_t*>(data);
  z.avail_in = static_cast<uInt>(size);  // at most upload_limit
  unsigned char chunk[16384];
  unpack_status status = unpack_ok;
  for (;;) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    const int result = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof chunk - z.avail_out;
    const std::size_t room = limit + 1 - out.size();
    out.append(reinterpret_cast<const char*>(chunk), got < room ? got : room);
    if (out.size() > limit) {
      status = unpack_too_large;
      break;
    }
    if (result == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) {
        status = unpack_malformed;
        break;
      }
      continue;
    }
    if (result == Z_MEM_ERROR) {
      status = unpack_no_memory;
      break;
    }
    // Z_BUF_ERROR: the input ended inside a member; Z_DATA_ERROR: damage or a wrong CRC.
    if (result != Z_OK) {
      status = unpack_malformed;
      break;
    }
  }
  inflateEnd(&z);
  return status;
}

}  // namespace

unpack_status unpack_upload(upload_kind kind, const std::uint8_t* data, std::size_t size,
                            std::size_t limit, std::string& out) {
  out.clear();
  if (kind == upload_gzip) {
    const unpack_status status = unpack_gzip(data, size, limit, out);
    if (status != unpack_ok && status != unpack_too_large) out.clear();
    return status;
  }
  archive* a = archive_read_new();
  if (a == nullptr) return unpack_no_memory;
  const unpack_status status = unpack_zip(a, data, size, limit, out);
  archive_read_free(a);
  if (status != unpack_ok && status != unpack_too_large) out.clear();
  return status;
}
