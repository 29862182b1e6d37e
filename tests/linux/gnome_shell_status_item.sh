#!/usr/bin/env bash
# The status item on the real GNOME Shell (43) with its AppIndicator extension, headless. Each
# start gets a fresh shell, and the app starts 2 s after the shell's watcher appeared, as at
# login. The extension sometimes drops a fresh item while it builds its proxy ("Argument two may
# not be null"); at every start the item must be listed in the end and the extension must have
# built its panel icon, which reads the item's menu. Where GNOME Shell cannot run, the test
# says why and exits 77 (skipped).
#
#   tests/linux/gnome_shell_status_item.sh APP [STARTS]
#
# It changes the session's GNOME settings and starts a shell, so it runs only inside
# scripts/run-headless.sh.
set -uo pipefail
app=$1 starts=${2:-5}
extension=ubuntu-appindicators@ubuntu.com

skip() {
  echo "SKIPPED: $*"
  exit 77
}
# The logs go with the private session, so a failure shows their ends.
shell_log= app_log=
fail() {
  local log
  for log in $shell_log $app_log; do
    echo "--- the end of $(basename "$log")"
    tail -n 20 "$log"
  done
  echo "FAILED: $*"
  exit 1
}
[[ -n ${QUORVEL_HEADLESS_BUS_CONFIG:-} ]] || skip "not in a private session (scripts/run-headless.sh starts one)"
command -v gnome-shell >/dev/null || skip "gnome-shell is not installed"
[[ -d /usr/share/gnome-shell/extensions/$extension ]] || skip "GNOME Shell's AppIndicator extension is not installed"

logs=$XDG_RUNTIME_DIR/gnome-shell-test
# A bus of the test's own: the shell starts every service it finds (a calendar server, volume
# monitors, …), which would fill the log of the session's bus; here it finds dconf's alone. The
# same bus stands in for the system bus, where the shell asks logind at start and without which
# it gives up.
if [[ -z ${QUORVEL_GNOME_SHELL_BUS:-} ]]; then
  dconf_service=/usr/share/dbus-1/services/ca.desrt.dconf.service
  [[ -f $dconf_service ]] || skip "dconf is not installed, so GNOME's settings cannot be set"
  mkdir -p "$logs/services"
  ln -sf "$dconf_service" "$logs/services/"
  # The session bus's own configuration, with another folder for its socket and its services.
  sed -e "s|<listen>.*</listen>|<listen>unix:dir=$logs</listen>|" \
    -e "s|<servicedir>.*</servicedir>|<servicedir>$logs/services</servicedir>|" \
    "$QUORVEL_HEADLESS_BUS_CONFIG" >"$logs/bus.conf"
  QUORVEL_GNOME_SHELL_BUS=1 dbus-run-session --config-file="$logs/bus.conf" -- "$0" "$@" 2>&1 |
    grep -v '^dbus-daemon\['
  exit "${PIPESTATUS[0]}"
fi
shell_pid= app_pid= monitor_pid=
# Stops what this start runs: at its end, and on the way out.
end() {
  local pid
  for pid in $app_pid $monitor_pid $shell_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  return 0
}
trap end EXIT

bus_call() { gdbus call --session --timeout 5 "$@" 2>/dev/null; }
has_owner() {
  bus_call -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}
listed() {
  bus_call -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher -m org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems
}
# The app's item as the watcher lists it: its bus name, which holds the app's process id.
item_name() { listed | grep -oE "org\.kde\.StatusNotifierItem-$app_pid-[A-Za-z0-9_]+" | head -n 1; }
item_listed() { [[ -n $(item_name) ]]; }
# Polls a check every 0.1 s for at most $1 seconds.
within() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  until "$@"; do
    ((--tries > 0)) || return 1
    sleep 0.1
  done
}

export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS

gsettings set org.gnome.shell disable-user-extensions false
gsettings set org.gnome.shell enabled-extensions "['$extension']"
[[ $(gsettings get org.gnome.shell enabled-extensions) == *"$extension"* ]] ||
  skip "GNOME's settings do not keep a value here (no dconf?)"

drops_seen=0
for start in $(seq "$starts"); do
  shell_log=$logs/shell-$start.log
  XDG_SESSION_TYPE=wayland gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800 \
    --wayland-display "quorvel-gnome-shell-$start" >"$shell_log" 2>&1 &
  shell_pid=$!
  within 30 eval 'has_owner org.kde.StatusNotifierWatcher || ! kill -0 "$shell_pid" 2>/dev/null'
  # Nothing of the app runs yet: a shell or an extension that does not come up is this machine's.
  if ! has_owner org.kde.StatusNotifierWatcher; then
    tail -n 15 "$shell_log"
    kill -0 "$shell_pid" 2>/dev/null || skip "GNOME Shell does not run here"
    skip "GNOME Shell runs, but its AppIndicator extension offers no watcher here"
  fi
  sleep 2

  dbus-monitor --session "type='method_call',interface='com.canonical.dbusmenu',member='GetLayout'" \
    >"$logs/menu-reads-$start.log" 2>/dev/null &
  monitor_pid=$!
  app_log=$logs/app-$start.log
  "$app" >"$app_log" 2>&1 &
  app_pid=$!
  began=$SECONDS
  # The item's series of registrations waits at most 30 s between two tries.
  within 60 item_listed || fail "start $start: the watcher never listed the item (it lists $(listed))"
  name=$(item_name)
  owner=$(bus_call -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.GetNameOwner "$name" |
    grep -oE ':[0-9.]+')
  [[ -n $owner ]] || fail "start $start: $name is listed but has no owner on the bus"
  menu_reads() { grep -cE "destination=($owner|$name) " "$logs/menu-reads-$start.log"; }
  # The extension may build the icon and still drop the item a moment later, when its proxy
  # fails; the item registers again, and the icon built last must stay.
  deadline=$((SECONDS + 60)) reads=0
  while :; do
    within $((deadline - SECONDS)) eval 'item_listed && (($(menu_reads) > reads))' ||
      fail "start $start: the item is not listed with its icon (the extension read its menu $(menu_reads) times)"
    reads=$(menu_reads)
    sleep 3
    item_listed && break
  done
  drops=$(grep -c 'While initalizing proxy' "$shell_log")
  drops_seen=$((drops_seen + drops))
  echo "start $start: listed with its icon after $((SECONDS - began)) s (dropped by the extension first: $drops)"

  end
  app_pid= monitor_pid= shell_pid= app_log=
  within 10 eval '! has_owner org.kde.StatusNotifierWatcher' || fail "the shell's watcher outlived the shell"
done
echo "$starts starts, each listed with its icon (fresh items the extension dropped first: $drops_seen)"
