#!/usr/bin/env bash
# Sets up and runs every test: the native unit tests, the GTK backend tests under a private
# X server and D-Bus session (the status item also on a headless GNOME Shell, the hot keys also
# in a headless Plasma session, against its real desktop portal), the page's tests, and the
# end-to-end run of the real app.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" || exit 1
status=0

ctest --test-dir "$build" -L unit -j"${QUORVEL_BUILD_JOBS:-$(nproc)}" --output-on-failure || status=1

if [[ -x $root/scripts/run-headless.sh ]] && ctest --test-dir "$build" -L linux -N | grep -q 'Total Tests: [1-9]'; then
  "$root/scripts/run-headless.sh" ctest --test-dir "$build" -L linux --output-on-failure || status=1
fi
# Hot keys against the real desktop portal, in a headless Plasma Wayland session.
if [[ -x $root/scripts/run-headless.sh ]] && ctest --test-dir "$build" -L plasma -N | grep -q 'Total Tests: [1-9]'; then
  "$root/scripts/run-headless.sh" --kwin ctest --test-dir "$build" -L plasma --output-on-failure || status=1
fi

(cd "$root/page" && npm run --silent typecheck && echo "Page type check passed") || status=1
(cd "$root/page" && npm test) || status=1
if grep -q '"test:browser"' "$root/page/package.json"; then
  (cd "$root/page" && npm run --silent test:browser) || status=1
fi

# The real app against the dev service, driven as a user would.
"$root/tests/e2e/run.sh" || status=1

# The Debian package: built, checked by lintian, desktop-file-validate and appstreamcli, and in CI
# installed, started, quit and removed.
"$root/tests/package/run.sh" || status=1

exit $status
