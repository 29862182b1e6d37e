#!/usr/bin/env bash
# The app's figures of speed and memory beside the floor, a bare GTK 3 window with a WebKitGTK
# view loading one static page (bench/floor/floor.c), measured in the same run:
#   cold start to the status item and to the page loaded; PSS and RSS of the app's process and
#   WebKit's web and network processes, hidden and shown; CPU share of one core over 60 s with a
#   timer running, hidden and shown; the page's served sizes against 435, 376,789 and 85,079 bytes.
#
#   bench/figures.sh [--runs N] [--cpu-seconds S] [--settle-seconds S]
#
# It uses the dev build of the end-to-end run (the app pointed at the local dev service) on a
# private X server and D-Bus session, and writes build/figures-output/figures.json.
set -uo pipefail
source "$(dirname "$0")/../tests/e2e/lib/common.sh"

out=${QUORVEL_FIGURES_OUTPUT:-$e2e_root/build/figures-output}
e2e_build_dev || { e2e_log "The dev build failed"; exit 1; }
rm -rf "$out"
mkdir -p "$out"
export NODE_EXTRA_CA_CERTS=$e2e_state/ca.pem
e2e_headless node "$e2e_root/bench/figures.mjs" --dev "$e2e_dev" --out "$out" --port "$e2e_port" "$@" \
  2>&1 | grep --line-buffered -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
exit "${PIPESTATUS[0]}"
