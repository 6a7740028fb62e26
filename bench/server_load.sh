#!/usr/bin/env bash
# Load on rizuzov-server with wrk, on loopback, against a reference measured in the same run:
# rizuzov-explain --json over 2,000 copies of the same flight in one process (the batch way,
# one core). Reports:
#   1. validations per second over kept-alive connections, 2 wrk threads, 16 connections;
#   2. p99 latency at half that rate (each connection paced by wrk's delay());
#   3. the same with 1,000 open connections, and the server's RSS sampled meanwhile;
#   4. 16 connections beside 1,000 slow connections that never finish their headers.
#
# Usage: bench/server_load.sh [BUILD_DIR] [SECONDS]   (defaults: build/test, 10)
# Needs wrk (Debian: wrk) and python3. Every request goes to 127.0.0.1, and each step stops
# after SECONDS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
seconds=${2:-10}
flight="$root/examples/xctrack-2020-09-04.igc"
export BENCH_FILE="$flight"
scratch=$(mktemp -d)
server_pid=
slow_pid=
cleanup() {
  [ -n "$slow_pid" ] && kill "$slow_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
ulimit -n 8192

echo "== reference: rizuzov-explain --json over 2000 copies of $(basename "$flight") ($(stat -c %s "$flight") bytes), one process"
mkdir "$scratch/flights"
for i in $(seq 1 2000); do cp "$flight" "$scratch/flights/$i.igc"; done
start=$(date +%s.%N)
"$build/rizuzov-explain" --json "$scratch"/flights/*.igc > /dev/null
end=$(date +%s.%N)
batch_rate=$(python3 -c "print(round(2000 / ($end - $start)))")
echo "reference: $batch_rate files/s on one core"

"$build/rizuzov-server" --listen 127.0.0.1:0 --point "$root/config/demo_verification_point.hex" \
  --max-connections 4000 --max-connections-per-ip 4000 --header-timeout 600 2> "$scratch/server.log" &
server_pid=$!
for _ in $(seq 1 100); do grep -q "listening on" "$scratch/server.log" && break; sleep 0.05; done
port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$scratch/server.log")
url="http://127.0.0.1:$port"

rss() { awk '/^VmRSS/ { print $2 / 1024 " MB" }' "/proc/$server_pid/status"; }
run_wrk() {  # connections, extra environment ...
  local connections=$1
  shift
  env "$@" wrk -t 2 -c "$connections" -d "${seconds}s" --latency -s "$root/bench/server_upload.lua" "$url" \
    > "$scratch/wrk.txt"
  grep -E "Requests/sec|answers other|p50|Socket errors" "$scratch/wrk.txt"
  sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$scratch/wrk.txt"
}

echo "== 1. throughput, 16 kept-alive connections, 2 threads"
echo "server RSS before: $(rss)"
full=$(run_wrk 16 | tee /dev/stderr | tail -1)
echo "server: $full validations/s = $(python3 -c "print(round($full / $batch_rate, 2))") x the batch reference on one core"

echo "== 2. latency at half that rate"
delay=$(python3 -c "print(round(16 * 1000 / ($full / 2), 3))")
run_wrk 16 BENCH_DELAY_MS="$delay" > /dev/null
grep -E "Requests/sec|p50|answers other" "$scratch/wrk.txt"

echo "== 3. 1000 open connections"
(for _ in $(seq 1 $((seconds * 2))); do rss; sleep 0.5; done) > "$scratch/rss.txt" &
run_wrk 1000 | head -n -1
wait $!
echo "server RSS during (MB, min/max of $(wc -l < "$scratch/rss.txt") samples): $(sort -n "$scratch/rss.txt" | head -1) / $(sort -n "$scratch/rss.txt" | tail -1)"

echo "== 4. 16 connections beside 1000 slow ones"
python3 "$root/bench/slow_connections.py" 127.0.0.1 "$port" 1000 $((seconds + 10)) &
slow_pid=$!
sleep 3
beside=$(run_wrk 16 | tee /dev/stderr | tail -1)
echo "beside slow connections: $beside validations/s = $(python3 -c "print(round($full / $beside, 2))")x slower than alone"
echo "server RSS: $(rss)"

# The existing service's operators publish 2 to 3 s per file.
python3 -c "print(f'one validation: {1000 * 2 / $full:.3f} ms of the two cores here, against 2000 to 3000 ms through the existing service: {2 * $full:.0f} to {3 * $full:.0f} times faster')"
