#!/usr/bin/env bash
# Cold-cache read speed, whole processes: before every run the input is dropped from the page
# cache (posix_fadvise POSIX_FADV_DONTNEED, through dd's nocache flag; only this file, not the
# whole cache), then it is read by `dd bs=1M`, by `cat`, and carved by quarrybin-carve with the
# six kinds of the other benchmarks. The three run in turn, so that drift of the machine
# touches each alike; the medians are printed side by side with the speed against dd.
#
#   bench/cold.sh [--size MIB] [--runs N] [--jobs N] [--carve PROGRAM] [FILE]
#
# --jobs is handed to quarrybin-carve (default: its own default, every core).
#
# FILE defaults to a file of --size MiB (default 4096) made once in $TMPDIR or /tmp: random
# bytes of 0x80 to 0xFF, in which the only items are a few small JPEGs, so that the figure is
# that of reading and scanning, not of writing items (plain random bytes of this size hold BMP
# headers that declare gigabytes). The bytes of items written are printed with each run.
set -euo pipefail
cd "$(dirname "$0")/.."

size=4096
runs=5
carve=build/quarrybin-carve
jobs=()
file=""
while [ $# -gt 0 ]; do
    case "$1" in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --carve) carve=$2; shift 2 ;;
    --jobs) jobs=(--jobs "$2"); shift 2 ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) file=$1; shift ;;
    esac
done
[ -x "$carve" ] || { echo "no $carve: build first" >&2; exit 2; }
if [ -z "$file" ]; then
    file=${TMPDIR:-/tmp}/quarrybin-cold-high-$size.bin
    if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne $((size << 20)) ]; then
        echo "making $file ($size MiB of random bytes 0x80-0xFF)" >&2
        head -c "$((size << 20))" /dev/urandom | tr '\000-\177' '\200-\377' >"$file"
    fi
fi
sync "$file"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

evict() { dd if="$file" iflag=nocache count=0 status=none; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
# Seconds of wall time of one command after the file was evicted.
timed() {
    evict
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

bytes=$(stat -c %s "$file")
echo "cold cache, $(nproc) cores, $((bytes >> 20)) MiB: $file ${jobs[*]}"
dd_t=() cat_t=() carve_t=() pair_t=()
for ((i = 1; i <= runs; i++)); do
    d=$(timed dd if="$file" of=/dev/null bs=1M)
    c=$(timed cat "$file")
    rm -rf "$out/items"
    q=$(timed "$carve" "${jobs[@]}" --types jpeg,gif,png,bmp,avi,wav "$file" "$out/items")
    written=$( (du -sb "$out/items" 2>/dev/null || echo 0) | cut -f1)
    printf 'run %d: dd %.3f s  cat %.3f s  quarrybin-carve %.3f s (items: %s bytes)\n' \
        "$i" "$d" "$c" "$q" "$written"
    dd_t+=("$d") cat_t+=("$c") carve_t+=("$q") pair_t+=("$(div "$d" "$q")")
done
md=$(printf '%s\n' "${dd_t[@]}" | median)
mc=$(printf '%s\n' "${cat_t[@]}" | median)
mq=$(printf '%s\n' "${carve_t[@]}" | median)
mp=$(printf '%s\n' "${pair_t[@]}" | median)
mbs() { div "$(div "$bytes" "$1")" 1000000; }
printf '\n%-38s %9s %9s %9s\n' "median of $runs" seconds "MB/s" "vs dd"
printf '%-38s %9.3f %9.0f %9.2f\n' "dd if=FILE of=/dev/null bs=1M" "$md" "$(mbs "$md")" 1
printf '%-38s %9.3f %9.0f %9.2f\n' "cat FILE >/dev/null" "$mc" "$(mbs "$mc")" "$(div "$md" "$mc")"
printf '%-38s %9.3f %9.0f %9.2f\n' "quarrybin-carve --types (six) FILE OUT" "$mq" "$(mbs "$mq")" \
    "$(div "$md" "$mq")"
printf '%-38s %29.2f\n' "quarrybin-carve vs dd, median of pairs" "$mp"
