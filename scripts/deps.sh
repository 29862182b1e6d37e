#!/usr/bin/env bash
# Installs the Debian packages the project needs (scripts/debian-packages.txt), only those
# that are missing, so a second run costs a second.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) == 0 ]] || sudo_cmd=(sudo)
  # apt refuses to install after a package run that was cut short, until dpkg finishes it.
  if [[ -n $(dpkg --audit 2>/dev/null) ]]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" dpkg --configure -a
  fi
  # Another package run (an unattended upgrade, a second build) holds the lock for a while:
  # wait for it rather than fail.
  wait_for_lock=(-o DPkg::Lock::Timeout=900)
  "${sudo_cmd[@]}" apt-get "${wait_for_lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${wait_for_lock[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
if ! command -v node >/dev/null || (( $(node -p 'process.versions.node.split(".")[0]') < 20 )); then
  echo "Node.js 20 or later is needed for the page build" >&2
  exit 1
fi
