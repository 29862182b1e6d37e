# Shared by tests/e2e/run.sh and bench/figures.sh (sourced, not run).
#
# The dev build: its own build folder, configured with the dev service's address and CA built
# in. CMake reads the CA file when it configures, so the dev service runs once first (with its
# state folder inside the build folder) to create it; later runs reuse it. The dev build trusts
# the tests' update key (made once, in the same folder) in place of the project's.

e2e_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
# The port is part of the app's built-in base URL; the run's relay listens on it.
e2e_port=${QUORVEL_E2E_PORT:-47443}
e2e_dev=${QUORVEL_E2E_BUILD_DIR:-$e2e_root/build/e2e-build}
e2e_state=$e2e_dev/dev-service-state
e2e_jobs=${QUORVEL_BUILD_JOBS:-$(nproc)}

e2e_log() { printf '%s\n' "$*" >&2; }

# Configures (when a value changed) and builds the dev build and the run's small tools.
e2e_build_dev() {
  "$e2e_root/scripts/deps.sh" || return 1
  local base_url="https://127.0.0.1:$e2e_port"
  local -a options=(
    -DQUORVEL_DEV_BUILD=ON
    -DBUILD_TESTING=OFF
    "-DQUORVEL_BASE_URL=$base_url"
    # The dev service's update feed: the app's own version, or a release that a test publishes.
    "-DQUORVEL_UPDATE_ENDPOINT=$base_url/updates/latest.json"
  )
  mkdir -p "$e2e_dev"
  if [[ ! -f $e2e_dev/CMakeCache.txt ]]; then
    e2e_log "Configuring the dev build in $e2e_dev"
    cmake -S "$e2e_root" -B "$e2e_dev" -G Ninja "${options[@]}" >"$e2e_dev/e2e-configure.log" 2>&1 ||
      { cat "$e2e_dev/e2e-configure.log" >&2; return 1; }
  fi
  cmake --build "$e2e_dev" -j"$e2e_jobs" --target quorvel-dev-service || return 1
  if [[ ! -f $e2e_state/ca.pem ]]; then
    e2e_log "Creating the dev service's CA in $e2e_state"
    e2e_make_ca || return 1
  fi
  if [[ ! -f $e2e_state/update-key.pub ]]; then
    e2e_log "Creating the tests' update key pair in $e2e_state"
    e2e_make_update_key || return 1
  fi
  options+=("-DQUORVEL_EXTRA_CA=$e2e_state/ca.pem" "-DQUORVEL_UPDATE_PUBKEY=$(base64 -w0 "$e2e_state/update-key.pub")")
  if ! e2e_cache_has "${options[@]}"; then
    cmake "$e2e_dev" "${options[@]}" >"$e2e_dev/e2e-configure.log" 2>&1 || { cat "$e2e_dev/e2e-configure.log" >&2; return 1; }
  fi
  # Only what the run uses, so that an unrelated target cannot stop it.
  cmake --build "$e2e_dev" -j"$e2e_jobs" --target quorvel quorvel-next quorvel-dev-service test-tray-host \
    page_sizes_bench || return 1
  e2e_build_tool "$e2e_dev/e2e-tools/screenshot" "$e2e_root/tests/e2e/tools/screenshot.c" gdk-3.0 || return 1
  e2e_build_tool "$e2e_dev/e2e-tools/floor" "$e2e_root/bench/floor/floor.c" gtk+-3.0 webkit2gtk-4.1 || return 1
  e2e_build_tool "$e2e_dev/e2e-tools/repaints" "$e2e_root/bench/repaints/repaints.c" x11 xdamage || return 1
}

# True when every -DNAME=VALUE is already in the cache.
e2e_cache_has() {
  local option name value current
  for option in "$@"; do
    name=${option#-D}
    value=${name#*=}
    name=${name%%=*}
    current=$(sed -n "s/^$name:[A-Z]*=//p" "$e2e_dev/CMakeCache.txt" | head -1)
    [[ $current == "$value" ]] || return 1
  done
}

# Starts the dev service once so that it writes its CA and server certificate, then stops it.
e2e_make_ca() {
  mkdir -p "$e2e_state"
  local log="$e2e_state/first-start.log"
  "$e2e_dev/tools/dev-service/quorvel-dev-service" --port 0 --state-dir "$e2e_state" >"$log" 2>&1 &
  local pid=$! waited=0
  until grep -q '^CA certificate:' "$log" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || ((waited >= 100)); then
      kill "$pid" 2>/dev/null
      cat "$log" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  kill "$pid"
  wait "$pid" 2>/dev/null
  [[ -f $e2e_state/ca.pem ]]
}

# The minisign key pair that signs the releases of the end-to-end update road (no password).
e2e_make_update_key() {
  mkdir -p "$e2e_state"
  rm -f "$e2e_state/update-key.pub" "$e2e_state/update-key.sec"
  minisign -G -W -p "$e2e_state/update-key.pub" -s "$e2e_state/update-key.sec" >/dev/null
}

# A small C tool, compiled again only when its source is newer.
e2e_build_tool() {
  local out=$1 source=$2
  shift 2
  [[ -x $out && $out -nt $source ]] && return 0
  mkdir -p "$(dirname "$out")"
  # shellcheck disable=SC2046
  cc -O2 -Wall -Wextra -o "$out" "$source" $(pkg-config --cflags --libs "$@")
}

# A benchmark's start: the dev build, its output folder emptied, the dev service's CA trusted by
# node, and nothing of a desktop around the run choosing the browser or the theme.
e2e_bench_start() {
  local out=$1
  e2e_build_dev || { e2e_log "The dev build failed"; return 1; }
  rm -rf "$out"
  mkdir -p "$out"
  export NODE_EXTRA_CA_CERTS=$e2e_state/ca.pem
  unset BROWSER XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_DATA_DIRS XDG_CONFIG_DIRS GTK_THEME
}

# Runs a command on a private X server and D-Bus session with an unlocked keyring and a throw-away
# home folder: scripts/run-headless.sh, or the same steps here while it is missing.
e2e_headless() {
  # Nothing of a desktop around the run may choose the browser or the theme.
  unset BROWSER XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_DATA_DIRS XDG_CONFIG_DIRS GTK_THEME
  # Under a real window manager, where focus, stacking and placement are contested; the GTK
  # tests cover bare X.
  if [[ -x $e2e_root/scripts/run-headless.sh ]]; then
    "$e2e_root/scripts/run-headless.sh" --wm openbox "$@"
    return
  fi
  local home status=0
  home=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-e2e.XXXXXX") || return 1
  mkdir -p "$home/home" "$home/runtime"
  chmod 700 "$home/runtime"
  (
    export HOME=$home/home XDG_RUNTIME_DIR=$home/runtime NO_AT_BRIDGE=1
    unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    exec dbus-run-session -- bash -c \
      'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"' \
      e2e "$@"
  ) || status=$?
  rm -rf "$home"
  return $status
}
