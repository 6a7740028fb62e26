#!/bin/sh
# Runs a fuzzer for a while, then merges what added coverage into fuzz/corpus/.
#
# Usage: fuzz/run.sh [--explain | --server | --request] SECONDS [SEED_FOLDER...]
# Without an option: the validation fuzzer; --explain: the fuzzer over rizuzov-explain's path;
# --server: the fuzzer over rizuzov-server's upload handling (archives included), whose
# merged inputs go to fuzz/corpus-server/; --request: uploads sent to the running service
# through libmicrohttpd's multipart parser, seeded with fuzz/corpus-server/ made into
# requests (fuzz/request_seeds.py), merged inputs to fuzz/corpus-request/.
# Builds with the preset `fuzz` (clang, libFuzzer, ASan + UBSan). Seeds: fuzz/corpus/,
# tests/data/igc-real/, examples/ and the folders named. New inputs accumulate in
# build/fuzz/corpus-work/ (corpus-work-explain/, corpus-work-server/) across runs; findings go to
# build/fuzz/artifacts/. One worker (the fuzzer uses one core). Exit status: the
# fuzzer's (0 when it found nothing).
set -eu

target=validate_fuzzer
corpus=fuzz/corpus
if [ "${1:-}" = "--explain" ]; then
  target=explain_fuzzer
  shift
elif [ "${1:-}" = "--server" ]; then
  target=server_fuzzer
  corpus=fuzz/corpus-server
  shift
elif [ "${1:-}" = "--request" ]; then
  target=request_fuzzer
  corpus=fuzz/corpus-request
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: $0 [--explain | --server | --request] SECONDS [SEED_FOLDER...]" >&2
  exit 2
fi
seconds=$1
shift

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --workflow --preset fuzz >/dev/null

fuzzer=build/fuzz/fuzz/$target
work=build/fuzz/corpus-work
[ "$target" = explain_fuzzer ] && work=build/fuzz/corpus-work-explain
[ "$target" = server_fuzzer ] && work=build/fuzz/corpus-work-server
[ "$target" = request_fuzzer ] && work=build/fuzz/corpus-work-request
artifacts=build/fuzz/artifacts/
mkdir -p "$work" "$artifacts"

# The committed corpus stays small: inputs of at most 4 KiB.
max_len=4096

dict=fuzz/igc.dict
mkdir -p "$corpus"
seeds="$corpus tests/data/igc-real"
[ "$target" = server_fuzzer ] && seeds="$seeds fuzz/corpus"
[ -n "$(ls -A examples 2>/dev/null)" ] && seeds="$seeds examples"
if [ "$target" = request_fuzzer ]; then
  dict=fuzz/request.dict
  python3 fuzz/request_seeds.py build/fuzz/seeds-request fuzz/corpus-server
  seeds="$corpus build/fuzz/seeds-request"
fi

status=0
# shellcheck disable=SC2086  # the seed list is split on purpose
"$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -dict="$dict" \
  -artifact_prefix="$artifacts" -print_final_stats=1 \
  "$work" $seeds "$@" || status=$?

# Only inputs that add coverage to what the committed corpus already has are copied into it.
"$fuzzer" -merge=1 -max_len="$max_len" "$corpus" "$work"
exit "$status"
