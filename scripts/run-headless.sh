#!/usr/bin/env bash
# Runs a command on a private X server (xvfb-run -a) inside a private D-Bus session, with a
# throw-away HOME and XDG_RUNTIME_DIR and an unlocked gnome-keyring, so that nothing of the
# user's desktop, bus, keyring or files is touched. The command's exit status is kept.
#
#   scripts/run-headless.sh [--wm openbox] [--compositor xcompmgr] COMMAND [ARGS...]
#
# --wm NAME          a window manager on the server before the command starts (openbox)
# --compositor NAME  a compositor as well (xcompmgr), so that transparent windows blend
set -euo pipefail
wm= compositor=
while (($#)); do
  case $1 in
    --wm) wm=$2; shift 2 ;;
    --compositor) compositor=$2; shift 2 ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: $0 [--wm openbox] [--compositor xcompmgr] COMMAND [ARGS...]" >&2
  exit 2
fi
export QUORVEL_HEADLESS_WM=$wm QUORVEL_HEADLESS_COMPOSITOR=$compositor
for tool in dbus-run-session xvfb-run gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/headless.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
# Set before the bus starts: the keyring daemon and GLib read them once.
export HOME=$scratch/home
export XDG_RUNTIME_DIR=$scratch/runtime
# No accessibility bus: nothing here reads it.
export NO_AT_BRIDGE=1
# The throw-away keyring's password, for tests that lock the keyring and unlock it again.
export HEADLESS_KEYRING_PASSWORD=headless
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME DISPLAY WAYLAND_DISPLAY \
  XDG_SESSION_TYPE DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# Inside the session: unlock a fresh login keyring before anything asks for a secret, then run
# the command on its own X server, with the window manager and compositor asked for.
inner='
set -e
eval "$(printf %s "$HEADLESS_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash -c "$desktop" desktop "$@"
'
# On the X server: the window manager is up once it names itself on the root window.
desktop='
if [[ -n $QUORVEL_HEADLESS_WM ]]; then
  "$QUORVEL_HEADLESS_WM" >/dev/null 2>&1 &
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
fi
if [[ -n $QUORVEL_HEADLESS_COMPOSITOR ]]; then
  "$QUORVEL_HEADLESS_COMPOSITOR" >/dev/null 2>&1 &
  sleep 0.5
fi
"$@"
'
export desktop
status=0
dbus-run-session -- bash -c "$inner" headless "$@" || status=$?
exit $status
