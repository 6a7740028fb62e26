#!/usr/bin/env bash
# Writes the upstream tarball the Debian source package (3.0 (quilt)) is built against,
# rizuzov_<version>.orig.tar.gz, into DEST_DIR (default: the directory above the sources,
# where dpkg-source looks for it): the committed HEAD without debian/, which the source
# package carries in its own tarball. The same commit gives the same bytes (git's time stamps
# are the commit's; gzip -n stores no name or time). Needs git and dpkg-dev, and a clone.
# On any failure it leaves no tarball behind: dpkg-source would take a broken one for the
# upstream sources.
#
# Usage: tools/make_orig_tarball.sh [DEST_DIR]
# Then, from the top of a clean clone: dpkg-source -b .
set -euo pipefail
cd "$(dirname "$0")/.."
dest=${1:-..}
for tool in git dpkg-parsechangelog gzip; do
  if ! command -v "$tool" > /dev/null; then
    echo "make_orig_tarball.sh: $tool is not installed (Debian: git, dpkg-dev, gzip); no tarball written" >&2
    exit 1
  fi
done
if ! git rev-parse --verify --quiet HEAD > /dev/null; then
  echo "make_orig_tarball.sh: $(pwd) is not a git clone with a commit; no tarball written" >&2
  exit 1
fi
deb_version=$(dpkg-parsechangelog -S Version)
version=${deb_version%-*}
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not in the tarball; dpkg-source will refuse them" >&2
fi
tarball="$dest/rizuzov_$version.orig.tar.gz"
# Written aside and renamed once complete, so that a failure leaves nothing.
partial="$tarball.partial"
trap 'rm -f "$partial"' EXIT
git archive --format=tar --prefix="rizuzov-$version/" HEAD -- . ':(exclude)debian' |
  gzip -n -9 > "$partial"
mv "$partial" "$tarball"
trap - EXIT
echo "$tarball"
