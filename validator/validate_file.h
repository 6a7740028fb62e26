// One run of the validator over one file: scan, digest, security record check, verdict.
#pragma once

#include <cstdio>

#include "config/verification_point.h"
#include "crypto/sha256.h"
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
// at an offset (read_input_at).
using first_block_function = void (*)(void* context, input_file& input,
                                      const unsigned char* bytes, std::size_t length,
                                      bool drained);

// Sees the bytes of an input that no line held: from the first byte the run's lines stopped
// short of (a 0x1A that ended the text, the line after another maker's A record) to the end,
// in order, in blocks. An observer sees every other byte in the lines it is told of.
using rest_function = void (*)(void* context, const unsigned char* bytes, std::size_t length);

// For an observer that looks at a file's bytes apart from its lines without reading them a
// second time. Each member may be nullptr; the calls get the observer's context.
// `file_digest`, when given (initialised), is fed every byte of the input, beside the signed
// content's digest where it can be.
struct byte_watcher {
  first_block_function first_block;
  rest_function rest;
  sha256_context* file_digest;
};

// Validates an input that open_input opened, which it closes. `watcher`, when given with an
// observer, is told of the bytes as they are read; the summary's bytes_complete says whether
// the lines, rest and file_digest saw them all.
verdict validate_input(input_file& input, const verification_point& point,
                       const scan_observer* observer = nullptr,
                       const byte_watcher* watcher = nullptr);

// The verdict on a path that open_input could not open, `error` its errno, told to the
// observer as validate_path tells it.
verdict validate_unopened(int error, const scan_observer* observer = nullptr);

// Validates an already opened stream (binary, positioned at the start), which it closes.
verdict validate_stream(std::FILE* stream, const verification_point& point,
                        const scan_observer* observer = nullptr, const byte_watcher* watcher = nullptr);
