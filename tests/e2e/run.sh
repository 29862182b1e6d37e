#!/usr/bin/env bash
# The end-to-end run: builds the dev build (the app pointed at the local dev service), then, on a
# private X server and D-Bus session with an unlocked keyring and a throw-away home folder, drives
# the real app as a user would. One line per step; the output folder keeps the app's, the dev
# service's and the tray host's output, and a screenshot of every failure.
#
#   tests/e2e/run.sh [--update-screenshots]
#
# --update-screenshots  also copy the panel's screenshots (light and dark) into docs/screenshots/
#
# Exit status: 0 all steps passed, 1 a step failed, 3 no failure but some roads cannot run yet.
# Environment: QUORVEL_E2E_BUILD_DIR (default build/e2e-build), QUORVEL_E2E_OUTPUT (default
# build/e2e-output), QUORVEL_E2E_PORT (the app's built-in service port, default 47443),
# QUORVEL_BUILD_JOBS.
set -uo pipefail
source "$(dirname "$0")/lib/common.sh"

extra=()
for arg in "$@"; do
  case $arg in
    --update-screenshots) extra+=(--update-screenshots) ;;
    *) e2e_log "usage: tests/e2e/run.sh [--update-screenshots]"; exit 2 ;;
  esac
done

out=${QUORVEL_E2E_OUTPUT:-$e2e_root/build/e2e-output}
e2e_build_dev || { e2e_log "The dev build failed"; exit 1; }
rm -rf "$out"
mkdir -p "$out"
echo "End-to-end run: output in $out"
export NODE_EXTRA_CA_CERTS=$e2e_state/ca.pem
# The private bus's own notices (activations, fd limits) are not the run's.
e2e_headless node "$e2e_root/tests/e2e/roads.mjs" \
  --root "$e2e_root" --dev "$e2e_dev" --out "$out" --port "$e2e_port" "${extra[@]}" \
  2>&1 | grep --line-buffered -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
exit "${PIPESTATUS[0]}"
