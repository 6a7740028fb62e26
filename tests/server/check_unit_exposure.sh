#!/bin/sh
# The systemd unit's exposure as systemd-analyze rates it, offline: at most 2.0 ("OK").
# Usage: check_unit_exposure.sh UNIT_FILE
set -eu
report=$(systemd-analyze security --offline=true "$1" 2>&1) || true
level=$(printf '%s\n' "$report" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$level" ] || { printf '%s\n' "$report" >&2; echo "no exposure level reported" >&2; exit 1; }
echo "exposure $level"
awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }' || { printf '%s\n' "$report" | grep -v '^✓' >&2; exit 1; }
