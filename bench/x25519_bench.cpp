// Time of one security code computation beside OpenSSL's X25519 in the same run.
//
// x25519_paired alternates blocks of both on the same inputs and reports `time_vs_openssl`,
// our processor time per call divided by OpenSSL's (1.0 = as fast, 4.0 = four times as long);
// pairing the blocks keeps the ratio fair when the machine's speed drifts, and processor time
// keeps it fair when other processes share the machine. It runs with the engine chosen for this
// CPU, then with each engine pinned (engine=N, the x25519_engine values; one the build lacks
// is skipped). x25519_match_paired times the security check's match of a stated code (no
// inversion), x25519_table_build_paired the build of a point's table for the fixed-point
// engine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <ctime>

#include "crypto/x25519.h"

namespace {

// RFC 7748 section 5.2, vector 1: any valid scalar and point take the same time.
constexpr std::uint8_t scalar[32] = {
    0xa5, 0x46, 0xe3, 0x6b, 0xf0, 0x52, 0x7c, 0x9d, 0x3b, 0x16, 0x15, 0x4b, 0x82, 0x46, 0x5e, 0xdd,
    0x62, 0x14, 0x4c, 0x0a, 0xc1, 0xfc, 0x5a, 0x18, 0x50, 0x6a, 0x22, 0x44, 0xba, 0x44, 0x9a, 0xc4};
constexpr std::uint8_t point[32] = {
    0xe6, 0xdb, 0x68, 0x67, 0x58, 0x30, 0x30, 0xdb, 0x35, 0x94, 0xc1, 0xa4, 0x24, 0xb1, 0x5f, 0x7c,
    0x72, 0x66, 0x24, 0xec, 0x26, 0xb3, 0x35, 0x3b, 0x10, 0xa9, 0x03, 0xa6, 0xd0, 0xab, 0x1c, 0x4c};

// OpenSSL at its fastest: keys and context prepared once, only the derivation timed.
struct openssl_x25519 {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  bool ready = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
               EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1;
  ~openssl_x25519() {
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
  }
  openssl_x25519() = default;
  openssl_x25519(const openssl_x25519&) = delete;
  openssl_x25519& operator=(const openssl_x25519&) = delete;
  bool derive(std::uint8_t* out) {
    std::size_t length = 32;
    return EVP_PKEY_derive(ctx, out, &length) == 1;
  }
};

void openssl_x25519_call(benchmark::State& state) {
  openssl_x25519 openssl;
  std::uint8_t out[32];
  if (!openssl.ready || !openssl.derive(out)) {
    state.SkipWithError("OpenSSL X25519 unavailable");
    return;
  }
  for (auto _ : state) {
    openssl.derive(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(openssl_x25519_call)->Unit(benchmark::kMicrosecond);

void compute_security_code_call(benchmark::State& state) {
  std::uint8_t code[32];
  for (auto _ : state) {
    compute_security_code(code, scalar, point);
    benchmark::DoNotOptimize(code);
  }
}
BENCHMARK(compute_security_code_call)->Unit(benchmark::kMicrosecond);

const char* engine_label(x25519_engine engine) {
  switch (engine) {
    case x25519_engine_radix51: return "radix51";
    case x25519_engine_fixed_point: return "fixed_point";
    default: return "portable";
  }
}

// RFC 7748 section 5.2, vector 1's output: the code the scalar and the point give.
constexpr std::uint8_t expected_code[32] = {
    0xc3, 0xda, 0x55, 0x37, 0x9d, 0xe9, 0xc6, 0x90, 0x8e, 0x94, 0xea, 0x4d, 0xf2, 0x8d, 0x08, 0x4f,
    0x32, 0xec, 0xcf, 0x03, 0x49, 0x1c, 0x71, 0xf7, 0x54, 0xb4, 0x07, 0x55, 0x77, 0xa2, 0x85, 0x52};

// Blocks of `block` calls of `ours` and of OpenSSL's derivation alternate on the same inputs;
// the counters give both times per call and their ratio.
template <typename Ours>
void paired_with_openssl(benchmark::State& state, int block, Ours ours) {
  openssl_x25519 openssl;
  std::uint8_t out[32];
  if (!openssl.ready || !openssl.derive(out)) {
    state.SkipWithError("OpenSSL X25519 unavailable");
    return;
  }
  std::clock_t our_time = 0;
  std::clock_t their_time = 0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    for (int i = 0; i < block; ++i) ours(out);
    benchmark::DoNotOptimize(out);
    const std::clock_t middle = std::clock();
    for (int i = 0; i < block; ++i) openssl.derive(out);
    benchmark::DoNotOptimize(out);
    our_time += middle - start;
    their_time += std::clock() - middle;
  }
  const double calls = static_cast<double>(state.iterations()) * block;
  const double ours_us = 1e6 * static_cast<double>(our_time) / CLOCKS_PER_SEC / calls;
  const double theirs_us = 1e6 * static_cast<double>(their_time) / CLOCKS_PER_SEC / calls;
  state.counters["ours_us"] = ours_us;
  state.counters["openssl_us"] = theirs_us;
  state.counters["time_vs_openssl"] = ours_us / theirs_us;
}

// The code written (the inversion included), by each engine; pinned, the fixed-point engine
// keeps the point's table from the first call on.
void x25519_paired(benchmark::State& state) {
  if (!x25519_select_engine(static_cast<x25519_engine>(state.range(0)))) {
    state.SkipWithError("engine not available on this CPU");
    return;
  }
  state.SetLabel(engine_label(x25519_current_engine()));
  paired_with_openssl(state, 16, [](std::uint8_t* out) { compute_security_code(out, scalar, point); });
  x25519_select_engine(x25519_engine_auto);
}
BENCHMARK(x25519_paired)
    ->ArgName("engine")
    ->Arg(x25519_engine_auto)
    ->Arg(x25519_engine_portable)
    ->Arg(x25519_engine_radix51)
    ->Arg(x25519_engine_fixed_point)
    ->Unit(benchmark::kMillisecond);

// What the security check does: the stated code matched against the projective result, no
// inversion (OpenSSL's time includes its inversion).
void x25519_match_paired(benchmark::State& state) {
  if (!x25519_select_engine(static_cast<x25519_engine>(state.range(0)))) {
    state.SkipWithError("engine not available on this CPU");
    return;
  }
  state.SetLabel(engine_label(x25519_current_engine()));
  paired_with_openssl(state, 16, [](std::uint8_t* out) {
    std::uint32_t matches = 0;
    match_security_code(matches, expected_code, scalar, point);
    out[0] = static_cast<std::uint8_t>(matches);
  });
  x25519_select_engine(x25519_engine_auto);
}
BENCHMARK(x25519_match_paired)
    ->ArgName("engine")
    ->Arg(x25519_engine_portable)
    ->Arg(x25519_engine_radix51)
    ->Arg(x25519_engine_fixed_point)
    ->Unit(benchmark::kMillisecond);

// Building a point's table, in OpenSSL X25519 calls: how many codes it takes to pay off.
void x25519_table_build_paired(benchmark::State& state) {
  prepared_point* probe = prepare_point(point);
  if (probe == nullptr) {
    state.SkipWithError("no fixed-point engine in this build");
    return;
  }
  release_prepared_point(probe);
  paired_with_openssl(state, 1, [](std::uint8_t* out) {
    prepared_point* p = prepare_point(point);
    out[0] = static_cast<std::uint8_t>(p != nullptr);
    release_prepared_point(p);
  });
}
BENCHMARK(x25519_table_build_paired)->Unit(benchmark::kMillisecond);

}  // namespace
