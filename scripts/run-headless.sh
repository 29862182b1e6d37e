#!/usr/bin/env bash
# Runs a command on a private X server (xvfb-run -a) inside a private D-Bus session, with a
# throw-away HOME and XDG_RUNTIME_DIR and an unlocked gnome-keyring, so that nothing of the
# user's desktop, bus, keyring or files is touched. The command's exit status is kept, and
# nothing the session started stays mounted or running after it.
#
#   scripts/run-headless.sh [--wm openbox|xfwm4|kwin_x11] [--compositor xcompmgr] [--portals] [--kwin] COMMAND [ARGS...]
#
# --wm NAME          a window manager on the server before the command starts: openbox; or one
#                    that composites itself: xfwm4 (switched through xfconf: xfconf-query -c
#                    xfwm4 -p /general/use_compositing -s false/true; its daemon starts on the
#                    bus), kwin_x11 (OpenGL on Mesa's software GL; gdbus call --session -d
#                    org.kde.KWin -o /Compositor -m org.kde.kwin.Compositing.suspend/resume)
# --compositor NAME  a compositor as well (xcompmgr), so that transparent windows blend
# --portals          the machine's desktop portals may start on the private bus; without it the
#                    session offers none, as a machine without them, and a test that wants one
#                    brings its own
# --kwin             a Plasma Wayland session as well: a headless kwin_wayland (which holds
#                    kglobalaccel) with the portals, the command told WAYLAND_DISPLAY and
#                    XDG_CURRENT_DESKTOP=KDE; where kwin cannot start, the command runs without
#                    it and is told so in QUORVEL_HEADLESS_KWIN_FAILED
set -euo pipefail
wm= compositor= portals= kwin=
while (($#)); do
  case $1 in
    --wm) wm=$2; shift 2 ;;
    --compositor) compositor=$2; shift 2 ;;
    --portals) portals=1; shift ;;
    --kwin) kwin=1 portals=1; shift ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: $0 [--wm openbox|xfwm4|kwin_x11] [--compositor xcompmgr] [--portals] [--kwin] COMMAND [ARGS...]" >&2
  exit 2
fi
export QUORVEL_HEADLESS_WM=$wm QUORVEL_HEADLESS_COMPOSITOR=$compositor QUORVEL_HEADLESS_KWIN=$kwin
for tool in dbus-run-session xvfb-run gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/headless.XXXXXX")

# The session's services outlive its bus for a moment, and some mount FUSE file systems in its
# runtime folder (the document portal at doc/, gvfsd-fuse at gvfs/) that rm cannot remove. So
# at the end: unmount what is mounted below the scratch folder, stop every process that still
# runs with this session's runtime folder, and only then remove the folder.
# With "daemons", only those that left their parent for init: the services the bus started.
session_processes() {
  local environ pid stat
  for environ in /proc/[0-9]*/environ; do
    grep -qsxzF "XDG_RUNTIME_DIR=$scratch/runtime" "$environ" || continue
    pid=${environ%/environ} pid=${pid#/proc/}
    if [[ ${1:-} == daemons ]]; then
      read -r stat <"/proc/$pid/stat" 2>/dev/null || continue
      # The parent's pid is the second field after the command's name in parentheses.
      stat=${stat##*) }
      read -r _ stat _ <<<"$stat"
      [[ $stat == 1 ]] || continue
    fi
    echo "$pid"
  done
  return 0
}
# Stopped while their bus still runs, the session's services end quietly; once it has gone,
# gvfsd says "A connection to the bus can't be made" into every log.
stop_session_services() {
  local pids
  pids=$(session_processes daemons)
  # shellcheck disable=SC2086
  [[ -z $pids ]] || kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 20); do
    [[ -z $(session_processes daemons) ]] && return 0
    sleep 0.1
  done
}
export -f session_processes stop_session_services
export scratch
unmount_below_scratch() {
  local mount
  # Deepest first. /proc/self/mounts escapes blanks, which mktemp's names never hold.
  while read -r mount; do
    [[ $mount == "$scratch"/* ]] || continue
    fusermount3 -uz "$mount" 2>/dev/null || fusermount -uz "$mount" 2>/dev/null ||
      umount -l "$mount" 2>/dev/null || echo "run-headless: could not unmount $mount" >&2
  done < <(awk '{ print $2 }' /proc/self/mounts | sort -r)
}
end_session() {
  local pids
  unmount_below_scratch
  pids=$(session_processes)
  if [[ -n $pids ]]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 30); do
      pids=$(session_processes)
      [[ -z $pids ]] && break
      sleep 0.1
    done
    # shellcheck disable=SC2086
    [[ -z $pids ]] || kill -KILL $pids 2>/dev/null || true
    unmount_below_scratch
  fi
  rm -rf "$scratch" 2>/dev/null || echo "run-headless: could not remove $scratch" >&2
}
trap end_session EXIT
mkdir -p "$scratch/home" "$scratch/runtime" "$scratch/services"
chmod 700 "$scratch/runtime"

# The private bus may start the machine's session services (gvfs, dconf, the keyring's), as a
# desktop's bus does, but not its desktop portals unless asked: the real ones want a desktop
# (the KDE backend aborts without one), fill every log, and leave tests on a desktop behaving
# otherwise than on a bare machine.
IFS=: read -ra data_dirs <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
for dir in "${data_dirs[@]}"; do
  for service in "$dir"/dbus-1/services/*.service; do
    [[ -f $service ]] || continue
    name=${service##*/}
    if [[ -z $portals && ($name == org.freedesktop.portal.* || $name == org.freedesktop.impl.portal.*) ]]; then
      continue
    fi
    # The first folder that names a service wins, as on the session bus itself.
    [[ -e $scratch/services/$name ]] || ln -s "$service" "$scratch/services/$name"
  done
done
cat >"$scratch/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$scratch/runtime</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$scratch/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_connections_per_user">100000</limit>
</busconfig>
CONF
# Tells a test that the session is a private one, whose settings it may change and where it may
# start a desktop of its own, and how to run a bus of its own like the session's.
export QUORVEL_HEADLESS_BUS_CONFIG=$scratch/session.conf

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
# the command on its own X server, with the window manager and compositor asked for, and stop
# the services the bus started before the bus ends.
inner='
set -e
eval "$(printf %s "$HEADLESS_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
if [[ -n $QUORVEL_HEADLESS_KWIN ]]; then
  start_kwin || export QUORVEL_HEADLESS_KWIN_FAILED="$kwin_failure"
fi
status=0
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash -c "$desktop" desktop "$@" || status=$?
# The portals first, while the compositor they draw on is still there.
stop_session_services
[[ -z ${kwin_pid:-} ]] || { kill "$kwin_pid" 2>/dev/null; wait "$kwin_pid" 2>/dev/null || true; }
exit $status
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
# A window manager that composites itself starts its compositor after it names itself.
[[ $QUORVEL_HEADLESS_WM != xfwm4 && $QUORVEL_HEADLESS_WM != kwin_x11 ]] || sleep 2
"$@"
'
export desktop

# kwin_wayland --virtual draws to memory. Its file capability (CAP_SYS_RESOURCE, for real-time
# scheduling) makes a container's kernel refuse to run it; a copy without it runs. The portals
# started on demand learn where the session is from the bus's activation environment.
start_kwin() {
  local binary socket=wayland-headless
  binary=$(command -v kwin_wayland) || { kwin_failure="kwin_wayland is not installed"; return 1; }
  cp "$binary" "$scratch/kwin_wayland"
  XDG_CURRENT_DESKTOP=KDE "$scratch/kwin_wayland" --virtual --no-lockscreen --socket "$socket" \
    >"$scratch/kwin.log" 2>&1 &
  kwin_pid=$!
  for _ in $(seq 100); do
    if [[ -S $XDG_RUNTIME_DIR/$socket ]] &&
      gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner org.kde.kglobalaccel 2>/dev/null | grep -q true; then
      export WAYLAND_DISPLAY=$socket XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland
      gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.UpdateActivationEnvironment \
        "{'WAYLAND_DISPLAY': '$socket', 'XDG_CURRENT_DESKTOP': 'KDE', 'XDG_SESSION_TYPE': 'wayland', 'QT_QPA_PLATFORM': 'wayland', 'QT_LOGGING_RULES': '*.debug=false'}" >/dev/null
      return 0
    fi
    kill -0 "$kwin_pid" 2>/dev/null || break
    sleep 0.1
  done
  kwin_failure="kwin_wayland did not start: $(tail -n 3 "$scratch/kwin.log" | tr '\n' ' ')"
  kill "$kwin_pid" 2>/dev/null || true
  kwin_pid=
  return 1
}
export -f start_kwin
status=0
dbus-run-session --config-file="$scratch/session.conf" -- bash -c "$inner" headless "$@" || status=$?
exit $status
