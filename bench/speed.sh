#!/usr/bin/env bash
# Whole-process speed of quarrybin-carve beside its yardsticks, printed side by side in one
# run: every line is a paired measurement (bench/pair_time.py: the two commands in turn, the
# medians, the median of the pair-by-pair ratio). The six kinds are those the peers carve
# too: jpeg,gif,png,bmp,avi,wav.
#
#   bench/speed.sh [--runs N] [--carve PROGRAM] [--only NAME]
#
# NAME is one of warm, jobs, tree, dense, cold, profile, small. Inputs are made once in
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

make_random() { # PATH MIB
    [ -f "$1" ] && [ "$(stat -c %s "$1")" -eq $(($2 << 20)) ] && return
    head -c "$(($2 << 20))" /dev/urandom >"$1"
}
make_half_zero() { # PATH MIB: 1 MiB of random bytes, then 1 MiB of zeros, and so on
    [ -f "$1" ] && [ "$(stat -c %s "$1")" -eq $(($2 << 20)) ] && return
    python3 - "$1" "$2" <<'EOF'
import os, sys
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(os.urandom(1 << 20) if i % 2 == 0 else bytes(1 << 20))
EOF
}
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
    make_random "$dir/random-1g.bin" 1024
    make_half_zero "$dir/half-zero-1g.bin" 1024
    for f in random-1g half-zero-1g; do
        cat "$dir/$f.bin" >/dev/null
        echo "warm cache, $f, --jobs 1, against cat:"
        pair --before "rm -rf $out" --name "quarrybin-carve --jobs 1" --vs-name cat \
            --vs "cat $dir/$f.bin" -- "$carve" --quiet --jobs 1 --types "$kinds" "$dir/$f.bin" "$out"
    done
fi
if want jobs; then
    make_random "$dir/random-4g.bin" 4096
    cat "$dir/random-4g.bin" >/dev/null
    echo "warm cache, random-4g, every core against --jobs 1:"
    every_core_vs_one "$dir/random-4g.bin"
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
    make_random "$dir/random-4g.bin" 4096
    sync "$dir/random-4g.bin"
    echo "cold cache (the file dropped from the page cache before every run), random-4g, against cat:"
    pair --before "rm -rf $out; dd if=$dir/random-4g.bin iflag=nocache count=0 status=none" \
        --name "quarrybin-carve" --vs-name cat --vs "cat $dir/random-4g.bin" \
        -- "$carve" --quiet --types "$kinds" "$dir/random-4g.bin" "$out"
fi
if want profile; then
    make_random "$dir/random-1g.bin" 1024
    cat "$dir/random-1g.bin" >/dev/null
    echo "extended profile against classic, random-1g, --jobs 1:"
    extended_vs_classic "$dir/random-1g.bin"
    image=build/recall-cache/fat32.img
    if [ -f "$image" ]; then
        cat "$image" >/dev/null
        echo "extended profile against classic, the FAT32 image of bench/recall.sh, --jobs 1:"
        extended_vs_classic "$image"
    else
        echo "extended profile on a disk image: run bench/recall.sh once to make $image"
    fi
fi
if want small; then
    head -c 4096 /dev/urandom >"$dir/small.bin"
    echo "one small file (4 KiB), against cat:"
    pair --before "rm -rf $out" --name "quarrybin-carve" --vs-name cat --vs "cat $dir/small.bin" \
        -- "$carve" --quiet --types "$kinds" "$dir/small.bin" "$out"
fi
rm -rf "$out" "$dir/foremost"
