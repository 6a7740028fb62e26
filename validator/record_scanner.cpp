// The record rules: which lines are signed, which end the scan.
#include "validator/record_scanner.h"

#include <cstring>

std::size_t gather_kept(const char* text, std::size_t length, unsigned char* out) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out[kept] = c;
    // Every byte is stored; only kept ones advance the count, so no branch per byte.
    kept += static_cast<unsigned char>(c - 0x21) < 0x5E;
  }
  return kept;
}

scan_outcome scan_records(text_reader& reader, char* line, sha256_context& digest) {
  unsigned char gather[line_capacity];
  while (text_read_line(reader, line) > 0) {
    const std::size_t n = std::strlen(line);  // the text ends at a NUL byte
    const char c0 = line[0];
    if (c0 == 'A') {
      if (n > 3 && (line[1] != 'K' || line[2] != 'Z' || line[3] != 'M')) {
        return scan_manufacturer_mismatch;
      }
    } else if (c0 == 'G' && n > 16) {
      return scan_security_record;
    } else if (c0 == 'L') {
      continue;
    }
    const bool excluded_header = c0 == 'H' && (line[1] == 'O' || line[1] == 'P');
    if (n >= 3 && !excluded_header) {
      sha256_update(digest, gather, gather_kept(line, n, gather));
    }
  }
  return scan_end_of_input;
}
