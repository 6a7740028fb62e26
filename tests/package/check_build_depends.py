"""docs/packaging.md's apt-get line for the package build installs what debian/control's
Build-Depends asks for (debhelper for debhelper-compat, every architecture's packages), and
besides those only the tools the build takes for granted: dpkg-dev (dpkg-buildpackage), g++
(build-essential) and git (tools/make_orig_tarball.sh).

Usage: check_build_depends.py SOURCE_DIR
"""
import os
import re
import sys

source_dir = sys.argv[1]
with open(os.path.join(source_dir, "debian", "control"), encoding="utf-8") as f:
    control = f.read()
# The field and its continuation lines (those starting with a space).
field = re.search(r"^Build-Depends:(.*(?:\n .*)*)", control, re.M).group(1)
wanted = set()
for relation in field.replace("\n", " ").split(","):
    # "name (>= 1) [amd64]", or alternatives "a | b": the first is what apt installs.
    name = relation.split("|")[0].split()[0]
    wanted.add("debhelper" if name == "debhelper-compat" else name)
wanted |= {"dpkg-dev", "g++", "git"}

with open(os.path.join(source_dir, "docs", "packaging.md"), encoding="utf-8") as f:
    page = f.read()
block = re.search(r"```sh\n(sudo apt-get install [^`]*?)\ndpkg-buildpackage -us -uc -b", page)
if not block:
    sys.exit("FAILED: docs/packaging.md has no apt-get line before dpkg-buildpackage -us -uc -b")
listed = set(block.group(1).replace("\\\n", " ").split()[3:])
if listed != wanted:
    print(f"FAILED: docs/packaging.md lacks {sorted(wanted - listed)}, lists more: {sorted(listed - wanted)}")
    sys.exit(1)
print(f"docs/packaging.md installs the {len(wanted)} packages the build needs")
