#!/usr/bin/env bash
# How the extended profile's walks scale on crafted input: candidates nested inside one
# another whose walks all fail late. A walk that fails leaves nothing behind for the next
# candidate, so each of them walks to the end again, and only the file's walk budget
# (engine/source_reader.h) keeps the whole linear. Prints, for every construction at 1, 8 and
# 64 MiB, the time of the extended profile and of the classic one (--jobs 1, or --jobs N:
# workers then walk the candidates of their ranges ahead of the commit).
#   bench/nested-walks.sh [--carve PROGRAM] [--sizes "MIB..."] [--only KIND] [--jobs N]
# jpeg: 16-byte APP15 segments, a start of image in the last two bytes of each; no scan, no
#       end of image.
# riff: 20-byte JUNK chunks, each holding the head of an AVI that declares 8 bytes past the
#       file's end (so that the classic rules copy nothing); four bytes at the end that are
#       no chunk.
# tga:  RLE TGA headers of 16384 x 16384 pixels, each one raw packet of the one before;
#       the file ends long before the pixels do.
# gif:  GIF heads in the last 24 bytes of 256-byte sub-blocks, so that every chain of
#       sub-blocks joins the one before; no terminator, no trailer.
# png:  41-byte PNG heads, each IDAT running to one bad CRC at the end.
# flic: FLI headers, each the body of a 144-byte prefix chunk of the one before, all declaring
#       the file's end; frame chunks none, so every count is wrong.
# swf:  LZMA movies declaring 1 GiB with a whole stage, whose stream ends one byte short,
#       back to back (148 KB each).
set -euo pipefail
cd "$(dirname "$0")/.."
carve=build/quarrybin-carve
sizes="1 8 64"
only=""
jobs=1
while [ $# -gt 0 ]; do
    case "$1" in
    --carve) carve=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h | --help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "nested-walks.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -x "$carve" ] || { echo "no $carve: build first" >&2; exit 2; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/quarrybin-nested-XXXXXX")
trap 'rm -rf "$dir"' EXIT
make() { # KIND MIB PATH (the SWF movie is made once, in PATH's folder)
    python3 - "$@" <<'PY'
import lzma, os, struct, sys, zlib
kind, size, path = sys.argv[1], int(sys.argv[2]) << 20, sys.argv[3]
le16 = lambda v: struct.pack("<H", v)
le32 = lambda v: struct.pack("<I", v)
out = bytearray()
if kind == "jpeg":
    out += b"\xff\xd8" + (b"\xff\xef\x00\x0e" + bytes(10) + b"\xff\xd8") * ((size - 2) // 16)
elif kind == "riff":
    n = (size - 16) // 20
    total = 12 + 20 * n + 4
    out += b"RIFF" + le32(total - 8) + b"AVI "
    for i in range(n):
        at = len(out) + 8
        out += b"JUNK" + le32(12) + b"RIFF" + le32(total - at) + b"AVI "
    out += bytes(4)
elif kind == "tga":
    head = bytes([0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0]) + le16(16384) + le16(16384) + bytes([24, 0])
    out += head + (b"\x05" + head) * ((size - 18) // 19)
elif kind == "gif":
    head = b"GIF89a" + bytes([1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2])
    out += head + (bytes([255]) + bytes(231) + head) * ((size - 24) // 256) + bytes([7])
elif kind == "png":
    n = size // 41
    data = struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)
    ihdr = struct.pack(">I", 13) + b"IHDR" + data + struct.pack(">I", zlib.crc32(b"IHDR" + data))
    for i in range(n):
        out += b"\x89PNG\r\n\x1a\n" + ihdr + struct.pack(">I", (n - i - 1) * 41) + b"IDAT"
    out += b"\0\0\0\0" + struct.pack(">I", 0) + b"IEND" + struct.pack(">I", zlib.crc32(b"IEND"))
elif kind == "flic":
    n = (size - 144) // 144
    total = 128 + 144 * n + 16
    head = lambda at: le32(total - at) + le16(0xAF11) + le16(1) + le16(320) + le16(200) + le16(8)
    out += head(0).ljust(128, b"\0")
    for i in range(n):
        out += le32(144) + le16(0xF100) + bytes(10) + head(len(out) + 16).ljust(128, b"\0")
    out += le32(16) + le16(0xF100) + bytes(10)
else:
    movie = os.path.join(os.path.dirname(path), "bomb.swf")
    if not os.path.exists(movie):
        # A stage of 15-bit twips (550 x 400 pixels), 24 frames a second, one frame, zeros.
        bits = "01111" + "".join(format(v, "015b") for v in (0, 11000, 0, 8000))
        stage = int(bits.ljust(72, "0"), 2).to_bytes(9, "big") + bytes([0, 24, 1, 0])
        body = (1 << 30) - 8 - 1
        enc = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA1, "preset": 6, "dict_size": 1 << 20}])
        packed = enc.compress(stage)
        zeros = bytes(1 << 24)
        left = body - len(stage)
        while left > 0:
            packed += enc.compress(zeros[:min(left, len(zeros))])
            left -= len(zeros)
        packed += enc.flush()
        props = bytes([(2 * 5 + 0) * 9 + 3]) + le32(1 << 20)
        with open(movie, "wb") as f:
            f.write(b"ZWS\x0a" + le32(1 << 30) + le32(len(packed)) + props + packed)
    one = open(movie, "rb").read()
    out += one * max(1, size // len(one))
open(path, "wb").write(out)
PY
}
seconds() { # PROFILE KIND
    rm -rf "$dir/out"
    local start=$EPOCHREALTIME
    "$carve" --quiet --jobs "$jobs" --profile "$1" --types "$2" "$dir/in.bin" "$dir/out" >/dev/null
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'
}
for kind in jpeg riff tga gif png flic swf; do
    [ -z "$only" ] || [ "$only" = "$kind" ] || continue
    types=$kind
    [ "$kind" = riff ] && types=avi
    for mib in $sizes; do
        make "$kind" "$mib" "$dir/in.bin"
        extended=$(seconds extended "$types")
        classic=$(seconds classic "$types")
        echo "$kind, $mib MiB ($(stat -c %s "$dir/in.bin") bytes): extended $extended s, classic $classic s"
    done
done
