// The service's counters, kept lock-free by the request threads and written in Prometheus'
// text exposition format for GET /metrics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/api_answer.h"

// Why a request was refused before an answer of the API: each a label of the rejected counter.
enum reject_cause : unsigned char {
  reject_busy,                // the connection or memory cap was reached: 503
  reject_too_large,           // over the upload or body limit
  reject_timeout,             // headers or body too slow: the connection was closed
  reject_bad_request,         // ERR_REQUEST, ERR_UPLOAD, malformed HTTP
  reject_not_found,           // 404
  reject_method_not_allowed,  // 405
  reject_cause_count,
};

// Upper bounds of the request duration histogram, in seconds (+Inf follows).
constexpr double duration_bounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                      0.05,   0.1,   0.25,   0.5,   1,    2.5, 10};
constexpr std::size_t duration_bucket_count = sizeof duration_bounds / sizeof duration_bounds[0] + 1;

struct server_metrics {
  std::atomic<std::uint64_t> answers[api_endpoint_count][api_status_count];  // by endpoint, then status
  std::atomic<std::uint64_t> rejected[reject_cause_count];
  std::atomic<std::uint64_t> duration_buckets[duration_bucket_count];  // not cumulative
  std::atomic<std::uint64_t> duration_sum_us;
  std::atomic<std::uint64_t> body_bytes;
  std::atomic<std::int64_t> in_flight;
  std::atomic<std::int64_t> connections;
};

// Counts one API answer.
void count_answer(server_metrics& m, api_endpoint endpoint, api_status status);
void count_rejected(server_metrics& m, reject_cause cause);
// Counts one finished request of any path: its duration and its body bytes.
void count_request(server_metrics& m, std::uint64_t duration_us, std::uint64_t body_bytes);

// The exposition text.
std::string metrics_text(const server_metrics& m);
