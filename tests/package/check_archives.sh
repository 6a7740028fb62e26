#!/usr/bin/env bash
# Runs the programs of the Linux release archives as a user gets them: each archive unpacked,
# the demo point put beside the executables, the example flight must pass and its doctored
# copy fail, in rizuzov and in rizuzov-explain. The aarch64 programs run under qemu-aarch64
# on other machines (they are static, so qemu needs no target libraries).
#
# Usage: tests/package/check_archives.sh RELEASE_DIR   (the output of tools/make_release.sh)
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 RELEASE_DIR" >&2; exit 2; }
release_dir=$(realpath "$1")
cd "$(dirname "$0")/../.."
source_dir=$(pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS OUTPUT_PATTERN COMMAND...
expect() {
  local want_status="$1" pattern="$2" output status
  shift 2
  output=$("$@" 2>&1) && status=0 || status=$?
  if [ "$status" -eq "$want_status" ] && grep -qE "$pattern" <<< "$output"; then
    echo "ok: ${*##*/} -> status $status"
  else
    printf 'FAILED: %s -> status %s, expected %s and /%s/:\n%s\n' \
      "$*" "$status" "$want_status" "$pattern" "$output" >&2
    failures=$((failures + 1))
  fi
}

checked=0
for archive in "$release_dir"/rizuzov-*-linux-*.tar.gz; do
  name=$(basename "$archive" .tar.gz)
  machine=${name##*-linux-}
  runner=()
  if [ "$machine" != "$(uname -m)" ]; then
    command -v "qemu-$machine" > /dev/null ||
      { echo "$name: skipped, no qemu-$machine" >&2; continue; }
    runner=("qemu-$machine")
  fi
  echo "== $name"
  tar -xzf "$archive" -C "$work"
  dir="$work/$name"
  cp config/demo_verification_point.hex "$dir/verification_point.hex"
  expect 1 '^RIZUZOV:PASSED,1$' "${runner[@]}" "$dir/rizuzov" "$source_dir/examples/xctrack-2020-09-04.igc"
  expect 2 '^RIZUZOV::FAILED,2$' "${runner[@]}" "$dir/rizuzov" \
    "$source_dir/examples/doctored-xctrack-2020-09-04.igc"
  expect 0 '"status": ?1' "${runner[@]}" "$dir/rizuzov-explain" --json \
    "$source_dir/examples/xctrack-2020-09-04.igc"
  expect 1 '"status": ?2' "${runner[@]}" "$dir/rizuzov-explain" --json \
    "$source_dir/examples/doctored-xctrack-2020-09-04.igc"
  checked=$((checked + 1))
done

[ "$checked" -gt 0 ] || { echo "no Linux archive checked in $release_dir" >&2; exit 1; }
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
