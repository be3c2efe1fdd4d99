#!/usr/bin/env bash
# Peak resident memory of quarrybin-carve as the number of items grows, with everything that
# once kept a record per item turned on (--json --log --report), side by side with a plain
# read of the same input. The peak must stay under 32 MiB at 200,000 items and must not
# grow with the items. --large adds 600,000 and 2,000,000 items (a few minutes: every item is
# a file) and 256 MiB of GIF trailers back to back, the input densest with candidates, with
# --jobs 1 and with every core.
# Usage: bench/cli-memory.sh [--large] [WORK_DIR]   (default: a new folder under $TMPDIR or /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
large=0
if [ "${1:-}" = "--large" ]; then
    large=1
    shift
fi
sizes="20000 200000"
[ "$large" = 1 ] && sizes="$sizes 600000 2000000"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRYBIN_TESTS=OFF >/dev/null
cmake --build build-bench --target quarrybin-carve >/dev/null
carve=$PWD/build-bench/quarrybin-carve
bound_kib=$((32 * 1024))

work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/quarrybin-memory-XXXXXX")}
mkdir -p "$work"
echo "work folder: $work"

# One file of N whole 48-byte GIFs back to back, each its own item.
python3 - "$work" $sizes <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(1)
gif = b"GIF89a" + bytes(rng.randrange(2, 59) for _ in range(40)) + b"\x00\x3b"
for n in map(int, sys.argv[2:]):
    with open(os.path.join(work, "gifs-%d.bin" % n), "wb") as f:
        f.write(gif * n)
PY

peak_kib() { # COMMAND...: its peak resident memory in KiB
    /usr/bin/time -f "%M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$work/time.txt"
}

printf "%-8s %-22s %-22s %s\n" items "quarrybin-carve (KiB)" "cat, baseline (KiB)" "items in the JSON"
for n in $sizes; do
    input=$work/gifs-$n.bin
    rm -rf "$work/out"
    carve_peak=$(peak_kib sh -c "exec '$carve' --quiet --json --log --report '$work/report.txt' \
        '$input' '$work/out' >'$work/out.json' 2>'$work/log.txt'")
    cat_peak=$(peak_kib cat "$input")
    listed=$(python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))['items']))" \
        "$work/out.json")
    printf "%-8s %-22s %-22s %s\n" "$n" "$carve_peak" "$cat_peak" "$listed"
    [ "$n" = 200000 ] && peak_200k=$carve_peak
done
if [ "$peak_200k" -lt "$bound_kib" ]; then
    echo "peak at 200,000 items: $peak_200k KiB, under the bound of $bound_kib KiB"
else
    echo "peak at 200,000 items: $peak_200k KiB, OVER the bound of $bound_kib KiB"
fi
if [ "$large" = 1 ]; then
    # One GIF opened, then a trailer in every other byte: the first closes it as one item,
    # and every one is an event for the workers to keep until it is committed.
    python3 - "$work/trailers.bin" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    f.write(b"GIF89a" + bytes(20) + b"\x00\x3b" * (128 << 20))
PY
    for jobs in 1 0; do
        rm -rf "$work/out"
        option=(); [ "$jobs" = 1 ] && option=(--jobs 1)
        peak=$(peak_kib "$carve" --quiet "${option[@]}" --types jpeg,gif,png,bmp,avi,wav \
            "$work/trailers.bin" "$work/out")
        echo "256 MiB of GIF trailers, $([ "$jobs" = 1 ] && echo "--jobs 1" || echo "every core ($(nproc))"): $peak KiB"
    done
fi
echo "remove the work folder with: rm -rf '$work'"
