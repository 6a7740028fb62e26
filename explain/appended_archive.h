// Finding a zip signature anywhere in a regular file: zip readers may open the file as an
// archive, whatever comes before or after it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/file_system.h"

// True when `stream`, a regular file, holds a zip signature (see find_zip_signature): read
// whole from its start and put back where it was. `at` receives the first one's offset and
// `kind` its last two bytes (0x0506 for PK 05 06). False for anything else (a pipe, a buffer
// in memory) and when the file cannot be read.
bool stream_has_zip_signature(std::FILE* stream, std::uint64_t& at, unsigned& kind);

// The same for an open input: a regular file opened by path is read by offset, so that the
// input's own reads still start where they did; a stream is looked at as above.
bool input_has_zip_signature(input_file& input, std::uint64_t& at, unsigned& kind);
