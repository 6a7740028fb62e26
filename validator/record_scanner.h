// Reads the records of a flight file up to its security record and digests the signed lines.
#pragma once

#include "crypto/sha256.h"
#include "validator/text_reader.h"

enum scan_outcome {
  scan_manufacturer_mismatch,  // an A record names another manufacturer than KZM
  scan_end_of_input,           // the input ended before a security record
  scan_security_record,        // the security record stands in the line buffer
};

// Reads line after line into `line` (line_capacity bytes) and feeds the kept characters
// (0x21..0x7E) of every signed line to `digest`, one sha256_update per signed line.
// Signed: lines of 3 to 255 characters (LF included) other than L records, HO/HP headers
// and the security record, i.e. the first G line longer than 16 characters.
scan_outcome scan_records(text_reader& reader, char* line, sha256_context& digest);

// Copies the kept characters of `text[0..length)` to `out` in order; returns their number.
std::size_t gather_kept(const char* text, std::size_t length, unsigned char* out);
