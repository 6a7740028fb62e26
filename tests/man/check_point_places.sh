#!/usr/bin/env bash
# The installed manual pages name the places the program itself looks for the verification
# point, as `rizuzov-explain --config` lists them: beside the executable (the page says
# "beside the executable") and the sysconfdir file (named by its path), no other. Each
# page's FILES section, and rizuzov(1)'s lookup, are checked. Pages may be gzipped.
#
# Usage: tests/man/check_point_places.sh RIZUZOV_EXPLAIN PAGE...
set -euo pipefail
[ "$#" -ge 2 ] || { echo "usage: $0 RIZUZOV_EXPLAIN PAGE..." >&2; exit 2; }
explain=$1
shift
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# "  /path/verification_point.hex: absent" lines, in order.
places=$("$explain" --config | sed -n 's/^  \(\/[^:]*verification_point\.hex\): .*/\1/p') || true
[ -n "$places" ] || { echo "FAILED: --config lists no place" >&2; exit 1; }
program_dir=$(dirname "$(realpath "$explain")")
beside=no
system_place=
while IFS= read -r place; do
  if [ "$(dirname "$place")" = "$program_dir" ]; then beside=yes; else system_place=$place; fi
done <<< "$places"

for page in "$@"; do
  text=$(zcat -f "$page" | sed 's/\\-/-/g')
  name=$(basename "$page")
  files=$(sed -n '/^\.SH FILES/,/^\.SH [^F]/p' <<< "$text")
  lookup=$(sed -n '/^\.SH CONFIGURATION/,/^\.SH EXIT/p' <<< "$text" | sed -n '/looked for/,/^\.PP/p')
  sections=("FILES:$files")
  [ -n "$lookup" ] && sections+=("lookup:$lookup")
  for section in "${sections[@]}"; do
    what=${section%%:*}
    body=${section#*:}
    if [ -n "$system_place" ] && ! grep -qF "$system_place" <<< "$body"; then
      fail "$name, $what: does not name $system_place"
    fi
    if grep -q "beside the \(running \)\?executable" <<< "$body"; then says_beside=yes; else says_beside=no; fi
    [ "$says_beside" = "$beside" ] ||
      fail "$name, $what: says beside the executable: $says_beside; the program looks there: $beside"
    others=$(grep -o '/[a-z/]*rizuzov/verification_point\.hex' <<< "$body" | grep -vxF "${system_place:-none}" || true)
    [ -z "$others" ] || fail "$name, $what: names $others, where the program does not look"
  done
done
[ "$failures" -eq 0 ] && echo "the pages name where $explain looks: beside=$beside ${system_place:-no system place}"
exit $((failures > 0))
