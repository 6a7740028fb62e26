#!/usr/bin/env bash
# Checks that a Windows executable is a console program of the given PE kind that imports
# only DLLs every Windows has: no MinGW runtime DLL (libstdc++, libgcc_s, libwinpthread).
#
# Usage: tests/windows/check_pe.sh EXE pe32|pe32+
set -euo pipefail
if [ "$#" -ne 2 ]; then
  echo "usage: $0 EXE pe32|pe32+" >&2
  exit 2
fi
exe="$1"
case "$2" in
  pe32) magic="010b" ;;
  pe32+) magic="020b" ;;
  *) echo "unknown PE kind: $2" >&2; exit 2 ;;
esac
objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
headers=$("$objdump" -p "$exe")
grep -E '^Magic|^Subsystem|DLL Name' <<< "$headers"

failed=0
grep -Eq "^Magic[[:space:]]+$magic" <<< "$headers" || { echo "not $2" >&2; failed=1; }
grep -Eq '^Subsystem[[:space:]]+00000003' <<< "$headers" || { echo "not a console program" >&2; failed=1; }
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<< "$headers")
[ -n "$imports" ] || { echo "no imports found" >&2; failed=1; }
while read -r dll; do
  [ -z "$dll" ] && continue
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
    *) echo "imports a DLL a bare Windows lacks: $dll" >&2; failed=1 ;;
  esac
done <<< "$imports"
[ "$failed" -eq 0 ] && echo "$exe: $2 console program, system DLLs only"
exit "$failed"
