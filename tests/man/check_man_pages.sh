#!/usr/bin/env bash
# Checks manual pages with both formatters' linters: groff (all warnings) and mandoc (lint,
# style messages included). Any message fails the check, so a page stays clean for both.
#
# Usage: tests/man/check_man_pages.sh PAGE...
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 PAGE..." >&2; exit 2; }

status=0
for page in "$@"; do
  messages=$(groff -ww -man -z "$page" 2>&1 && mandoc -T lint -W style "$page" 2>&1) ||
    status=1
  if [ -n "$messages" ]; then
    printf '%s\n' "$messages" >&2
    status=1
  fi
done
exit "$status"
