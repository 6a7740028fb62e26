#!/usr/bin/env bash
# Runs the programs of the release archives as a user gets them: each archive unpacked, the
# demo point put beside the executables, the example flight must pass and its doctored copy
# fail, in rizuzov and in rizuzov-explain. The aarch64 programs run under qemu-aarch64 on
# other machines (they are static, so qemu needs no target libraries), the 64-bit Windows
# ones under wine64 when it is installed.
#
# Usage: tests/package/check_archives.sh RELEASE_DIR   (the output of tools/make_release.sh)
# Environment: WINEPREFIX (default: a new prefix in a scratch folder, slow to make).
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

# The 64-bit Windows programs under wine64, when it is installed (the 32-bit ones would need
# the i386 wine).
wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
for archive in "$release_dir"/rizuzov-*-win64.zip; do
  [ -n "$wine" ] || { echo "$(basename "$archive"): skipped, no wine64" >&2; break; }
  name=$(basename "$archive" .zip)
  echo "== $name (wine64)"
  python3 -m zipfile -e "$archive" "$work"
  dir="$work/$name"
  cp config/demo_verification_point.hex "$dir/verification_point.hex"
  export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-$work/wine-prefix}"
  expect 1 $'^RIZUZOV:PASSED,1\r$' "$wine" "$dir/rizuzov.exe" "$source_dir/examples/xctrack-2020-09-04.igc"
  expect 2 $'^RIZUZOV::FAILED,2\r$' "$wine" "$dir/rizuzov.exe" \
    "$source_dir/examples/doctored-xctrack-2020-09-04.igc"
  expect 0 '"status": ?1' "$wine" "$dir/rizuzov-explain.exe" --json \
    "$source_dir/examples/xctrack-2020-09-04.igc"
  checked=$((checked + 1))
done

[ "$checked" -gt 0 ] || { echo "no archive checked in $release_dir" >&2; exit 1; }
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
