#!/usr/bin/env python3
"""Writes the seed corpus of formats_fuzz: small, well-formed items of the walked families, so
that the fuzzer starts past the checks it could not guess (lengths, CRCs, block chains)."""
import os
import struct
import sys
import zlib

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "formats_fuzz")
os.makedirs(out, exist_ok=True)


def seg(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def jpeg(head=b"", sof_marker=0xC0, scans=1):
    body = seg(0xDB, b"\x00" + bytes(64)) + seg(sof_marker, bytes([8, 0, 8, 0, 8, 1, 1, 0x11, 0]))
    for i in range(scans):
        body += seg(0xC4, bytes([i, 1]) + bytes(15) + b"\x00")
        body += seg(0xDA, bytes([1, 1, 0, 0, 63, 0])) + b"\x12\xff\x00\x34\xff\xd0\x56"
    return b"\xff\xd8" + head + body + b"\xff\xd9"


def exif(thumb):
    tiff = b"II*\x00" + struct.pack("<I", 8)
    tiff += struct.pack("<HHHIHH", 1, 0x0112, 3, 1, 1, 0) + struct.pack("<I", 26)
    tiff += struct.pack("<HHHII", 2, 0x0201, 4, 1, 56) + struct.pack("<HHII", 0x0202, 4, 1, len(thumb))
    tiff += struct.pack("<I", 0) + thumb
    return seg(0xE1, b"Exif\x00\x00" + tiff)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png():
    ihdr = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(14))) + chunk(b"IEND", b"")


def gif():
    frame = b"\x21\xf9\x04\x04\x0a\x00\x00\x00" + b"\x2c" + struct.pack("<HHHH", 0, 0, 2, 2) + b"\x00\x02\x04\x00\x3b\x00\x3b\x00"
    return b"GIF89a" + struct.pack("<HH", 2, 2) + b"\x80\x00\x00" + bytes(6) + frame + frame + b"\x3b"


seeds = {
    "jpeg": jpeg(seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")),
    "jpeg-exif": jpeg(exif(jpeg())),
    "jpeg-progressive": jpeg(sof_marker=0xC2, scans=3),
    "png": png(),
    "gif": gif(),
}
seeds["mixed"] = b"\x00" * 5 + b"".join(seeds.values()) + b"\x00" * 5
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
