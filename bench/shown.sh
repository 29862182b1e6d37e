#!/usr/bin/env bash
# What the shown panel repaints and what wakes its processes each second, with a timer running
# (bench/shown.mjs): the box of each repaint, each thread's wake-ups and each process's CPU, with
# reduced motion (the description field's caret blinking, held still so that the clock's tick
# shows alone, and with GTK's cursor blink off) and with the pulse.
#
#   bench/shown.sh [--wm openbox] [--seconds S] [--case TEXT]
#
# It uses the dev build of the end-to-end run on a private X server and D-Bus session, and
# writes build/shown-output/shown.json.
set -uo pipefail
source "$(dirname "$0")/../tests/e2e/lib/common.sh"

out=${QUORVEL_SHOWN_OUTPUT:-$e2e_root/build/shown-output}
e2e_bench_start "$out" || exit 1
wm=() label='bare X'
if [[ ${1:-} == --wm ]]; then wm=(--wm "$2") label=$2; shift 2; fi
"$e2e_root/scripts/run-headless.sh" "${wm[@]}" node "$e2e_root/bench/shown.mjs" --dev "$e2e_dev" \
  --out "$out" --port "$e2e_port" --desktop "$label" "$@" \
  2>&1 | grep --line-buffered -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
exit "${PIPESTATUS[0]}"
