// Unpacks a gzip or zip upload in memory, never past a size limit, and only when there is one
// way to read it (the checks are explain/zip_archive's, which rizuzov-explain applies too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "explain/zip_archive.h"

// Unpacks `data` into `out`, reading at most limit + 1 bytes of content. `kind` is upload_gzip
// or upload_zip.
// gzip: one member; zero bytes after it are ignored (as gunzip does), a second member or
// anything else after it is refused.
// zip: only an archive every reader reads alike (list_zip), at most zip_record_limit records,
// no encryption; exactly one file in it, the flight (find_flight).
// An archive refused as unpack_malformed may set `why` to a phrase for the answer (static
// text; a zip always does); otherwise it is nullptr.
unpack_status unpack_upload(upload_kind kind, const std::uint8_t* data, std::size_t size,
                            std::size_t limit, std::string& out, unpack_reason& why);
