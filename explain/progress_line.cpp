// Drawing the progress line. Carriage return and spaces only: every terminal, the Windows
// console included, draws it alike.
#include "explain/progress_line.h"

#include <cinttypes>

namespace {

using clock_type = std::chrono::steady_clock;

void draw(progress_line& line, const std::string& text) {
  std::string shown = "\r" + text;
  if (text.size() < line.width) shown.append(line.width - text.size(), ' ');
  shown += '\r';
  std::fputs(shown.c_str(), line.out);
  std::fflush(line.out);
  line.width = text.size();
}

}  // namespace

std::string progress_text(std::uint64_t done, std::uint64_t total, double seconds) {
  char text[160];
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  int n = 0;
  if (total > 0) {
    n = std::snprintf(text, sizeof text, "%" PRIu64 " of %" PRIu64 " files, %.1f files/s", done, total, rate);
    if (rate > 0 && done <= total) {
      const auto left = static_cast<std::uint64_t>(static_cast<double>(total - done) / rate + 0.5);
      std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ", %" PRIu64 ":%02" PRIu64 " left",
                    left / 60, left % 60);
    }
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 " files, %.1f files/s", done, rate);
  }
  return text;
}

progress_line start_progress(std::FILE* out, bool shown, std::uint64_t total) {
  const clock_type::time_point now = clock_type::now();
  return progress_line{shown ? out : nullptr, total, now, now - std::chrono::seconds(1), 0};
}

void update_progress(progress_line& line, std::uint64_t done) {
  if (line.out == nullptr) return;
  const clock_type::time_point now = clock_type::now();
  if (now - line.drawn < std::chrono::milliseconds(100)) return;
  line.drawn = now;
  draw(line, progress_text(done, line.total, std::chrono::duration<double>(now - line.started).count()));
}

void end_progress(progress_line& line) {
  if (line.out == nullptr || line.width == 0) return;
  draw(line, "");
}
