#!/usr/bin/env bash
# Installs the Debian packages that building and testing Quarrybin need.
# Idempotent: when everything is present it changes nothing and asks no mirror.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    zlib1g-dev liblzma-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-format
    dpkg-dev file
    zlib1g-dev
    fonts-liberation
    lintian desktop-file-utils appstream librsvg2-bin
    python3 python3-fusepy fuse3 e2fsprogs # the disk tests: a faulty FUSE file, loop devices
)
if [ "${1:-}" = "--desktop" ]; then
    # Only needed to look at the window on a machine without a display.
    packages+=(xvfb xauth)
fi
if [ "${1:-}" = "--bench" ]; then
    # The benchmarks: the peers, the tools that build the recall containers, and
    # /usr/bin/time for peak memory.
    packages+=(testdisk foremost imagemagick libimage-exiftool-perl ffmpeg mtools dosfstools time
        exfatprogs exfat-fuse ntfs-3g webp libtiff-tools libheif-examples libavif-bin lame vorbis-tools flac mpg123
        xz-utils libjpeg-turbo-progs) # xz: the forensics-samples images; jpegtran
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
