#!/usr/bin/env bash
# Sets up, builds and starts the app on this desktop; without a display (a server, CI) it runs
# under a private X server and D-Bus session instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec "$build/src/quorvel" "$@"
fi
exec "$root/scripts/run-headless.sh" "$build/src/quorvel" "$@"
