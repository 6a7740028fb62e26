// Unpacks a gzip or zip upload in memory, never past a size limit.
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
  unpack_malformed,  // truncated, damaged, wrong CRC, encrypted, no entry
  unpack_no_memory,
};

// Unpacks `data` (gzip: the whole stream; zip: its first entry) into `out`, reading at most
// limit + 1 bytes of content. `kind` is upload_gzip or upload_zip.
unpack_status unpack_upload(upload_kind kind, const std::uint8_t* data, std::size_t size,
                            std::size_t limit, std::string& out);
