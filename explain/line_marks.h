// --lines: the file itself, each line (or 255-character piece) marked with how it was read.
#pragma once

#include <cstdio>

#include "validator/scan_observer.h"

struct line_marks {
  std::FILE* out;
  bool colour;                 // ANSI colour sequences around the marks
  std::uint64_t last_physical;
};

// An observer that writes every line it is told of to `marks.out`.
scan_observer line_marks_observer(line_marks& marks);

// The legend for the marks, written before the listing.
void write_marks_legend(const line_marks& marks);
