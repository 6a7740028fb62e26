#!/usr/bin/env bash
# Builds what a release publishes, in build/release-archives/:
#   rizuzov-<version>-win32.zip, rizuzov-<version>-win64.zip: the stripped .exe programs and
#     README.md;
#   rizuzov-<version>-linux-x86_64.tar.gz, rizuzov-<version>-linux-aarch64.tar.gz: the
#     stripped static executables, their manual pages and README.md;
#   rizuzov_<version>_amd64.deb, rizuzov_<version>_arm64.deb: Debian packages (programs in
#     /usr/bin, the point looked for in /etc/rizuzov/), checked with lintian when installed;
#   SHA256SUMS.
# No verification point goes into any of them.
#
# The output depends only on the committed sources and the build tools: every time stamp is
# the last commit's (SOURCE_DATE_EPOCH), no build path reaches the programs, members are in
# name order with owner root and fixed modes. Two runs in different folders give the same
# bytes (.ci/run checks it).
#
# Usage: tools/make_release.sh
# Needs a git checkout, cmake, ninja, g++, the MinGW-w64 and aarch64 cross compilers
# (g++-mingw-w64-i686-win32, g++-mingw-w64-x86-64-win32, g++-aarch64-linux-gnu), python3,
# gzip and dpkg-deb.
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

mkdir -p build
for preset in windows-x86 windows-x64 linux-dist linux-dist-aarch64; do
  echo "== building $preset"
  log="build/make-release-$preset.log"
  # --fresh: settings left in an old cache must not reach a release.
  cmake --workflow --preset "$preset" --fresh > "$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
done

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1; }
version=$(cache_value build/linux-dist CMAKE_PROJECT_VERSION)
[ -n "$version" ] || { echo "no project version in build/linux-dist" >&2; exit 1; }

out="$source_dir/build/release-archives"
stage="$out/stage"
rm -rf "$out"
mkdir -p "$stage"

programs=(rizuzov rizuzov-explain)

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
  cp README.md "$dir/"
  normalise_tree "$dir"
  chmod 0755 "$dir"/*.exe
  python3 tools/write_zip.py "$out/$name.zip" "$dir" "$SOURCE_DATE_EPOCH"
  expect_listing "$out/$name.zip" "$(cmake -E tar tf "$out/$name.zip" | grep -v '/$')" \
    "$expected$name/README.md"
}

# install_linux BUILD_DIR ROOT: the build's own install rules, into ROOT (prefix /usr there).
install_linux() {
  local build="$1" root="$2" program strip expected=""
  strip=$(cache_value "$build" CMAKE_STRIP)
  DESTDIR="$root" cmake --install "$build" --strip > "$build/make-release-install.log"
  for program in "${programs[@]}"; do
    expected+="./usr/bin/$program"$'\n'"./usr/share/man/man1/$program.1"$'\n'
  done
  expect_listing "$build (installed)" "$(cd "$root" && find . -type f)" "${expected%$'\n'}"
  for program in "${programs[@]}"; do
    # The compiler's version notes are of no use to a user of the program.
    "$strip" --remove-section=.comment "$root/usr/bin/$program"
  done
}

# package_tar ROOT NAME
package_tar() {
  local root="$1" name="$2" dir="$stage/$2" program expected=""
  mkdir -p "$dir"
  for program in "${programs[@]}"; do
    cp "$root/usr/bin/$program" "$root/usr/share/man/man1/$program.1" "$dir/"
    expected+="$name/$program"$'\n'"$name/$program.1"$'\n'
  done
  cp README.md "$dir/"
  normalise_tree "$dir"
  for program in "${programs[@]}"; do chmod 0755 "$dir/$program"; done
  tar -C "$stage" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
      --mtime="@$SOURCE_DATE_EPOCH" -cf - "$name" | gzip -9n > "$out/$name.tar.gz"
  expect_listing "$out/$name.tar.gz" "$(tar -tzf "$out/$name.tar.gz" | grep -v '/$')" \
    "$expected$name/README.md"
}

# package_deb ROOT ARCH
package_deb() {
  local root="$1" arch="$2" tree="$stage/deb-$2" program expected=""
  local doc="$tree/usr/share/doc/rizuzov" man="$tree/usr/share/man/man1"
  local deb="$out/rizuzov_${version}_$arch.deb"
  # /etc/rizuzov/ is where the installer puts the point; purging removes it once it is empty.
  mkdir -p "$tree/DEBIAN" "$tree/etc/rizuzov" "$doc" "$man" "$tree/usr/share/lintian/overrides"
  cp -r "$root/usr" "$tree/"
  gzip -9n "$man"/*.1
  cp README.md "$doc/"
  sed "s/@YEAR@/$(date -d "@$SOURCE_DATE_EPOCH" +%Y)/" packaging/debian/copyright.in > "$doc/copyright"
  {
    echo "rizuzov ($version) unstable; urgency=medium"
    echo
    echo "  * Release $version."
    echo
    echo " -- $(sed -n 's/^Maintainer: //p' packaging/debian/control.in)  $(date -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n > "$doc/changelog.gz"
  cp packaging/debian/lintian-overrides.in "$tree/usr/share/lintian/overrides/rizuzov"
  for program in "${programs[@]}"; do
    echo "rizuzov: statically-linked-binary [usr/bin/$program]" \
      >> "$tree/usr/share/lintian/overrides/rizuzov"
  done
  normalise_tree "$tree/etc"
  normalise_tree "$tree/usr"
  chmod 0755 "$tree"/usr/bin/*
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" \
      -e "s/@INSTALLED_SIZE@/$(du -sk --apparent-size "$tree/usr" | cut -f1)/" \
      packaging/debian/control.in > "$tree/DEBIAN/control"
  (cd "$tree" && find usr -type f | sort | xargs md5sum) > "$tree/DEBIAN/md5sums"
  normalise_tree "$tree/DEBIAN"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" > /dev/null
  for program in "${programs[@]}"; do
    expected+="./usr/bin/$program"$'\n'"./usr/share/man/man1/$program.1.gz"$'\n'
  done
  expected+="./usr/share/doc/rizuzov/README.md"$'\n'"./usr/share/doc/rizuzov/copyright"$'\n'
  expected+="./usr/share/doc/rizuzov/changelog.gz"$'\n'"./usr/share/lintian/overrides/rizuzov"
  expect_listing "$deb" "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }')" "$expected"
  if command -v lintian > /dev/null; then
    lintian --fail-on error,warning --info "$deb"
  fi
}

package_windows build/windows-x86 "rizuzov-$version-win32"
package_windows build/windows-x64 "rizuzov-$version-win64"
for arch in x86_64:amd64:build/linux-dist aarch64:arm64:build/linux-dist-aarch64; do
  IFS=: read -r machine debian_arch build <<< "$arch"
  install_linux "$build" "$stage/root-$machine"
  package_tar "$stage/root-$machine" "rizuzov-$version-linux-$machine"
  package_deb "$stage/root-$machine" "$debian_arch"
done
rm -rf "$stage"

(cd "$out" && sha256sum -- *.zip *.tar.gz *.deb > SHA256SUMS)
echo "archives in $out (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
