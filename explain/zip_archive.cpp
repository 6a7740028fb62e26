// The zip checks part by part, then zlib for the data; gzip through zlib, which checks its
// member's CRC-32 and length.
#include "explain/zip_archive.h"

#include <zlib.h>

#include <cstring>

upload_kind kind_of_upload(const std::uint8_t* data, std::size_t size) {
  if (size >= 3 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 0x08) return upload_gzip;
  if (size >= 4 && data[0] == 'P' && data[1] == 'K' && data[2] == 3 && data[3] == 4) return upload_zip;
  return upload_plain;
}

namespace {

std::uint32_t u16(const std::uint8_t* p) { return p[0] | std::uint32_t{p[1]} << 8; }
std::uint32_t u32(const std::uint8_t* p) { return u16(p) | u16(p + 2) << 16; }

// Whether [at, at + length) lies within [0, end); no sum can wrap.
bool within(std::size_t at, std::size_t length, std::size_t end) { return at <= end && length <= end - at; }

constexpr std::uint32_t local_signature = 0x04034B50;
constexpr std::uint32_t central_signature = 0x02014B50;
constexpr std::uint32_t end_signature = 0x06054B50;
constexpr std::uint32_t zip64_locator_signature = 0x07064B50;
constexpr std::uint32_t descriptor_signature = 0x08074B50;
constexpr std::size_t local_header_size = 30;
constexpr std::size_t central_record_size = 46;
constexpr std::size_t end_record_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t end_search = end_record_size + 65535;  // the record and the longest comment
constexpr std::uint32_t flag_encrypted = 1 << 0;
constexpr std::uint32_t flag_descriptor = 1 << 3;
constexpr std::uint32_t flag_strong_encryption = 1 << 6;

constexpr std::uint32_t method_stored = 0;
constexpr std::uint32_t method_deflated = 8;

std::size_t leading_zeros(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size && data[i] == 0) ++i;
  return i;
}

// The extra fields every reader may take alike, whatever they hold: they give times, owners,
// a jar's mark, never another name or another reading of the data. What the common archivers
// write: Info-ZIP's zip and libarchive's bsdtar 0x5455 and 0x7875, macOS Archive Utility the
// same (its resource files go under __MACOSX/), 7-Zip and Windows Explorer NTFS times 0x000A,
// Java 0x5455 and jar 0xCAFE on its first entry, Python's zipfile none.
bool harmless_field(std::uint32_t id) {
  switch (id) {
    case 0x000A:  // NTFS times
    case 0x5455:  // extended timestamp
    case 0x7855:  // Info-ZIP Unix owner, old
    case 0x7875:  // Info-ZIP Unix owner
    case 0xCAFE:  // jar marker
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t unicode_path_field = 0x7075;

// The extra fields of one header, against the header's name: each known harmless, or a
// Unicode Path field (version, the CRC-32 of the name, the name in UTF-8) naming the entry
// as the header does, so that readers that take its name name it alike.
bool check_extra_fields(const std::uint8_t* name, std::size_t name_length, const std::uint8_t* extra,
                        std::size_t length, unpack_reason& why) {
  std::size_t at = 0;
  while (at < length) {
    if (length - at < 4 || u16(extra + at + 2) > length - at - 4) {
      why.text = "an entry's extra fields run past their length";
      return false;
    }
    const std::uint32_t id = u16(extra + at);
    const std::size_t size = u16(extra + at + 2);
    const std::uint8_t* field = extra + at + 4;
    if (id == unicode_path_field) {
      if (size < 5 || size - 5 != name_length || std::memcmp(field + 5, name, name_length) != 0) {
        why = unpack_reason{"an entry's Unicode Path field names it otherwise than its header", true,
                            static_cast<std::uint16_t>(id)};
        return false;
      }
    } else if (id == 0x0001) {
      why = unpack_reason{"it is a zip64 archive", true, static_cast<std::uint16_t>(id)};
      return false;
    } else if (id == 0x9901) {
      why = unpack_reason{"it is encrypted", true, static_cast<std::uint16_t>(id)};
      return false;
    } else if (!harmless_field(id)) {
      why = unpack_reason{"an entry holds an extra field not known to be read alike by every reader", true,
                          static_cast<std::uint16_t>(id)};
      return false;
    }
    at += 4 + size;
  }
  return true;
}

// A ".." between separators ('/', or '\\' as Windows readers take it) climbs out of the folder
// an extractor writes to: "__MACOSX/../f.igc" is written over the flight by one that does not
// drop it.
bool climbs_out(const std::uint8_t* name, std::size_t length) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= length; ++i) {
    if (i < length && name[i] != '/' && name[i] != '\\') continue;
    if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return true;
    start = i + 1;
  }
  return false;
}

// The offset of the end record: the last signature in reach (where readers that search back
// from the end stop), whose comment ends the data, and no other record that would end it too
// (where readers that check the comment's length could stop). `size` with `why` set if none.
std::size_t find_end_record(const std::uint8_t* data, std::size_t size, unpack_reason& why) {
  const std::size_t from = size > end_search ? size - end_search : 0;
  std::size_t last = size;
  std::size_t ending = 0;
  for (std::size_t at = from; within(at, end_record_size, size); ++at) {
    if (u32(data + at) != end_signature) continue;
    last = at;
    if (at + end_record_size + u16(data + at + 20) == size) ++ending;
  }
  if (last == size) {
    why.text = "its end of central directory record is missing (cut short?)";
    return size;
  }
  if (last + end_record_size + u16(data + last + 20) != size) {
    why.text = "bytes follow its end of central directory record";
    return size;
  }
  if (ending > 1) {
    why.text = "it holds more than one end of central directory record";
    return size;
  }
  return last;
}

// Reads and checks the central directory, which must end where the end record begins.
bool read_directory(const std::uint8_t* data, std::size_t end_at, std::size_t record_limit,
                    std::vector<zip_record>& records, std::size_t& directory_at, unpack_reason& why) {
  const std::uint8_t* end = data + end_at;
  if (end_at >= zip64_locator_size && u32(end - zip64_locator_size) == zip64_locator_signature) {
    why.text = "it is a zip64 archive";
    return false;
  }
  const std::uint32_t total = u16(end + 10);
  const std::uint32_t directory_size = u32(end + 12);
  const std::uint32_t directory_offset = u32(end + 16);
  if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != total) {
    why.text = "it spans several disks";
    return false;
  }
  if (total == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
    why.text = "it is a zip64 archive";
    return false;
  }
  if (total == 0) {
    why.text = "it holds no file";
    return false;
  }
  if (total > record_limit) {
    why.text = record_limit == zip_record_limit ? "it lists more than 64 entries" : "it lists too many entries";
    return false;
  }
  if (std::size_t{directory_offset} + directory_size != end_at) {
    why.text = "its central directory does not end where its end record begins";
    return false;
  }
  records.resize(total);
  std::size_t at = directory_offset;
  for (std::size_t i = 0; i < total; ++i) {
    const std::uint8_t* r = data + at;
    if (!within(at, central_record_size, end_at) || u32(r) != central_signature) {
      why.text = "its central directory holds fewer records than its end record says";
      return false;
    }
    const std::size_t length = central_record_size + u16(r + 28) + u16(r + 30) + u16(r + 32);
    if (!within(at, length, end_at)) {
      why.text = "a central directory record runs past the directory";
      return false;
    }
    zip_record& record = records[i];
    record = zip_record{r + central_record_size, u16(r + 28), u16(r + 8), u16(r + 10), u32(r + 16),
                        u32(r + 20), u32(r + 24), u32(r + 42), 0};
    if (record.packed_size == 0xFFFFFFFF || record.size == 0xFFFFFFFF || u32(r + 42) == 0xFFFFFFFF ||
        u16(r + 34) == 0xFFFF) {
      why.text = "it is a zip64 archive";
      return false;
    }
    if (u16(r + 34) != 0) {
      why.text = "it spans several disks";
      return false;
    }
    if (!check_extra_fields(record.name, record.name_length, r + central_record_size + record.name_length, u16(r + 30),
                            why)) {
      return false;
    }
    if (climbs_out(record.name, record.name_length)) {
      why.text = "an entry's name holds a \"..\" component";
      return false;
    }
    at += length;
  }
  if (at != end_at) {
    why.text = "its central directory holds more records than its end record says";
    return false;
  }
  directory_at = directory_offset;
  return true;
}

// Walks the local entries from offset 0: each must be the next record's, exactly as the
// record describes it, and the last must end where the directory begins.
bool check_local_entries(const std::uint8_t* data, std::vector<zip_record>& records,
                         std::size_t directory_at, unpack_reason& why) {
  const std::size_t count = records.size();
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    zip_record& record = records[i];
    if (record.local_at != at) {
      bool listed = false;
      for (std::size_t j = 0; j < count; ++j) listed = listed || records[j].local_at == at;
      why.text = listed ? "its local entries are not in its central directory's order"
                   : "it holds a local entry its central directory does not list";
      return false;
    }
    const std::uint8_t* h = data + at;
    if (!within(at, local_header_size, directory_at) || u32(h) != local_signature) {
      why.text = "a local entry its central directory lists is missing";
      return false;
    }
    const std::size_t name_length = u16(h + 26);
    const std::size_t header_length = local_header_size + name_length + u16(h + 28);
    if (!within(at, header_length, directory_at)) {
      why.text = "a local entry runs into the central directory";
      return false;
    }
    const std::uint32_t flags = u16(h + 6);
    const std::uint32_t crc = u32(h + 14);
    const std::uint32_t packed_size = u32(h + 18);
    const std::uint32_t size = u32(h + 22);
    if (name_length != record.name_length || std::memcmp(h + local_header_size, record.name, name_length) != 0) {
      why.text = "a local entry's name differs from its central directory record's";
      return false;
    }
    if (!check_extra_fields(record.name, name_length, h + local_header_size + name_length, u16(h + 28), why)) {
      return false;
    }
    const std::uint32_t compared_flags = flag_encrypted | flag_descriptor | flag_strong_encryption;
    if ((flags & compared_flags) != (record.flags & compared_flags) || u16(h + 8) != record.method) {
      why.text = "a local entry's method or flags differ from its central directory record's";
      return false;
    }
    // With a data descriptor the local header may leave the CRC and sizes at 0.
    const bool described = (flags & flag_descriptor) != 0;
    const auto agrees = [described](std::uint32_t local, std::uint32_t central) {
      return local == central || (described && local == 0);
    };
    if (!agrees(crc, record.crc) || !agrees(packed_size, record.packed_size) || !agrees(size, record.size)) {
      why.text = "a local entry's sizes or CRC differ from its central directory record's";
      return false;
    }
    at += header_length;
    record.data_at = at;
    if (!within(at, record.packed_size, directory_at)) {
      why.text = "a local entry's data runs into the central directory";
      return false;
    }
    at += record.packed_size;
    if (described) {
      // CRC, packed size, size; with or without its signature before them.
      const std::uint8_t* d = data + at;
      const auto matches = [&](const std::uint8_t* values) {
        return u32(values) == record.crc && u32(values + 4) == record.packed_size && u32(values + 8) == record.size;
      };
      if (within(at, 16, directory_at) && u32(d) == descriptor_signature && matches(d + 4)) {
        at += 16;
      } else if (within(at, 12, directory_at) && matches(d)) {
        at += 12;
      } else {
        why.text = "a data descriptor differs from its central directory record";
        return false;
      }
    }
  }
  if (at != directory_at) {
    why.text = "bytes no entry accounts for lie before its central directory";
    return false;
  }
  return true;
}

}  // namespace

bool is_directory_entry(const zip_record& r) { return r.name_length > 0 && r.name[r.name_length - 1] == '/'; }

bool under_macosx(const zip_record& r) {
  static const char folder[] = "__MACOSX/";
  return r.name_length >= sizeof folder - 1 && std::memcmp(r.name, folder, sizeof folder - 1) == 0;
}

bool is_encrypted(const zip_record& r) { return (r.flags & (flag_encrypted | flag_strong_encryption)) != 0; }

bool list_zip(const std::uint8_t* data, std::size_t size, std::size_t record_limit,
              std::vector<zip_record>& records, unpack_reason& why) {
  records.clear();
  why = unpack_reason{};
  std::size_t directory_at = 0;
  const std::size_t end_at = find_end_record(data, size, why);
  return end_at != size && read_directory(data, end_at, record_limit, records, directory_at, why) &&
         check_local_entries(data, records, directory_at, why);
}

// The index of the one file among the records, or `count` with `why` set.
std::size_t find_flight(const std::vector<zip_record>& records, unpack_reason& why) {
  const std::size_t count = records.size();
  std::size_t flight = count;
  for (std::size_t i = 0; i < count; ++i) {
    const zip_record& r = records[i];
    if ((r.flags & (flag_encrypted | flag_strong_encryption)) != 0) {
      why.text = "it is encrypted";
      return count;
    }
    if (r.size == 0) {
      // Nothing a reader could take for a flight: no content, and at most deflate's empty block.
      if (r.crc != 0 || r.packed_size > 2) {
        why.text = "an empty entry holds data";
        return count;
      }
      continue;
    }
    if (is_directory_entry(r)) {
      why.text = "a directory entry holds data";
      return count;
    }
    if (flight == count && !under_macosx(r)) {
      flight = i;
    } else if (flight == count) {
      why.text = "a __MACOSX/ file comes before the flight";
      return count;
    } else if (!under_macosx(r)) {
      why.text = "it holds more than one file";
      return count;
    }
  }
  if (flight == count) why.text = "it holds no file";
  return flight;
}

unpack_status read_zip_entry(const std::uint8_t* data, const zip_record& record, std::size_t limit,
                             std::string& out, unpack_reason& why) {
  out.clear();
  why = unpack_reason{};
  if (is_encrypted(record)) {
    why.text = "it is encrypted";
    return unpack_malformed;
  }
  const std::uint8_t* packed = data + record.data_at;
  if (record.method == method_stored) {
    if (record.packed_size != record.size) {
      why.text = "a stored entry's sizes differ";
      return unpack_malformed;
    }
    if (record.size > limit) {
      out.assign(reinterpret_cast<const char*>(packed), limit + 1);
      return unpack_too_large;
    }
    out.assign(reinterpret_cast<const char*>(packed), record.size);
  } else if (record.method == method_deflated) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return unpack_no_memory;
    z.next_in = const_cast<std::uint8_t*>(packed);
    z.avail_in = record.packed_size;
    unsigned char chunk[16384];
    int result = Z_OK;
    while (result == Z_OK) {
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      result = inflate(&z, Z_NO_FLUSH);
      const std::size_t got = sizeof chunk - z.avail_out;
      const std::size_t room = limit + 1 - out.size();
      out.append(reinterpret_cast<const char*>(chunk), got < room ? got : room);
      if (out.size() > limit) break;
    }
    const bool ended = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (result == Z_MEM_ERROR) return unpack_no_memory;
    if (out.size() > limit) return unpack_too_large;
    if (!ended) {
      why.text = "its file is damaged (a wrong CRC, or data cut short)";
      return unpack_malformed;
    }
  } else {
    why.text = "an entry is packed with a method other than stored or deflated";
    return unpack_malformed;
  }
  if (out.size() != record.size ||
      crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != record.crc) {
    why.text = "its file is damaged (a wrong CRC, or data cut short)";
    return unpack_malformed;
  }
  return unpack_ok;
}

// One member (RFC 1952 makes concatenated members one file, but zlib's one-shot readers,
// Go's gzip.Reader with Multistream(false) and others return the first member only: two
// members are refused, as two readings). After it, zero bytes (padding some writers leave)
// are ignored as gunzip ignores them; anything else is refused too.
unpack_status unpack_gzip(const std::uint8_t* data, std::size_t size, std::size_t limit, std::string& out,
                          unpack_reason& why) {
  out.clear();
  why = unpack_reason{};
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
      const std::size_t zeros = leading_zeros(z.next_in, z.avail_in);
      if (zeros < z.avail_in) {
        status = unpack_malformed;
        const bool member = z.avail_in - zeros >= 2 && z.next_in[zeros] == 0x1F && z.next_in[zeros + 1] == 0x8B;
        why.text = member ? "more than one gzip member" : "bytes other than zeros follow its gzip member";
      }
      break;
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

