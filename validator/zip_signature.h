// The signatures zip readers find an archive's parts by, wherever they stand in a file.
#pragma once

#include <cstddef>
#include <cstdint>

// "PK" and two bytes from 1 to 8: a local entry (03 04), a central directory record (01 02),
// the end record (05 06), a data descriptor (07 08), the zip64 end record (06 06) and its
// locator (06 07). Readers find an archive by any of them, near the end of the file or not
// (7-Zip even by a lone local entry); no genuine flight holds the bytes 1 to 8.
// The offset of the first in data[0..size), or `size` when there is none.
std::size_t find_zip_signature(const std::uint8_t* data, std::size_t size);
