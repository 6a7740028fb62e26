#!/bin/sh
# Runs the validation fuzzer for a while, then merges what added coverage into fuzz/corpus/.
#
# Usage: fuzz/run.sh SECONDS [SEED_FOLDER...]
# Builds with the preset `fuzz` (clang, libFuzzer, ASan + UBSan). Seeds: fuzz/corpus/,
# tests/data/igc-real/, examples/ and the folders named. New inputs accumulate in
# build/fuzz/corpus-work/ across runs; findings go to build/fuzz/artifacts/. One worker
# (the fuzzer uses one core). Exit status: the fuzzer's (0 when it found nothing).
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 SECONDS [SEED_FOLDER...]" >&2
  exit 2
fi
seconds=$1
shift

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --workflow --preset fuzz >/dev/null

fuzzer=build/fuzz/fuzz/validate_fuzzer
work=build/fuzz/corpus-work
artifacts=build/fuzz/artifacts/
mkdir -p "$work" "$artifacts"

# The committed corpus stays small: inputs of at most 4 KiB.
max_len=4096

seeds="fuzz/corpus tests/data/igc-real"
[ -n "$(ls -A examples 2>/dev/null)" ] && seeds="$seeds examples"

status=0
# shellcheck disable=SC2086  # the seed list is split on purpose
"$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -dict=fuzz/igc.dict \
  -artifact_prefix="$artifacts" -print_final_stats=1 \
  "$work" $seeds "$@" || status=$?

# Only inputs that add coverage to what fuzz/corpus/ already has are copied into it.
"$fuzzer" -merge=1 -max_len="$max_len" fuzz/corpus "$work"
exit "$status"
