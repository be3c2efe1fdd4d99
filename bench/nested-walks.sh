#!/usr/bin/env bash
# How the extended profile's walks scale on crafted input: candidates nested inside one
# another whose walks all fail late. A walk that fails leaves nothing behind for the next
# candidate, so each of them walks to the end again. Prints the time at three sizes, each twice
# the last: a linear walk doubles, a quadratic one quadruples.
#   bench/nested-walks.sh [--carve PROGRAM]
# png: 41-byte PNG heads, each IDAT running to one bad CRC at the end.
# gif: GIF heads in the last 24 bytes of 256-byte sub-blocks, so that every chain of
#      sub-blocks joins the one before; no terminator, no trailer.
set -euo pipefail
cd "$(dirname "$0")/.."
carve=build/quarrybin-carve
[ "${1:-}" = "--carve" ] && carve=$2
[ -x "$carve" ] || { echo "no $carve: build first" >&2; exit 2; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/quarrybin-nested-XXXXXX")
trap 'rm -rf "$dir"' EXIT
make() { # KIND COUNT PATH
    python3 - "$@" <<'PY'
import struct, sys, zlib
kind, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == "png":
    data = struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)
    ihdr = struct.pack(">I", 13) + b"IHDR" + data + struct.pack(">I", zlib.crc32(b"IHDR" + data))
    unit = 8 + len(ihdr) + 8
    out = bytearray()
    for i in range(n):
        out += b"\x89PNG\r\n\x1a\n" + ihdr + struct.pack(">I", (n - i - 1) * unit) + b"IDAT"
    out += b"\0\0\0\0" + struct.pack(">I", 0) + b"IEND" + struct.pack(">I", zlib.crc32(b"IEND"))
else:
    head = b"GIF89a" + bytes([1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2])
    out = head + (bytes([255]) + bytes(231) + head) * n + bytes([7])
open(path, "wb").write(out)
PY
}
for kind in png gif; do
    for n in 5000 10000 20000; do
        make "$kind" "$n" "$dir/in.bin"
        rm -rf "$dir/out"
        start=$EPOCHREALTIME
        "$carve" --quiet --jobs 1 --profile extended --types "$kind" "$dir/in.bin" "$dir/out" >/dev/null
        awk -v k="$kind" -v n="$n" -v size="$(stat -c %s "$dir/in.bin")" -v a="$start" \
            -v b="$EPOCHREALTIME" \
            'BEGIN { printf "%s, %d nested candidates, %d bytes: %.2f s\n", k, n, size, b - a }'
    done
done
