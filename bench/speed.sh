#!/usr/bin/env bash
# Whole-process speed of quarrybin-carve beside its yardsticks, printed side by side in one
# run: every line is a paired measurement (bench/pair_time.py: the two commands in turn, the
# medians, the median of the pair-by-pair ratio). The six kinds are those the peers carve
# too: jpeg,gif,png,bmp,avi,wav.
#
#   bench/speed.sh [--runs N] [--carve PROGRAM] [--only NAME]
#
# NAME is one of warm, jobs, tree, dense, cold, profile, small, limit. Inputs are made once in
# ${TMPDIR:-/tmp}/quarrybin-speed (about 7 GiB, and 100,000 small files); the dense input
# is made of the real images found on this machine (/usr/share), back to back.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
carve=build/quarrybin-carve
only=""
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --carve) carve=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h | --help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "speed.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
scripts/install-deps.sh --bench
[ -x "$carve" ] || { echo "no $carve: build first" >&2; exit 2; }
carve=$(realpath "$carve")
kinds=jpeg,gif,png,bmp,avi,wav
dir=${TMPDIR:-/tmp}/quarrybin-speed
out=$dir/out
mkdir -p "$dir"
pair() { python3 bench/pair_time.py -n "$runs" "$@"; }
want() { [ -z "$only" ] || [ "$only" = "$1" ]; }
every_core_vs_one() { # INPUT
    pair --before "rm -rf $out" --name "quarrybin-carve" --vs-name "--jobs 1" \
        --vs "$carve --quiet --jobs 1 --types $kinds $1 $out" \
        -- "$carve" --quiet --types "$kinds" "$1" "$out"
}
extended_vs_classic() { # INPUT
    pair --before "rm -rf $out" --name "--profile extended" --vs-name "--profile classic" \
        --vs "$carve --quiet --jobs 1 --profile classic $1 $out" \
        -- "$carve" --quiet --jobs 1 --profile extended "$1" "$out"
}

# Random bytes from a fixed seed, so that every machine measures the same input. About one
# position in 2^30 of random bytes reads as a BMP header that declares hundreds of MiB; such
# headers are broken (their 0x28 byte changed), so that the figures measure the scan and not
# the copy of what the noise happens to declare. Everything else stays as drawn.
make_noise() { # PATH MIB EVERY: EVERY 1 = all random, 2 = 1 MiB random then 1 MiB of zeros
    [ -f "$1" ] && [ "$(stat -c %s "$1")" -eq $(($2 << 20)) ] && return
    python3 - "$1" "$2" "$3" <<'EOF'
import os, random, sys
path, mib, every = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261222)
tail = b""
with open(path + ".part", "wb") as f:
    for i in range(mib):
        data = bytearray(tail + (rng.randbytes(1 << 20) if i % every == 0 else bytes(1 << 20)))
        at = data.find(b"BM")
        while at >= 0 and at + 30 < len(data):
            if data[at + 14] == 0x28 and data[at + 30] <= 3:
                data[at + 14] ^= 1
            at = data.find(b"BM", at + 1)
        keep = 32 if i + 1 < mib else 0  # a header may span two MiB
        f.write(data[: len(data) - keep])
        tail = bytes(data[len(data) - keep :])
os.replace(path + ".part", path)
EOF
}
make_random() { make_noise "$1" "$2" 1; }    # PATH MIB
make_half_zero() { make_noise "$1" "$2" 2; } # PATH MIB
make_dense() { # PATH COUNT: real small images of this machine, back to back
    [ -f "$1" ] && return
    python3 - "$1" "$2" <<'EOF'
import os, sys
magic = (b"\xff\xd8\xff", b"GIF8", b"\x89PNG", b"BM")
found = []
for root, _, names in os.walk("/usr/share"):
    for n in names:
        p = os.path.join(root, n)
        try:
            if os.path.islink(p) or not 64 <= os.path.getsize(p) <= 65536:
                continue
            with open(p, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if data.startswith(magic):
            found.append(data)
if not found:
    sys.exit("speed.sh: no images found below /usr/share")
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(found[i % len(found)])
print(f"dense input: {sys.argv[2]} images from {len(found)} distinct files", file=sys.stderr)
EOF
}

echo "quarrybin-carve speed, $(nproc) cores, $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $runs pairs each"
if want warm; then
    make_random "$dir/noise-1g.bin" 1024
    make_half_zero "$dir/half-zero-noise-1g.bin" 1024
    for f in noise-1g half-zero-noise-1g; do
        cat "$dir/$f.bin" >/dev/null
        echo "warm cache, $f, --jobs 1, against cat:"
        pair --before "rm -rf $out" --name "quarrybin-carve --jobs 1" --vs-name cat \
            --vs "cat $dir/$f.bin" -- "$carve" --quiet --jobs 1 --types "$kinds" "$dir/$f.bin" "$out"
    done
fi
if want jobs; then
    make_random "$dir/noise-4g.bin" 4096
    cat "$dir/noise-4g.bin" >/dev/null
    echo "warm cache, noise-4g, every core against --jobs 1:"
    every_core_vs_one "$dir/noise-4g.bin"
    # The floor for every core: as many plain reads as cores, each of its own part of the file.
    cores=$(nproc)
    part=$(((4096 * 4 + cores - 1) / cores)) # in 256 KiB pieces
    cat >"$dir/parallel-reads.sh" <<EOF
#!/bin/sh
for i in \$(seq 0 $((cores - 1))); do
    dd if=$dir/noise-4g.bin of=/dev/null bs=256K skip=\$((i * $part)) count=$part status=none &
done
wait
EOF
    chmod +x "$dir/parallel-reads.sh"
    echo "warm cache, noise-4g, every core against $cores parallel dd reads of its parts:"
    pair --before "rm -rf $out" --name "quarrybin-carve" --vs-name "$cores dd reads" \
        --vs "$dir/parallel-reads.sh" -- "$carve" --quiet --types "$kinds" "$dir/noise-4g.bin" "$out"
fi
if want tree; then
    if [ ! -d "$dir/tree" ]; then
        python3 - "$dir/tree" <<'EOF'
import os, sys
root = sys.argv[1]
for i in range(100000):
    d = os.path.join(root, str(i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, f"{i}.bin"), "wb") as f:
        f.write(os.urandom(2048 + (i * 7919) % 6144))
EOF
    fi
    echo "tree of 100,000 small files, every core against --jobs 1:"
    every_core_vs_one "$dir/tree"
fi
if want dense; then
    make_dense "$dir/dense.bin" 50000
    if command -v foremost >/dev/null; then
        echo "dense media (50,000 real images back to back), against foremost -t jpg,gif,png,bmp,avi,wav:"
        pair --before "rm -rf $out $dir/foremost" --name "quarrybin-carve" --vs-name foremost \
            --vs "foremost -Q -t jpg,gif,png,bmp,avi,wav -i $dir/dense.bin -o $dir/foremost" \
            -- "$carve" --quiet --types "$kinds" "$dir/dense.bin" "$out"
    else
        echo "dense media: foremost is not installed (scripts/install-deps.sh --bench)"
    fi
fi
if want cold; then
    make_random "$dir/noise-4g.bin" 4096
    sync "$dir/noise-4g.bin"
    echo "cold cache (the file dropped from the page cache before every run), noise-4g, against cat:"
    pair --before "rm -rf $out; dd if=$dir/noise-4g.bin iflag=nocache count=0 status=none" \
        --name "quarrybin-carve" --vs-name cat --vs "cat $dir/noise-4g.bin" \
        -- "$carve" --quiet --types "$kinds" "$dir/noise-4g.bin" "$out"
fi
if want profile; then
    make_random "$dir/noise-1g.bin" 1024
    cat "$dir/noise-1g.bin" >/dev/null
    echo "extended profile against classic, noise-1g, --jobs 1:"
    extended_vs_classic "$dir/noise-1g.bin"
    image=build/recall-cache/fat32.img
    if [ -f "$image" ]; then
        cat "$image" >/dev/null
        echo "extended profile against classic, the FAT32 image of bench/recall.sh, --jobs 1:"
        extended_vs_classic "$image"
    else
        echo "extended profile on a disk image: run bench/recall.sh once to make $image"
    fi
fi
if want limit; then
    # Every core against the limit, outputs in memory (/dev/shm) so that the disk does not
    # decide: the slower of reading the input with one reader per core and copying the items
    # the run writes with one cp per core (a type folder at a time, all cores on it). Inputs:
    # the dense media between noise in one file, and 20,000 small files that each hold one
    # image between noise.
    make_dense "$dir/dense.bin" 50000
    make_random "$dir/noise-1g.bin" 1024
    mem=/dev/shm/quarrybin-limit
    mkdir -p "$mem"
    if [ ! -f "$mem/mixed.bin" ] || [ ! -d "$mem/small-media" ]; then
        python3 - "$dir/dense.bin" "$dir/noise-1g.bin" "$mem" <<'EOF'
import os, random, re, sys
dense, noise, mem = sys.argv[1:4]
data = open(dense, "rb").read()
rng = random.Random(22)
with open(noise, "rb") as nf, open(os.path.join(mem, "mixed.bin"), "wb") as out:
    # 4 MiB of noise before every MiB of media: about 285 MB in all.
    for at in range(0, len(data), 1 << 20):
        out.write(nf.read(4 << 20))
        out.write(data[at:at + (1 << 20)])
# The images of the dense input are back to back; cut it at its PNG heads into 20,000 files,
# each with noise around its image.
starts = [m.start() for m in re.finditer(rb"\x89PNG\r\n\x1a\n", data)][:20001]
os.makedirs(os.path.join(mem, "small-media"), exist_ok=True)
for n in range(20000):
    d = os.path.join(mem, "small-media", str(n // 200))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "%d.bin" % n), "wb") as f:
        f.write(rng.randbytes(300) + data[starts[n]:starts[n + 1]] + rng.randbytes(300))
EOF
    fi
    cores=$(nproc)
    cat >"$mem/read-all.sh" <<EOF
#!/bin/sh
# One reader per core over the input (a file's parts, or a share of a tree's files).
if [ -d "\$1" ]; then
    find "\$1" -type f -print0 | xargs -0 -P $cores -n 400 cat >/dev/null
else
    size=\$(stat -c %s "\$1"); part=\$(( (size / 65536 + $cores) / $cores ))
    for i in \$(seq 0 $((cores - 1))); do
        dd if="\$1" of=/dev/null bs=64K skip=\$((i * part)) count=\$part status=none &
    done
    wait
fi
EOF
    cat >"$mem/copy-items.sh" <<EOF
#!/bin/sh
# The items of FROM copied into TO with one cp per core, folder by folder.
cd "\$1" || exit 1
find . -type d | while read -r d; do mkdir -p "\$2/\$d"; done
find . -type d | while read -r d; do
    n=\$(find "\$d" -maxdepth 1 -type f | wc -l)
    [ "\$n" -gt 0 ] || continue
    find "\$d" -maxdepth 1 -type f -print0 |
        xargs -0 -P $cores -n \$(( (n + $cores - 1) / $cores )) cp -t "\$2/\$d"
done
EOF
    chmod +x "$mem/read-all.sh" "$mem/copy-items.sh"
    for input in "$mem/mixed.bin" "$mem/small-media"; do
        for profile in classic extended; do
            rm -rf "$mem/items"
            "$carve" --quiet --profile "$profile" --types "$kinds" "$input" "$mem/items" >/dev/null
            echo "$(basename "$input"), --profile $profile, every core ($(find "$mem/items" -type f | wc -l) files written), against $cores readers:"
            pair --before "rm -rf $mem/out" --name "quarrybin-carve" --vs-name "$cores readers" \
                --vs "$mem/read-all.sh $input" \
                -- "$carve" --quiet --profile "$profile" --types "$kinds" "$input" "$mem/out"
            echo "$(basename "$input"), --profile $profile, every core, against copying its items with $cores cp:"
            pair --before "rm -rf $mem/out $mem/copy" --name "quarrybin-carve" --vs-name "$cores cp" \
                --vs "$mem/copy-items.sh $mem/items $mem/copy" \
                -- "$carve" --quiet --profile "$profile" --types "$kinds" "$input" "$mem/out"
        done
    done
    rm -rf "$mem/items" "$mem/out" "$mem/copy"
fi
if want small; then
    head -c 4096 /dev/urandom >"$dir/small.bin"
    echo "one small file (4 KiB), against cat:"
    pair --before "rm -rf $out" --name "quarrybin-carve" --vs-name cat --vs "cat $dir/small.bin" \
        -- "$carve" --quiet --types "$kinds" "$dir/small.bin" "$out"
    # Start-up with every core, against copying the file: the CPU figures are the ones to
    # compare; the wall time of so short a run is mostly the process's own start.
    head -c 4096 /dev/urandom >"$dir/small-media.bin"
    head -c 3000 "$dir/dense.bin" >>"$dir/small-media.bin" 2>/dev/null || true
    echo "one small file with an item, every core, against cp:"
    pair -n $((runs * 8)) --before "rm -rf $out; mkdir -p $out" --name "quarrybin-carve" \
        --vs-name cp --vs "cp $dir/small-media.bin $out/copy" \
        -- "$carve" --quiet --types "$kinds" "$dir/small-media.bin" "$out/carved"
fi
rm -rf "$out" "$dir/foremost"
