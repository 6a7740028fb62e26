#!/bin/sh
# Writes to standard output the notices file shipped with the programs of one build: what
# that build holds (the Debian source packages linked in, where their sources are published),
# the sections of NOTICES for its platform, then the full licence texts they refer to.
#
# Usage: tools/write_notices.sh linux|windows COMPILER [--debian]
#        tools/write_notices.sh image COMPILER PACKAGE... -- LINKED_PACKAGE...
#   COMPILER  the C++ compiler of the build (its libraries are looked up with dpkg)
#   --debian  for /usr/share/doc/rizuzov/: the GPL and LGPL are referred to in
#             /usr/share/common-licenses/, as Debian packages do, instead of copied
#   image     for the container image of rizuzov-server: the Debian packages whose shared
#             objects it carries (PACKAGE; none for the archive of the program alone) and
#             whose static libraries are linked into the server (LINKED_PACKAGE), each with its
#             copyright file, and the Linux sections
set -eu
[ "$#" -ge 2 ] || { echo "usage: $0 linux|windows COMPILER [--debian]" >&2; exit 2; }
platform=$1 compiler=$2 debian=${3:-}
case "$platform" in linux | windows | image) ;; *) echo "$0: unknown platform $platform" >&2; exit 2 ;; esac
tools=$(dirname "$0")

if [ "$platform" = image ]; then
  shift 2
  carried="" linked=""
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do carried="$carried $1"; shift; done
  [ "$#" -gt 0 ] && shift
  linked="$*"
  describe() {
    dpkg-query -W -f='- ${Package} ${Version}, Debian source package ${source:Package} ${source:Version}\n' "$1"
  }
  echo "rizuzov-server${carried:+ container image}: notices"
  echo
  if [ -n "$carried" ]; then
    echo "The image holds rizuzov-server (RIZUZOV's own code, MIT licence, and nlohmann/json)"
    echo "and the shared objects it loads, from these Debian 12 packages:"
    for package in $carried; do describe "$package"; done
  else
    echo "rizuzov-server holds RIZUZOV's own code (MIT licence) and nlohmann/json, and loads"
    echo "libmicrohttpd (LGPL-2.1+) and the GNU C Library of the system it runs on."
  fi
  echo
  echo "Linked into rizuzov-server, from these Debian 12 packages:"
  for package in $linked; do describe "$package"; done
  echo
  echo "Each package's sources are published by Debian at"
  echo "https://sources.debian.org/src/<source package>/<version>/ and"
  echo "https://snapshot.debian.org/package/<source package>/<version>/."
  echo
  awk '
    /^## / { keep = index($0, "[") && index(substr($0, index($0, "[")), "server") > 0 }
    !seen_section && !/^## / { next }
    /^## / { seen_section = 1 }
    keep { print }
  ' "$tools/../NOTICES"
  rule() { printf '\n%s\n%s\n\n' "===============================================================================" "$1"; }
  for package in $(printf '%s\n' $carried $linked | sort -u); do
    rule "${package%%:*}: /usr/share/doc/${package%%:*}/copyright"
    cat "/usr/share/doc/${package%%:*}/copyright"
  done
  rule "GNU Lesser General Public License, version 2.1 (from Debian's /usr/share/common-licenses/LGPL-2.1)"
  cat /usr/share/common-licenses/LGPL-2.1
  rule "GNU Lesser General Public License, version 3 (from Debian's /usr/share/common-licenses/LGPL-3)"
  cat /usr/share/common-licenses/LGPL-3
  rule "GNU General Public License, version 2 (from Debian's /usr/share/common-licenses/GPL-2)"
  cat /usr/share/common-licenses/GPL-2
  rule "GNU General Public License, version 3 (from Debian's /usr/share/common-licenses/GPL-3)"
  cat /usr/share/common-licenses/GPL-3
  exit 0
fi
sources=$("$tools/linked_sources.sh" "$compiler")
source_line() { echo "$sources" | sed -n "s/^$1 //p"; }

# published NAME VERSION: where Debian publishes the source package NAME VERSION.
published() {
  pool=$(echo "$1" | cut -c1)
  case "$1" in lib?*) pool=$(echo "$1" | cut -c1-4) ;; esac
  echo "    https://sources.debian.org/src/$1/$2/"
  echo "    https://ftp.debian.org/debian/pool/main/$pool/$1/"
  echo "    https://snapshot.debian.org/package/$1/$2/"
}

json=$(dpkg-query -W -f='${source:Package} ${source:Version}' nlohmann-json3-dev)
echo "RIZUZOV for $($compiler -dumpmachine): notices"
echo
echo "This build holds, besides RIZUZOV's own code (MIT licence):"
libc=$(source_line libc)
if [ "$platform" = linux ]; then
  [ -n "$libc" ] || { echo "$0: $compiler links no C library of a Debian package" >&2; exit 1; }
  # The upstream release is the Debian version without its revision: 2.36-9+deb12u15 -> 2.36.
  echo "- the GNU C Library $(echo "${libc#* }" | sed 's/-[^-]*$//'), Debian source package $libc:"
  published $libc
fi
gcc=$(source_line libstdc++)
echo "- libstdc++ and libgcc of GCC, Debian source package $gcc:"
published $gcc
if [ "$platform" = windows ]; then
  mingw=$(source_line mingw)
  echo "- the MinGW-w64 runtime, Debian source package $mingw:"
  published $mingw
  winpthreads=$(source_line winpthreads)
  [ -n "$winpthreads" ] || { echo "$0: $compiler links no winpthreads: it has no threads" >&2; exit 1; }
  echo "- winpthreads (MinGW-w64's threads), Debian source package $winpthreads:"
  published $winpthreads
fi
echo "- nlohmann/json in rizuzov-explain, Debian source package $json:"
published $json
zlib=$(source_line zlib)
if [ -n "$zlib" ]; then
  echo "- zlib in rizuzov-explain, Debian source package $zlib:"
  published $zlib
elif [ "$platform" = windows ]; then
  echo "$0: no zlib for $compiler (Debian: libz-mingw-w64-dev)" >&2
  exit 1
fi
echo

# The preamble and the sections of NOTICES whose heading names this platform.
awk -v platform="$platform" '
  /^## / { keep = index($0, "[") && index(substr($0, index($0, "[")), platform) > 0 }
  !seen_section && !/^## / { print; next }
  /^## / { seen_section = 1 }
  keep { print }
' "$tools/../NOTICES"

rule() { printf '\n%s\n%s\n\n' "===============================================================================" "$1"; }
if [ "$debian" = --debian ]; then
  rule "Licence texts"
  echo "The GNU General Public License version 3 and the GNU Lesser General Public"
  echo "License version 2.1 are in /usr/share/common-licenses/GPL-3 and"
  echo "/usr/share/common-licenses/LGPL-2.1."
  exit 0
fi
if [ "$platform" = linux ]; then
  rule "GNU Lesser General Public License, version 2.1 (from Debian's /usr/share/common-licenses/LGPL-2.1)"
  cat /usr/share/common-licenses/LGPL-2.1
fi
rule "GNU General Public License, version 3 (from Debian's /usr/share/common-licenses/GPL-3)"
cat /usr/share/common-licenses/GPL-3
if [ "$platform" = windows ]; then
  file=/usr/share/doc/mingw-w64-common/copyright
  rule "MinGW-w64 runtime: files and licences (from Debian's $file, package mingw-w64-common $(dpkg-query -W -f='${Version}' mingw-w64-common))"
  cat "$file"
fi
