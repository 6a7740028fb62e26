// One run of the validator over one file: scan, digest, security record check, verdict.
#pragma once

#include <cstdio>

#include "config/verification_point.h"
#include "platform/file_system.h"
#include "validator/scan_observer.h"
#include "validator/verdict.h"

// Validates the file at `path` against `point`. Unopenable paths and directories give
// verdict_bad_input. Everything the run acquires is released before it returns.
// `observer`, when given, is told what the run sees (see scan_observer.h); the verdict is
// the same with or without it.
verdict validate_path(const char* path, const verification_point& point,
                      const scan_observer* observer = nullptr);

// Sees the first block read from an input, before the first line: `length` bytes from
// offset 0 (`drained`: the input has no more), and the input itself, still open, for reads
// at an offset (read_input_at). For an observer that looks at a file's bytes apart from
// its lines without reading them a second time.
using first_block_function = void (*)(void* context, input_file& input,
                                      const unsigned char* bytes, std::size_t length,
                                      bool drained);

// Validates an input that open_input opened, which it closes. `first_block`, when given with
// an observer, is called with the observer's context.
verdict validate_input(input_file& input, const verification_point& point,
                       const scan_observer* observer = nullptr,
                       first_block_function first_block = nullptr);

// The verdict on a path that open_input could not open, `error` its errno, told to the
// observer as validate_path tells it.
verdict validate_unopened(int error, const scan_observer* observer = nullptr);

// Validates an already opened stream (binary, positioned at the start), which it closes.
verdict validate_stream(std::FILE* stream, const verification_point& point,
                        const scan_observer* observer = nullptr);
