// Counters and their Prometheus text: relaxed atomics, since every value is read on its own.
#include "server/metrics.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

// Counts requests, answers and refusals in shared atomics and renders them as Prometheus text. The
// count functions each add to server_metrics without a lock; metrics_text loads the values one
// after another, so text made while requests finish can hold one request's duration but not yet
// its bytes. The gauges in_flight and connections are read here, not changed. Each sample line
// passes through append, which formats it in a fixed buffer.
constexpr auto relaxed = std::memory_order_relaxed;

// Indexed by reject_cause, so the order must follow the enum. A cause added there without a word
// here leaves a null pointer for %s.
const char* const cause_words[reject_cause_count] = {
    "busy", "too_large", "timeout", "bad_request", "not_found", "method_not_allowed",
};
const char* const endpoint_paths[api_endpoint_count] = {"/api/vali/json", "/api/v1/explain", "/"};

// Declared apart from its definition because GCC takes this attribute on a declaration only. It
// has the compiler check the arguments against the format.
void append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& text, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the length the whole line needs, not what it wrote. A line of 300 bytes is
  // cut to 255, the last byte of the buffer being the terminator; a negative result adds nothing.
  if (length > 0) text.append(line, static_cast<std::size_t>(length) < sizeof line ? length : sizeof line - 1);
}

}  // namespace

void count_answer(server_metrics& m, api_endpoint endpoint, api_status status) {
  m.answers[endpoint][status].fetch_add(1, relaxed);
}

void count_rejected(server_metrics& m, reject_cause cause) { m.rejected[cause].fetch_add(1, relaxed); }

void count_request(server_metrics& m, std::uint64_t duration_us, std::uint64_t body_bytes) {
  // Finds the first bound that is not below the duration. 3000 us passes 500, 1000 and 2500 and
  // stops at 5000, bucket 3; anything over 10 s ends in the last bucket, which has no bound.
  std::size_t bucket = 0;
  while (bucket + 1 < duration_bucket_count && duration_us > duration_bounds[bucket] * 1e6) ++bucket;
  m.duration_buckets[bucket].fetch_add(1, relaxed);
  m.duration_sum_us.fetch_add(duration_us, relaxed);
  m.body_bytes.fetch_add(body_bytes, relaxed);
}

std::string metrics_text(const server_metrics& m) {
  std::string text;
  text.reserve(8192);
  text += "# HELP rizuzov_validations_total Uploads answered, by endpoint, result and status.\n"
          "# TYPE rizuzov_validations_total counter\n";
  for (int endpoint = 0; endpoint < api_endpoint_count; ++endpoint) {
    // Combinations still at zero are written too, so each series exists from the first scrape.
    for (int s = 0; s < api_status_count; ++s) {
      const auto status = static_cast<api_status>(s);
      append(text, "rizuzov_validations_total{endpoint=\"%s\",result=\"%s\",status=\"%s\"} %" PRIu64 "\n",
             endpoint_paths[endpoint], api_result_word(status), api_status_word(status),
             m.answers[endpoint][s].load(relaxed));
    }
  }
  text += "# HELP rizuzov_rejected_requests_total Requests refused before an answer of the API, by cause.\n"
          "# TYPE rizuzov_rejected_requests_total counter\n";
  for (int c = 0; c < reject_cause_count; ++c) {
    append(text, "rizuzov_rejected_requests_total{cause=\"%s\"} %" PRIu64 "\n", cause_words[c],
           m.rejected[c].load(relaxed));
  }
  text += "# HELP rizuzov_request_duration_seconds Time from the request's headers to its answer.\n"
          "# TYPE rizuzov_request_duration_seconds histogram\n";
  // The buckets are stored apart, but Prometheus wants each to include the smaller ones: 2, 0, 5
  // is written as 2, 2, 7.
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < duration_bucket_count; ++b) {
    cumulative += m.duration_buckets[b].load(relaxed);
    if (b + 1 < duration_bucket_count) {
      append(text, "rizuzov_request_duration_seconds_bucket{le=\"%g\"} %" PRIu64 "\n",
             duration_bounds[b], cumulative);
    } else {
      append(text, "rizuzov_request_duration_seconds_bucket{le=\"+Inf\"} %" PRIu64 "\n", cumulative);
    }
  }
  append(text, "rizuzov_request_duration_seconds_sum %.6f\n", m.duration_sum_us.load(relaxed) / 1e6);
  // Takes the same sum as the +Inf bucket rather than a counter of its own, so the two agree even
  // while requests are being counted.
  append(text, "rizuzov_request_duration_seconds_count %" PRIu64 "\n", cumulative);
  text += "# HELP rizuzov_request_body_bytes_total Request body bytes received.\n"
          "# TYPE rizuzov_request_body_bytes_total counter\n";
  append(text, "rizuzov_request_body_bytes_total %" PRIu64 "\n", m.body_bytes.load(relaxed));
  text += "# HELP rizuzov_requests_in_flight Requests being received or answered.\n"
          "# TYPE rizuzov_requests_in_flight gauge\n";
  append(text, "rizuzov_requests_in_flight %" PRId64 "\n", m.in_flight.load(relaxed));
  text += "# HELP rizuzov_open_connections Client connections open.\n"
          "# TYPE rizuzov_open_connections gauge\n";
  append(text, "rizuzov_open_connections %" PRId64 "\n", m.connections.load(relaxed));
  return text;
}
