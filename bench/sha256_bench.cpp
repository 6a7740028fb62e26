// SHA-256 throughput of each compression engine beside OpenSSL's SHA-256.
#include <benchmark/benchmark.h>
