// Finding a zip archive at the end of a file: zip readers look for the archive's end record
// in the last 65,557 bytes (the record and the longest comment) and open the bytes as that
// archive, whatever comes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/file_system.h"

// The record and the longest comment after it.
constexpr std::size_t zip_end_search = 22 + 65535;

// True when `data[0..size)` holds a zip end record signature (PK 05 06) in its last
// zip_end_search bytes; `at` then receives the offset of the last one.
bool find_zip_end_record(const std::uint8_t* data, std::size_t size, std::size_t& at);

// The same for `stream`, when it is a regular file: read from its end and put back where it
// was; false for anything else (a pipe, a buffer in memory). `at` receives the file offset.
bool stream_has_zip_end_record(std::FILE* stream, std::uint64_t& at);

// The same for an open input, when it is a regular file: its last bytes read where they lie
// (the input's own reads still start where they did); a stream is looked at as above.
bool input_has_zip_end_record(input_file& input, std::uint64_t& at);
