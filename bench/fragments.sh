#!/usr/bin/env bash
# Fragmented media on FAT32, exFAT and ext2 images, with where every piece of every file
# lies, and how many files each carver gives back byte-exact (SHA-256 against the files
# written). bench/fragments/generate.py builds the images into build-frag/fragments-cache:
# FAT32 and exFAT with 32 KiB clusters, written by hand the way a driver allocates (pairs
# of files written at once in runs or cluster by cluster, files written into the holes
# deleted ones left), and ext2 with 1 KiB and 4 KiB blocks written by the kernel through a
# loop mount (files of 5 KB to several MB, most past the 12 blocks an inode points to
# directly); every layout is checked by reading each file back through its file system
# and from its pieces. The media are the JPEGs of /tmp/photos (else JPEGs ImageMagick
# makes) and their smaller re-encodings, and the PNG, WAV and AVI files of
# build/recall-cache (else made with ImageMagick and ffmpeg). Scored by
# bench/fragments/score.py per image and summed: two-piece JPEGs on FAT32 and exFAT
# (target for the extended profile >= 90% byte-exact), ext2 files past 12 blocks
# (>= 80%), all files, and the joined files each tool reports that are no original.
#   bench/fragments.sh                       build (once), carve, score
#   --carve PATH (or QUARRYBIN_CARVE=PATH)   another build of quarrybin-carve
#   --force                                  rebuild the images (the media pool stays)
#   --cost OTHER [-n RUNS]                   instead: the extended profile's wall time on
#        each image against OTHER's (another build, e.g. the one before joining came in),
#        paired medians by bench/pair_time.py; then the same layout laid out twice over
#        (twice the size) against once, on exFAT and both ext2 images, and exFAT's against its
#        two layings out carved one after the other
# Needs root (loop devices, FUSE); scripts/install-deps.sh --bench installs the tools.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench

carve=${QUARRYBIN_CARVE:-build/quarrybin-carve}
cache=build-frag/fragments-cache
cost=""
runs_n=5
gen_args=()
while [ $# -gt 0 ]; do
    case $1 in
    --carve) carve=$2; shift 2 ;;
    --cost) cost=$2; shift 2 ;;
    -n) runs_n=$2; shift 2 ;;
    --force) gen_args+=(--force); shift ;;
    *) echo "fragments.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ ! -x "$carve" ]; then
    echo "fragments.sh: $carve is missing: build first (cmake --build build)" >&2
    exit 1
fi
images=(fat32 exfat ext2-1k ext2-4k)
python3 bench/fragments/generate.py --cache "$cache" "${gen_args[@]+"${gen_args[@]}"}"
commit=$(git rev-parse --short HEAD 2>/dev/null || echo "an unknown commit")

if [ -n "$cost" ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    pair() { # NAME_A IMAGE_A CARVE_B IMAGE_B NAME_B
        python3 bench/pair_time.py -n "$runs_n" --before "rm -rf $scratch/a $scratch/b" \
            --name "$1" --vs-name "$5" --vs "$3 --quiet --profile extended $4 $scratch/b" \
            -- "$carve" --quiet --profile extended "$2" "$scratch/a"
    }
    echo "bench/fragments.sh --cost at $commit, $carve against $cost, $(nproc) cores"
    for i in "${images[@]}"; do
        echo "$i.img ($(du -h --apparent-size "$cache/$i.img" | cut -f1))"
        pair "$(basename "$carve") $i" "$cache/$i.img" "$cost" "$cache/$i.img" "$(basename "$cost") $i"
    done
    python3 bench/fragments/generate.py --cache "$cache" --repeat 2 --only exfat,ext2-1k,ext2-4k \
        "${gen_args[@]+"${gen_args[@]}"}"
    python3 bench/fragments/generate.py --cache "$cache" --plan 2 --only exfat \
        "${gen_args[@]+"${gen_args[@]}"}"
    echo "the same layout twice over, against once (the same binary)"
    for i in exfat ext2-1k ext2-4k; do
        echo "$i-x2.img ($(du -h --apparent-size "$cache/$i-x2.img" | cut -f1)) against $i.img"
        pair "$i x2" "$cache/$i-x2.img" "$carve" "$cache/$i.img" "$i x1"
    done
    # exFAT's second laying out has its photos turned, which join otherwise than the first's:
    # the image of both against the two carved one after the other.
    echo "exfat-x2.img against exfat.img and exfat-plan2.img, one after the other"
    python3 bench/pair_time.py -n "$runs_n" --before "rm -rf $scratch/a $scratch/b" \
        --name "exfat x2" --vs-name "exfat, exfat-plan2" \
        --vs "sh -c '$carve --quiet --profile extended $cache/exfat.img $scratch/b && rm -rf $scratch/b && $carve --quiet --profile extended $cache/exfat-plan2.img $scratch/b'" \
        -- "$carve" --quiet --profile extended "$cache/exfat-x2.img" "$scratch/a"
    exit 0
fi

. bench/fragments/run-tools.sh
runs=$cache/runs
mkdir -p "$runs"
rm -f "$runs"/*.score.json
for i in "${images[@]}"; do
    echo "fragments.sh: carving $i" >&2
    carve_all "$cache/$i.img" "$runs/$i"
    cp "$cache/$i.json" "$runs/$i.json"
done
# The manifests name their files relative to the cache.
ln -sfn ../media "$runs/media"

echo
echo "bench/fragments.sh at $commit, $carve ($("$carve" --version 2>/dev/null | head -1))"
for i in "${images[@]}"; do
    echo
    python3 bench/fragments/score.py "$runs/$i.json" "$runs/$i" extended classic photorec foremost
done
echo
python3 bench/fragments/score.py --summary "$runs" --target "two-piece jpeg=90" \
    --target "past 12 blocks=80" extended classic photorec foremost
