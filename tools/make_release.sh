#!/usr/bin/env bash
# Builds what a release publishes, in build/release-archives/:
#   rizuzov-<version>-win32.zip, rizuzov-<version>-win64.zip: the stripped .exe programs,
#     rizuzov-explain's JSON schema, README.md, SECURITY.md, NEWS.md, docs/ and the
#     examples/clients/ it links to, LICENSE and NOTICES;
#   rizuzov-<version>-linux-x86_64.tar.gz, rizuzov-<version>-linux-aarch64.tar.gz: the
#     stripped static-pie executables, their manual pages, rizuzov-explain's JSON schema,
#     README.md, SECURITY.md, NEWS.md, docs/ and examples/clients/, LICENSE and NOTICES;
#   rizuzov-<version>-linux-<machine>-relink.tar.gz: for each Linux architecture, the object
#     files and static libraries of the archive's programs (archive/) and of the Debian
#     package's (debian/), each with link.sh, the exact link commands, so that the programs
#     can be linked again with a changed C library;
#   rizuzov_<debian version>_amd64.deb, rizuzov_<debian version>_arm64.deb: the Debian
#     packages, built by dpkg-buildpackage from debian/ (arm64 cross-built as Debian does,
#     dpkg-buildpackage -a arm64), checked with lintian;
#   rizuzov-server_<debian version>_amd64.deb: the validation service's package, from the
#     same source package (amd64 only: the cross build has not its libraries);
#   rizuzov-server-<version>-linux-x86_64.tar.gz: the validation service's program (it loads
#     libmicrohttpd and the C library; the rest linked in), its manual page, README.md,
#     SECURITY.md, NEWS.md, docs/operators.md and examples/clients/, LICENSE and NOTICES;
#   rizuzov-server-<version>-oci.tar: its container image (tools/make_image.sh);
#   rizuzov_<version>.orig.tar.gz: the upstream tarball the source package is built against
#     (tools/make_orig_tarball.sh), checked by building the source package with it;
#   SHA256SUMS, and SHA256SUMS.minisig when RIZUZOV_MINISIGN_KEY names a minisign secret key
#     whose public half is the committed rizuzov.pub (tools/check_signing_key.sh; checked
#     before anything is built). Without it the release is unsigned, and the script says so
#     at its start and as its last line.
# No verification point goes into any of them. Every Linux program is checked for its
# hardening (tests/package/check_hardening.sh) before it is packed.
#
# The output depends only on the committed sources and the build tools: every time stamp is
# the last commit's (SOURCE_DATE_EPOCH), no build path reaches the programs, members are in
# name order with owner root and fixed modes. Two runs in different directories give the same
# bytes (.ci/run checks it); only the signature differs from run to run.
#
# Usage: tools/make_release.sh
# Environment: RIZUZOV_MINISIGN_KEY  a minisign secret key file (kept outside the repository);
#   minisign asks for its password unless the key was made without one (minisign -G -W).
#   RIZUZOV_MINISIGN_PUBLIC_KEY  the public key the signature must verify with, instead of
#   rizuzov.pub: for a throwaway pair (CI), never for a release.
#   RIZUZOV_PREBUILT_WINDOWS  a build directory of another checkout of the same commit whose
#   windows-x86 and windows-x64 presets were built from scratch (CI's own): their programs are
#   packed instead of being built again. Never for a release: CI builds the other of its two
#   release runs itself, so their comparison still spans two build directories.
# Needs a git checkout, cmake, ninja, g++, the MinGW-w64 and aarch64 cross compilers
# (g++-mingw-w64-i686-posix, g++-mingw-w64-x86-64-posix and libz-mingw-w64-dev;
# crossbuild-essential-arm64), python3, gzip, dpkg-dev, debhelper, nlohmann-json3-dev,
# lintian, what tools/make_image.sh needs (libmicrohttpd-dev, libarchive-dev and its static
# libraries, skopeo, umoci; root for its check) and, to sign, minisign.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C
umask 022
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are built in; the archives match no commit" >&2
fi
if [ -n "${RIZUZOV_MINISIGN_KEY:-}" ]; then
  [ -r "$RIZUZOV_MINISIGN_KEY" ] || { echo "cannot read RIZUZOV_MINISIGN_KEY=$RIZUZOV_MINISIGN_KEY" >&2; exit 1; }
  command -v minisign > /dev/null || { echo "minisign is not installed" >&2; exit 1; }
  signing_public_key=${RIZUZOV_MINISIGN_PUBLIC_KEY:-$source_dir/rizuzov.pub}
  tools/check_signing_key.sh "$RIZUZOV_MINISIGN_KEY" "$signing_public_key"
else
  echo "note: RIZUZOV_MINISIGN_KEY is not set: the release will be UNSIGNED" >&2
fi

mkdir -p build
presets=(linux-dist linux-dist-aarch64)
windows_builds=build
if [ -n "${RIZUZOV_PREBUILT_WINDOWS:-}" ]; then
  windows_builds=$(cd "$RIZUZOV_PREBUILT_WINDOWS" && pwd)
  for preset in windows-x86 windows-x64; do
    [ -f "$windows_builds/$preset/rizuzov.exe" ] && [ -f "$windows_builds/$preset/rizuzov-explain.exe" ] ||
      { echo "no $preset programs in $windows_builds" >&2; exit 1; }
  done
  echo "== the Windows programs from $windows_builds"
else
  presets=(windows-x86 windows-x64 "${presets[@]}")
fi
for preset in "${presets[@]}"; do
  echo "== building $preset"
  log="build/make-release-$preset.log"
  # --fresh: settings left in an old cache must not reach a release.
  cmake --workflow --preset "$preset" --fresh > "$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
done

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1; }
# compiler_value BUILD_DIR NAME: what CMake found out about the build's C++ compiler (a
# toolchain file's compiler is not in the cache).
compiler_value() {
  sed -n "s/^set($2 \"\(.*\)\")\$/\1/p" "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n 1
}
version=$(cache_value build/linux-dist CMAKE_PROJECT_VERSION)
[ -n "$version" ] || { echo "no project version in build/linux-dist" >&2; exit 1; }
deb_version=$(dpkg-parsechangelog -S Version)
[ "${deb_version%-*}" = "$version" ] ||
  { echo "debian/changelog is at $deb_version, the project at $version" >&2; exit 1; }

out="$source_dir/build/release-archives"
stage="$out/stage"
rm -rf "$out"
mkdir -p "$stage"

programs=(rizuzov rizuzov-explain)
# The pages README.md links to, as committed: those beside it, and docs/.
top_docs=(README.md SECURITY.md NEWS.md)
mapfile -t doc_pages < <(git ls-files docs)
mapfile -t client_files < <(git ls-files examples/clients)

# Owner and group come from the archivers' options; modes and times are set here.
normalise_tree() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# expect_listing ARCHIVE LISTING EXPECTED: the archive holds exactly the expected files.
expect_listing() {
  local expected
  expected=$(sort <<< "$3")
  if [ "$(sort <<< "$2")" != "$expected" ] || grep -qi 'verification_point' <<< "$2"; then
    printf 'unexpected content in %s:\n%s\nexpected:\n%s\n' "$1" "$2" "$expected" >&2
    exit 1
  fi
  echo "$(basename "$1"): $(tr '\n' ' ' <<< "$2")"
}

# pack_tar DIR_IN_STAGE: DIR_IN_STAGE.tar.gz in the output directory.
pack_tar() {
  tar -C "$stage" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
      --mtime="@$SOURCE_DATE_EPOCH" -cf - "$1" | gzip -9n > "$out/$1.tar.gz"
  expect_listing "$out/$1.tar.gz" "$(tar -tzf "$out/$1.tar.gz" | grep -v '/$')" "$2"
}

# copy_tracked DIR NAME FILE...: each committed FILE to the same path under DIR, named in
# $expected.
copy_tracked() {
  local dir="$1" name="$2" file
  shift 2
  for file in "$@"; do
    mkdir -p "$dir/$(dirname "$file")"
    cp "$file" "$dir/$file"
    expected+="$name/$file"$'\n'
  done
}

# copy_docs DIR NAME: README.md's pages into DIR/docs/ and the clients docs/operators.md
# links to into DIR/examples/clients/, named in $expected.
copy_docs() { copy_tracked "$1" "$2" "${doc_pages[@]}" "${client_files[@]}"; }

# package_windows BUILD_DIR NAME
package_windows() {
  local build="$1" name="$2" dir="$stage/$2" strip program expected=""
  strip=$(cache_value "$build" CMAKE_STRIP)
  mkdir -p "$dir"
  for program in "${programs[@]}"; do
    # strip would write SOURCE_DATE_EPOCH (or the time now) into the PE header; with 0 the
    # header keeps the linker's empty time stamp.
    SOURCE_DATE_EPOCH=0 "$strip" -o "$dir/$program.exe" "$build/$program.exe"
    expected+="$name/$program.exe"$'\n'
  done
  cp explain/rizuzov-explain.schema.json "$dir/"
  expected+="$name/rizuzov-explain.schema.json"$'\n'
  copy_docs "$dir" "$name"
  cp "${top_docs[@]}" LICENSE "$dir/"
  tools/write_notices.sh windows "$(compiler_value "$build" CMAKE_CXX_COMPILER)" > "$dir/NOTICES"
  normalise_tree "$dir"
  chmod 0755 "$dir"/*.exe
  python3 tools/write_zip.py "$out/$name.zip" "$dir" "$SOURCE_DATE_EPOCH"
  expect_listing "$out/$name.zip" "$(cmake -E tar tf "$out/$name.zip" | grep -v '/$')" \
    "$expected$(printf "$name/%s\n" "${top_docs[@]}" LICENSE NOTICES)"
}

# install_linux BUILD_DIR ROOT: the build's own install rules, into ROOT (prefix /usr there).
install_linux() {
  local build="$1" root="$2" program strip expected=""
  strip=$(cache_value "$build" CMAKE_STRIP)
  DESTDIR="$root" cmake --install "$build" --strip > "$build/make-release-install.log"
  for program in "${programs[@]}"; do
    expected+="./usr/bin/$program"$'\n'"./usr/share/man/man1/$program.1"$'\n'
  done
  expected+="./usr/share/bash-completion/completions/rizuzov-explain"$'\n'
  expected+="./usr/share/zsh/site-functions/_rizuzov-explain"$'\n'
  expected+="./usr/share/rizuzov/rizuzov-explain.schema.json"$'\n'
  expect_listing "$build (installed)" "$(cd "$root" && find . -type f)" "${expected%$'\n'}"
  for program in "${programs[@]}"; do
    # The compiler's version notes are of no use to a user of the program.
    "$strip" --remove-section=.comment "$root/usr/bin/$program"
  done
  tests/package/check_hardening.sh --objects "$build" \
    "$root/usr/bin/${programs[0]}" "$root/usr/bin/${programs[1]}"
}

# package_tar BUILD_DIR ROOT NAME
package_tar() {
  local build="$1" root="$2" name="$3" dir="$stage/$3" program expected=""
  mkdir -p "$dir"
  for program in "${programs[@]}"; do
    cp "$root/usr/bin/$program" "$root/usr/share/man/man1/$program.1" "$dir/"
    expected+="$name/$program"$'\n'"$name/$program.1"$'\n'
  done
  cp "$root/usr/share/rizuzov/rizuzov-explain.schema.json" "$dir/"
  expected+="$name/rizuzov-explain.schema.json"$'\n'
  copy_docs "$dir" "$name"
  cp "${top_docs[@]}" LICENSE "$dir/"
  tools/write_notices.sh linux "$(compiler_value "$build" CMAKE_CXX_COMPILER)" > "$dir/NOTICES"
  normalise_tree "$dir"
  for program in "${programs[@]}"; do chmod 0755 "$dir/$program"; done
  pack_tar "$name" "$expected$(printf "$name/%s\n" "${top_docs[@]}" LICENSE NOTICES)"
}

# relink_files BUILD_DIR DEST: the objects and static libraries each program was linked
# from, at their paths in the build directory, and DEST/link.sh with the link commands.
relink_files() {
  local build="$1" dest="$2" program command word compiler
  mkdir -p "$dest"
  {
    echo '#!/bin/sh'
    echo '# Links rizuzov and rizuzov-explain again from the files in this directory, with the'
    echo '# commands the release used. To link them with a changed GNU C Library, name its'
    echo '# directories first: -B for its start files (rcrt1.o, crti.o, crtn.o), -L for libc.a,'
    echo '# e.g. ./link.sh -B/opt/glibc/lib -L/opt/glibc/lib'
    echo "# Compiler: $(compiler_value "$build" CMAKE_CXX_COMPILER) (GCC $(compiler_value "$build" CMAKE_CXX_COMPILER_VERSION), Debian 12)."
    echo '# The programs are not stripped; the released ones are (strip, and --remove-section=.comment).'
    echo 'set -eu'
    echo 'cd "$(dirname "$0")"'
  } > "$dest/link.sh"
  for program in "${programs[@]}"; do
    # "ninja -t commands" ends with the link step: ": && LINK && cd ... && copy the point".
    # -ffile-prefix-map names the build directory and does nothing at link time.
    command=$(ninja -C "$build" -t commands "$program" | tail -n 1 |
              sed -e 's/^: && //' -e 's/ && cd .*//' -e 's/ -ffile-prefix-map=[^ ]*//g')
    for word in $command; do
      case "$word" in
        # A system library (zlib's libz.a) is named by its path on the build system, as the
        # C library is: Debian's package of it, not a file of ours.
        /*) ;;
        *.o | *.a)
          [ -f "$build/$word" ] || { echo "$build/$word: not found" >&2; exit 1; }
          mkdir -p "$dest/$(dirname "$word")"
          cp "$build/$word" "$dest/$word" ;;
      esac
    done
    compiler=${command%% *}
    echo "$compiler \"\$@\" ${command#* }" >> "$dest/link.sh"
  done
}

# packaged_doc FILE: FILE's name in a package's documentation; dh_compress compresses
# documents over 4 KiB, but never images, nor Markdown (debian/rules: the pages link to
# each other).
packaged_doc() {
  case "$1" in
    *.png | *.jpg | *.gif | *.md) echo "$1" ;;
    *) if [ "$(stat -c %s "$1")" -gt 4096 ]; then echo "$1.gz"; else echo "$1"; fi ;;
  esac
}

# package_deb ARCH TRIPLET MACHINE: dpkg-buildpackage on a copy of the tracked sources.
package_deb() {
  local arch="$1" triplet="$2" machine="$3" work="$source_dir/build/debian-$1" program expected=""
  local tree="$work/rizuzov-$version" deb="rizuzov_${deb_version}_$1.deb" options=(-J)
  local build_options="${DEB_BUILD_OPTIONS:-}"
  echo "== building the Debian package for $arch"
  rm -rf "$work"
  mkdir -p "$tree"
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$tree"
  # A cross build as Debian makes one: the host architecture named, no test run (the programs
  # cannot run here).
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    options+=(-a "$arch")
    build_options+="${build_options:+ }nocheck"
  fi
  (cd "$tree" && DEB_BUILD_OPTIONS="$build_options" dpkg-buildpackage -us -uc -b "${options[@]}") \
    > "$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
  # A newer compiler's new warnings must not break the package build: no -Werror there. Read
  # whole first: grep -q's early exit would fail the pipeline, under pipefail, on a match.
  package_commands=$(ninja -C "$tree/obj-$triplet" -t commands)
  if grep -q -- ' -Werror ' <<< "$package_commands"; then
    echo "the package build of $arch compiles with -Werror" >&2; exit 1
  fi
  mkdir -p "$work/unpacked"
  dpkg-deb -x "$work/$deb" "$work/unpacked"
  tests/package/check_hardening.sh --package-cache "$tree/obj-$triplet/CMakeCache.txt" "$arch" \
    --objects "$tree/obj-$triplet" \
    "$work/unpacked/usr/bin/${programs[0]}" "$work/unpacked/usr/bin/${programs[1]}"
  for program in "${programs[@]}"; do
    expected+="./usr/bin/$program"$'\n'"./usr/share/man/man1/$program.1.gz"$'\n'
  done
  expected+="./usr/share/bash-completion/completions/rizuzov-explain"$'\n'
  expected+="./usr/share/zsh/vendor-completions/_rizuzov-explain"$'\n'
  expected+="./usr/share/rizuzov/rizuzov-explain.schema.json"$'\n'
  expected+="./usr/share/doc/rizuzov/examples/xctrack-2020-09-04.igc"$'\n'
  expected+="./usr/share/doc/rizuzov/examples/doctored-xctrack-2020-09-04.igc"$'\n'
  expected+="./usr/share/doc/rizuzov/examples/SOURCES.md"$'\n'
  # The clients docs/operators.md links to, in both packages.
  for client in validate.go validate.mjs validate.py; do
    expected+="./usr/share/doc/rizuzov/examples/clients/$client"$'\n'
  done
  # NEWS.md, the upstream changelog, is changelog.gz there.
  for file in README.Debian NOTICES.gz copyright changelog.gz changelog.Debian.gz; do
    expected+="./usr/share/doc/rizuzov/$file"$'\n'
  done
  for page in README.md SECURITY.md "${doc_pages[@]}"; do
    expected+="./usr/share/doc/rizuzov/$(packaged_doc "$page")"$'\n'
  done
  expected+="./usr/share/lintian/overrides/rizuzov"
  expect_listing "$deb" "$(dpkg-deb -c "$work/$deb" | awk '$1 !~ /^d/ { print $NF }')" "$expected"
  lintian --fail-on error,warning --info "$work/$deb"
  cp "$work/$deb" "$out/"
  # rizuzov-server: amd64 only (debian/control), linked dynamically; lintian checks its
  # hardening flags.
  if [ "$arch" = amd64 ]; then
    deb="rizuzov-server_${deb_version}_$arch.deb"
    expected=""
    for file in /etc/default/rizuzov-server /lib/systemd/system/rizuzov-server.path \
                /lib/systemd/system/rizuzov-server.service /usr/sbin/rizuzov-server \
                /usr/share/man/man8/rizuzov-server.8.gz \
                /usr/share/doc/rizuzov-server/"$(packaged_doc debian/rizuzov-server.README.Debian | sed 's|^debian/rizuzov-server\.||')" \
                /usr/share/doc/rizuzov-server/copyright /usr/share/doc/rizuzov-server/changelog.Debian.gz \
                /usr/share/doc/rizuzov-server/changelog.gz \
                /usr/share/doc/rizuzov-server/"$(packaged_doc SECURITY.md)" \
                /usr/share/doc/rizuzov-server/examples/clients/validate.go \
                /usr/share/doc/rizuzov-server/examples/clients/validate.mjs \
                /usr/share/doc/rizuzov-server/examples/clients/validate.py \
                /usr/share/lintian/overrides/rizuzov-server; do
      expected+=".$file"$'\n'
    done
    # SECURITY.md and the docs link to one another: all of docs/, as in the other package.
    for page in "${doc_pages[@]}"; do
      expected+="./usr/share/doc/rizuzov-server/$(packaged_doc "$page")"$'\n'
    done
    expect_listing "$deb" "$(dpkg-deb -c "$work/$deb" | awk '$1 !~ /^d/ { print $NF }')" "${expected%$'\n'}"
    lintian --fail-on error,warning --info "$work/$deb"
    cp "$work/$deb" "$out/"
  fi
  relink_files "$tree/obj-$triplet" "$stage/relink-$machine/debian"
}

package_windows "$windows_builds/windows-x86" "rizuzov-$version-win32"
package_windows "$windows_builds/windows-x64" "rizuzov-$version-win64"
for arch in x86_64:amd64:x86_64-linux-gnu:build/linux-dist aarch64:arm64:aarch64-linux-gnu:build/linux-dist-aarch64; do
  IFS=: read -r machine debian_arch triplet build <<< "$arch"
  install_linux "$build" "$stage/root-$machine"
  package_tar "$build" "$stage/root-$machine" "rizuzov-$version-linux-$machine"
  package_deb "$debian_arch" "$triplet" "$machine"
  name="rizuzov-$version-linux-$machine-relink"
  mv "$stage/relink-$machine" "$stage/$name"
  relink_files "$build" "$stage/$name/archive"
  cp LICENSE "$stage/$name/"
  cp "$stage/rizuzov-$version-linux-$machine/NOTICES" "$stage/$name/"
  normalise_tree "$stage/$name"
  chmod 0755 "$stage/$name"/*/link.sh
  pack_tar "$name" "$(cd "$stage" && find "$name" -type f)"
done
# rizuzov-server (amd64): the container image, and the program it holds with its manual page
# (it loads libmicrohttpd, Debian's libmicrohttpd12, and the C library from the system).
echo "== building the container image"
tools/make_image.sh > build/make-release-image.log 2>&1 ||
  { tail -n 40 build/make-release-image.log >&2; exit 1; }
grep '^image ' build/make-release-image.log
cp "build/image/rizuzov-server-$version-oci.tar" "$out/"
name="rizuzov-server-$version-linux-x86_64"
mkdir -p "$stage/$name"
cp build/image/root/rizuzov-server man/rizuzov-server.8 "${top_docs[@]}" LICENSE "$stage/$name/"
expected=""
copy_tracked "$stage/$name" "$name" docs/operators.md "${client_files[@]}"
# shellcheck disable=SC2046
tools/write_notices.sh image g++ -- $(cat build/image/linked-packages) > "$stage/$name/NOTICES"
normalise_tree "$stage/$name"
chmod 0755 "$stage/$name/rizuzov-server"
pack_tar "$name" "$expected$(printf "$name/%s\n" rizuzov-server rizuzov-server.8 "${top_docs[@]}" LICENSE NOTICES)"
rm -rf "$stage"

# The upstream tarball, and the source package built from it and the committed debian/, as
# debian/README.Debian says; only the tarball is published.
tools/make_orig_tarball.sh "$out" > /dev/null
source_work="$source_dir/build/debian-source"
rm -rf "$source_work"
mkdir -p "$source_work/rizuzov-$version"
git archive HEAD | tar -xf - -C "$source_work/rizuzov-$version"
cp "$out/rizuzov_$version.orig.tar.gz" "$source_work/"
(cd "$source_work/rizuzov-$version" && dpkg-source -b .) > "$source_work/build.log" 2>&1 ||
  { cat "$source_work/build.log" >&2; exit 1; }
echo "rizuzov_$version.orig.tar.gz: dpkg-source -b builds rizuzov_$deb_version.dsc with it"

(cd "$out" && sha256sum -- *.zip *.tar.gz *.deb *.tar > SHA256SUMS)
if [ -n "${RIZUZOV_MINISIGN_KEY:-}" ]; then
  minisign -S -s "$RIZUZOV_MINISIGN_KEY" -m "$out/SHA256SUMS" \
    -t "rizuzov $version: SHA256SUMS of the release archives"
  minisign -V -q -p "$signing_public_key" -m "$out/SHA256SUMS"
  echo "signed: $out/SHA256SUMS.minisig (verified with $signing_public_key)"
fi
echo "archives in $out (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
# Last, so that it is what the release manager sees: users check SHA256SUMS.minisig first.
if [ -z "${RIZUZOV_MINISIGN_KEY:-}" ]; then
  echo "UNSIGNED: no SHA256SUMS.minisig (RIZUZOV_MINISIGN_KEY is not set); users cannot" \
       "check these archives: do not publish them as a release" >&2
fi
