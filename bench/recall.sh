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
#   --carve PATH (or QUARRYBIN_CARVE=PATH)  another build of quarrybin-carve
#   --kinds      the extended profile's WebP, TIFF, ISO base media, MP3, Ogg and FLAC
#                instead (bench/recall-kinds.sh says how)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench

carve=${QUARRYBIN_CARVE:-build/quarrybin-carve}
kinds=""
seed=1313
gen_args=()
while [ $# -gt 0 ]; do
    case $1 in
    --carve) carve=$2; shift 2 ;;
    --kinds) kinds=1; shift ;;
    --seed) seed=$2; gen_args+=("$1" "$2"); shift 2 ;;
    *) gen_args+=("$1"); shift ;;
    esac
done
set -- "${gen_args[@]+"${gen_args[@]}"}"
if [ ! -x "$carve" ]; then
    echo "recall.sh: $carve is missing: build first (cmake --build build)" >&2
    exit 1
fi
suffix=""
[ "$seed" = 1313 ] || suffix=-$seed
if [ -n "$kinds" ]; then
    cache=build/recall-kinds-cache$suffix
    runs=build/recall-kinds-runs
    # The recall bench's non-media input is shared when it is built for the same seed.
    python3 bench/recall/kinds.py --cache "$cache" --nonmedia "build/recall-cache$suffix/nonmedia.bin" "$@"
    inputs=(random fat32 ext4 nonmedia)
    profiles=(extended)
    types=(--types webp,tiff,isobmff,mp3,ogg,flac)
    # Like with like: each peer is given these kinds and no others. photorec takes WebP in
    # its riff family (with AVI and WAV, of which the inputs hold none), its tif family
    # takes TIFF and the raws built on it, mov the ISO base media files (MP4, MOV, 3GP,
    # M4A, HEIF); foremost has built-in mov and mp4, and header rules for the rest.
    photorec_opts=fileopt,everything,disable,riff,enable,tif,enable,mov,enable,mp3,enable
    photorec_opts+=,ogg,enable,flac,enable
    foremost_args=(-t mov,mp4 -c bench/recall/foremost-kinds.conf)
else
    cache=build/recall-cache$suffix
    runs=build/recall-runs
    python3 bench/recall/generate.py --cache "$cache" "$@"
    inputs=(random fat32 exfat ntfs ext4 nonmedia)
    profiles=(classic extended)
    types=()
    photorec_opts=fileopt,everything,disable,jpg,enable,png,enable,gif,enable,bmp,enable
    photorec_opts+=,riff,enable,swf,enable
    foremost_args=(-t jpg,gif,png,bmp,avi,wav -c bench/recall/foremost.conf)
fi

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", b - a }'; }

# A profile of build/quarrybin-carve; a refused option leaves a .refused note for the table.
run_profile() {
    local profile=$1 input=$2 out=$3 err start rc
    shift 3
    err=$(mktemp)
    start=$(now)
    rc=0
    "$carve" --quiet --profile "$profile" "$@" "$input" "$out" >/dev/null 2>"$err" || rc=$?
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

for c in "${inputs[@]}"; do
    input=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("container", ""))' \
        "$cache/$c.json")
    [ -n "$input" ] || continue # left out; score.py says why
    input=$(realpath "$cache/$input")
    dir=$runs/$c
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "recall.sh: carving $c" >&2
    for p in "${profiles[@]}"; do
        run_profile "$p" "$input" "$dir/$p" "${types[@]+"${types[@]}"}"
    done

    # photorec 7.1 has no TGA or FLI/FLC family; its RIFF family covers WAV, AVI and ANI.
    mkdir -p "$dir/photorec"
    start=$(now)
    (cd "$dir" && photorec /log /d photorec/f /cmd "$input" "partition_none,$photorec_opts,search" \
        >/dev/null 2>&1)
    seconds "$start" "$(now)" >"$dir/photorec.seconds"

    start=$(now)
    foremost -Q "${foremost_args[@]}" -i "$input" -o "$dir/foremost" >/dev/null 2>&1
    seconds "$start" "$(now)" >"$dir/foremost.seconds"
done

echo
echo "bench/recall.sh${kinds:+ --kinds}${*:+ $*} at $(git rev-parse --short HEAD 2>/dev/null ||
    echo "an unknown commit"), $carve"
for c in "${inputs[@]}"; do
    echo
    python3 bench/recall/score.py "$cache/$c.json" "$runs/$c" "${profiles[@]}" photorec foremost
done
