#!/usr/bin/env bash
# Builds the release archives: rizuzov-<version>-win32.zip, rizuzov-<version>-win64.zip and
# rizuzov-<version>-linux-x86_64.tar.gz in build/release-archives/, each holding the stripped
# executable and README.md. No verification point goes in: the installer adds the real one
# beside the executable.
#
# Usage: tools/make_release.sh   (needs cmake, ninja, g++ and the MinGW-w64 g++ compilers)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

for preset in windows-x86 windows-x64 linux-dist; do
  echo "== building $preset"
  cmake --workflow --preset "$preset" > "build/make-release-$preset.log" 2>&1 ||
    { tail -n 40 "build/make-release-$preset.log" >&2; exit 1; }
done

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1; }
version=$(cache_value build/linux-dist CMAKE_PROJECT_VERSION)
[ -n "$version" ] || { echo "no project version in build/linux-dist" >&2; exit 1; }

out="$source_dir/build/release-archives"
stage="$out/stage"
rm -rf "$out"
mkdir -p "$stage"

# package BUILD_DIR EXECUTABLE NAME FORMAT
package() {
  local build="$1" executable="$2" name="$3" format="$4"
  local dir="$stage/$name"
  mkdir -p "$dir"
  local strip
  strip=$(cache_value "$build" CMAKE_STRIP)
  "$strip" -o "$dir/$executable" "$build/$executable"
  cp README.md "$dir/README.md"
  (cd "$stage" &&
    if [ "$format" = zip ]; then
      cmake -E tar cf "$out/$name.zip" --format=zip "$name"
    else
      cmake -E tar czf "$out/$name.tar.gz" "$name"
    fi)
}

package build/windows-x86 rizuzov.exe "rizuzov-$version-win32" zip
package build/windows-x64 rizuzov.exe "rizuzov-$version-win64" zip
package build/linux-dist rizuzov "rizuzov-$version-linux-x86_64" tar.gz
rm -rf "$stage"

# The archives hold exactly the executable and the README, and never a point file.
for archive in "$out"/*; do
  listing=$(cmake -E tar tf "$archive" | grep -v '/$')
  if grep -qi 'verification_point' <<< "$listing" || [ "$(wc -l <<< "$listing")" -ne 2 ]; then
    echo "unexpected content in $archive:" >&2
    echo "$listing" >&2
    exit 1
  fi
  echo "$(basename "$archive"): $(tr '\n' ' ' <<< "$listing")"
done
(cd "$out" && sha256sum -- * > SHA256SUMS)
echo "archives in $out"
