#!/bin/sh
# Prints the Debian source packages whose code a static link with COMPILER puts into our
# programs, one "library source version" line each: libc (glibc), libstdc++ and libgcc
# (gcc-N), mingw (the MinGW-w64 runtime), winpthreads (MinGW-w64's threads, under the C++
# library of a posix-threads MinGW-w64 compiler), zlib (rizuzov-explain's archives, where the
# build finds it: Debian's zlib, or libz-mingw-w64 for Windows). For the notices and the
# package's Built-Using.
#
# Usage: tools/linked_sources.sh COMPILER
# Each library file the compiler would link is looked up with dpkg. Packages of Debian's
# cross compilers are built from a wrapper source (cross-toolchain-base, gcc-12-cross,
# gcc-mingw-w64) and name the real source in their Built-Using field: that one is printed.
set -eu
[ "$#" -eq 1 ] || { echo "usage: $0 COMPILER" >&2; exit 2; }
compiler=$1

# source_of FILE WANTED: "source version" of the package holding FILE; WANTED is a basic
# regular expression for the whole name of the real source (glibc, gcc-N, mingw-w64).
source_of() {
  owner=$(dpkg -S "$(realpath "$1")" | sed -n '1s/: .*//p')
  [ -n "$owner" ] || { echo "$0: no Debian package holds $1" >&2; exit 1; }
  fields=$(dpkg-query -W -f='${source:Package} ${source:Version}|${Built-Using}' "$owner")
  if echo "${fields%% *}" | grep -qx "$2"; then
    echo "${fields%%|*}"
    return
  fi
  # Built-Using: "name (= version), name (= version)".
  echo "${fields#*|}" | tr ',' '\n' |
    sed -n "s/^ *\($2\) (= \([^)]*\)).*/\1 \2/p" | head -n 1 | grep . ||
    { echo "$0: $owner is built from no $2 source" >&2; exit 1; }
}

# library FILE_NAME ROLE WANTED: prints "ROLE source version" when the compiler links FILE_NAME.
library() {
  path=$("$compiler" -print-file-name="$1")
  [ "$path" != "$1" ] && [ -f "$path" ] || return 0
  echo "$2 $(source_of "$path" "$3")"
}

library libc.a libc glibc
library libstdc++.a libstdc++ 'gcc-[0-9][0-9]*'
echo "libgcc $(source_of "$("$compiler" -print-libgcc-file-name)" 'gcc-[0-9][0-9]*')"
library libmingwex.a mingw mingw-w64
# The win32-threads compilers' C++ library has no threads and links no winpthreads.
if "$compiler" -v 2>&1 | grep -qx 'Thread model: posix'; then
  library libwinpthread.a winpthreads mingw-w64
fi
library libz.a zlib 'zlib\|libz-mingw-w64'
