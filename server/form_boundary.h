// The multipart boundary of an upload's Content-Type, as libmicrohttpd's form parser reads it.
#pragma once

// The parser reads the boundary after the first "boundary=" in exactly that case, to the end
// of the header. Parameter names are case-insensitive, other parameters may come before or
// after it and hold "boundary=" in a quoted value, so a legal header (BOUNDARY=x, or
// boundary=x; charset=utf-8) would be misread: `type` is rewritten in place to its media type
// and the boundary parameter alone (never longer), which is all the parser reads. A value that
// is not multipart/form-data, or whose parameters do not parse, is left as it is.
void mend_boundary_parameter(char* type);
