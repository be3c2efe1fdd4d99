#!/usr/bin/env bash
# Recall benchmark: how many real media items each carver recovers, byte-exact or whole
# with other trailing bytes, and how many files it writes that are no item. Items are
# real files from Debian packages that independent decoders accept whole (ImageMagick,
# ffmpeg; for SWF, ANI and FLI the length their header declares), kept with their
# trailing bytes, plus some derived from them with ImageMagick, exiftool and ffmpeg.
# The inputs, built by bench/recall/generate.py: items at arbitrary offsets between
# filler; FAT32 (32 KiB clusters), exFAT, NTFS and ext4 images on which files were
# written, some deleted and later files written over them (only the items whose bytes
# lie contiguous in an image count); and 300 MB of libraries, fonts, PDFs and archives
# from /usr with no items. Runs build/quarrybin-carve with both profiles, photorec and
# foremost, and prints one table per input with the extended profile's targets.
#   bench/recall.sh              the inputs of seed 1313
#   bench/recall.sh --seed 7     others (a new cache is built beside the old one)
#   bench/recall.sh --force      rebuild the inputs
# On a fresh machine the corpus is rebuilt from nothing: install-deps.sh --bench installs
# the tools, generate.py fetches the packages it names with apt-get download into
# build/recall-cache/debs and builds every input there. Needs a build (cmake --build
# build), and root for the exFAT, NTFS and ext4 images (loop devices, FUSE); without
# root those are left out and said so. The non-media input is taken from this
# machine's /usr, so it differs between machines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench

carve=build/quarrybin-carve
if [ ! -x "$carve" ]; then
    echo "recall.sh: $carve is missing: build first (cmake --build build)" >&2
    exit 1
fi
cache=build/recall-cache
runs=build/recall-runs
seed=1313
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    if [ "${args[i]}" = "--seed" ]; then seed=${args[i + 1]}; fi
done
[ "$seed" = 1313 ] || cache=build/recall-cache-$seed
python3 bench/recall/generate.py --cache "$cache" "$@"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", b - a }'; }

# A profile of build/quarrybin-carve; a refused option leaves a .refused note for the table.
run_profile() {
    local profile=$1 input=$2 out=$3 err start rc
    err=$(mktemp)
    start=$(now)
    rc=0
    "$carve" --quiet --profile "$profile" "$input" "$out" >/dev/null 2>"$err" || rc=$?
    if [ "$rc" -eq 2 ] && [ "$profile" = classic ] && grep -q "unknown option '--profile'" "$err"; then
        # Before the option exists, the classic rules are the only ones, and the default.
        echo "recall.sh: --profile is not accepted yet; classic is the default rules" >&2
        start=$(now)
        rc=0
        "$carve" --quiet "$input" "$out" >/dev/null 2>"$err" || rc=$?
    fi
    if [ "$rc" -eq 2 ]; then
        echo "refused by $carve: $(head -1 "$err")" >"$out.refused"
        rm -rf "$out"
    else
        seconds "$start" "$(now)" >"$out.seconds"
        [ "$rc" -eq 0 ] || echo "recall.sh: $profile exited with $rc: $(head -1 "$err")" >&2
    fi
    rm -f "$err"
}

photorec_opts=fileopt,everything,disable,jpg,enable,png,enable,gif,enable,bmp,enable
photorec_opts+=,riff,enable,swf,enable

inputs=(random fat32 exfat ntfs ext4 nonmedia)
for c in "${inputs[@]}"; do
    input=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("container", ""))' \
        "$cache/$c.json")
    [ -n "$input" ] || continue # left out; score.py says why
    input=$(realpath "$cache/$input")
    dir=$runs/$c
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "recall.sh: carving $c" >&2
    run_profile classic "$input" "$dir/classic"
    run_profile extended "$input" "$dir/extended"

    # photorec 7.1 has no TGA or FLI/FLC family; its RIFF family covers WAV, AVI and ANI.
    mkdir -p "$dir/photorec"
    start=$(now)
    (cd "$dir" && photorec /log /d photorec/f /cmd "$input" "partition_none,$photorec_opts,search" \
        >/dev/null 2>&1)
    seconds "$start" "$(now)" >"$dir/photorec.seconds"

    start=$(now)
    foremost -Q -t jpg,gif,png,bmp,avi,wav -c bench/recall/foremost.conf -i "$input" \
        -o "$dir/foremost" >/dev/null 2>&1
    seconds "$start" "$(now)" >"$dir/foremost.seconds"
done

echo
echo "bench/recall.sh${*:+ $*} at $(git rev-parse --short HEAD 2>/dev/null || echo "an unknown commit")"
for c in "${inputs[@]}"; do
    echo
    python3 bench/recall/score.py "$cache/$c.json" "$runs/$c" classic extended photorec foremost
done
