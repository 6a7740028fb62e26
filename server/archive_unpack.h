// Unpacks a gzip or zip upload in memory, never past a size limit, and only when there is one
// way to read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum upload_kind { upload_plain, upload_gzip, upload_zip };

// What the first bytes say: gzip (1F 8B 08), zip (PK 03 04), anything else plain.
upload_kind kind_of_upload(const std::uint8_t* data, std::size_t size);

enum unpack_status {
  unpack_ok,
  unpack_too_large,  // the unpacked content is over `limit` bytes: reading stopped there
  unpack_malformed,  // truncated, damaged, wrong CRC, encrypted, no entry, ambiguous
  unpack_no_memory,
};

// A zip directory of more records than this is refused unread: one flight needs a handful.
constexpr std::size_t zip_record_limit = 64;

// Why an archive was refused, for the answer.
struct unpack_reason {
  const char* text;  // a phrase (static text), or nullptr
  bool names_field;  // the phrase is about the extra field `field`, named after it
  std::uint16_t field;
};

// Unpacks `data` into `out`, reading at most limit + 1 bytes of content. `kind` is upload_gzip
// or upload_zip.
// gzip: one member; zero bytes after it are ignored (as gunzip does), a second member or
// anything else after it is refused.
// zip: only an archive every reader reads alike. Its parts lie back to back: local entries
// from offset 0 in the central directory's order, each exactly as its record describes it
// (name, method, flags, sizes, CRC; a data descriptor agreeing), then the directory, then the
// end record with its comment and nothing after. No zip64, no encryption, at most
// zip_record_limit records. Each header's extra fields are known harmless ones (times, Unix
// owners, the jar marker; a Unicode Path field only when it gives the name the header does),
// and no name holds a ".." component (between '/' or '\\'). Of its entries, directories and
// empty files are skipped and `__MACOSX/` entries are skipped after the flight (macOS writes
// its resource files there); exactly one file remains, the flight.
// An archive refused as unpack_malformed may set `why` (a zip always does); otherwise its
// text is nullptr.
unpack_status unpack_upload(upload_kind kind, const std::uint8_t* data, std::size_t size,
                            std::size_t limit, std::string& out, unpack_reason& why);
