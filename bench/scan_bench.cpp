// The record scan over a realistic flight (B records at 1 s, CR LF) read from a temporary
// file in the page cache: line by line through every rule (as with an observer), and with
// runs of plain lines digested from the reader's block (the validator's path), beside
// OpenSSL's SHA-256 of the same file read the same way.
//
// The reference cases run first and leave their rates behind; the block path reports
// `vs_line_path` and `vs_openssl`: its rate divided by theirs in this run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>

#include "validator/record_scanner.h"

namespace {

constexpr std::size_t flight_size = std::size_t{16} << 20;

std::FILE* flight() {
  static std::FILE* stream = [] {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) std::abort();
    std::string text = "AKZM001\r\nHFDTE150717\r\nHOPLTPILOT:Ann Smith\r\nI013638FXA\r\n";
    unsigned seconds = 0;
    char fix[64];
    while (text.size() < flight_size) {
      std::snprintf(fix, sizeof fix, "B%02u%02u%02u4612345N00712345EA0%04u0%04u%03u\r\n",
                    seconds / 3600 % 24, seconds / 60 % 60, seconds % 60, 1000 + seconds % 900,
                    1100 + seconds % 700, seconds % 1000);
      text += fix;
      ++seconds;
    }
    text.resize(flight_size);  // the last record cut short: the size the rates count
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    return f;
  }();
  std::rewind(stream);
  return stream;
}

enum class path { openssl, line_by_line, block };

double line_path_rate = 0;
double openssl_rate = 0;

void scan_throughput(benchmark::State& state, path which) {
  static text_reader_with_block storage;  // 64 KiB block, as in the validator: off the stack
  static unsigned char block[text_block_size];
  char line[line_capacity];
  sha256_context context;
  std::uint8_t digest[32];
  const scan_observer observer{nullptr, nullptr, nullptr, nullptr};  // sees nothing, costs the rules
  EVP_MD_CTX* openssl = EVP_MD_CTX_new();
  const std::clock_t start = std::clock();  // processor time, as bytes_per_second uses
  for (auto _ : state) {
    std::FILE* stream = flight();
    if (which == path::openssl) {
      EVP_DigestInit_ex(openssl, EVP_sha256(), nullptr);
      std::size_t got;
      while ((got = std::fread(block, 1, sizeof block, stream)) > 0) EVP_DigestUpdate(openssl, block, got);
      unsigned int length = 0;
      EVP_DigestFinal_ex(openssl, digest, &length);
    } else {
      text_reader& reader = text_reader_start(storage, stream);
      sha256_init(context);
      scan_state scan = start_scan(which == path::line_by_line ? &observer : nullptr);
      benchmark::DoNotOptimize(scan_records(reader, line, context, scan));
      sha256_final(context, digest);
    }
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EVP_MD_CTX_free(openssl);

  const auto processed = static_cast<std::int64_t>(state.iterations() * flight_size);
  state.SetBytesProcessed(processed);
  const double rate = static_cast<double>(processed) / seconds;
  if (which == path::openssl) openssl_rate = rate;
  if (which == path::line_by_line) line_path_rate = rate;
  if (which == path::block) {
    if (line_path_rate > 0) state.counters["vs_line_path"] = rate / line_path_rate;
    if (openssl_rate > 0) state.counters["vs_openssl"] = rate / openssl_rate;
  }
}

}  // namespace

BENCHMARK_CAPTURE(scan_throughput, openssl, path::openssl);
BENCHMARK_CAPTURE(scan_throughput, line_by_line, path::line_by_line);
BENCHMARK_CAPTURE(scan_throughput, block, path::block);
