#!/usr/bin/env bash
# Installs the rizuzov-server package and checks it as systemd would find it, without
# starting systemd (it does not run in CI's container): the units installed, valid and
# enabled, the service's options on loopback, the note that it waits for a point; the
# service's command line, run as an unprivileged user with the demo point handed over as its
# credential would be, answers a validation. Then purges the package and checks that none of
# its files, enablement links, state or /etc/rizuzov/ is left.
#
# Run as root on a machine where neither rizuzov nor rizuzov-server is installed (CI); it
# refuses otherwise, so that a real installation and its point are never touched.
# Usage: tests/package/check_server_install.sh rizuzov-server_<version>_<arch>.deb
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
package=$(realpath "$1")
cd "$(dirname "$0")/../.."

[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (dpkg -i)" >&2; exit 1; }
for name in rizuzov rizuzov-server; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q installed; then
    echo "$0: $name is installed here already; not touching it" >&2
    exit 1
  fi
done
[ ! -e /etc/rizuzov ] || { echo "$0: /etc/rizuzov exists here; not touching it" >&2; exit 1; }

failures=0
check() {  # check DESCRIPTION COMMAND...
  local description=$1
  shift
  if "$@"; then
    echo "ok: $description"
  else
    echo "FAILED: $description" >&2
    failures=$((failures + 1))
  fi
}

installed=$(dpkg -i "$package" 2>&1) || { echo "$installed" >&2; exit 1; }
echo "$installed"
check "the documentation's links lead to its pages" tests/package/check_doc_links.sh /usr/share/doc/rizuzov-server
check "the postinst says the service waits for its point" \
  grep -q "waiting for /etc/rizuzov/verification_point.hex" <<< "$installed"

units=(/lib/systemd/system/rizuzov-server.service /lib/systemd/system/rizuzov-server.path)
check "the units are installed" test -f "${units[0]}" -a -f "${units[1]}"
# systemd-analyze verify reads the units offline; it checks ExecStart's program exists too.
check "systemd-analyze verify accepts the units" systemd-analyze verify "${units[@]}"
for unit in rizuzov-server.service rizuzov-server.path; do
  check "$unit is enabled" test "$(systemctl is-enabled "$unit" 2>/dev/null)" = enabled
done
check "multi-user.target wants the service" \
  test "$(readlink /etc/systemd/system/multi-user.target.wants/rizuzov-server.service)" = "${units[0]}"
check "paths.target wants the path unit" \
  test "$(readlink /etc/systemd/system/paths.target.wants/rizuzov-server.path)" = "${units[1]}"

# The options the unit reads, and its ExecStart, as systemd would expand them.
# shellcheck source=/dev/null
. /etc/default/rizuzov-server
check "the service listens on loopback by default" \
  grep -Eq -- '--listen 127\.0\.0\.1:[0-9]+' <<< "$RIZUZOV_SERVER_OPTIONS"
exec_start=$(sed -n 's/^ExecStart=//p' "${units[0]}")
credentials=$(mktemp -d)
install -m 0400 -o nobody config/demo_verification_point.hex "$credentials/verification_point"
chmod 0500 "$credentials"
chown nobody "$credentials"
# Port 0 instead of the fixed one: this machine may be running something on it.
command_line=${exec_start//%d/$credentials}
command_line=${command_line//\$RIZUZOV_SERVER_OPTIONS/${RIZUZOV_SERVER_OPTIONS/:[0-9]*/:0}}
log=$(mktemp)
# shellcheck disable=SC2086
setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs $command_line 2> "$log" &
server=$!
for _ in $(seq 100); do
  address=$(sed -n 's/.*listening on \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$log")
  [ -n "$address" ] && break
  sleep 0.05
done
if [ -n "${address:-}" ]; then
  answer=$(curl -s -F igcfile=@examples/xctrack-2020-09-04.igc "http://$address/api/vali/json")
  check "the service's command line, as nobody, passes the example: $answer" \
    grep -q '"status":"IGC_PASSED"' <<< "$answer"
else
  echo "FAILED: the service's command line did not start: $command_line" >&2
  cat "$log" >&2
  failures=$((failures + 1))
fi
kill "$server" 2> /dev/null || true
wait "$server" 2> /dev/null || true
rm -rf "$credentials" "$log"

dpkg --purge rizuzov-server

# Every file and directory of the package that is its own must be gone; shared ones stay.
left=()
while read -r path; do
  path=${path#.}
  case "$path" in
    / | /etc/ | /etc/default/ | /lib/ | /lib/systemd/ | /lib/systemd/system/ | /usr/ | /usr/sbin/ | \
    /usr/share/ | /usr/share/doc/ | /usr/share/man/ | /usr/share/man/man8/ | \
    /usr/share/lintian/ | /usr/share/lintian/overrides/) continue ;;
  esac
  [ ! -e "$path" ] || left+=("$path")
done < <(dpkg-deb -c "$package" | awk '{ print $NF }')
for path in /etc/rizuzov /etc/systemd/system/multi-user.target.wants/rizuzov-server.service \
            /etc/systemd/system/paths.target.wants/rizuzov-server.path \
            /var/lib/systemd/deb-systemd-helper-enabled/rizuzov-server.service.dsh-also \
            /var/lib/systemd/deb-systemd-helper-enabled/rizuzov-server.path.dsh-also \
            /var/lib/systemd/deb-systemd-helper-masked/rizuzov-server.service \
            /var/lib/systemd/deb-systemd-helper-masked/rizuzov-server.path; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || left+=("$path")
done
if [ "${#left[@]}" -gt 0 ]; then
  printf 'left after purge: %s\n' "${left[@]}" >&2
  failures=$((failures + 1))
else
  echo "ok: nothing of the package left after purge"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
