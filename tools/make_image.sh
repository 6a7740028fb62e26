#!/usr/bin/env bash
# Builds the container image of rizuzov-server, an OCI image of one layer, in
# build/image/: rizuzov-server-<version>-oci.tar (an oci-archive, for "podman load" or
# "skopeo copy"), and the layout it holds in build/image/layout/.
#
# The image holds the server built by the server-image preset (libarchive, its decompressors,
# zlib and the C++ runtime linked in; the LGPL libraries shared; release flags, no point),
# stripped, and exactly the shared objects it loads (ldd), at the paths the loader looks for
# them, with a stand-in for GnuTLS (server/image/gnutls_stub.c), which it never calls, and
# NOTICES and LICENSE; no shell, no package manager. It runs as user 65532, writes nothing (a read-only root is fine), listens on
# 0.0.0.0:8080 and takes the point from /run/secrets/verification_point.hex (mount it there).
# The health check runs rizuzov-server --health-check against /healthz.
#
# The bytes depend only on the committed sources and the build tools: every time is the last
# commit's (SOURCE_DATE_EPOCH), members are in name order with owner root, gzip writes no
# name or time, the JSON is canonical. Two builds give the same digest. The image is then
# checked: skopeo inspect reads it, umoci unpacks it, and its entry point, run under chroot as
# the image's user with the demo point mounted as a secret, must pass the example flight.
#
# Usage: tools/make_image.sh
# Environment: RIZUZOV_IMAGE_SOURCE  the URL of the project's source repository, for the
#   org.opencontainers.image.source label (default: none, and no label: the project publishes
#   no repository URL, and the label is meant to hold one).
# Needs cmake, ninja, g++, libmicrohttpd-dev, libarchive-dev and its static
# dependencies, python3, skopeo, umoci, curl, and root for the check (chroot, a read-only
# bind mount); without root the check is left out, with a note.
set -euo pipefail
cd "$(dirname "$0")/.."

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C
umask 022
[ "$(dpkg --print-architecture)" = amd64 ] || { echo "$0: builds the amd64 image only" >&2; exit 1; }

mkdir -p build
log=build/make-image.log
{ cmake --preset server-image --fresh && cmake --build --preset server-image; } > "$log" 2>&1 ||
  { tail -n 40 "$log" >&2; exit 1; }
program=build/server-image/rizuzov-server
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' build/server-image/CMakeCache.txt)
revision=$(git rev-parse HEAD)

out=build/image
root=$out/root
rm -rf "$out"
mkdir -p "$root"
strip --remove-section=.comment -o "$root/rizuzov-server" "$program"
# Debian's libmicrohttpd is built with TLS and names libgnutls.so.30, which names p11-kit,
# nettle, hogweed, gmp, idn2, unistring and tasn1 (and p11-kit ffi): about 6 MB the server,
# plain HTTP behind a proxy, never calls. The image holds server/image/gnutls_stub.c in its
# place: every entry point libmicrohttpd imports, its set-up and tear-down doing nothing and
# the rest ending the process. It must provide all of them at their versions.
stub_dir=$PWD/$out/gnutls-stub
mkdir -p "$stub_dir"
gnutls=$(ldd "$program" | awk '$1 == "libgnutls.so.30" { print $3 }')
microhttpd=$(ldd "$program" | awk '$1 ~ /^libmicrohttpd\.so/ { print $3 }')
gcc -shared -fPIC -O2 -Wl,-soname,libgnutls.so.30 -Wl,--version-script=server/image/gnutls_stub.map \
  -Wl,--build-id=sha1 -o "$stub_dir/libgnutls.so.30" server/image/gnutls_stub.c
strip --remove-section=.comment "$stub_dir/libgnutls.so.30"
imported=$(objdump -T "$microhttpd" | awk '/\*UND\*/ && $NF ~ /^gnutls_/ { print $(NF-1), $NF }' | sort)
provided=$(objdump -T "$stub_dir/libgnutls.so.30" | awk '!/\*UND\*/ && $NF ~ /^gnutls_/ { print $(NF-1), $NF }' |
           sed 's/^\(GNUTLS_[0-9_]*\)/(\1)/' | sort)
missing=$(comm -23 <(echo "$imported") <(echo "$provided"))
[ -z "$missing" ] ||
  { echo "$0: server/image/gnutls_stub lacks what $microhttpd imports: $missing" >&2; exit 1; }
# The shared objects the loader maps with the stub in GnuTLS's place, each under the name it
# is asked for, as a file; the stub where GnuTLS would be.
objects=$(LD_LIBRARY_PATH="$stub_dir" ldd "$program" |
          awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u)
for object in $objects; do
  target=$object
  [ "$object" != "$stub_dir/libgnutls.so.30" ] || target=$gnutls
  mkdir -p "$root$(dirname "$target")"
  cp -L "$object" "$root$target"
done
# Their Debian packages (with the architecture: several may be installed), for the notices;
# the stub is the project's own.
packages=$(for object in $objects; do
             [ "$object" != "$stub_dir/libgnutls.so.30" ] || continue
             dpkg -S "$(readlink -f "$object")" 2>/dev/null || dpkg -S "$object"
           done | sed 's/: .*//' | sort -u)
static_packages=$(for library in archive lzma zstd lz4 bz2 z; do
                    dpkg -S "/usr/lib/x86_64-linux-gnu/lib$library.a"
                  done | sed 's/: .*//'
                  dpkg -S "$(g++ -print-file-name=libstdc++.a)" "$(g++ -print-libgcc-file-name)" |
                    sed 's/: .*//')
tools/write_notices.sh image g++ $packages -- $static_packages > "$root/NOTICES"
# For the release's archive of the program alone.
echo $static_packages > "$out/linked-packages"
cp LICENSE "$root/"
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
# The program, and the loader the kernel runs it with.
chmod 0755 "$root/rizuzov-server" "$root"/lib64/ld-linux-*

created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
tag="rizuzov-server:$version"
python3 - "$out/config.json" "$created" "$SOURCE_DATE_EPOCH" "$version" "$revision" \
  "${RIZUZOV_IMAGE_SOURCE:-}" <<'EOF'
import json, sys
path, created, epoch, version, revision, source = sys.argv[1:7]
labels = {
    "org.opencontainers.image.title": "rizuzov-server",
    "org.opencontainers.image.description":
        "IGC flight-recorder file validation service; mount the point at /run/secrets/verification_point.hex",
    "org.opencontainers.image.version": version,
    "org.opencontainers.image.revision": revision,
    "org.opencontainers.image.licenses": "MIT",
    "org.opencontainers.image.created": created,
}
if source:
    labels["org.opencontainers.image.source"] = source
second = 1_000_000_000
json.dump({
    "created": created,
    "epoch": int(epoch),
    "config": {
        "User": "65532:65532",
        "Entrypoint": ["/rizuzov-server"],
        "Cmd": ["--listen", "0.0.0.0:8080", "--point", "/run/secrets/verification_point.hex"],
        "ExposedPorts": {"8080/tcp": {}},
        "StopSignal": "SIGTERM",
        "Labels": labels,
        # A Docker-format field that the OCI image format does not define: runtimes reading it as
        # OCI ignore it, so docs/operators.md configures the check where the container runs.
        "Healthcheck": {"Test": ["CMD", "/rizuzov-server", "--health-check", "--listen", "127.0.0.1:8080"],
                        "Interval": 30 * second, "Timeout": 10 * second, "StartPeriod": 5 * second,
                        "Retries": 3},
    },
    "annotations": labels,
}, open(path, "w"), sort_keys=True)
EOF
archive="$out/rizuzov-server-$version-oci.tar"
digest=$(python3 tools/write_oci_image.py "$root" "$out/layout" "$archive" "$out/config.json" "$version")
size=$(stat -c %s "$archive")
echo "image $tag: $digest, $size bytes ($(du -sb "$root" | cut -f1) bytes unpacked)"
[ "$size" -lt 10000000 ] || { echo "$0: the image is $size bytes, over 10 MB" >&2; exit 1; }

# The check: skopeo reads the archive as an image, umoci unpacks the layout into a runtime
# bundle, and the bundle's process runs under chroot with its user, its arguments and the
# demo point where a secret is mounted; the example must pass through it, the health check
# must answer, and nothing may be written to the root.
inspect=$(skopeo inspect "oci-archive:$archive")
python3 - "$inspect" "$version" <<'EOF'
import json, sys
image, version = json.loads(sys.argv[1]), sys.argv[2]
assert image["Labels"]["org.opencontainers.image.version"] == version, image["Labels"]
assert image["Os"] == "linux" and image["Architecture"] == "amd64", image
print("skopeo inspect: " + ", ".join(f"{k}={v}" for k, v in sorted(image["Labels"].items())))
EOF
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root: the image's entry point is not run under chroot" >&2
  exit 0
fi
bundle="$out/bundle"
umoci unpack --image "$out/layout:$version" "$bundle" > /dev/null
mkdir -p "$bundle/rootfs/run/secrets"
install -m 0444 config/demo_verification_point.hex "$bundle/rootfs/run/secrets/verification_point.hex"
readarray -t run < <(python3 -c '
import json, sys
process = json.load(open(sys.argv[1]))["process"]
user = process["user"]
print("%d:%d" % (user["uid"], user["gid"]))
for a in process["args"]: print(a)' "$bundle/config.json")
user=${run[0]}
args=("${run[@]:1}")
# Port 0: this machine may be using 8080.
args=("${args[@]/0.0.0.0:8080/127.0.0.1:0}")
before=$(cd "$bundle/rootfs" && find . -newer ../config.json | sort)
server_log=$(mktemp)
# Read-only for the server: the root is mounted again read-only over itself.
mount --bind "$bundle/rootfs" "$bundle/rootfs"
mount -o remount,bind,ro "$bundle/rootfs"
chroot --userspec="$user" "$bundle/rootfs" "${args[@]}" 2> "$server_log" &
server=$!
address=""
for _ in $(seq 100); do
  address=$(sed -n 's/.*listening on \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$server_log")
  [ -n "$address" ] && break
  sleep 0.05
done
status=0
if [ -z "$address" ]; then
  echo "$0: the image's entry point did not start:" >&2; cat "$server_log" >&2; status=1
else
  answer=$(curl -s -F igcfile=@examples/xctrack-2020-09-04.igc "http://$address/api/vali/json")
  grep -q '"status":"IGC_PASSED"' <<< "$answer" ||
    { echo "$0: the image's server did not pass the example: $answer" >&2; status=1; }
  chroot --userspec="$user" "$bundle/rootfs" /rizuzov-server --health-check --listen "$address" ||
    { echo "$0: the image's health check failed" >&2; status=1; }
fi
kill "$server" 2> /dev/null || true
wait "$server" 2> /dev/null || true
# The exited server's mapped files are let go a moment after wait returns (the kernel defers
# that release): the mount can be busy for a tick or two.
for _ in $(seq 20); do
  umount "$bundle/rootfs" 2> /dev/null && break
  sleep 0.1
done
! mountpoint -q "$bundle/rootfs" || umount "$bundle/rootfs"
[ "$(cd "$bundle/rootfs" && find . -newer ../config.json | sort)" = "$before" ] ||
  { echo "$0: something was written into the image's root" >&2; status=1; }
rm -f "$server_log"
[ "$status" -eq 0 ] || exit 1
echo "checked: the entry point under chroot as $user passes the example, /healthz answers"
rm -rf "$bundle"
