// Whether an output stream is a terminal that shows colour.
#pragma once

#include <cstdio>

// True when `stream` is a terminal (a console window on Windows) rather than a file or a
// pipe.
bool is_terminal(std::FILE* stream);

// Makes the terminal behind `stream` interpret ANSI colour sequences, where the system needs
// to be asked (Windows 10 and later consoles). False when it cannot: then write no colour.
bool enable_colour(std::FILE* stream);
