#!/usr/bin/env bash
# Builds the Debian package and checks it as a distribution would: lintian on the .deb
# (no error, no warning), and the desktop entry, the AppStream metadata and the icons as the
# package installs them (the scalable icon rendered once).
#   scripts/check-package.sh [BUILD_DIR]   (default build/, configured and built when needed)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build="${1:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DQUARRYBIN_WERROR=ON
fi
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/quarrybin_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quarrybin_*.deb)
echo "Checking $deb" >&2

lintian --fail-on error,warning "$deb"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
desktop-file-validate "$tree"/usr/share/applications/quarrybin.desktop
appstreamcli validate --no-net --pedantic "$tree"/usr/share/metainfo/*.metainfo.xml

# Every theme size is there, and each picture is the size its folder says.
for size in 16 22 24 32 48 64 128 256; do
    icon="$tree/usr/share/icons/hicolor/${size}x${size}/apps/quarrybin.png"
    if ! file -b "$icon" | grep -q "PNG image data, $size x $size,"; then
        echo "check-package: $icon is missing or not $size x $size" >&2
        exit 1
    fi
done
# The scalable one must render.
rsvg-convert -w 64 -h 64 "$tree/usr/share/icons/hicolor/scalable/apps/quarrybin.svg" >/dev/null
echo "Package checks passed" >&2
