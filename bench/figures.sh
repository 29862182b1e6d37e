#!/usr/bin/env bash
# The app's figures of speed and memory beside the floor, a bare GTK 3 window with a WebKitGTK
# view loading one static page (bench/floor/floor.c), measured in the same run:
#   cold start to the status item and to the page loaded; PSS, RSS and private memory of the
#   app's process and WebKit's web and network processes, hidden and shown; CPU share of one core
#   over 60 s with a timer running, hidden, shown, and shown with reduced motion; the page's
#   served sizes against 435, 376,789 and 85,079 bytes.
#
#   bench/figures.sh [--runs N] [--cpu-seconds S] [--settle-seconds S] [--start-only] [--app PATH]
#
# --start-only takes the cold starts alone (the app's and the floor's, with the app's timeline);
# --app runs another build of the app (a copy of an earlier dev build, to compare with).
#
# It uses the dev build of the end-to-end run (the app pointed at the local dev service), takes
# every figure twice, on a private X server without a window manager and under openbox (as the
# end-to-end run has it), each in a private D-Bus session, and writes
# build/figures-output/figures.json ({"bare X": {...}, "openbox": {...}}).
set -uo pipefail
source "$(dirname "$0")/../tests/e2e/lib/common.sh"

out=${QUORVEL_FIGURES_OUTPUT:-$e2e_root/build/figures-output}
e2e_bench_start "$out" || exit 1
status=0
for desktop in bare openbox; do
  if [[ $desktop == bare ]]; then label='bare X' wm=(); else label=openbox wm=(--wm openbox); fi
  "$e2e_root/scripts/run-headless.sh" "${wm[@]}" node "$e2e_root/bench/figures.mjs" --dev "$e2e_dev" \
    --out "$out/$desktop" --port "$e2e_port" --desktop "$label" "$@" \
    2>&1 | grep --line-buffered -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
  ((PIPESTATUS[0] == 0)) || status=1
  echo
done
node -e '
  const { existsSync, readFileSync, writeFileSync } = require("node:fs");
  const [out] = process.argv.slice(1);
  const all = {};
  for (const [desktop, label] of [["bare", "bare X"], ["openbox", "openbox"]]) {
    const file = `${out}/${desktop}/figures.json`;
    if (existsSync(file)) all[label] = JSON.parse(readFileSync(file, "utf8"));
  }
  writeFileSync(`${out}/figures.json`, `${JSON.stringify(all, null, 2)}\n`);
' "$out"
exit "$status"
