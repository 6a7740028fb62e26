#!/usr/bin/env bash
# Times rizuzov-explain over a competition day and an archive:
#   1. 150 mixed files (ours passed and doctored, copies of one file, other makers' logs) as
#      CSV and as HTML in one process, beside --json of the same files (hyperfine medians);
#   2. --jobs N on N pinned processors (taskset) for N = 2, 4 and every usable one, against
#      --jobs 1 on one: files a second, and the ratio to N times one job's rate, round by
#      round; over the day's files, then over 100,000 small ones;
#   3. the peak memory (maximum resident set, GNU time) of --csv --files-from over lists of
#      10,000, 50,000 and 100,000 distinct small files of as many flights, and of one file
#      listed 100,000 times (the files in flight alone: the index of earlier files, for
#      duplicate_of and same_flight_as, then holds one entry).
#
# usage: bench/batch_tables.sh [BUILD_DIR]
#   BUILD_DIR  a release or bench build (default build/bench, made by
#              `cmake --workflow --preset bench`), with verification_point.hex beside it.
# environment:
#   RUNS       timed runs per command (default 10, after 2 warm-up runs; 1 warm-up run in the --jobs rounds)
#   ROUNDS     rounds of the --jobs runs (default 3)
#   CPUS       processors of the --jobs runs, as taskset takes them ("0-5"; default: those
#              the script may run on)
#   FILES      files of the --jobs runs (default 4000)
#   DATA_DIR   where the files go (default BUILD_DIR/bench-data; never committed)
# Needs hyperfine, python3 and GNU time (/usr/bin/time). On a machine shared with other work
# the pinned processors are not idle: the ratios are the figures to read, not the rates.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
runs="${RUNS:-10}"
files="${FILES:-4000}"
data="${DATA_DIR:-$build/bench-data}"
explain="$build/rizuzov-explain"
[ -x "$explain" ] || { echo "missing $explain: build first" >&2; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is not installed" >&2; exit 1; }

# A day of COUNT files: the three example flights that pass, the doctored one, and four
# other makers' logs, in turn; every kind comes back as a copy of an earlier file.
make_day() {
  local folder=$1 count=$2
  [ "$(find "$folder" -name '*.igc' 2> /dev/null | wc -l)" = "$count" ] && return
  rm -rf "$folder"
  mkdir -p "$folder"
  local kinds=("$root"/examples/*.igc "$root"/tests/data/igc-real/*.igc)
  for ((i = 0; i < count; ++i)); do
    cp "${kinds[i % ${#kinds[@]}]}" "$folder/$(printf 'flight-%06d.igc' "$i")"
  done
}

day="$data/day-150"
make_day "$day" 150
echo "== 150 mixed files in one process (--jobs 1, then the default)"
hyperfine --style basic --ignore-failure --warmup 2 --runs "$runs" --export-json "$data/day.json" \
  -n json "$explain --quiet --jobs 1 --json $day > /dev/null" \
  -n csv "$explain --quiet --jobs 1 --csv $day > /dev/null" \
  -n html "$explain --quiet --jobs 1 --html $day > /dev/null" \
  -n csv_all_jobs "$explain --quiet --csv $day > /dev/null" \
  -n html_all_jobs "$explain --quiet --html $day > /dev/null" > /dev/null || true
python3 - "$data/day.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for r in results:
    print(f"{r['command']:14} median {r['median'] * 1000:7.1f} ms  {150 / r['median']:8.0f} files/s")
PY

many="$data/day-$files"
make_day "$many" "$files"
# The processors of the --jobs runs: CPUS, else those this script may run on. N jobs run on
# the first N of them; "all" is every one, as --jobs counts them by default.
cpus=$(python3 -c '
import os, sys
wanted = sys.argv[1]
if wanted:
    cpus = []
    for part in wanted.split(","):
        a, _, b = part.partition("-")
        cpus += range(int(a), int(b or a) + 1)
else:
    cpus = sorted(os.sched_getaffinity(0))
print(" ".join(map(str, cpus)))' "${CPUS:-}")
read -r -a cpu_list <<< "$cpus"
processors=${#cpu_list[@]}
first() { local IFS=,; echo "${cpu_list[*]:0:$1}"; }
# Rounds of every N in turn: a burst of other work on the machine falls on one round's
# figures for every N alike, not on one N's. The ratios are taken within a round.
rounds="${ROUNDS:-3}"
scaling() {
  local title=$1 input=$2 count=$3
  echo "== $title: --jobs N on N pinned processors (of ${cpus// /,}), $rounds rounds of $runs runs"
  local round
  for ((round = 1; round <= rounds; ++round)); do
    local commands=() names=() n
    for n in 1 2 4 "$processors"; do
      [ "$n" -le "$processors" ] || continue
      [[ " ${names[*]-} " == *" jobs_$n "* ]] && continue
      names+=("jobs_$n")
      commands+=(-n "jobs_$n" "taskset -c $(first "$n") $explain --quiet --jobs $n --csv $input")
    done
    hyperfine -N --style basic --ignore-failure --warmup 1 --runs "$runs" \
      --export-json "$data/jobs-$round.json" "${commands[@]}" > /dev/null 2>&1 || true
  done
  python3 - "$data" "$rounds" "$count" <<'PY'
import json, statistics, sys
data, rounds, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ratios = {}
for round in range(1, rounds + 1):
    results = json.load(open(f"{data}/jobs-{round}.json"))["results"]
    one = files / results[0]["median"]
    line = []
    for r in results:
        n = int(r["command"].split("_")[1])
        rate = files / r["median"]
        ratios.setdefault(n, []).append(rate / (n * one))
        line.append(f"N={n} {rate:7.0f}/s {rate / (n * one):.2f}")
    print(f"round {round}: " + "  ".join(line))
print("median of the rounds: " +
      "  ".join(f"N={n} {statistics.median(v):.2f} x N" for n, v in ratios.items()))
PY
}
scaling "$files files of the day" "$many" "$files"

# 100,000 small files (471 bytes each, their first fixes a second apart: as many flights as
# files), so that the index of earlier files holds every one.
archive="$data/archive-flights-100000"
if [ "$(find "$archive" -name '*.igc' 2> /dev/null | wc -l)" != 100000 ]; then
  rm -rf "$archive"
  python3 - "$archive" <<'PY'
import os, sys
folder = sys.argv[1]
for part in range(100):
    os.makedirs(f"{folder}/{part:02d}")
for i in range(100000):
    day, second = divmod(i, 86400)
    head = f"AKZM7QX FLIGHT:1\r\nHFDTEDATE:{1 + day % 28:02d}0723,01\r\nHFPLTPILOTINCHARGE:A. Pilot\r\n"
    fixes = "".join(
        f"B{(second + s) // 3600 % 24:02d}{(second + s) // 60 % 60:02d}{(second + s) % 60:02d}"
        "4846334N00823964EA006060072498\r\n" for s in range(10))
    with open(f"{folder}/{i % 100:02d}/f{i:06d}.igc", "w", newline="") as f:
        f.write(head + f"LXXX file {i}\r\n" + fixes)
PY
fi
find "$archive" -name '*.igc' | sort > "$data/archive.list"
scaling "the 100,000 small files" "--files-from $data/archive.list" 100000

echo "== --files-from: peak memory by the length of the list (--jobs $processors)"
for n in 10000 50000 100000; do
  head -n "$n" "$data/archive.list" > "$data/archive-$n.list"
  /usr/bin/time -f "%M %e" -o "$data/time-$n" taskset -c "$(first "$processors")" \
    "$explain" --quiet --csv --files-from "$data/archive-$n.list" > "$data/archive-$n.csv" || true
  read -r kilobytes seconds < <(tail -n 1 "$data/time-$n")
  rows=$(($(wc -l < "$data/archive-$n.csv") - 1))
  echo "$n paths: $rows rows, peak $kilobytes KiB resident, $seconds s"
  eval "peak_$n=$kilobytes"
done
# The same file 100,000 times: the index of earlier files holds one, so what is left is the
# window's memory alone.
awk -v path="$(head -n 1 "$data/archive.list")" 'BEGIN { for (i = 0; i < 100000; ++i) print path }' \
  > "$data/archive-same.list"
/usr/bin/time -f "%M %e" -o "$data/time-same" taskset -c "$(first "$processors")" \
  "$explain" --quiet --csv --files-from "$data/archive-same.list" > /dev/null || true
read -r kilobytes seconds < <(tail -n 1 "$data/time-same")
echo "one path 100000 times: peak $kilobytes KiB resident, $seconds s"
echo "growth from 10,000 to 100,000 distinct files: $(((peak_100000 - peak_10000) * 1024 / 90000)) bytes a file"
echo "(names of $(head -n 1 "$data/archive.list" | wc -c) bytes, sharing all but about 8 with the one before)"
