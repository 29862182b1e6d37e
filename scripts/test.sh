#!/usr/bin/env bash
# Sets up and runs every test: the native unit tests, the GTK backend tests under a private
# X server and D-Bus session, and the page's tests.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" || exit 1
status=0

ctest --test-dir "$build" -L unit -j"$(nproc)" --output-on-failure || status=1

if [[ -x $root/scripts/run-headless.sh ]] && ctest --test-dir "$build" -L linux -N | grep -q 'Total Tests: [1-9]'; then
  "$root/scripts/run-headless.sh" ctest --test-dir "$build" -L linux --output-on-failure || status=1
fi

(cd "$root/page" && npm test) || status=1
if grep -q '"test:browser"' "$root/page/package.json"; then
  (cd "$root/page" && npm run --silent test:browser) || status=1
fi

exit $status
