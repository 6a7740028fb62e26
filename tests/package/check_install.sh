#!/usr/bin/env bash
# Installs the Debian package and checks the installed program: without a verification point
# every run prints ERROR,100, also with the demo point beside the program in /usr/bin (the
# package looks in /etc/rizuzov/ only); with the demo point in /etc/rizuzov/ the example
# flight passes and its doctored copy fails; the manual pages name /etc/rizuzov/ alone. Then
# removes the point, purges the package and checks that none of the package's files, nor
# /etc/rizuzov/, is left.
#
# Run as root on a machine where rizuzov is not installed (CI); it refuses otherwise, so that
# a real installation and its point are never touched.
# Usage: tests/package/check_install.sh rizuzov_<version>_<arch>.deb
set -euo pipefail
[ "$#" -eq 1 ] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
package=$(realpath "$1")
cd "$(dirname "$0")/../.."

[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (dpkg -i)" >&2; exit 1; }
if dpkg-query -W -f='${Status}' rizuzov 2>/dev/null | grep -q installed ||
   [ -e /etc/rizuzov ]; then
  echo "$0: rizuzov is installed here already; not touching it" >&2
  exit 1
fi

failures=0
# expect COMMAND... : runs COMMAND, compares its output and status with $expected_line.
expect() {
  local output status
  output=$("$@") && status=0 || status=$?
  if [ "$output" = "$expected_line" ] && [ "$status" -eq "${expected_line##*,}" ]; then
    echo "ok: $* -> $output"
  else
    echo "FAILED: $* -> '$output' (status $status), expected $expected_line" >&2
    failures=$((failures + 1))
  fi
}

dpkg -i "$package"
[ "$(command -v rizuzov)" = /usr/bin/rizuzov ] || { echo "rizuzov is not /usr/bin/rizuzov" >&2; exit 1; }

expected_line=RIZUZOV:ERROR,100
expect rizuzov examples/xctrack-2020-09-04.igc
# The documentation's links lead to its pages; README.Debian names what is there.
tests/package/check_doc_links.sh /usr/share/doc/rizuzov || failures=$((failures + 1))
# The installed manual pages name the one place the packaged programs look.
tests/man/check_point_places.sh /usr/bin/rizuzov-explain /usr/share/man/man1/rizuzov.1.gz \
    /usr/share/man/man1/rizuzov-explain.1.gz || failures=$((failures + 1))
# The packaged programs look in /etc/rizuzov/ only: a point beside them in /usr/bin, where
# any package could put one, is not taken.
[ ! -e /usr/bin/verification_point.hex ] || { echo "/usr/bin/verification_point.hex exists" >&2; exit 1; }
install -m 0640 config/demo_verification_point.hex /usr/bin/verification_point.hex
expect rizuzov examples/xctrack-2020-09-04.igc
rm /usr/bin/verification_point.hex

install -m 0640 config/demo_verification_point.hex /etc/rizuzov/verification_point.hex
expected_line=RIZUZOV:PASSED,1
expect rizuzov examples/xctrack-2020-09-04.igc
expected_line=RIZUZOV::FAILED,2
expect rizuzov examples/doctored-xctrack-2020-09-04.igc
# The two example flights the package ships, as README names them.
expected_line=RIZUZOV:PASSED,1
expect rizuzov /usr/share/doc/rizuzov/examples/xctrack-2020-09-04.igc
expected_line=RIZUZOV::FAILED,2
expect rizuzov /usr/share/doc/rizuzov/examples/doctored-xctrack-2020-09-04.igc
# The schema of rizuzov-explain --json, where the manual page says it is.
[ -f /usr/share/rizuzov/rizuzov-explain.schema.json ] ||
  { echo "/usr/share/rizuzov/rizuzov-explain.schema.json is not installed" >&2; failures=$((failures + 1)); }
if command -v rizuzov-explain > /dev/null; then
  rizuzov-explain --config || { echo "rizuzov-explain --config failed" >&2; failures=$((failures + 1)); }
fi

rm /etc/rizuzov/verification_point.hex
dpkg --purge rizuzov

# Every file and directory of the package that is its own must be gone; shared ones such as
# /usr/bin stay.
left=()
while read -r path; do
  path=${path#.}
  case "$path" in
    /usr/bin/ | /usr/ | /usr/share/ | /usr/share/doc/ | /usr/share/man/ | /usr/share/man/man1/ | \
    /usr/share/lintian/ | /usr/share/lintian/overrides/ | /usr/share/bash-completion/ | \
    /usr/share/bash-completion/completions/ | /usr/share/zsh/ | /usr/share/zsh/vendor-completions/ | \
    /etc/ | / ) continue ;;
  esac
  [ ! -e "$path" ] || left+=("$path")
done < <(dpkg-deb -c "$package" | awk '{ print $NF }')
[ ! -e /etc/rizuzov ] || left+=(/etc/rizuzov)
if [ "${#left[@]}" -gt 0 ]; then
  printf 'left after purge: %s\n' "${left[@]}" >&2
  failures=$((failures + 1))
else
  echo "ok: no file of the package left after purge"
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
