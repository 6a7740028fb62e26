#!/usr/bin/env bash
# Runs the programs of the release archives as a user gets them: each archive unpacked, the
# demo point put beside the executables, the example flight must pass and its doctored copy
# fail, in rizuzov and in rizuzov-explain. The aarch64 programs run under qemu-aarch64 on
# other machines (they are static, so qemu needs no target libraries), the 64-bit Windows
# ones under wine64 when it is installed.
#
# Also: every archive and package carries the licence, the notices and the documents README
# links to (SECURITY.md, NEWS.md, docs/; the server's operators.md), and the notices name
# what that build holds (the C library only in the Linux ones, the MinGW-w64 runtime only in
# the Windows ones); the Linux programs, archived and packaged, are hardened static-pie
# executables; and the relinking archive of this machine's architecture links programs
# identical to the archived ones.
#
# Usage: tests/package/check_archives.sh RELEASE_DIR   (the output of tools/make_release.sh)
# Environment: WINEPREFIX (default: a new prefix in a scratch directory, slow to make).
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
  [[ "$name" != *-relink && "$name" != rizuzov-server-* ]] || continue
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

# documents WHAT LISTING FILE...: LISTING holds each FILE (a path ending in it, compressed
# or not): README.md links SECURITY.md, NEWS.md and docs/, the server's README operators.md,
# and operators.md the clients in examples/clients/.
documents() {
  local what="$1" listing="$2" file missing=()
  shift 2
  for file in "$@"; do
    grep -Eq "(^|/)${file//./\\.}(\\.gz)?\$" <<< "$listing" || missing+=("$file")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "FAILED: $what: no ${missing[*]}" >&2; failures=$((failures + 1))
  else
    echo "ok: $what: $*"
  fi
}
# debian_news WHAT DOC_DIR: the package's upstream changelog is NEWS.md.
debian_news() {
  if zcat "$2/changelog.gz" 2> /dev/null | cmp -s - NEWS.md; then
    echo "ok: $1: changelog.gz is NEWS.md"
  else
    echo "FAILED: $1: changelog.gz is not NEWS.md" >&2; failures=$((failures + 1))
  fi
}

# notices WHAT LISTING CONTENT PLATFORM: LISTING holds a notices file and CONTENT is one for
# PLATFORM (linux or windows).
notices() {
  local what="$1" listing="$2" content="$3" platform="$4" libc
  if ! grep -Eq '(^|/)NOTICES(\.gz)?$' <<< "$listing"; then
    echo "FAILED: $what: no NOTICES" >&2; failures=$((failures + 1)); return
  fi
  local wanted=("nlohmann/json" "GCC RUNTIME LIBRARY EXCEPTION" "GNU General Public License"
                "## zlib" "zlib in rizuzov-explain, Debian source package ")
  local unwanted=()
  if [ "$platform" = linux ]; then
    wanted+=("GNU Lesser General Public License" "rizuzov-<version>-linux-<machine>-relink.tar.gz")
    unwanted+=("## MinGW-w64" "## winpthreads")
    # The version Debian's package manager has for the native C library, looked up by
    # package name; the notices name it with the place its source is published.
    libc=$(dpkg-query -W -f='${Version}' "libc6-dev:$(dpkg --print-architecture)")
    [[ "$what" != *"$(uname -m)"* && "$what" != *_"$(dpkg --print-architecture)".deb ]] ||
      wanted+=("Debian source package glibc $libc" "https://sources.debian.org/src/glibc/$libc/")
  else
    wanted+=("MinGW-w64 runtime" "Zope Public License" "## winpthreads" "License: BSD-3-clause-Lockless"
             "Debian source package libz-mingw-w64 ")
    unwanted+=("GNU C Library")
  fi
  local text
  for text in "${wanted[@]}"; do
    grep -qF -- "$text" <<< "$content" ||
      { echo "FAILED: $what: the notices lack \"$text\"" >&2; failures=$((failures + 1)); }
  done
  for text in "${unwanted[@]}"; do
    ! grep -qF -- "$text" <<< "$content" ||
      { echo "FAILED: $what: the notices name \"$text\"" >&2; failures=$((failures + 1)); }
  done
  echo "ok: $what: notices for $platform"
}

for archive in "$release_dir"/*.zip; do
  listing=$(python3 -m zipfile -l "$archive")
  name=$(basename "$archive" .zip)
  grep -q "$name/LICENSE " <<< "$listing" ||
    { echo "FAILED: $archive: no LICENSE" >&2; failures=$((failures + 1)); }
  documents "$(basename "$archive")" "$(awk '{ print $1 }' <<< "$listing")" \
    README.md SECURITY.md NEWS.md docs/rules.md examples/clients/validate.py
  notices "$(basename "$archive")" "$(awk '{ print $1 }' <<< "$listing")" \
    "$(python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())' \
       "$archive" "$name/NOTICES")" windows
done
for archive in "$release_dir"/rizuzov-*.tar.gz; do
  name=$(basename "$archive" .tar.gz)
  [[ "$name" != rizuzov-server-* ]] || continue
  top=${name%-relink}
  listing=$(tar -tzf "$archive")
  grep -qx "$name/LICENSE" <<< "$listing" ||
    { echo "FAILED: $archive: no LICENSE" >&2; failures=$((failures + 1)); }
  notices "$(basename "$archive")" "$listing" "$(tar -xzOf "$archive" "$name/NOTICES")" linux
  if [ "$top" = "$name" ]; then
    documents "$(basename "$archive")" "$listing" README.md SECURITY.md NEWS.md docs/rules.md \
      examples/clients/validate.py
    rm -rf "$work/tar" && mkdir "$work/tar"
    tar -xzf "$archive" -C "$work/tar"
    tests/package/check_hardening.sh "$work/tar/$name/rizuzov" "$work/tar/$name/rizuzov-explain" ||
      failures=$((failures + 1))
  fi
done
# The upstream tarball: the sources under rizuzov-<version>/, without debian/.
for archive in "$release_dir"/rizuzov_*.orig.tar.gz; do
  name=$(basename "$archive" .orig.tar.gz)
  top="rizuzov-${name#rizuzov_}"
  listing=$(tar -tzf "$archive")
  grep -qx "$top/CMakeLists.txt" <<< "$listing" ||
    { echo "FAILED: $archive: no $top/CMakeLists.txt" >&2; failures=$((failures + 1)); }
  ! grep -q "^$top/debian/" <<< "$listing" ||
    { echo "FAILED: $archive: holds debian/" >&2; failures=$((failures + 1)); }
  echo "ok: $(basename "$archive"): the sources without debian/"
done
for package in "$release_dir"/rizuzov_*.deb; do
  rm -rf "$work/deb" && mkdir "$work/deb"
  dpkg-deb -x "$package" "$work/deb"
  notices "$(basename "$package")" "$(cd "$work/deb" && find . -type f)" \
    "$(zcat "$work/deb/usr/share/doc/rizuzov/NOTICES.gz")" linux
  documents "$(basename "$package")" "$(cd "$work/deb" && find usr/share/doc/rizuzov -type f)" \
    README.md SECURITY.md docs/rules.md copyright
  debian_news "$(basename "$package")" "$work/deb/usr/share/doc/rizuzov"
  tests/package/check_hardening.sh "$work/deb/usr/bin/rizuzov" "$work/deb/usr/bin/rizuzov-explain" ||
    failures=$((failures + 1))
done

# rizuzov-server's archive and container image: their notices name the libraries the server
# holds and loads, with their copyright files; the archive's program runs here.
server_notices() {
  local what="$1" content="$2" text
  for text in "libmicrohttpd" "Debian source package libarchive " "Debian source package zlib " \
              "libarchive-dev: /usr/share/doc/libarchive-dev/copyright" "## GCC runtime" \
              "GNU Lesser General Public License, version 2.1"; do
    grep -qF -- "$text" <<< "$content" ||
      { echo "FAILED: $what: the notices lack \"$text\"" >&2; failures=$((failures + 1)); }
  done
  echo "ok: $what: notices for the server"
}
for archive in "$release_dir"/rizuzov-server-*-linux-*.tar.gz; do
  name=$(basename "$archive" .tar.gz)
  rm -rf "$work/server" && mkdir "$work/server"
  tar -xzf "$archive" -C "$work/server"
  server_notices "$(basename "$archive")" "$(cat "$work/server/$name/NOTICES")"
  [ -f "$work/server/$name/LICENSE" ] || { echo "FAILED: $archive: no LICENSE" >&2; failures=$((failures + 1)); }
  documents "$(basename "$archive")" "$(cd "$work/server" && find . -type f)" \
    README.md SECURITY.md NEWS.md docs/operators.md examples/clients/validate.py
  expect 0 '^rizuzov-server [0-9.]+$' "$work/server/$name/rizuzov-server" --version
done
for package in "$release_dir"/rizuzov-server_*.deb; do
  rm -rf "$work/deb" && mkdir "$work/deb"
  dpkg-deb -x "$package" "$work/deb"
  documents "$(basename "$package")" "$(cd "$work/deb" && find usr/share/doc/rizuzov-server -type f)" \
    SECURITY.md operators.md README.Debian copyright
  debian_news "$(basename "$package")" "$work/deb/usr/share/doc/rizuzov-server"
done
for archive in "$release_dir"/rizuzov-server-*-oci.tar; do
  [ -f "$archive" ] || continue
  rm -rf "$work/oci" && mkdir "$work/oci"
  tar -xf "$archive" -C "$work/oci"
  layer=$(python3 -c 'import json, sys
index = json.load(open(sys.argv[1] + "/index.json"))
manifest = json.load(open(sys.argv[1] + "/blobs/" + index["manifests"][0]["digest"].replace(":", "/")))
print(manifest["layers"][0]["digest"].replace(":", "/"))' "$work/oci")
  server_notices "$(basename "$archive")" "$(tar -xzOf "$work/oci/blobs/$layer" NOTICES)"
  # No TLS library the server never calls: GnuTLS's place holds the project's stand-in.
  members=$(tar -tzvf "$work/oci/blobs/$layer")
  if grep -E 'lib(p11-kit|gmp|idn2|unistring|tasn1|hogweed|ffi)\.so' <<< "$members"; then
    echo "FAILED: $(basename "$archive"): it carries GnuTLS's libraries" >&2; failures=$((failures + 1))
  fi
  stub_size=$(awk '$NF ~ /libgnutls\.so\.30$/ { print $3 }' <<< "$members")
  if [ -z "$stub_size" ] || [ "$stub_size" -gt 100000 ]; then
    echo "FAILED: $(basename "$archive"): libgnutls.so.30 is not the stand-in (${stub_size:-absent} bytes)" >&2
    failures=$((failures + 1))
  else
    echo "ok: $(basename "$archive"): GnuTLS's place holds the $stub_size-byte stand-in, none of its libraries"
  fi
done

# Relinking: link.sh of this machine's archive programs gives the same programs, once
# stripped as the release strips them.
machine=$(uname -m)
for archive in "$release_dir"/rizuzov-*-linux-"$machine"-relink.tar.gz; do
  [ -f "$archive" ] || continue
  name=$(basename "$archive" .tar.gz)
  tar -xzf "$archive" -C "$work"
  tar -xzf "$release_dir/${name%-relink}.tar.gz" -C "$work"
  "$work/$name/archive/link.sh"
  for program in rizuzov rizuzov-explain; do
    strip --strip-all --remove-section=.comment "$work/$name/archive/$program"
    if cmp -s "$work/$name/archive/$program" "$work/${name%-relink}/$program"; then
      echo "ok: $name: link.sh links $program as released"
    else
      echo "FAILED: $name: link.sh gives another $program than the archive's" >&2
      failures=$((failures + 1))
    fi
  done
done

[ "$checked" -gt 0 ] || { echo "no archive checked in $release_dir" >&2; exit 1; }
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
