#!/usr/bin/env bash
# tools/make_orig_tarball.sh fails loudly and leaves no tarball when git is missing or the
# sources are no clone (dpkg-source takes any file of that name for the upstream sources),
# and writes one that gzip and tar read when all is there.
#
# Usage: tests/package/check_orig_tarball.sh SOURCE_DIR
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A PATH with every tool the script calls but git.
mkdir "$work/bin" "$work/out"
for tool in bash dirname gzip dpkg-parsechangelog perl mv rm env; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
if PATH="$work/bin" bash "$source_dir/tools/make_orig_tarball.sh" "$work/out" 2> "$work/err"; then
  fail "without git the script succeeded"
fi
grep -q "git is not installed" "$work/err" || fail "without git it said: $(cat "$work/err")"
[ -z "$(ls -A "$work/out")" ] || fail "without git it left $(ls -A "$work/out")"

# The script and debian/changelog in a directory that is no clone.
mkdir -p "$work/copy/tools" "$work/copy/debian"
cp "$source_dir/tools/make_orig_tarball.sh" "$work/copy/tools/"
cp "$source_dir/debian/changelog" "$work/copy/debian/"
if GIT_CEILING_DIRECTORIES="$work" "$work/copy/tools/make_orig_tarball.sh" "$work/out" 2> "$work/err"; then
  fail "outside a clone the script succeeded"
fi
grep -q "is not a git clone" "$work/err" || fail "outside a clone it said: $(cat "$work/err")"
[ -z "$(ls -A "$work/out")" ] || fail "outside a clone it left $(ls -A "$work/out")"

# In the sources' own clone: a tarball that reads back, without debian/.
if git -C "$source_dir" rev-parse --verify --quiet HEAD > /dev/null; then
  written=$("$source_dir/tools/make_orig_tarball.sh" "$work/out" 2> /dev/null)
  tar -tzf "$written" > "$work/list" || fail "the tarball does not read back"
  grep -q "/CMakeLists.txt$" "$work/list" || fail "the tarball holds no CMakeLists.txt"
  ! grep -q "/debian/" "$work/list" || fail "the tarball holds debian/"
  [ "$(ls -A "$work/out")" = "$(basename "$written")" ] || fail "it left $(ls -A "$work/out")"
fi
[ "$failures" -eq 0 ] && echo "make_orig_tarball.sh: refuses without git and outside a clone, leaving nothing"
exit $((failures > 0))
