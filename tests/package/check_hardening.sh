#!/usr/bin/env bash
# Checks what can be seen of the hardening of shipped Linux programs. hardening-check
# (devscripts) cannot read static-pie programs (it takes them for shared libraries and looks
# for dynamic symbols), so this reads the ELF headers: type DYN (position-independent),
# FLAGS_1 with NOW and PIE, FLAGS with BIND_NOW, a GNU_RELRO segment (full RELRO with
# immediate binding), and no program interpreter and no needed library (static).
# With --package-cache, also that a package build's CMake cache holds the flags
# dpkg-buildflags gives for it (stack protector, _FORTIFY_SOURCE, format checks, RELRO,
# BIND_NOW), which the programs' headers do not show.
# With --objects, that every x86 object file the build compiled for its targets carries the
# IBT and SHSTK notes of -fcf-protection=full: a static program keeps them only when every
# object of the C library's archive has them too (Debian 12's have not), so the programs
# themselves cannot show it.
#
# Usage: tests/package/check_hardening.sh [--package-cache CMakeCache.txt DEB_HOST_ARCH]
#                                         [--objects BUILD_DIR] PROGRAM...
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

if [ "${1:-}" = --objects ]; then
  build=$2
  shift 2
  before=$failures checked=0
  # The targets' objects (CMakeFiles/<target>.dir/), not CMake's own compiler probes.
  while IFS= read -r -d '' object; do
    readelf -hW "$object" | grep -Eq '^ *Machine: +(Advanced Micro Devices X86-64|Intel 80386)$' ||
      continue
    checked=$((checked + 1))
    readelf -nW "$object" | grep -Eq 'x86 feature: IBT, SHSTK' ||
      fail "$object: no IBT and SHSTK notes (not built with -fcf-protection=full)"
  done < <(find "$build" -path '*/CMakeFiles/*.dir/*' -name '*.o' -print0)
  [ "$failures" -ne "$before" ] || echo "ok: $build: $checked x86 objects, each with IBT and SHSTK"
fi

[ "$#" -gt 0 ] || { echo "usage: $0 [--package-cache CMakeCache.txt DEB_HOST_ARCH] [--objects BUILD_DIR] PROGRAM..." >&2; exit 2; }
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
