#!/usr/bin/env bash
# Load on rizuzov-server with wrk, on loopback, against a reference measured in the same run:
# rizuzov-explain --json over 2,000 copies of the same flight in one process (the batch way,
# one core). Reports:
#   1. validations per second over kept-alive connections, 2 wrk threads, 16 connections;
#   2. p99 latency at half that rate (each connection paced by wrk's delay());
#   3. the same with 1,000 open connections, and the server's RSS sampled meanwhile;
#   4. 16 connections beside 1,000 slow connections that never finish their headers.
# With BASELINE, the reference and steps 1 and 2 run for both servers in turn, ROUNDS times,
# each server at half its own peak rate in step 2; the ratios are of the same round.
#
# Usage: bench/server_load.sh [BUILD_DIR] [SECONDS]   (defaults: build/test, 10)
# Environment:
#   BASELINE     another rizuzov-server (an earlier build) to measure beside this one
#   ROUNDS       rounds of steps 1 and 2 with a baseline (default 3)
#   SERVER_CPUS  the servers on these processors only, as taskset -c takes them ("2,3": a
#                2-core server), the reference on the first of them; wrk and the slow
#                connections on LOAD_CPUS (default: every other processor), so that the
#                load's own work is not counted against the server
#   LOAD_CPUS    see SERVER_CPUS
#   CPUS         instead: everything (servers, wrk, the reference) on these processors, as
#                on a machine of that size that also runs its own load
# Both servers get --threads with the number of processors they may use, as the default
# gives on a machine of that size. Needs wrk (Debian: wrk) and python3. Every request goes
# to 127.0.0.1, and each step stops after SECONDS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
seconds=${2:-10}
rounds=${ROUNDS:-3}
if [ -n "${CPUS:-}" ] && [ -z "${RIZUZOV_BENCH_PINNED:-}" ]; then
  RIZUZOV_BENCH_PINNED=1 exec taskset -c "$CPUS" "$0" "$@"
fi
server_cpus=${SERVER_CPUS:-}
load_cpus=${LOAD_CPUS:-}
if [ -n "$server_cpus" ] && [ -z "$load_cpus" ]; then
  # Every processor this script may use but the servers'.
  load_cpus=$(python3 -c '
import os, sys
def cpus(text):
    out = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        out.update(range(int(low), int(high or low) + 1))
    return out
rest = sorted(os.sched_getaffinity(0) - cpus(sys.argv[1]))
print(",".join(map(str, rest)))' "$server_cpus")
  [ -n "$load_cpus" ] || { echo "no processor left for the load beside SERVER_CPUS=$server_cpus" >&2; exit 2; }
fi
# Prefixes that run a command where the servers, or the load, belong (taskset execs it: $!
# is the program's own process).
on_servers=()
on_load=()
[ -n "$server_cpus" ] && on_servers=(taskset -c "$server_cpus")
[ -n "$load_cpus" ] && on_load=(taskset -c "$load_cpus")
if [ -n "$server_cpus" ]; then
  processors=$(taskset -c "$server_cpus" nproc)
  reference_cpu=${server_cpus%%[,-]*}
else
  processors=$(nproc)
  reference_cpu=
fi
flight="$root/examples/xctrack-2020-09-04.igc"
export BENCH_FILE="$flight"
scratch=$(mktemp -d)
server_pids=()
slow_pid=
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
ulimit -n 8192

if [ -n "$server_cpus" ]; then
  where="servers on processor(s) $server_cpus, the load on $load_cpus, the reference on $reference_cpu"
else
  where="servers, load and reference on the same $processors processor(s)"
fi
echo "== $where; reference: rizuzov-explain --jobs 1 --json over 2000 copies of $(basename "$flight") ($(stat -c %s "$flight") bytes), one process"
mkdir "$scratch/flights"
for i in $(seq 1 2000); do cp "$flight" "$scratch/flights/$i.igc"; done
# reference: prints the one-core batch's files a second.
reference() {
  local start end
  start=$(date +%s.%N)
  # --jobs 1: the one-core batch (by default it would take every processor given).
  if [ -n "$reference_cpu" ]; then
    taskset -c "$reference_cpu" "$build/rizuzov-explain" --jobs 1 --json "$scratch"/flights/*.igc > /dev/null
  else
    "$build/rizuzov-explain" --jobs 1 --json "$scratch"/flights/*.igc > /dev/null
  fi
  end=$(date +%s.%N)
  python3 -c "print(round(2000 / ($end - $start)))"
}
batch_rate=$(reference)
echo "reference: $batch_rate files/s on one core"

# start_server PROGRAM NAME: starts it on a free port, sets $url.
start_server() {
  "${on_servers[@]}" "$1" --listen 127.0.0.1:0 --point "$root/config/demo_verification_point.hex" --threads "$processors" \
    --max-connections 4000 --max-connections-per-ip 4000 --header-timeout 600 2> "$scratch/$2.log" &
  server_pids+=($!)
  for _ in $(seq 1 100); do grep -q "listening on" "$scratch/$2.log" && break; sleep 0.05; done
  url="http://127.0.0.1:$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$scratch/$2.log")"
}

rss() { awk '/^VmRSS/ { print $2 / 1024 " MB" }' "/proc/$1/status"; }
# run_wrk URL CONNECTIONS [VARIABLE=VALUE ...]: prints wrk's summary lines; rate prints the
# requests per second of the last run.
run_wrk() {
  local target=$1 connections=$2
  shift 2
  "${on_load[@]}" env "$@" wrk -t 2 -c "$connections" -d "${seconds}s" --latency -s "$root/bench/server_upload.lua" "$target" \
    > "$scratch/wrk.txt"
  grep -E "Requests/sec|answers other|p50|Socket errors" "$scratch/wrk.txt"
}
rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$scratch/wrk.txt"; }
p99() { sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p' "$scratch/wrk.txt"; }
half_rate_delay() { python3 -c "print(round(16 * 1000 / ($1 / 2), 3))"; }

start_server "$build/rizuzov-server" build
build_url=$url
build_pid=${server_pids[0]}

if [ -n "${BASELINE:-}" ]; then
  start_server "$BASELINE" baseline
  baseline_url=$url
  echo "== the reference, then 1 and 2 for each, in turn, $rounds rounds: this build ($build/rizuzov-server) and BASELINE ($BASELINE)"
  printf '%-6s %-9s %14s %12s %12s %14s\n' round server "validations/s" "x reference" "p99 at half" "rate at half"
  rows=()
  for round in $(seq 1 "$rounds"); do
    round_reference=$(reference)
    printf '%-6s %-9s %14.0f\n' "$round" reference "$round_reference"
    for which in build baseline; do
      target=$build_url
      [ "$which" = baseline ] && target=$baseline_url
      run_wrk "$target" 16 > /dev/null
      full=$(rate)
      grep -q "answers other than IGC_PASSED: 0$" "$scratch/wrk.txt" || echo "warning: $which gave other answers"
      run_wrk "$target" 16 BENCH_DELAY_MS="$(half_rate_delay "$full")" > /dev/null
      half=$(rate)
      printf '%-6s %-9s %14.0f %11.2fx %9s ms %14.0f\n' "$round" "$which" "$full" \
        "$(python3 -c "print($full / $round_reference)")" "$(p99)" "$half"
      rows+=("$round $which $full $(p99) $round_reference")
    done
  done
  printf '%s\n' "${rows[@]}" | python3 -c '
import statistics, sys
by = {}
for line in sys.stdin:
    r, which, rate, p99, reference = line.split()
    by.setdefault(r, {})[which] = (float(rate), float(p99), float(reference))
rates = [v["build"][0] / v["baseline"][0] for v in by.values()]
p99s = [v["build"][1] / v["baseline"][1] for v in by.values()]
med = {(w, k): statistics.median(v[w][k] for v in by.values()) for w in ("build", "baseline") for k in (0, 1)}
of_reference = {w: sorted(v[w][0] / v[w][2] for v in by.values()) for w in ("build", "baseline")}
print("median: this build %.0f/s, p99 %.3f ms; baseline %.0f/s, p99 %.3f ms; reference %.0f files/s" %
      (med["build", 0], med["build", 1], med["baseline", 0], med["baseline", 1],
       statistics.median(v["build"][2] for v in by.values())))
for w, name in (("build", "this build"), ("baseline", "baseline")):
    print("%s / the reference of its round: median %.2fx (%.2fx to %.2fx)" %
          (name, statistics.median(of_reference[w]), of_reference[w][0], of_reference[w][-1]))
print("this build / baseline, per round: rate %.2fx to %.2fx, p99 %.2fx to %.2fx" %
      (min(rates), max(rates), min(p99s), max(p99s)))'
  kill "${server_pids[1]}"; wait "${server_pids[1]}" 2>/dev/null || true
  server_pids=("$build_pid")
fi

echo "== 1. throughput, 16 kept-alive connections, 2 threads"
echo "server RSS before: $(rss "$build_pid")"
run_wrk "$build_url" 16
full=$(rate)
echo "server: $full validations/s = $(python3 -c "print(round($full / $batch_rate, 2))") x the batch reference on one core"

echo "== 2. latency at half that rate"
run_wrk "$build_url" 16 BENCH_DELAY_MS="$(half_rate_delay "$full")"

echo "== 3. 1000 open connections"
(for _ in $(seq 1 $((seconds * 2))); do rss "$build_pid"; sleep 0.5; done) > "$scratch/rss.txt" &
run_wrk "$build_url" 1000
wait $!
echo "server RSS during (MB, min/max of $(wc -l < "$scratch/rss.txt") samples): $(sort -n "$scratch/rss.txt" | head -1) / $(sort -n "$scratch/rss.txt" | tail -1)"

echo "== 4. 16 connections beside 1000 slow ones"
"${on_load[@]}" python3 "$root/bench/slow_connections.py" 127.0.0.1 "${build_url##*:}" 1000 $((seconds + 10)) &
slow_pid=$!
sleep 3
run_wrk "$build_url" 16
beside=$(rate)
# The rate beside them over the rate alone: under 1 is slower, over 1 faster (the spread).
echo "beside slow connections: $beside validations/s = $(python3 -c "r = $beside / $full; print(f'{r:.2f} times the rate alone ({\"slower\" if r < 1 else \"not slower\"})')")"
echo "server RSS: $(rss "$build_pid")"

# The existing service's operators publish 2 to 3 s per file.
python3 -c "print(f'one validation: {1000 * $processors / $full:.3f} ms of the $processors processor(s) here, against 2000 to 3000 ms through the existing service: {2 * $full:.0f} to {3 * $full:.0f} times faster')"
