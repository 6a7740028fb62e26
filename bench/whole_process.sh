#!/usr/bin/env bash
# Times the whole rizuzov process beside sha256sum and openssl dgst -sha256 on the same files.
#
# usage: bench/whole_process.sh [BUILD_DIR]
#   BUILD_DIR  a build with the benchmarks (default build/bench, made by
#              `cmake --workflow --preset bench`); rizuzov and bench/rizuzov_portable are
#              taken from it, each with verification_point.hex beside it.
# environment:
#   RUNS       timed runs per command on the 200 MB file (default 10), after 2 warm-up runs
#   RUNS_SMALL the same on the 1 MB file (default 50: each run takes milliseconds)
#   DATA_DIR   where the generated flights go (default BUILD_DIR/bench-data; never committed)
#
# Two files are generated once by bench/make_flight.py: a realistic 1 MB flight and a 200 MB
# one (B records at 1 s intervals, CR LF), each ending with a 65-character G line so that the
# run reaches the security record check (the verdict is FAILED: the digits are arbitrary).
# All commands read each file from the page cache after the warm-up runs.
#
# Timing uses hyperfine (Debian package `hyperfine`) when it is installed, otherwise
# interleaved runs timed with `date +%s%N`. Either way the figure is the median wall time,
# and each ratio divides two medians from the same call. Peak memory comes from
# /usr/bin/time -v (Debian package `time`): it must not grow with the file size.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
runs_large="${RUNS:-10}"
runs_small="${RUNS_SMALL:-50}"
data="${DATA_DIR:-$build/bench-data}"
rizuzov="$build/rizuzov"
portable="$build/bench/rizuzov_portable"

for tool in "$rizuzov" "$portable"; do
  [ -x "$tool" ] || { echo "missing $tool: build with the bench preset first" >&2; exit 1; }
done
mkdir -p "$data"
small="$data/flight-1mb.igc"
large="$data/flight-200mb.igc"
[ -s "$small" ] || python3 "$root/bench/make_flight.py" "$small" 1000000 1
[ -s "$large" ] || python3 "$root/bench/make_flight.py" "$large" 200000000 2

# Prints "label median_seconds" for each command on one file, timed `runs` times.
time_commands() {
  local file="$1" runs="$2"
  local commands=("$rizuzov $file" "$portable $file" "sha256sum $file"
                  "openssl dgst -sha256 $file")
  local labels=(rizuzov rizuzov_portable sha256sum openssl)
  if command -v hyperfine > /dev/null; then
    local json
    json="$(mktemp)"
    # -i: the FAILED verdict exits with 2.
    hyperfine -N -i --style none --warmup 2 --runs "$runs" --export-json "$json" \
      "${commands[@]}" > /dev/null
    python3 - "$json" "${labels[@]}" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for label, result in zip(sys.argv[2:], results):
    print(label, "%.4f" % result["median"])
EOF
    rm -f "$json"
  else
    local i c start stop
    local samples=()
    for ((i = 0; i < runs + 2; ++i)); do
      for c in "${!commands[@]}"; do
        start=$(date +%s%N)
        ${commands[$c]} > /dev/null || true  # FAILED exits with 2
        stop=$(date +%s%N)
        ((i >= 2)) && samples+=("$c $(((stop - start) / 1000))")
      done
    done
    for c in "${!commands[@]}"; do
      printf '%s\n' "${samples[@]}" | awk -v c="$c" '$1 == c { print $2 }' | sort -n |
        awk -v label="${labels[$c]}" '{ v[NR] = $1 }
          END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                printf "%s %.4f\n", label, m / 1e6 }'
    done
  fi
}

report() {
  local file="$1" runs="$2"
  echo "== $(basename "$file"): $(stat -c %s "$file") bytes, median of $runs runs (wall seconds)"
  time_commands "$file" "$runs" | awk '
    { label[NR] = $1; t[$1] = $2 }
    END {
      printf "%-18s %9s %13s %11s\n", "command", "median s", "/ sha256sum", "/ openssl"
      for (i = 1; i <= NR; ++i)
        printf "%-18s %9.4f %13.3f %11.3f\n", label[i], t[label[i]],
               t[label[i]] / t["sha256sum"], t[label[i]] / t["openssl"]
    }'
  echo "verdict: $("$rizuzov" "$file" || true)"
}

peak_rss() {
  local file="$1" kib
  # The FAILED verdict exits with 2; only the report on standard error matters here.
  kib=$({ /usr/bin/time -v "$rizuzov" "$file" 2>&1 > /dev/null || true; } |
        awk -F': ' '/Maximum resident set size/ { print $2 }')
  echo "peak RSS of rizuzov on $(basename "$file"): $kib KiB"
}

if command -v hyperfine > /dev/null; then
  echo "timing: $(hyperfine --version)"
else
  echo "timing: hyperfine not installed (apt-get install hyperfine); interleaved runs instead"
fi
echo "cpu: $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
report "$small" "$runs_small"
report "$large" "$runs_large"
peak_rss "$small"
peak_rss "$large"
