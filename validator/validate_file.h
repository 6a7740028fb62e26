// One run of the validator over one file: scan, digest, security record check, verdict.
#pragma once

#include <cstdio>

#include "config/verification_point.h"
#include "validator/scan_observer.h"
#include "validator/verdict.h"

// Validates the file at `path` against `point`. Unopenable paths and directories give
// verdict_bad_input. Everything the run acquires is released before it returns.
// `observer`, when given, is told what the run sees (see scan_observer.h); the verdict is
// the same with or without it.
verdict validate_path(const char* path, const verification_point& point,
                      const scan_observer* observer = nullptr);

// Validates an already opened stream (binary, positioned at the start), which it closes.
verdict validate_stream(std::FILE* stream, const verification_point& point,
                        const scan_observer* observer = nullptr);
