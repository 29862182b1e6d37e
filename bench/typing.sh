#!/usr/bin/env bash
# Typing in the panel: the delay from a key press to its character on screen, typed at about 33
# characters a second into the start form, beside a bare GTK window with a WebKitGTK view and one
# text field measured in the same run (bench/typing.mjs, bench/typing/typist.c).
#
#   bench/typing.sh [--runs N] [--interval MS]
#
# It uses the dev build of the end-to-end run (the app pointed at the local dev service), takes
# the figures on a private X server without a window manager and under openbox, each in a private
# D-Bus session, and writes build/typing-output/typing.json ({"bare X": {...}, "openbox": {...}}).
set -uo pipefail
source "$(dirname "$0")/../tests/e2e/lib/common.sh"

out=${QUORVEL_TYPING_OUTPUT:-$e2e_root/build/typing-output}
e2e_bench_start "$out" || exit 1
typist=$e2e_dev/e2e-tools/typist
e2e_build_tool "$typist" "$e2e_root/bench/typing/typist.c" x11 xtst xdamage || { e2e_log "The typist failed to build"; exit 1; }
status=0
for desktop in bare openbox; do
  if [[ $desktop == bare ]]; then label='bare X' wm=(); else label=openbox wm=(--wm openbox); fi
  "$e2e_root/scripts/run-headless.sh" "${wm[@]}" node "$e2e_root/bench/typing.mjs" --dev "$e2e_dev" \
    --typist "$typist" --out "$out/$desktop" --port "$e2e_port" --desktop "$label" "$@" \
    2>&1 | grep --line-buffered -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
  ((PIPESTATUS[0] == 0)) || status=1
  echo
done
node -e '
  const { existsSync, readFileSync, writeFileSync } = require("node:fs");
  const [out] = process.argv.slice(1);
  const all = {};
  for (const [desktop, label] of [["bare", "bare X"], ["openbox", "openbox"]]) {
    const file = `${out}/${desktop}/typing.json`;
    if (existsSync(file)) all[label] = JSON.parse(readFileSync(file, "utf8"));
  }
  writeFileSync(`${out}/typing.json`, `${JSON.stringify(all, null, 2)}\n`);
' "$out"
exit "$status"
