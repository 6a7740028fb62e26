#!/usr/bin/env bash
# Times validating many files: one `rizuzov-explain --json` process over COPIES copies of the
# example flight, against one `rizuzov` process per file and against the same batch split
# over two processes with xargs -P 2, all in one hyperfine call (medians; every ratio divides
# two medians of that call).
#
# usage: bench/many_files.sh [BUILD_DIR]
#   BUILD_DIR  a release or bench build (default build/bench, made by
#              `cmake --workflow --preset bench`); rizuzov and rizuzov-explain are taken from
#              it, with verification_point.hex beside them.
# environment:
#   BASELINE   another rizuzov-explain (with its verification_point.hex beside it), e.g. a
#              build of an earlier commit, timed in the same call: the "/ baseline" column
#   COPIES     files in the batch (default 2000)
#   RUNS       timed runs per command (default 10), after 2 warm-up runs
#   DATA_DIR   where the copies go (default BUILD_DIR/bench-data; never committed)
#
# "per file" is the median divided by COPIES; "files/s/core" divides COPIES by the mean
# processor time (user + system) of the command's runs, so that the two-process row is counted
# per core too. Needs hyperfine (Debian package `hyperfine`) and python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
copies="${COPIES:-2000}"
runs="${RUNS:-10}"
data="${DATA_DIR:-$build/bench-data}"
explain="$build/rizuzov-explain"
rizuzov="$build/rizuzov"
baseline="${BASELINE:-}"

for tool in "$explain" "$rizuzov" ${baseline:+"$baseline"}; do
  [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

batch="$data/many-files"
example="$root/examples/xctrack-2020-09-04.igc"
if [ "$(find "$batch" -name '*.igc' 2> /dev/null | wc -l)" != "$copies" ]; then
  rm -rf "$batch"
  mkdir -p "$batch"
  for ((i = 0; i < copies; ++i)); do cp "$example" "$batch/$(printf 'flight-%05d.igc' "$i")"; done
fi
# Every copy must pass: a wrong point or a broken build would time error paths instead.
passed=$("$explain" --json "$batch"/*.igc | grep -c '"status":1,' || true)
[ "$passed" = "$copies" ] || { echo "only $passed of $copies copies passed" >&2; exit 1; }

labels=(explain_json)
commands=("$explain --json $batch/*.igc > /dev/null")
if [ -n "$baseline" ]; then
  labels+=(baseline_json)
  commands+=("$baseline --json $batch/*.igc > /dev/null")
fi
labels+=(explain_xargs_P2 rizuzov_per_file)
commands+=("printf '%s\\0' $batch/*.igc | xargs -0 -n $(((copies + 1) / 2)) -P 2 $explain --json > /dev/null"
           "for f in $batch/*.igc; do $rizuzov \"\$f\"; done > /dev/null")

json="$(mktemp)"
trap 'rm -f "$json"' EXIT
echo "timing: $(hyperfine --version); cpu: $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
echo "== $copies copies of $(basename "$example") ($(stat -c %s "$example") bytes), median of $runs runs"
# -i: rizuzov exits with 1 on a file that passed.
hyperfine -i --style none --warmup 2 --runs "$runs" --export-json "$json" "${commands[@]}" \
  2>&1 > /dev/null | { grep -v -e 'non-zero exit code' -e '^ *$' >&2 || true; }
python3 - "$json" "$copies" "${labels[@]}" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
copies = int(sys.argv[2])
labels = sys.argv[3:]
median = {label: r["median"] for label, r in zip(labels, results)}
cpu = {label: r["user"] + r["system"] for label, r in zip(labels, results)}
reference = "baseline_json" if "baseline_json" in median else None
print("%-18s %10s %12s %14s %12s %12s" % ("command", "median s", "per file us", "files/s/core",
                                           "/ explain", "/ baseline" if reference else ""))
for label in labels:
    row = "%-18s %10.3f %12.1f %14.0f %12.2f" % (
        label, median[label], 1e6 * median[label] / copies, copies / cpu[label],
        median[label] / median["explain_json"])
    if reference:
        row += " %12.2f" % (median[label] / median[reference])
    print(row)
EOF
