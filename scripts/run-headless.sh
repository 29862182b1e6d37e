#!/usr/bin/env bash
# Runs a command on a private X server (xvfb-run -a) inside a private D-Bus session, with a
# throw-away HOME and XDG_RUNTIME_DIR and an unlocked gnome-keyring, so that nothing of the
# user's desktop, bus, keyring or files is touched. The command's exit status is kept.
#
#   scripts/run-headless.sh COMMAND [ARGS...]
set -euo pipefail
if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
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
  DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# Inside the session: unlock a fresh login keyring before anything asks for a secret, then run
# the command on its own X server.
inner='
set -e
eval "$(printf %s "$HEADLESS_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
'
status=0
dbus-run-session -- bash -c "$inner" headless "$@" || status=$?
exit $status
