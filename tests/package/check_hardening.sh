#!/usr/bin/env bash
# Checks what can be seen of the hardening of shipped Linux programs. hardening-check
# (devscripts) cannot read static-pie programs (it takes them for shared libraries and looks
# for dynamic symbols), so this reads the ELF headers: type DYN (position-independent),
# FLAGS_1 with NOW and PIE, FLAGS with BIND_NOW, a GNU_RELRO segment (full RELRO with
# immediate binding), and no program interpreter and no needed library (static).
# With --package-cache, also that a package build's CMake cache holds the flags
# dpkg-buildflags gives for it (stack protector, _FORTIFY_SOURCE, format checks, RELRO,
# BIND_NOW), which the programs' headers do not show.
#
# Usage: tests/package/check_hardening.sh [--package-cache CMakeCache.txt DEB_HOST_ARCH] PROGRAM...
set -euo pipefail
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

if [ "${1:-}" = --package-cache ]; then
  cache=$2 arch=$3
  shift 3
  cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1; }
  source_dir=$(cache_value CMAKE_HOME_DIRECTORY)
  cxxflags=" $(cache_value CMAKE_CXX_FLAGS) "
  ldflags=" $(cache_value CMAKE_EXE_LINKER_FLAGS) "
  # As debian/rules asks: every feature; -ffile-prefix-map names the directory built in.
  buildflags() {
    (cd "$source_dir" && DEB_BUILD_MAINT_OPTIONS=hardening=+all \
      dpkg-architecture -a "$arch" -c dpkg-buildflags --get "$1" 2> /dev/null)
  }
  for flag in $(buildflags CXXFLAGS) $(buildflags CPPFLAGS); do
    [[ "$cxxflags" == *" $flag "* ]] || fail "$cache: CMAKE_CXX_FLAGS lacks $flag"
  done
  for flag in $(buildflags LDFLAGS); do
    [[ "$ldflags" == *" $flag "* ]] || fail "$cache: CMAKE_EXE_LINKER_FLAGS lacks $flag"
  done
  for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wl,-z,relro -Wl,-z,now; do
    [[ "$cxxflags $ldflags" == *" $flag"* ]] || fail "$cache: no $flag among dpkg-buildflags' flags"
  done
  [ "$failures" -ne 0 ] || echo "ok: $cache holds dpkg-buildflags' flags:$cxxflags|$ldflags"
fi

[ "$#" -gt 0 ] || { echo "usage: $0 [--package-cache CMakeCache.txt DEB_HOST_ARCH] PROGRAM..." >&2; exit 2; }
for program in "$@"; do
  before=$failures
  header=$(readelf -hW "$program")
  dynamic=$(readelf -dW "$program")
  segments=$(readelf -lW "$program")
  grep -Eq '^ *Type: +DYN ' <<< "$header" || fail "$program: not of type DYN (not position-independent)"
  grep -Eq '\(FLAGS_1\) +Flags:.* NOW( |$)' <<< "$dynamic" || fail "$program: FLAGS_1 lacks NOW"
  grep -Eq '\(FLAGS_1\) +Flags:.* PIE( |$)' <<< "$dynamic" || fail "$program: FLAGS_1 lacks PIE"
  grep -Eq '\(FLAGS\) +.*BIND_NOW' <<< "$dynamic" || fail "$program: FLAGS lacks BIND_NOW"
  grep -Eq '^ *GNU_RELRO ' <<< "$segments" || fail "$program: no GNU_RELRO segment"
  ! grep -Eq '^ *INTERP ' <<< "$segments" || fail "$program: has a program interpreter (not static)"
  ! grep -q '(NEEDED)' <<< "$dynamic" || fail "$program: needs shared libraries (not static)"
  [ "$failures" -ne "$before" ] || echo "ok: $program: static-pie, FLAGS_1 NOW PIE, BIND_NOW, GNU_RELRO"
done
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
