#!/usr/bin/env bash
# Writes the upstream tarball the Debian source package (3.0 (quilt)) is built against,
# rizuzov_<version>.orig.tar.gz, into DEST_DIR (default: the directory above the sources,
# where dpkg-source looks for it): the committed HEAD without debian/, which the source
# package carries in its own tarball. The same commit gives the same bytes (git's time stamps
# are the commit's; gzip -n stores no name or time).
#
# Usage: tools/make_orig_tarball.sh [DEST_DIR]
# Then, from the top of a clean clone: dpkg-source -b .
set -euo pipefail
cd "$(dirname "$0")/.."
dest=${1:-..}
deb_version=$(dpkg-parsechangelog -S Version)
version=${deb_version%-*}
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not in the tarball; dpkg-source will refuse them" >&2
fi
git archive --format=tar --prefix="rizuzov-$version/" HEAD -- . ':(exclude)debian' |
  gzip -n -9 > "$dest/rizuzov_$version.orig.tar.gz"
echo "$dest/rizuzov_$version.orig.tar.gz"
