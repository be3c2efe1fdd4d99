#!/usr/bin/env python3
"""Writes the seed corpus of scan_fuzz: small files holding one or more items of each kind.

The first two bytes of every seed are the kind switches (all on here); the rest is the file.
"""
import os
import random
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "scan_fuzz")
os.makedirs(out, exist_ok=True)
rng = random.Random(7)


def noise(n):
    return bytes(rng.randrange(256) for _ in range(n))


def items():
    yield "gif", b"GIF89a" + noise(100) + b"\x00\x3b"
    yield "png", b"\x89PNG\r\n\x1a\n" + noise(100) + b"IEND" + noise(4)
    yield "jpeg", b"\xff\xd8\xff\xe0" + noise(60) + b"\xff\xd8\xff\xe0" + noise(30) + b"\xff\xd9" + noise(20) + b"\xff\xd9"
    yield "tga", bytes([0, 0, 2] + [5] * 13 + [24, 5]) + noise(80) + b"TRUEVISION-XFILE.\x00"
    bmp = b"BM" + struct.pack("<I", 120) + b"\0\0\0\0" + struct.pack("<III", 54, 40, 4) + struct.pack("<IHHI", 4, 1, 24, 0)
    yield "bmp", bmp + noise(120 - len(bmp))
    yield "swf", b"FWS\x0a" + struct.pack("<I", 90) + noise(82)
    for form in (b"AVI ", b"AVIX", b"ACON", b"WAVE"):
        yield "riff-" + form.decode().strip(), b"RIFF" + struct.pack("<I", 92) + form + noise(88)
    for t in (0x11, 0x12):
        yield "flic-%x" % t, struct.pack("<I", 100) + bytes([t, 0xAF]) + struct.pack("<HHHHH", 2, 320, 200, 8, 3) + noise(84)


all_items = list(items())
for name, data in all_items:
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\xff\x0f" + data)
mixed = b"".join(d for _, d in all_items)
with open(os.path.join(out, "mixed"), "wb") as f:
    f.write(b"\xff\x0f" + noise(50) + mixed + noise(50))
# Items across the end of the first block.
with open(os.path.join(out, "across-blocks"), "wb") as f:
    f.write(b"\xff\x0f" + noise(65535 - 60) + mixed)


# Items the extended profile writes from pieces: a small PNG inside an NTFS file record, whose
# sector ends hold the record's check value, and a PNG on ext2 past its twelfth block.
def png(n):
    import zlib

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))

    ihdr = chunk(b"IHDR", struct.pack(">II", 4, 4) + bytes([8, 2, 0, 0, 0]))
    return b"\x89PNG\r\n\x1a\n" + ihdr + chunk(b"IDAT", noise(n)) + chunk(b"IEND", b"")


restored = bytearray(b"FILE" + struct.pack("<HH", 0x30, 3) + bytes(1016))
restored[0x120:0x120 + 400] = png(343)
record = bytearray(restored)
record[0x30:0x32] = b"\x07\x00"
for i in (1, 2):
    record[0x30 + 2 * i:0x32 + 2 * i] = restored[512 * i - 2:512 * i]
    record[512 * i - 2:512 * i] = b"\x07\x00"
with open(os.path.join(out, "ntfs-record"), "wb") as f:
    f.write(b"\xff\x0f" + noise(512) + bytes(record))

# 1 KiB blocks, the superblock at 1024, the file from block 4: twelve blocks, an indirect block
# naming the blocks after it, the rest.
image = bytearray(4 * 1024)
image[1024 + 56:1024 + 58] = b"\x53\xef"
data = png(20000)
blocks = [data[i:i + 1024] for i in range(0, len(data), 1024)]
indirect = b"".join(struct.pack("<I", 4 + 13 + k) for k in range(len(blocks) - 12))
for k, b in enumerate(blocks):
    if k == 12:
        image += indirect + bytes(1024 - len(indirect))
    image += b + bytes(1024 - len(b))
with open(os.path.join(out, "ext2-indirect"), "wb") as f:
    f.write(b"\xff\x0f" + bytes(image))
