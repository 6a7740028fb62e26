// The one line a program writes as its result.
#pragma once

// Writes `text` and a line end to standard output. On POSIX systems in one write(), without a
// stdio stream, whose buffer and set-up would cost a short run more than the write; on
// Windows through the text-mode stdout, whose line end is CR LF. A failed write is not
// reported: the exit status says the result as well.
void write_output_line(const char* text);
