#!/usr/bin/env bash
# Sets up, builds and starts the app against the local dev service (a stand-in Quorvel service
# on 127.0.0.1 that prints the e-mailed sign-in codes), on this desktop, or without a display
# under a private X server and D-Bus session.
#
#   scripts/run.sh               the dev build against the dev service
#   scripts/run.sh --production  the production build against the real service
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

run_app() {
  if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
    "$@"
  else
    "$root/scripts/run-headless.sh" "$@"
  fi
}

if [[ ${1:-} == --production ]]; then
  shift
  "$root/scripts/build.sh"
  run_app "${QUORVEL_BUILD_DIR:-$root/build}/src/quorvel" "$@"
  exit
fi

source "$root/tests/e2e/lib/common.sh"
e2e_build_dev
log=$e2e_dev/dev-service.log
"$e2e_dev/tools/dev-service/quorvel-dev-service" --port "$e2e_port" --state-dir "$e2e_state" >"$log" 2>&1 &
service=$!
trap 'kill "$service" 2>/dev/null' EXIT
for _ in $(seq 100); do
  grep -q '^Quorvel dev service on' "$log" && break
  if ! kill -0 "$service" 2>/dev/null; then
    cat "$log" >&2
    if grep -q 'cannot listen' "$log"; then
      echo "Port $e2e_port of 127.0.0.1 is taken, by another dev service or another program. Stop it," >&2
      echo "or run on a port of your choice: QUORVEL_E2E_PORT=$((e2e_port + 1)) scripts/run.sh" >&2
      echo "(the dev build is configured once more for that port)." >&2
    fi
    exit 1
  fi
  sleep 0.1
done
echo "The dev service runs on https://127.0.0.1:$e2e_port. Sign in with any e-mail address;"
echo "its sign-in code appears below."
tail -n 0 -f "$log" | grep --line-buffered 'sign-in code' &
trap 'kill "$service" $! 2>/dev/null' EXIT
run_app "$e2e_dev/src/quorvel" "$@"
