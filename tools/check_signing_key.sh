#!/usr/bin/env bash
# Refuses a minisign secret key whose public half is not PUBLIC_KEY: it signs a probe with
# SECRET_KEY and verifies the signature with PUBLIC_KEY, so a release is never signed with a
# key its users cannot check. minisign asks for the password of a key made with one.
#
# Usage: tools/check_signing_key.sh SECRET_KEY PUBLIC_KEY
# Exit status: 0 when they are one pair, 1 when not (a line on stderr names both key ids).
set -euo pipefail
[ "$#" -eq 2 ] || { echo "usage: $0 SECRET_KEY PUBLIC_KEY" >&2; exit 2; }
secret_key=$1
public_key=$2
[ -r "$public_key" ] || { echo "cannot read the public key $public_key" >&2; exit 1; }
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo "rizuzov signing key probe" > "$probe/probe"
minisign -S -s "$secret_key" -m "$probe/probe" -x "$probe/probe.minisig" > /dev/null ||
  { echo "cannot sign with $secret_key" >&2; exit 1; }
if ! minisign -V -q -p "$public_key" -m "$probe/probe" -x "$probe/probe.minisig" > /dev/null 2>&1; then
  # The key id of a signature and of a public key: bytes 2 to 9 of their base64 line,
  # little-endian, as minisign prints it.
  key_id() { sed -n 2p "$1" | base64 -d 2> /dev/null | head -c 10 | tail -c 8 | od -An -tx1 |
             tr -d ' \n' | fold -w2 | tac | tr -d '\n' | tr a-f A-F; }
  echo "refusing to sign: the secret key $secret_key (key id $(key_id "$probe/probe.minisig"))" \
       "is not the one of $public_key (key id $(key_id "$public_key"))" >&2
  exit 1
fi
