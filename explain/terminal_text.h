// Text from outside (file names, paths, the bytes of a file) made safe to show on a terminal.
// Everything rizuzov-explain prints that it did not write itself goes through here.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

enum terminal_escaping {
  // Names and paths: valid UTF-8 stays readable. Shown as \xNN, byte by byte: C0 controls,
  // DEL, C1 controls (U+0080-U+009F, and raw 0x80-0x9F bytes), the line and paragraph
  // separators U+2028 and U+2029, every format character (Unicode category Cf: the
  // bidirectional controls, zero-width characters, U+FEFF, the soft hyphen, ...), and every
  // byte of invalid UTF-8. Backslashes stay: Windows paths hold them.
  escape_controls,
  // The bytes of a file: printable ASCII (space to ~) as it is, a backslash as \\, every
  // other byte as \xNN, so that the listing shows exactly which bytes a line holds.
  escape_all_but_ascii,
  // A text inside double quotes (the server's log): as escape_all_but_ascii, and a double
  // quote as \", so the quotes around it cannot end early.
  escape_quoted,
};

// `text[0..length)` escaped as `how` says, \xNN in upper-case hex.
std::string terminal_text(const char* text, std::size_t length, terminal_escaping how);

// The same, written to `out`.
void write_terminal_text(std::FILE* out, const char* text, std::size_t length,
                         terminal_escaping how);

// A NUL-terminated name or path, escaped_controls, written to `out`.
void write_terminal_name(std::FILE* out, const char* name);
