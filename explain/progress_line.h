// One line on a terminal that tells how far a run is: files done (of how many, when that is
// known), the rate and the time left. Redrawn in place at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

struct progress_line {
  std::FILE* out;          // nullptr: nothing is shown
  std::uint64_t total;     // 0: not known
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point drawn;  // the last redraw
  std::size_t width;       // characters of the last line drawn, to blank what is left of it
};

// A line on `out` when `shown`; otherwise every call does nothing.
progress_line start_progress(std::FILE* out, bool shown, std::uint64_t total);

// `done` files are done: redraws the line when a tenth of a second has passed since the last.
void update_progress(progress_line& line, std::uint64_t done);

// Blanks the line, so that what follows starts on a clean one.
void end_progress(progress_line& line);

// The line's text for `done` files after `seconds`: "12 of 80 files, 34.5 files/s, 0:02 left".
std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds);
