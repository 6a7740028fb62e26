// The five outcomes of a run: exit status and result line.
#pragma once

enum verdict {
  verdict_passed = 1,
  verdict_failed = 2,
  verdict_bad_input = 100,  // wrong argument count, unopenable file, no usable verification point
  verdict_wrong_manufacturer = 101,
  verdict_out_of_memory = 200,
};

// The exact result line for `v`, without its newline.
const char* verdict_line(verdict v);
