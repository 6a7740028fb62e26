#!/bin/sh
# The curl line from docs/operators.md, for each file: one JSON answer a line.
# Usage: validate_curl.sh URL FILE...
set -eu
url=$1
shift
for file in "$@"; do
  curl -sS --fail --max-time 20 -F "igcfile=@$file" -F "ref=$(basename "$file")" "$url"
  echo
done
