#!/usr/bin/env bash
# The release is signed only with the secret half of the committed rizuzov.pub: with a
# throwaway key pair, tools/check_signing_key.sh refuses the pair's secret key against
# rizuzov.pub and takes it against its own public key, and tools/make_release.sh refuses it
# before building anything, unless RIZUZOV_MINISIGN_PUBLIC_KEY names the pair's public key;
# without a key it says before building that the release will be unsigned.
# make_release.sh runs in a scratch copy of the script, with a cmake that only says it was
# called, so that nothing is built.
#
# Usage: tests/package/check_signing_key.sh SOURCE_DIR
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -G -W -p "$work/throwaway.pub" -s "$work/throwaway.key" > /dev/null

# The pair's secret key against the committed public key, and against its own.
if "$source_dir/tools/check_signing_key.sh" "$work/throwaway.key" "$source_dir/rizuzov.pub" 2> "$work/err"; then
  fail "check_signing_key.sh took a throwaway key for the one of rizuzov.pub"
fi
grep -q "^refusing to sign: .* is not the one of .*rizuzov.pub (key id $(sed -n '1s/.* //p' "$source_dir/rizuzov.pub"))\$" \
  "$work/err" || fail "check_signing_key.sh said: $(cat "$work/err")"
"$source_dir/tools/check_signing_key.sh" "$work/throwaway.key" "$work/throwaway.pub" ||
  fail "check_signing_key.sh refused a key against its own public half"

# make_release.sh, from a scratch repository holding the script, its helper and the key.
mkdir -p "$work/repo/tools" "$work/bin"
cp "$source_dir/tools/make_release.sh" "$source_dir/tools/check_signing_key.sh" "$work/repo/tools/"
cp "$source_dir/rizuzov.pub" "$work/repo/"
git -C "$work/repo" init -q
git -C "$work/repo" add .
git -C "$work/repo" -c user.name=test -c user.email=test@example.org commit -q -m scratch
printf '#!/bin/sh\necho "cmake called" >&2\nexit 97\n' > "$work/bin/cmake"
chmod +x "$work/bin/cmake"
release() { PATH="$work/bin:$PATH" "$work/repo/tools/make_release.sh" > "$work/out" 2>&1; }
if RIZUZOV_MINISIGN_KEY="$work/throwaway.key" release; then
  fail "make_release.sh went on with a throwaway key"
fi
grep -q "^refusing to sign: " "$work/out" || fail "make_release.sh did not refuse the key: $(cat "$work/out")"
[ ! -e "$work/repo/build" ] || fail "make_release.sh started building before it refused the key"
# With the override the check passes and the build starts (here: the stand-in cmake).
if RIZUZOV_MINISIGN_KEY="$work/throwaway.key" RIZUZOV_MINISIGN_PUBLIC_KEY="$work/throwaway.pub" release; then
  fail "the stand-in cmake did not stop make_release.sh"
fi
grep -q "refusing" "$work/out" && fail "make_release.sh refused a key with RIZUZOV_MINISIGN_PUBLIC_KEY naming its pair"
grep -q "cmake called" "$work/out" ||
  fail "make_release.sh did not go on to build with RIZUZOV_MINISIGN_PUBLIC_KEY: $(cat "$work/out")"
grep -q "UNSIGNED" "$work/out" && fail "make_release.sh called a release with a key unsigned"
# Without a key it builds an unsigned release, and says so before it builds.
if release; then
  fail "the stand-in cmake did not stop make_release.sh"
fi
grep -q "UNSIGNED" "$work/out" || fail "make_release.sh did not say the release is unsigned: $(cat "$work/out")"

[ "$failures" -eq 0 ] && echo "ok: only the secret half of rizuzov.pub (or of RIZUZOV_MINISIGN_PUBLIC_KEY) signs"
exit "$((failures > 0))"
