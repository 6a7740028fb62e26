#!/usr/bin/env bash
# Times validating many files: one `rizuzov-explain --json` process over COPIES copies of the
# example flight, against the same batch split over two processes with xargs -P 2, against
# the floor of such a batch (bench/batch_floor: open, read, SHA-256 and one fixed-point match
# per file, nothing else; floor_two_digests with the second digest the report's sha256 column
# takes) and against one `rizuzov` process per file (medians; every ratio divides two medians
# of one hyperfine call).
#
# usage: bench/many_files.sh [BUILD_DIR]
#   BUILD_DIR  a release or bench build (default build/bench, made by
#              `cmake --workflow --preset bench`); rizuzov and rizuzov-explain are taken from
#              it, with verification_point.hex beside them.
# environment:
#   BASELINE   another rizuzov-explain (with its verification_point.hex beside it), e.g. a
#              build of an earlier commit, timed in the same calls: the "/ baseline" column
#   COPIES     files in the batch (default 2000)
#   RUNS       timed runs of each batch command per round (default 10), after 2 warm-up runs
#   ROUNDS     rounds of the batch commands (default 3); the ratios are medians of the
#              rounds' ratios
#   RUNS_PER_FILE  timed runs of the one-process-per-file loop (default 3: each takes seconds)
#   DATA_DIR   where the copies go (default BUILD_DIR/bench-data; never committed)
#
# hyperfine runs all runs of one command before the next command's: on a shared machine the
# load can change in between, hence the rounds. "per file" is the median divided by COPIES;
# "files/s/core" divides COPIES by the processor time (user + system, hyperfine's mean), so
# that the two-process row is counted per core too. Needs hyperfine (Debian package
# `hyperfine`) and python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
copies="${COPIES:-2000}"
runs="${RUNS:-10}"
rounds="${ROUNDS:-3}"
runs_per_file="${RUNS_PER_FILE:-3}"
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
# The floor: per file only the open, the reads, the SHA-256 and one fixed-point match; and
# the floor of a report that also shows each file's SHA-256 (a second digest beside it).
floor="$build/bench/batch_floor"
if [ -x "$floor" ]; then
  labels+=(floor floor_two_digests)
  commands+=("$floor $batch/*.igc > /dev/null" "$floor --two-digests $batch/*.igc > /dev/null")
fi
labels+=(explain_xargs_P2)
halves=$(((copies + 1) / 2))
commands+=("printf '%s\\0' $batch/*.igc | xargs -0 -n $halves -P 2 $explain --json > /dev/null")
per_file="for f in $batch/*.igc; do $rizuzov \"\$f\"; done > /dev/null"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# -i: rizuzov exits with 1 on a file that passed.
time_into() {
  local out="$1" warmup="$2" count="$3"
  shift 3
  hyperfine -i --style none --warmup "$warmup" --runs "$count" --export-json "$out" "$@" \
    2>&1 > /dev/null | { grep -v -e 'non-zero exit code' -e '^ *$' >&2 || true; }
}

cpu="$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
echo "timing: $(hyperfine --version); cpu: $cpu"
echo "== $copies copies of $(basename "$example") ($(stat -c %s "$example") bytes):" \
     "$rounds rounds of $runs runs per batch command, $runs_per_file runs of one process per file"
for ((round = 0; round < rounds; ++round)); do
  time_into "$scratch/round-$round.json" 2 "$runs" "${commands[@]}"
done
time_into "$scratch/per-file.json" 1 "$runs_per_file" "$per_file"

python3 - "$scratch" "$rounds" "$copies" "${labels[@]}" << 'PYTHON'
import json, statistics, sys

scratch, rounds, copies, labels = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]


def load(name):
    return json.load(open("%s/%s.json" % (scratch, name)))["results"]


# One dict per round: label -> hyperfine result. The per-file loop is timed once, after the
# rounds; its ratios use the first round's batch medians.
per_round = [dict(zip(labels, load("round-%d" % r))) for r in range(rounds)]
per_file = load("per-file")[0]
reference = "baseline_json" if "baseline_json" in labels else None


def ratio(label, to):
    if label == "rizuzov_per_file":
        return statistics.median(per_file["median"] / r[to]["median"] for r in per_round)
    return statistics.median(r[label]["median"] / r[to]["median"] for r in per_round)


print("%-18s %10s %12s %14s %12s %12s" % ("command", "median s", "per file us", "files/s/core",
                                           "/ explain", "/ baseline" if reference else ""))
for label in labels + ["rizuzov_per_file"]:
    results = [per_file] if label == "rizuzov_per_file" else [r[label] for r in per_round]
    median = statistics.median(r["median"] for r in results)
    cpu = statistics.median(r["user"] + r["system"] for r in results)
    row = "%-18s %10.3f %12.1f %14.0f %12.2f" % (label, median, 1e6 * median / copies,
                                                 copies / cpu, ratio(label, "explain_json"))
    if reference:
        row += " %12.2f" % ratio(label, reference)
    print(row)
for floor in ("floor", "floor_two_digests"):
    if floor in labels:
        print("explain_json / %s in each round:" % floor,
              " ".join("%.2f" % (r["explain_json"]["median"] / r[floor]["median"]) for r in per_round))
if reference:
    print("explain_json / baseline_json in each round:",
          " ".join("%.2f" % (r["explain_json"]["median"] / r[reference]["median"])
                   for r in per_round))
PYTHON
