#!/usr/bin/env bash
# A stress run of quarrybin-carve, with its peak memory and elapsed time:
#   1. a tree of 20,000 small files, each with a few items;
#   2. one sparse file of 10 GiB with items scattered through it;
#   3. both in one run.
# Usage: scripts/stress.sh [WORK_DIR]   (default: a new folder under $TMPDIR or /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRYBIN_TESTS=OFF >/dev/null
cmake --build build-bench --target quarrybin-carve >/dev/null
carve=$PWD/build-bench/quarrybin-carve

work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/quarrybin-stress-XXXXXX")}
mkdir -p "$work/tree"
echo "work folder: $work"

python3 - "$work" <<'PY'
import os, random, struct, sys
work = sys.argv[1]
rng = random.Random(1)
def noise(n):
    return bytes(rng.randrange(2, 59) for _ in range(n))   # none of the recognisers' bytes
gif = b"GIF89a" + noise(200) + b"\x00\x3b"
jpeg = b"\xff\xd8\xff\xe0" + noise(300) + b"\xff\xd9"
wav = b"RIFF" + struct.pack("<I", 192) + b"WAVE" + noise(188)
for i in range(20000):
    d = os.path.join(work, "tree", "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(noise(100) + gif + noise(50) + jpeg + wav + noise(100))
big = os.path.join(work, "sparse.img")
with open(big, "wb") as f:
    f.truncate(10 << 30)
    for k in range(40):
        f.seek(k * (256 << 20) + 12345)
        f.write(gif + jpeg + wav)
PY

run() {
    local name=$1; shift
    rm -rf "$work/out"
    /usr/bin/time -f "$name: %e s elapsed, peak resident memory %M KiB" \
        "$carve" --quiet "$@" "$work/out" >"$work/$name.stats"
    grep -E "Total files|JPG|GIF|WAV" "$work/$name.stats" | tr '\n' ' '
    echo
}
run tree "$work/tree"
run sparse "$work/sparse.img"
run both "$work"
echo "remove the work folder with: rm -rf '$work'"
