// The multipart boundary of an upload's Content-Type, as libmicrohttpd's form parser reads it.
#pragma once

#include <cstddef>

// The parser reads the boundary after the first "boundary=" in exactly that case, to the end
// of the header. Parameter names are case-insensitive, other parameters may come before or
// after it and hold "boundary=" in a quoted value, so a legal header (BOUNDARY=x, or
// boundary=x; charset=utf-8) would be misread: `type` is rewritten in place to its media type
// and the boundary parameter alone (never longer), which is all the parser reads. A value that
// is not multipart/form-data, or whose parameters do not parse, is left as it is.
void mend_boundary_parameter(char* type);

// Whether the parser, given a buffer of `buffer` bytes, takes the boundary `type` names as
// it reads it: two characters or more (enclosing quotes counted), twice that and two more
// bytes within the buffer. When no parser could be made for such a type, memory was short.
bool parser_takes_boundary(const char* type, std::size_t buffer);
