#!/usr/bin/env bash
# Times the whole rizuzov process against references measured in the same run:
# - a tiny file against an empty C program linked static-pie like rizuzov (what starting
#   any such process costs here), the floor for one file per run, and a plain static one;
# - a realistic 1 MB flight and a 200 MB file against sha256sum and openssl dgst -sha256.
#
# usage: bench/whole_process.sh [BUILD_DIR]
#   BUILD_DIR  a build with the benchmarks (default build/bench, made by
#              `cmake --workflow --preset bench`); rizuzov and bench/rizuzov_portable are
#              taken from it, each with verification_point.hex beside it.
# environment:
#   BASELINE   another rizuzov executable (with its verification_point.hex beside it), timed
#              in the same runs, e.g. a build of an earlier commit, to compare two versions
#   RUNS       timed runs per command on the 200 MB file (default 10), after 2 warm-up runs
#   RUNS_SMALL the same on the 1 MB file (default 100: each run takes milliseconds)
#   RUNS_TINY  the same on the tiny file (default 300)
#   DATA_DIR   where the generated files go (default BUILD_DIR/bench-data; never committed)
#   INTERLEAVED=1  interleaved runs even when hyperfine is installed: hyperfine runs each
#              command's runs in a row, so on a loaded machine a drift in load lands on one
#              command; interleaved, it lands on all of them alike. Timed by
#              BUILD_DIR/bench/interleaved_runs (posix_spawn and wait4, as hyperfine -N
#              does) where the build has it, else with `date` (whose cost swamps the tiny file)
#
# The flights are generated once by bench/make_flight.py (B records at 1 s intervals, CR LF),
# each ending with a 65-character G line so that the run reaches the security record check
# (the verdict is FAILED: the digits are arbitrary). All commands read each file from the
# page cache after the warm-up runs; the programs are first dropped from it, so that each is
# read back from disk alike.
#
# Timing uses hyperfine (Debian package `hyperfine`) when it is installed, otherwise
# interleaved runs. Either way the figure is the median wall time,
# and each ratio divides two medians from the same call. Peak memory comes from
# /usr/bin/time -v (Debian package `time`): it must not grow with the file size.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
runs_large="${RUNS:-10}"
runs_small="${RUNS_SMALL:-100}"
runs_tiny="${RUNS_TINY:-300}"
data="${DATA_DIR:-$build/bench-data}"
rizuzov="$build/rizuzov"
portable="$build/bench/rizuzov_portable"
baseline="${BASELINE:-}"

for tool in "$rizuzov" "$portable" ${baseline:+"$baseline"}; do
  [ -x "$tool" ] || { echo "missing $tool: build with the bench preset first" >&2; exit 1; }
done
mkdir -p "$data"
tiny="$data/tiny.igc"
small="$data/flight-1mb.igc"
large="$data/flight-200mb.igc"
printf 'AKZM1\n' > "$tiny"
[ -s "$small" ] || python3 "$root/bench/make_flight.py" "$small" 1000000 1
[ -s "$large" ] || python3 "$root/bench/make_flight.py" "$large" 200000000 2

# The cost of starting a process at all: an empty C program, linked static-pie like rizuzov
# (which relocates itself at start), and plainly static.
empty="$data/empty-static"
empty_pie="$data/empty-static-pie"
if [ ! -x "$empty" ] || [ ! -x "$empty_pie" ]; then
  printf 'int main(void) { return 0; }\n' > "$data/empty.c"
  cc -O2 -static -o "$empty" "$data/empty.c"
  cc -O2 -fPIE -static-pie -o "$empty_pie" "$data/empty.c"
fi
interleaved_timer="$build/bench/interleaved_runs"

# time_commands RUNS LABEL COMMAND [LABEL COMMAND]...: prints "label median_seconds
# cpu_seconds" each, the processor time (user and system, mean per run) where hyperfine
# measures it: on a shared, loaded machine it drifts less than the wall time.
time_commands() {
  local runs="$1"
  shift
  local labels=() commands=()
  while [ "$#" -gt 0 ]; do
    labels+=("$1")
    commands+=("$2")
    shift 2
  done
  if [ -z "${INTERLEAVED:-}" ] && command -v hyperfine > /dev/null; then
    local json
    json="$(mktemp)"
    # -N: no shell between; -i: the FAILED verdict exits with 2.
    hyperfine -N -i --style none --warmup 3 --runs "$runs" --export-json "$json" \
      "${commands[@]}" 2>&1 > /dev/null | { grep -v -e 'non-zero exit code' -e '^ *$' >&2 || true; }
    python3 - "$json" "${labels[@]}" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for label, result in zip(sys.argv[2:], results):
    print(label, "%.6f" % result["median"], "%.6f" % (result["user"] + result["system"]))
EOF
    rm -f "$json"
  elif [ -x "$interleaved_timer" ]; then
    local result
    mapfile -t result < <("$interleaved_timer" "$runs" 3 "${commands[@]}")
    [ "${#result[@]}" = "${#commands[@]}" ] || { echo "interleaved timing failed" >&2; exit 1; }
    for c in "${!commands[@]}"; do
      read -r median q1 q3 cpu <<< "${result[$c]}"
      echo "${labels[$c]} $median $cpu $q1 $q3"
    done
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
                printf "%s %.6f -\n", label, m / 1e6 }'
    done
  fi
}

# report TITLE RUNS REFERENCES LABEL COMMAND...: medians, each divided by the medians of
# the references (labels, comma-separated) from the same call; then, where measured, the
# processor times and their ratios to the first reference's, and the quartiles of the wall
# time (the interleaved timer).
report() {
  local title="$1" runs="$2" references="$3"
  shift 3
  echo "== $title, median of $runs runs"
  time_commands "$runs" "$@" | awk -v refs="$references" '
    { label[NR] = $1; t[$1] = $2; cpu[$1] = $3; q[$1] = NF >= 5 ? sprintf("%.3f-%.3f", $4 * 1000, $5 * 1000) : "" }
    END {
      n = split(refs, ref, ",")
      printf "%-18s %12s", "command", "median ms"
      for (r = 1; r <= n; ++r) printf " %14s", "/ " ref[r]
      if (cpu[ref[1]] != "-") printf " %12s %14s", "cpu ms", "cpu / " ref[1]
      if (q[ref[1]] != "") printf " %15s", "quartiles ms"
      printf "\n"
      for (i = 1; i <= NR; ++i) {
        printf "%-18s %12.3f", label[i], t[label[i]] * 1000
        for (r = 1; r <= n; ++r) printf " %14.3f", t[label[i]] / t[ref[r]]
        if (cpu[ref[1]] != "-") printf " %12.3f %14.3f", cpu[label[i]] * 1000, cpu[label[i]] / cpu[ref[1]]
        if (q[ref[1]] != "") printf " %15s", q[label[i]]
        printf "\n"
      }
    }'
}

# Rows for rizuzov, its baseline if given, and the references.
with_baseline() {
  local file="$1"
  printf '%s\n' rizuzov "$rizuzov $file"
  [ -z "$baseline" ] || printf '%s\n' baseline "$baseline $file"
}

peak_rss() {
  local file="$1" kib
  # The FAILED verdict exits with 2; only the report on standard error matters here.
  kib=$({ /usr/bin/time -v "$rizuzov" "$file" 2>&1 > /dev/null || true; } |
        awk -F': ' '/Maximum resident set size/ { print $2 }')
  echo "peak RSS of rizuzov on $(basename "$file"): $kib KiB"
}

if [ -n "${INTERLEAVED:-}" ]; then
  echo "timing: interleaved runs (INTERLEAVED is set)$([ -x "$interleaved_timer" ] || echo ", with date")"
elif command -v hyperfine > /dev/null; then
  echo "timing: $(hyperfine --version)"
else
  echo "timing: hyperfine not installed (apt-get install hyperfine); interleaved runs instead"
fi
echo "cpu: $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
# Every program timed comes into the page cache the same way, read back from disk: a binary
# just written (a fresh link, a copy) keeps the pages of its writing, and starts faster or
# slower than one read back by several percent. Written out, then dropped from the cache.
python3 - "$rizuzov" "$portable" "$empty" "$empty_pie" ${baseline:+"$baseline"} <<'PYTHON'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PYTHON
echo "rizuzov: $(file -b "$rizuzov" | cut -d, -f1-2,4)"

mapfile -t rows < <(with_baseline "$tiny")
report "tiny file ($(stat -c %s "$tiny") bytes) against empty static-pie and static programs" \
  "$runs_tiny" empty_static_pie,empty_static "${rows[@]}" empty_static_pie "$empty_pie" \
  empty_static "$empty"

mapfile -t rows < <(with_baseline "$small")
report "$(basename "$small"): $(stat -c %s "$small") bytes" "$runs_small" sha256sum,openssl \
  "${rows[@]}" rizuzov_portable "$portable $small" sha256sum "sha256sum $small" \
  openssl "openssl dgst -sha256 $small"

mapfile -t rows < <(with_baseline "$large")
report "$(basename "$large"): $(stat -c %s "$large") bytes" "$runs_large" openssl,sha256sum \
  "${rows[@]}" rizuzov_portable "$portable $large" sha256sum "sha256sum $large" \
  openssl "openssl dgst -sha256 $large"
echo "verdict on the flights: $("$rizuzov" "$small" || true)"

peak_rss "$small"
peak_rss "$large"
