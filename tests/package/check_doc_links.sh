#!/usr/bin/env bash
# An installed package's documentation reads as it does in the sources: every relative link
# of every Markdown page in DOC_DIR (README.md's to docs/*.md, SECURITY.md, the examples'
# SOURCES.md, the screenshots) leads to a file there, which is not gzipped away; NEWS.md
# is the package's changelog.gz, where Debian keeps an upstream changelog. The files its
# README.Debian names are there too.
#
# Usage: tests/package/check_doc_links.sh DOC_DIR
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 DOC_DIR" >&2; exit 2; }
doc_dir=$1
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

pages=$(find "$doc_dir" -name '*.md' | sort)
[ -n "$pages" ] || fail "no Markdown page in $doc_dir"
links=0
for page in $pages; do
  for target in $(grep -o '](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/; s/#.*//' | sort -u); do
    case $target in ''|http:*|https:*|mailto:*) continue ;; esac
    links=$((links + 1))
    path=$(dirname "$page")/$target
    if [ "$(basename "$target")" = NEWS.md ] && [ -e "$(dirname "$path")/changelog.gz" ]; then continue; fi
    [ -e "$path" ] || fail "${page#"$doc_dir"/}: the link to $target leads nowhere"
  done
done

if [ -e "$doc_dir/README.Debian" ]; then
  # Names of files (in this directory or below it) the text points a reader to.
  for name in $(grep -o '[A-Za-z0-9_.-]*\.\(md\|gz\|igc\)\b' "$doc_dir/README.Debian" | sort -u); do
    case $name in *.orig.tar.gz) continue ;; esac  # what the builder writes
    if [ "$name" = NEWS.md ] && [ -e "$doc_dir/changelog.gz" ]; then continue; fi
    [ -n "$(find "$doc_dir" -name "$name" -print -quit)" ] ||
      fail "README.Debian names $name, which the package does not ship"
  done
fi
[ "$failures" -eq 0 ] && echo "$doc_dir: $links links, all lead to a file"
exit $((failures > 0))
