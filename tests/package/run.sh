#!/usr/bin/env bash
# The Debian package: built by scripts/package.sh and checked with the tools of the field
# (lintian, desktop-file-validate, appstreamcli); then installed with apt-get, started, quit and
# removed by tests/package/installed.mjs on a private X server and D-Bus session. That part
# changes the machine (it installs and removes quorvel-desktop), so it runs in CI, or here with
# QUORVEL_TEST_INSTALL=1; it needs root or password-less sudo. One line per check.
#
# Exit status: 0 every check that ran passed, 1 a check failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
out=$build/package-output
rm -rf "$out"
mkdir -p "$out"
echo "Package checks: output in $out"

if ! deb=$("$root/scripts/package.sh" 2>"$out/package.log"); then
  tail -20 "$out/package.log"
  echo "FAILED  scripts/package.sh builds the package"
  exit 1
fi
echo "ok      scripts/package.sh builds $deb"
status=0

# Runs a check; its output is shown when it fails or prints something worth reading.
check() {
  local title=$1 output
  shift
  if output=$("$@" 2>&1); then
    echo "ok      $title"
  else
    echo "FAILED  $title"
    status=1
  fi
  [[ -n $output ]] && printf '%s\n' "$output" | sed 's/^/        /'
}

contents=$out/contents
dpkg-deb -x "$deb" "$contents"

# lintian says "running with root privileges is not recommended" when run as root: not a finding.
lint() { lintian --fail-on error,warning --display-info --pedantic "$deb" 2>&1 | grep -v 'with root privileges'; return "${PIPESTATUS[0]}"; }
check "lintian finds no error and no warning" lint
for entry in "$contents"/usr/share/applications/*.desktop; do
  check "desktop-file-validate ${entry#"$contents"}" desktop-file-validate "$entry"
done
for metainfo in "$contents"/usr/share/metainfo/*.metainfo.xml; do
  check "appstreamcli validate ${metainfo#"$contents"}" appstreamcli validate --no-net "$metainfo"
done

# The metainfo's screenshots are README's: each one names a file in docs/screenshots that README shows.
screenshots_are_readmes() {
  local image file found=0
  for image in $(sed -n 's:.*<image>\(.*\)</image>.*:\1:p' "$contents"/usr/share/metainfo/*.metainfo.xml); do
    file=docs/screenshots/${image##*/}
    found=1
    [[ -f $root/$file ]] || { echo "$image: no $file"; return 1; }
    grep -qF "($file)" "$root/README.md" || { echo "$image: README.md does not show $file"; return 1; }
  done
  ((found)) || { echo "the metainfo has no screenshot"; return 1; }
}
check "the metainfo's screenshots are README's" screenshots_are_readmes

if [[ ${CI:-} != true && ${QUORVEL_TEST_INSTALL:-} != 1 ]]; then
  echo "PENDING the install run: it installs and removes quorvel-desktop on this machine, so it runs in CI or with QUORVEL_TEST_INSTALL=1"
  exit $status
fi
as_root=()
if (($(id -u) != 0)); then
  sudo -n true 2>/dev/null || { echo "FAILED  the install run needs root or password-less sudo"; exit 1; }
  as_root=(--sudo)
fi
# The private bus's own notices (activations, fd limits) are not the run's.
"$root/scripts/run-headless.sh" node "$root/tests/package/installed.mjs" --deb "$deb" \
  --tray-host "$build/tools/test-tray-host/test-tray-host" --out "$out" "${as_root[@]}" \
  2>&1 | grep --line-buffered -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
((PIPESTATUS[0] == 0)) || status=1
exit $status
