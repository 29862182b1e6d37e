#!/usr/bin/env bash
# Cold start of the real app to "page loaded", and the resident memory of the app and of
# WebKit's web and network processes once the page has loaded. Runs on a private X server and
# D-Bus session (scripts/run-headless.sh), each run with a fresh HOME so that no cache helps.
#
#   bench/startup_memory.sh [path/to/quorvel] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-${QUORVEL_BUILD_DIR:-$root/build}/src/quorvel}
runs=${2:-5}
[[ -x $app ]] || { echo "no app at $app (build it first, or pass its path)" >&2; exit 2; }

if [[ -z ${STARTUP_BENCH_INSIDE:-} ]]; then
  STARTUP_BENCH_INSIDE=1 exec "$root/scripts/run-headless.sh" "$0" "$app" "$runs"
fi

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# Proportional set size: shared library pages split among the processes that map them.
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
child_of() { # pid of the child of $1 whose command name starts with $2
  ps --ppid "$1" -o pid=,comm= | awk -v name="$2" 'index($2, name) == 1 { print $1; exit }'
}

results=()
for ((run = 1; run <= runs; run++)); do
  scratch=$(mktemp -d)
  report=$scratch/loaded
  start_us=$(( $(date +%s%N) / 1000 ))
  HOME=$scratch SHELL_PAGE_LOADED_FILE=$report "$app" >"$scratch/log" 2>&1 &
  pid=$!
  for ((i = 0; i < 3000; i++)); do
    [[ -s $report ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if [[ ! -s $report ]]; then
    echo "run $run: the page never loaded; the app said:" >&2
    cat "$scratch/log" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  loaded_us=$(awk '{ print $2; exit }' "$report")
  # Let the page's own start-up work (its first commands, fonts) finish before measuring.
  sleep 1
  app_kib=$(rss_kib "$pid")
  web=$(child_of "$pid" WebKitWebProces)
  network=$(child_of "$pid" WebKitNetworkPr)
  web_kib=$([[ -n $web ]] && rss_kib "$web" || echo 0)
  network_kib=$([[ -n $network ]] && rss_kib "$network" || echo 0)
  pss_total=$(( $(pss_kib "$pid") + $([[ -n $web ]] && pss_kib "$web" || echo 0) + $([[ -n $network ]] && pss_kib "$network" || echo 0) ))
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$scratch"
  ms=$(( (loaded_us - start_us) / 1000 ))
  printf 'run %d: page loaded after %d ms; RSS app %d MiB, web process %d MiB, network process %d MiB, total %d MiB (PSS %d MiB)\n' \
    "$run" "$ms" $((app_kib / 1024)) $((web_kib / 1024)) $((network_kib / 1024)) \
    $(((app_kib + web_kib + network_kib) / 1024)) $((pss_total / 1024))
  results+=("$ms $app_kib $web_kib $network_kib $pss_total")
done

printf '%s\n' "${results[@]}" | sort -n | awk -v n="$runs" '
  { ms[NR] = $1; app += $2; web += $3; net += $4; pss += $5 }
  END {
    printf "median cold start to page loaded: %d ms (min %d, max %d, %d runs)\n", ms[int((n + 1) / 2)], ms[1], ms[n], n
    printf "mean RSS: app %.1f MiB, web process %.1f MiB, network process %.1f MiB, total %.1f MiB (PSS %.1f MiB)\n",
      app / n / 1024, web / n / 1024, net / n / 1024, (app + web + net) / n / 1024, pss / n / 1024
  }'
