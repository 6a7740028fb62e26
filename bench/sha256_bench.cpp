// SHA-256 throughput of each compression engine beside OpenSSL's SHA-256, and the time of two
// digests side by side against one.
//
// Every case digests the same bytes with the same piece size. The OpenSSL cases run first
// and leave their rate behind; each rizuzov case then reports `vs_openssl`, its rate divided
// by OpenSSL's for the same workload in this run (1.0 = as fast, above 1 = faster).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "crypto/sha256.h"

namespace {

enum class reference { openssl, portable, hardware };

// One workload: `total` bytes per digest fed in pieces of `piece` bytes.
using workload = std::pair<std::int64_t, std::int64_t>;

std::map<workload, double>& openssl_rates() {
  static std::map<workload, double> rates;
  return rates;
}

const std::vector<unsigned char>& input(std::size_t size) {
  static std::vector<unsigned char> bytes;
  if (bytes.size() < size) {
    bytes.resize(size);
    std::uint32_t x = 0x12345678;
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;  // any bytes will do; no need for a good generator
      b = static_cast<unsigned char>(x >> 24);
    }
  }
  return bytes;
}

void digest_throughput(benchmark::State& state, reference engine) {
  const auto total = static_cast<std::size_t>(state.range(0));
  const auto piece = static_cast<std::size_t>(state.range(1));
  const unsigned char* bytes = input(total).data();
  std::uint8_t digest[32];

  if (engine == reference::hardware && !sha256_select_engine(sha256_engine_hardware)) {
    state.SkipWithError("this CPU has no SHA instructions");
    return;
  }
  if (engine == reference::portable) sha256_select_engine(sha256_engine_portable);

  EVP_MD_CTX* openssl = EVP_MD_CTX_new();
  const std::clock_t start = std::clock();  // processor time, as bytes_per_second uses
  for (auto _ : state) {
    if (engine == reference::openssl) {
      EVP_DigestInit_ex(openssl, EVP_sha256(), nullptr);
      for (std::size_t at = 0; at < total; at += piece) {
        EVP_DigestUpdate(openssl, bytes + at, total - at < piece ? total - at : piece);
      }
      unsigned int length = 0;
      EVP_DigestFinal_ex(openssl, digest, &length);
    } else {
      sha256_context context;
      sha256_init(context);
      for (std::size_t at = 0; at < total; at += piece) {
        sha256_update(context, bytes + at, total - at < piece ? total - at : piece);
      }
      sha256_final(context, digest);
    }
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EVP_MD_CTX_free(openssl);
  sha256_select_engine(sha256_engine_auto);

  const auto processed = static_cast<std::int64_t>(state.iterations()) * state.range(0);
  state.SetBytesProcessed(processed);
  const double rate = static_cast<double>(processed) / seconds;
  const workload key{state.range(0), state.range(1)};
  if (engine == reference::openssl) {
    openssl_rates()[key] = rate;
  } else if (const auto found = openssl_rates().find(key); found != openssl_rates().end()) {
    state.counters["vs_openssl"] = rate / found->second;
  }
}

// 64 KiB and 1 MiB in one piece: the compression alone. 1 MiB in 35-byte pieces: the size
// of a B record's signed characters, so the block buffering is measured too.
void workloads(benchmark::internal::Benchmark* b) {
  b->Args({64 << 10, 64 << 10});
  b->Args({1 << 20, 1 << 20});
  b->Args({1 << 20, 35});
  b->ArgNames({"bytes", "piece"});
}

// Two messages of `bytes` each digested side by side (sha256_update_pair, as the batch digests
// a file and its signed content), against one of them alone in the same benchmark: the
// counter pair_over_one is the pair's time over one digest's (2.0: no gain from pairing).
void digest_pair(benchmark::State& state) {
  const auto total = static_cast<std::size_t>(state.range(0));
  const unsigned char* a = input(2 * total).data();
  const unsigned char* b = a + total;
  std::uint8_t digest[32];
  double one = 0;
  double pair = 0;
  for (auto _ : state) {
    sha256_context first;
    sha256_context second;
    const std::clock_t start = std::clock();
    for (int i = 0; i < 16; ++i) {
      sha256_init(first);
      sha256_update(first, a, total);
      sha256_final(first, digest);
    }
    const std::clock_t middle = std::clock();
    for (int i = 0; i < 16; ++i) {
      sha256_init(first);
      sha256_init(second);
      sha256_update_pair(first, a, total, second, b, total);
      sha256_final(first, digest);
      sha256_final(second, digest);
    }
    one += static_cast<double>(middle - start);
    pair += static_cast<double>(std::clock() - middle);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * 3 * state.range(0));
  if (one > 0) state.counters["pair_over_one"] = pair / one;
}

}  // namespace

BENCHMARK(digest_pair)->Arg(24 << 10)->ArgName("bytes");
BENCHMARK_CAPTURE(digest_throughput, openssl, reference::openssl)->Apply(workloads);
BENCHMARK_CAPTURE(digest_throughput, portable, reference::portable)->Apply(workloads);
BENCHMARK_CAPTURE(digest_throughput, hardware, reference::hardware)->Apply(workloads);
