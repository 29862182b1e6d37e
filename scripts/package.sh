#!/usr/bin/env bash
# Builds the production build (build/, reusing it: only what changed is rebuilt) and the app's
# Debian package from it, and prints the package's path:
#
#   scripts/package.sh      → build/quorvel-desktop_<version>_<architecture>.deb
#
# Install it with: sudo apt-get install ./build/quorvel-desktop_<version>_<architecture>.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$root/build}
# Only the production build is packaged: never one that trusts a test CA or allows automation.
# (A folder that build.sh configures anew is one.)
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -1; }
if [[ -f $build/CMakeCache.txt ]] && [[ $(cached QUORVEL_DEV_BUILD) != OFF || -n $(cached QUORVEL_EXTRA_CA) ]]; then
  echo "$build is not a production build (QUORVEL_DEV_BUILD or QUORVEL_EXTRA_CA is set): not packaged" >&2
  exit 1
fi
"$root/scripts/build.sh" >&2
cmake --build "$build" --target package_files >&2

work=$build/packaging
name=$(sed -n 's/^Package: //p' "$work/debian/control")
stage=$work/debian/$name
rm -rf "$stage" "$work/debian/substvars" "$work/debian/files"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
# As Debian's own packages are stripped: no symbols, debug data or compiler notes.
strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/quorvel"
mkdir "$stage/DEBIAN"
chmod -R u=rwX,go=rX "$stage"
(
  cd "$work"
  # Depends comes from the libraries that the executable links; the version from the changelog.
  dpkg-shlibdeps -Tdebian/substvars "debian/$name/usr/bin/quorvel"
  dpkg-gencontrol -p"$name" -P"debian/$name" -Tdebian/substvars -fdebian/files
)
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"

field() { sed -n "s/^$1: //p" "$stage/DEBIAN/control"; }
deb=$build/${name}_$(field Version)_$(field Architecture).deb
# Every time in the package is the release's, so that the same sources make the same package.
release=$(dpkg-parsechangelog -l "$work/debian/changelog" -STimestamp)
find "$stage" -exec touch -h -d "@$release" {} +
SOURCE_DATE_EPOCH=$release dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
echo "$deb"
