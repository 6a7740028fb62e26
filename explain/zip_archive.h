// Reading zip and gzip archives in memory, never past a size limit, and only when there is
// one way to read them: the checks the validation service applies to uploads, and
// rizuzov-explain to the archives it is given. zlib only: the statically linked programs take
// nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum upload_kind { upload_plain, upload_gzip, upload_zip };

// What the first bytes say: gzip (1F 8B 08), zip (PK 03 04), anything else plain.
upload_kind kind_of_upload(const std::uint8_t* data, std::size_t size);

enum unpack_status {
  unpack_ok,
  unpack_too_large,  // the unpacked content is over `limit` bytes: reading stopped there
  unpack_malformed,  // truncated, damaged, wrong CRC, encrypted, no entry, ambiguous
  unpack_no_memory,
};

// Why an archive was refused: a phrase (static text), or nullptr; for an extra field refused,
// its id, which a message names after the phrase.
struct unpack_reason {
  const char* text;
  bool names_field;
  std::uint16_t field;
};

// A zip directory of more records than this is refused unread by the service: one flight
// needs a handful.
constexpr std::size_t zip_record_limit = 64;

// One central directory record, as far as the checks need it. `name` points into the archive.
struct zip_record {
  const std::uint8_t* name;
  std::size_t name_length;
  std::uint32_t flags;
  std::uint32_t method;
  std::uint32_t crc;
  std::uint32_t packed_size;
  std::uint32_t size;
  std::size_t local_at;
  std::size_t data_at;  // where its data begins (set by list_zip)
};

// Lists a zip that every reader reads alike. Its parts lie back to back: local entries from
// offset 0 in the central directory's order, each exactly as its record describes it (name,
// method, flags, sizes, CRC; a data descriptor agreeing), then the directory, then the end
// record with its comment and nothing after. No zip64, at most `record_limit` records. Each
// header's extra fields are known harmless ones (times, Unix owners, the jar marker; a Unicode
// Path field only when it gives the name the header does), and no name holds a ".." component
// (between '/' or '\\'). False with `why` set when it is not such a zip.
bool list_zip(const std::uint8_t* data, std::size_t size, std::size_t record_limit,
              std::vector<zip_record>& records, unpack_reason& why);

// Directory entries end in '/'; macOS writes resource files under __MACOSX/.
bool is_directory_entry(const zip_record& r);
bool under_macosx(const zip_record& r);
bool is_encrypted(const zip_record& r);

// The service's rule: directories and empty files are skipped and __MACOSX/ entries after
// the flight; exactly one file remains, the flight. Its index, or records.size() with `why`.
std::size_t find_flight(const std::vector<zip_record>& records, unpack_reason& why);

// The data of a listed entry (stored or deflated), at most limit + 1 bytes, its size and
// CRC-32 checked against its record. `why` set when it is refused as unpack_malformed.
unpack_status read_zip_entry(const std::uint8_t* data, const zip_record& record, std::size_t limit,
                             std::string& out, unpack_reason& why);

// A gzip file of one member; zero bytes after it are ignored (as gunzip does), a second
// member or anything else after it is refused. At most limit + 1 bytes into `out`.
unpack_status unpack_gzip(const std::uint8_t* data, std::size_t size, std::size_t limit, std::string& out,
                          unpack_reason& why);
