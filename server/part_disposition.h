// The Content-Disposition of each part of an upload, read from the body beside libmicrohttpd's
// form parser, which ends a quoted value at its first quote even when a backslash escapes it:
// some clients (curl among them) write a file name's '"' as \" and its '\' as \\, where
// browsers write %22.
#pragma once

#include <cstddef>
#include <string>

// The name and the file name of a part's Content-Disposition value (form-data; name="x";
// filename="y"), each a token or a quoted string with its escapes undone (RFC 9110), the
// parameter names case-insensitive, the first of each kept. False when the value does not
// parse that far; `escaped` tells whether the file name held a backslash escape.
bool parse_disposition(const std::string& value, std::string& name, std::string& file_name, bool& escaped);

// Follows the part headers through a body given in pieces of any size, for the first part
// named `igcfile`. Holds at most one header line (header_line_limit bytes) at a time.
struct disposition_reader {
  std::string delimiter;  // "--" and the boundary
  std::string line;       // the current line, up to header_line_limit bytes
  bool line_too_long;
  bool in_headers;
  bool found;             // the first igcfile part's disposition was read
  bool escaped;           // ... and its file name held an escape
  std::string file_name;  // ... as the client meant it
};

constexpr std::size_t header_line_limit = 2048;

// `type` is the request's Content-Type as the parser reads it (after mend_boundary_parameter).
void start_disposition_reader(disposition_reader& reader, const char* type);
void read_dispositions(disposition_reader& reader, const char* data, std::size_t size);
