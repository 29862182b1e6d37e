#!/usr/bin/env bash
# Configures (once) and builds everything in build/, reusing the folder: only what changed
# is rebuilt, and the page only when its sources changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja "$@"
elif (($#)); then
  cmake "$build" "$@"
fi
cmake --build "$build" -j"${QUORVEL_BUILD_JOBS:-$(nproc)}"
