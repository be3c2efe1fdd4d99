#!/usr/bin/env bash
# Debian's forensics-samples: the same original files copied onto btrfs, exFAT, ext2, ext4,
# NTFS and FAT32 images by their makers, after which the folders ending in 2 were deleted.
# The 15 media originals of the kinds carved here (9 JPEG, 3 PNG, 2 WAV, 1 AVI) on six
# file systems are 90 files to get back. Each carver is scored by the SHA-256 of every file
# it writes against the originals' (bench/fragments/score.py): originals back byte-exact
# per file system, files that are no original, and the files it says it joined from
# pieces (quarrybin-carve's --json "fragments", PhotoRec's report.xml), each of which is
# either an original or a wrong join (listed). Carvers: the extended and classic profiles
# of quarrybin-carve, photorec and foremost, each given JPEG, PNG, WAV and AVI only.
# The package's three PNG originals carry a later tIME chunk than their copies on the
# images (same size, those 7 bytes and the chunk's CRC differ), so no carver can give them
# back by SHA-256 alone: a PNG written matches one of them when it does with the tIME chunk's
# data and CRC read as zeros (score.py's "sha256_time_free"), and all 90 can be matched.
#   bench/forensics-samples.sh               fetch (once), carve, score
#   --carve PATH (or QUARRYBIN_CARVE=PATH)   another build of quarrybin-carve
#   --cache DIR                              where the packages and images are kept
#                                            (default build-frag/forensics-samples)
# To rebuild from nothing: scripts/install-deps.sh --bench installs the peers; the packages
# forensics-samples-{ext2,ext4,ntfs,vfat,exfat,btrfs,files} are fetched with apt-get
# download, unpacked with dpkg -x, and the xz-compressed images under
# usr/share/forensics-samples decompressed beside them (about 410 MB in all).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench

carve=${QUARRYBIN_CARVE:-build/quarrybin-carve}
cache=build-frag/forensics-samples
while [ $# -gt 0 ]; do
    case $1 in
    --carve) carve=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    *) echo "forensics-samples.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ ! -x "$carve" ]; then
    echo "forensics-samples.sh: $carve is missing: build first (cmake --build build)" >&2
    exit 1
fi
. bench/fragments/run-tools.sh

systems=(vfat exfat ext2 ext4 ntfs btrfs)
share=$cache/x/usr/share/forensics-samples
if [ ! -d "$share/original-files" ] || [ ! -f "$share/fs.btrfs" ]; then
    mkdir -p "$cache/debs" "$cache/x"
    (cd "$cache/debs" && apt-get download forensics-samples-files \
        $(printf 'forensics-samples-%s ' "${systems[@]}"))
    for d in "$cache"/debs/*.deb; do dpkg -x "$d" "$cache/x"; done
    for fs in "${systems[@]}"; do xz -dkf -T0 "$share/fs.$fs.xz"; done
fi

runs=$cache/runs
rm -rf "$runs"
mkdir -p "$runs"
for fs in "${systems[@]}"; do
    echo "forensics-samples.sh: carving fs.$fs" >&2
    python3 bench/fragments/samples.py "$share/original-files" "fs.$fs" "$fs" "$runs/$fs.json"
    carve_all "$share/fs.$fs" "$runs/$fs"
done

echo
echo "bench/forensics-samples.sh at $(git rev-parse --short HEAD 2>/dev/null ||
    echo "an unknown commit"), $carve ($("$carve" --version 2>/dev/null | head -1))"
for fs in "${systems[@]}"; do
    echo
    python3 bench/fragments/score.py "$runs/$fs.json" "$runs/$fs" extended classic photorec foremost
done
echo
python3 bench/fragments/score.py --summary "$runs" extended classic photorec foremost
