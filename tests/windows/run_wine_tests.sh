#!/usr/bin/env bash
# Runs one set of fixtures through the Linux rizuzov and the 64-bit Windows rizuzov.exe
# under wine64 and checks that both write the expected line (CR LF on Windows, LF on Linux),
# nothing on standard error, and exit with the expected status. Then rizuzov-explain on both,
# over a zip and a gzip file on two jobs: the same rows, in the same order.
#
# Usage: tests/windows/run_wine_tests.sh BUILD_DIR_LINUX BUILD_DIR_WIN64
#   BUILD_DIR_LINUX: a Linux build with the tests (rizuzov, rizuzov-explain, tests/sign_fixture).
#   BUILD_DIR_WIN64: the windows-x64 build (rizuzov.exe, rizuzov-explain.exe and their
#   verification_point.hex).
# Environment: WINE (the wine64 loader; found when unset), WINEPREFIX (default: a prefix
# inside BUILD_DIR_WIN64, made on the first run, which takes a while).
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: $0 BUILD_DIR_LINUX BUILD_DIR_WIN64" >&2
  exit 2
fi
linux_build=$(cd "$1" && pwd)
win_build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

linux_exe="$linux_build/rizuzov"
win_exe="$win_build/rizuzov.exe"
linux_explain="$linux_build/rizuzov-explain"
win_explain="$win_build/rizuzov-explain.exe"
signer="$linux_build/tests/sign_fixture"
for needed in "$linux_exe" "$win_exe" "$linux_explain" "$win_explain" "$signer" \
              "$linux_build/verification_point.hex" "$win_build/verification_point.hex"; do
  [ -f "$needed" ] || { echo "missing: $needed" >&2; exit 2; }
done
# Fixtures are signed for the point beside the Linux executable; the Windows build must
# carry the same one beside its .exe.
point_file="$linux_build/verification_point.hex"
cmp -s "$point_file" "$win_build/verification_point.hex" ||
  { echo "the two builds carry different verification points" >&2; exit 2; }

wine="${WINE:-}"
if [ -z "$wine" ]; then
  for candidate in "$(command -v wine64 || true)" /usr/lib/wine/wine64 "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine="$candidate"; break; fi
  done
fi
[ -n "$wine" ] || { echo "wine64 not found (Debian package wine64)" >&2; exit 2; }
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)

export WINEPREFIX="${WINEPREFIX:-$win_build/wine-prefix}"
export WINEDEBUG=-all
# Wine turns the command line into UTF-16 by the locale's character set.
export LC_ALL=C.UTF-8
work="$win_build/wine-tests"
rm -rf "$work"
mkdir -p "$work/fixtures" "$work/a directory"

stop_wineserver() {
  if [ -n "$wineserver" ]; then WINEPREFIX="$WINEPREFIX" timeout 30 "$wineserver" -k 2>/dev/null || true; fi
}
trap stop_wineserver EXIT

# The first start makes the prefix; the server then stays up for the runs that follow.
echo "starting wine (prefix $WINEPREFIX)"
start=$(date +%s)
timeout 600 "$wine" "$win_exe" >/dev/null 2>"$work/wine-start.log" || true
[ -n "$wineserver" ] && timeout 30 "$wineserver" -p 60 2>/dev/null || true
echo "wine ready after $(( $(date +%s) - start )) s"

# ---- Fixtures ----
f="$work/fixtures"
sign() { "$signer" "$1" "$2" "$point_file"; }
# The recorder code becomes KZM, the recorder's own G lines go.
rehead() { sed -E -e 's/^A[A-Za-z0-9]{3}/AKZM/' -e '/^G/d' "$1" > "$2"; }
# The first B record with its tenth character (a latitude digit) changed.
doctor() {
  awk '!done && /^B/ { d = substr($0, 10, 1); $0 = substr($0, 1, 9) ((d + 1) % 10) substr($0, 11); done = 1 } { print }' \
    "$1" > "$2"
}

cases=()  # "name|expected status|argument..." with arguments separated by '|'
add() { local IFS='|'; cases+=("$*"); }

for real in "$source_dir"/tests/data/igc-real/*.igc; do
  base=$(basename "$real" .igc)
  rehead "$real" "$f/$base.unsigned"
  sign "$f/$base.unsigned" "$f/$base-signed.igc"
  add "$base signed" 1 "$f/$base-signed.igc"
  add "$base original (recorder code not KZM)" 101 "$real"
done

base="$f/aerofiles-skydrop-2019-04-15"  # CR LF line ends
doctor "$base-signed.igc" "$f/doctored.igc"
cmp -s "$base-signed.igc" "$f/doctored.igc" && { echo "doctoring changed nothing" >&2; exit 2; }
add "one B digit changed" 2 "$f/doctored.igc"
{ cat "$base-signed.igc"; grep -m1 '^B' "$base-signed.igc"; } > "$f/b-after-g.igc"
add "B record after the security record" 2 "$f/b-after-g.igc"
sed 's/\r$//' "$base-signed.igc" > "$f/lf.igc"
add "signed with CR LF, read with LF" 1 "$f/lf.igc"
sed 's/$/\r/' "$f/igc-parser-lad_lod_extensions-signed.igc" > "$f/crlf.igc"
add "signed with LF, read with CR LF" 1 "$f/crlf.igc"
# A lone CR ends a line too (text_reader.h), so a file with CR line ends keeps its lines.
printf 'AKZM001\rHFDTE010120\rB1101355206343N00006198WA0058700558\r' > "$f/cr.unsigned"
sign "$f/cr.unsigned" "$f/cr.igc"
add "CR line ends only" 1 "$f/cr.igc"
tr '\n' '\r' < "$f/lf.igc" > "$f/cr-flight.igc"
add "signed with CR LF, read with CR" 1 "$f/cr-flight.igc"
doctor "$f/lf.igc" "$f/lf-doctored.tmp"
tr '\n' '\r' < "$f/lf-doctored.tmp" > "$f/cr-doctored.igc"
add "CR line ends, one B digit changed" 2 "$f/cr-doctored.igc"
# 0x1A ends text-mode input before the security record and hides it; after it, reading goes
# on past a 0x1A, so a B record behind one still fails the file.
{ grep -v '^G' "$base-signed.igc"; printf '\032'; grep '^G' "$base-signed.igc"; } > "$f/ctrl-z-before-g.igc"
add "0x1A before the security record" 2 "$f/ctrl-z-before-g.igc"
{ cat "$base-signed.igc"; printf '\032'; grep -m1 '^B' "$base-signed.igc"; } > "$f/ctrl-z-after-g.igc"
add "0x1A, then a B record, after the security record" 2 "$f/ctrl-z-after-g.igc"
{ cat "$base-signed.igc"; printf '\032'; } > "$f/ctrl-z-trailing.igc"
add "a trailing 0x1A" 1 "$f/ctrl-z-trailing.igc"
# White space inside a fix shifts its columns for other readers: it fails the file.
awk '!done && /^B/ { $0 = substr($0, 1, 20) "  " substr($0, 21); done = 1 } { print }' \
  "$base-signed.igc" > "$f/broken-fix.igc"
add "two spaces inside a fix" 2 "$f/broken-fix.igc"
: > "$f/empty.igc"
add "empty file" 2 "$f/empty.igc"
cp "$f/lf.igc" "$f/Flug-Zürich-Ø.igc"
add "name with Latin-1 letters" 1 "$f/Flug-Zürich-Ø.igc"
cp "$f/lf.igc" "$f/Полёт-航迹.igc"
add "name outside any ANSI code page" 1 "$f/Полёт-航迹.igc"
add "missing file" 100 "$f/no-such-file.igc"
add "directory" 100 "$work/a directory"
add "no argument" 100
add "two arguments" 100 "$f/lf.igc" "$f/lf.igc"

# ---- Runs ----
line_for() {
  case "$1" in
    1) echo "RIZUZOV:PASSED,1" ;;
    2) echo "RIZUZOV::FAILED,2" ;;
    100) echo "RIZUZOV:ERROR,100" ;;
    101) echo "RIZUZOV:ERROR,101" ;;
    200) echo "RIZUZOV:ERROR,200" ;;
  esac
}
windows_path() { local p="$1"; printf 'Z:%s' "${p//\//\\}"; }

passed=0
failed=0
out="$work/out"
for entry in "${cases[@]}"; do
  IFS='|' read -r -a fields <<< "$entry"
  name="${fields[0]}"
  expected="${fields[1]}"
  linux_args=("${fields[@]:2}")
  win_args=()
  for arg in "${linux_args[@]}"; do win_args+=("$(windows_path "$arg")"); done

  set +e
  timeout 60 "$linux_exe" "${linux_args[@]}" > "$out.linux" 2> "$out.linux.err"
  linux_status=$?
  timeout 60 "$wine" "$win_exe" "${win_args[@]}" > "$out.win" 2> "$out.win.err"
  win_status=$?
  set -e

  want=$(line_for "$expected")
  problems=()
  [ "$linux_status" = "$expected" ] || problems+=("linux status $linux_status")
  [ "$win_status" = "$expected" ] || problems+=("windows status $win_status")
  cmp -s "$out.linux" <(printf '%s\n' "$want") ||
    problems+=("linux wrote $(od -An -c "$out.linux" | tr -s ' ' | head -c 80)")
  cmp -s "$out.win" <(printf '%s\r\n' "$want") ||
    problems+=("windows wrote $(od -An -c "$out.win" | tr -s ' ' | head -c 80)")
  # The same line once the Windows line end is taken off.
  cmp -s "$out.linux" <(sed 's/\r$//' "$out.win") || problems+=("the lines differ")
  [ -s "$out.linux.err" ] && problems+=("linux wrote to stderr")
  [ -s "$out.win.err" ] && problems+=("windows wrote to stderr: $(head -c 200 "$out.win.err")")

  if [ "${#problems[@]}" -eq 0 ]; then
    passed=$((passed + 1))
    printf 'ok    %-52s %-18s %s\n' "$name" "$want" "$expected"
  else
    failed=$((failed + 1))
    printf 'FAIL  %-52s expected %s: %s\n' "$name" "$expected" "$(IFS=';'; echo "${problems[*]}")"
  fi
done

# ---- rizuzov-explain: archives on two jobs ----
# A competition day as a scorer gets it: a zip (written by Python's zipfile, deflated) of a
# good flight and a doctored one, and a late flight gzipped. On two jobs the rows must come in
# input order with the verdicts the fixtures were made to have, the same bytes on both
# systems (CSV ends its rows in CR LF on both), and the exit status 1: not every file passed.
day="$work/day"
mkdir -p "$day"
cp "$f/aerofiles-xctrack-2020-09-04-signed.igc" "$day/good.igc"
cp "$f/doctored.igc" "$day/doctored.igc"
cp "$f/igc-parser-lad_lod_extensions-signed.igc" "$day/late.igc"
(cd "$day" && python3 -c '
import sys, zipfile
with zipfile.ZipFile("day.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for name in sys.argv[1:]:
        z.write(name)
' good.igc doctored.igc && gzip -n -k late.igc)
# file, status, SHA-256 of the bytes (sha256sum's), one row each in input order.
expected_rows=$(cd "$day" && for entry in "day.zip:good.igc 1" "day.zip:doctored.igc 2" "late.igc.gz 1"; do
  name=${entry% *} file=${name#day.zip:}
  printf '%s,%s,%s\n' "$name" "${entry#* }" "$(sha256sum "${file%.gz}" | cut -d' ' -f1)"
done)

explain_case() {
  local name="$1" form="$2" problems=() linux_status win_status rows
  set +e
  (cd "$day" && timeout 60 "$linux_explain" "$form" --jobs 2 day.zip late.igc.gz) > "$out.linux" 2> "$out.linux.err"
  linux_status=$?
  (cd "$day" && timeout 60 "$wine" "$win_explain" "$form" --jobs 2 day.zip late.igc.gz) > "$out.win" 2> "$out.win.err"
  win_status=$?
  set -e
  [ "$linux_status" = 1 ] || problems+=("linux status $linux_status")
  [ "$win_status" = 1 ] || problems+=("windows status $win_status")
  if [ "$form" = --csv ]; then
    cmp -s "$out.linux" "$out.win" || problems+=("the tables differ: $(cmp "$out.linux" "$out.win" 2>&1 | head -c 120 || true)")
    rows=$(python3 -c '
import csv, sys
with open(sys.argv[1], newline="", encoding="utf-8") as table:
    for row in csv.DictReader(table):
        print(row["file"], row["status"], row["sha256"], sep=",")
' "$out.win" 2>&1) || rows="not a table: $rows"
  else
    sed 's/\r$//' "$out.win" | cmp -s "$out.linux" - || problems+=("the objects differ once CR LF is LF")
    rows=$(python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    o = json.loads(line)
    if "file" in o:
        print(o["file"], o["status"], o["sha256"], sep=",")
' "$out.win" 2>&1) || rows="not JSON Lines: $rows"
  fi
  [ "$rows" = "$expected_rows" ] || problems+=("rows $(echo "$rows" | tr "\n" ";" | head -c 300 || true)")
  [ -s "$out.linux.err" ] && problems+=("linux wrote to stderr: $(head -c 200 "$out.linux.err")")
  [ -s "$out.win.err" ] && problems+=("windows wrote to stderr: $(head -c 200 "$out.win.err")")
  if [ "${#problems[@]}" -eq 0 ]; then
    passed=$((passed + 1))
    printf 'ok    %-52s %s\n' "$name" "$(echo "$rows" | cut -d, -f2 | tr '\n' ' ')"
  else
    failed=$((failed + 1))
    printf 'FAIL  %-52s %s\n' "$name" "$(IFS=';'; echo "${problems[*]}")"
  fi
}
explain_case "explain --csv --jobs 2: a zip of two, a gzip" --csv
explain_case "explain --json --jobs 2: a zip of two, a gzip" --json

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
