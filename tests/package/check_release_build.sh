#!/usr/bin/env bash
# The release preset as a newcomer runs it, in a scratch binary directory:
# - it configures with GoogleTest and OpenSSL hidden from CMake, and its build links exactly
#   two programs, rizuzov and rizuzov-explain, with warnings as errors;
# - the point file named by RIZUZOV_VERIFICATION_POINT_FILE is an input of the build: after
#   that file is edited, a rebuild puts the new point beside both programs, and the example
#   flight, signed for the demo point, no longer passes.
#
# Usage: tests/package/check_release_build.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$(pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build="$scratch/build"
point="$scratch/point.hex"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

cp config/demo_verification_point.hex "$point"
# REQUIRED packages that are disabled stop the configure step: it must not look for them.
cmake --preset release -B "$build" -DRIZUZOV_VERIFICATION_POINT_FILE="$point" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON > "$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log" >&2; exit 1; }

linked=$(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\): CXX_EXECUTABLE_LINKER.*/\1/p' | sort)
if [ "$linked" = $'rizuzov\nrizuzov-explain' ]; then
  echo "ok: the release build links rizuzov and rizuzov-explain only"
else
  fail "the release build links: $(tr '\n' ' ' <<< "$linked")"
fi

# The project's own builds turn warnings into errors (a package build does not). The commands
# are read whole first: grep -q stops at its first match, and under pipefail the writer's
# SIGPIPE would fail the pipeline just when the flag is there.
commands=$(ninja -C "$build" -t commands rizuzov)
if grep -q -- ' -Werror ' <<< "$commands"; then
  echo "ok: the release preset compiles with -Werror"
else
  fail "the release preset compiles without -Werror"
fi

# check_point EXPECTED_FILE STATUS: the copies beside the programs hold EXPECTED_FILE, and
# rizuzov exits with STATUS on the example flight.
check_point() {
  local program status
  for program in rizuzov rizuzov-explain; do
    cmp -s "$1" "$(dirname "$build/$program")/verification_point.hex" ||
      fail "the point beside $program is not $(basename "$1") after the rebuild"
  done
  "$build/rizuzov" examples/xctrack-2020-09-04.igc > /dev/null && status=0 || status=$?
  [ "$status" -eq "$2" ] || fail "rizuzov on the example: status $status, expected $2"
}

cmake --build "$build" > "$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; exit 1; }
check_point config/demo_verification_point.hex 1

# Another usable point (the u-coordinate 9 of the RFC 7748 base point), written in place.
printf '09%062d\n' 0 > "$scratch/other.hex"
cp "$scratch/other.hex" "$point"
cmake --build "$build" > "$scratch/rebuild.log" 2>&1 || { cat "$scratch/rebuild.log" >&2; exit 1; }
check_point "$scratch/other.hex" 2
[ "$failures" -ne 0 ] || echo "ok: editing the point file and rebuilding puts the new point beside the programs"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed in $source_dir" >&2; exit 1; }
