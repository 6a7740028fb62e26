#!/usr/bin/env bash
# Checks a signed release as a user checks a download: minisign verifies SHA256SUMS with the
# public key, and sha256sum finds every archive listed intact. So that the check cannot pass
# blindly, a SHA256SUMS with one digit changed, and the right file with another key, must
# both be refused.
#
# Usage: tests/package/check_signature.sh RELEASE_DIR PUBLIC_KEY   (minisign -G -p PUBLIC_KEY)
set -euo pipefail
[ "$#" -eq 2 ] || { echo "usage: $0 RELEASE_DIR PUBLIC_KEY" >&2; exit 2; }
release_dir=$(realpath "$1")
public_key=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

if minisign -Vm "$release_dir/SHA256SUMS" -p "$public_key"; then
  echo "ok: SHA256SUMS.minisig verifies with $public_key"
else
  echo "FAILED: SHA256SUMS does not verify with $public_key" >&2; failures=$((failures + 1))
fi
(cd "$release_dir" && sha256sum --quiet -c SHA256SUMS) && echo "ok: every archive matches SHA256SUMS" ||
  { echo "FAILED: an archive does not match SHA256SUMS" >&2; failures=$((failures + 1)); }

cp "$release_dir/SHA256SUMS" "$release_dir/SHA256SUMS.minisig" "$work/"
# The first digit of the first sum, changed.
sed -i '1s/^0/#/; 1s/^[1-9a-f]/0/; 1s/^#/1/' "$work/SHA256SUMS"
if minisign -Vm "$work/SHA256SUMS" -p "$public_key" > /dev/null 2>&1; then
  echo "FAILED: a changed SHA256SUMS verifies" >&2; failures=$((failures + 1))
else
  echo "ok: a changed SHA256SUMS is refused"
fi
minisign -G -W -p "$work/other.pub" -s "$work/other.key" > /dev/null
if minisign -Vm "$release_dir/SHA256SUMS" -p "$work/other.pub" > /dev/null 2>&1; then
  echo "FAILED: SHA256SUMS verifies with another key" >&2; failures=$((failures + 1))
else
  echo "ok: another key is refused"
fi
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
