#!/usr/bin/env python3
"""Writes the seed corpus of formats_fuzz: small, well-formed items of the walked families, so
that the fuzzer starts past the checks it could not guess (lengths, CRCs, block chains)."""
import lzma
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


def riff_chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def riff(form, *children):
    body = form + b"".join(children)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def bmp():
    info = struct.pack("<IiiHHIIiiII", 40, 3, 2, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + 40 + 24, 0, 0, 54) + info + bytes(range(24))


def tga():
    header = bytes([0, 0, 10]) + bytes(5) + struct.pack("<HHHHBB", 0, 0, 3, 2, 24, 0)
    pixels = bytes([0x83, 1, 2, 3, 0x01]) + bytes(range(6))
    return header + pixels + struct.pack("<II", 0, 0) + b"TRUEVISION-XFILE.\0"


def swf(kind):
    rect = bytes([0x78, 0x00, 0x05, 0x5F, 0x00, 0x00, 0x0F, 0xA0, 0x00])
    tags = struct.pack("<H", 9 << 6 | 3) + b"\x10\x20\x30" + struct.pack("<H", 1 << 6) + b"\0\0"
    body = rect + struct.pack("<HH", 0x1800, 1) + tags
    head = kind + b"WS" + bytes([10 if kind != b"Z" else 13]) + struct.pack("<I", 8 + len(body))
    if kind == b"F":
        return head + body
    if kind == b"C":
        return head + zlib.compress(body)
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}]
    packed = lzma.compress(body, format=lzma.FORMAT_RAW, filters=filters)
    props = lzma._encode_filter_properties(filters[0])
    return head + struct.pack("<I", len(packed)) + props + packed


def flic():
    sub = struct.pack("<IH", 6 + 8, 15) + bytes(8)
    frames = (struct.pack("<IHH", 16 + len(sub), 0xF1FA, 1) + bytes(8) + sub) * 2
    header = struct.pack("<IHHHHHH", 128 + len(frames), 0xAF11, 1, 320, 200, 8, 3)
    return header + bytes(128 - len(header)) + frames


def webp_animation():
    vp8l = riff_chunk(b"VP8L", b"\x2f" + struct.pack("<I", (4 - 1) | (2 - 1) << 14) + bytes(6))
    frame = bytes(6) + (4 - 1).to_bytes(3, "little") + (2 - 1).to_bytes(3, "little") + bytes(4) + vp8l
    canvas = bytes([0x02, 0, 0, 0]) + (4 - 1).to_bytes(3, "little") + (2 - 1).to_bytes(3, "little")
    return riff(b"WEBP", riff_chunk(b"VP8X", canvas), riff_chunk(b"ANIM", bytes(6)),
                riff_chunk(b"ANMF", frame), riff_chunk(b"ANMF", frame))


def tiff():
    # Two strips, their offset and count arrays, then the directory, which points at a second
    # page and an EXIF directory with a maker note.
    strips = bytes(range(7)) + bytes(range(9))
    arrays = struct.pack("<IIII", 8, 15, 7, 9)
    ifd0 = 8 + len(strips) + len(arrays)
    exif_ifd = ifd0 + 2 + 12 * 6 + 4
    page2 = exif_ifd + 2 + 12 + 4
    note = page2 + 2 + 24 + 4
    entries = [(256, 3, 1, 2), (257, 3, 1, 8), (273, 4, 2, 24), (279, 4, 2, 32), (330, 4, 1, page2),
               (34665, 4, 1, exif_ifd)]
    d0 = struct.pack("<H", 6) + b"".join(struct.pack("<HHII", *e) for e in entries) + struct.pack("<I", 0)
    d1 = struct.pack("<HHHIII", 1, 37500, 7, 5, note, 0)
    d2 = struct.pack("<HHHIIHHII", 2, 273, 4, 1, 8, 279, 4, 1, 7) + struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", ifd0) + strips + arrays + d0 + d1 + d2 + b"notes"


def isobmff():
    def box(kind, body):
        return struct.pack(">I", 8 + len(body)) + kind + body
    stbl = box(b"stsc", struct.pack(">IIIII", 0, 1, 1, 2, 1)) + box(b"stsz", struct.pack(">III", 0, 5, 2))
    head = box(b"ftyp", b"isom" + struct.pack(">I", 0x200) + b"isommp41")
    trak = box(b"trak", box(b"mdia", box(b"minf", box(b"stbl", stbl + box(b"stco", struct.pack(">III", 0, 1, 0))))))
    moov = box(b"moov", box(b"mvhd", bytes(100)) + trak)
    at = len(head) + len(moov) + 8
    moov = moov.replace(box(b"stco", struct.pack(">III", 0, 1, 0)), box(b"stco", struct.pack(">III", 0, 1, at)))
    # An mdat sized 0, bounded by the one chunk of two 5-byte samples.
    return head + moov + struct.pack(">I", 0) + b"mdat" + bytes(range(10))


def crc_msb(data, width, poly):
    crc, top = 0, 1 << (width - 1)
    for byte in data:
        crc ^= byte << (width - 8)
        for _ in range(8):
            crc = ((crc << 1) ^ poly if crc & top else crc << 1) & ((1 << width) - 1)
    return crc


def ogg_page(flags, seq, body):
    page = b"OggS\x00" + bytes([flags]) + bytes(8) + struct.pack("<II", 7, seq) + bytes(4) + bytes([1, len(body)]) + body
    return page[:22] + struct.pack("<I", crc_msb(page, 32, 0x04C11DB7)) + page[26:]


def ogg():
    return ogg_page(2, 0, b"\x01vorbis" + bytes(23)) + ogg_page(0, 1, bytes(40)) + ogg_page(4, 2, bytes(20))


def flac():
    # Mono 8-bit, 16 samples in one verbatim frame; the total given.
    info = struct.pack(">HH", 16, 16) + bytes(6) + struct.pack(">Q", 44100 << 44 | 7 << 36 | 16) + bytes(16)
    head = b"\xff\xf8\x70\x00\x00" + struct.pack(">H", 15)
    frame = head + bytes([crc_msb(head, 8, 0x07), 0x02]) + bytes(range(16))
    return b"fLaC\x80\x00\x00\x22" + info + frame + struct.pack(">H", crc_msb(frame, 16, 0x8005))


seeds = {
    "jpeg": jpeg(seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")),
    "jpeg-exif": jpeg(exif(jpeg())),
    "jpeg-progressive": jpeg(sof_marker=0xC2, scans=3),
    "png": png(),
    "gif": gif(),
    "bmp": bmp(),
    "tga-rle-footer": tga(),
    "swf-fws": swf(b"F"),
    "swf-cws": swf(b"C"),
    "swf-zws": swf(b"Z"),
    "riff-wave": riff(b"WAVE", riff_chunk(b"fmt ", bytes(16)), riff_chunk(b"data", bytes(9))),
    "riff-avi": riff(b"AVI ", riff_chunk(b"LIST", b"hdrl" + riff_chunk(b"avih", bytes(56))),
                     riff_chunk(b"LIST", b"movi" + riff_chunk(b"00dc", bytes(7)))),
    "riff-acon": riff(b"ACON", riff_chunk(b"anih", bytes(36)),
                      riff_chunk(b"LIST", b"fram" + riff_chunk(b"icon", bytes(6)))),
    "flic": flic(),
    "webp": riff(b"WEBP", riff_chunk(b"VP8 ", bytes([0x30, 0, 0, 0x9d, 1, 0x2a, 4, 0, 2, 0]) + bytes(7))),
    "webp-animation": webp_animation(),
    "tiff": tiff(),
    "tiff-bigendian": b"MM\x00*" + struct.pack(">I", 8) + struct.pack(">HHHIIHHIIHHII", 3, 256, 3, 1, 2 << 16,
                                                                  273, 4, 1, 50, 279, 4, 1, 5) + bytes(4) + b"strip",
    "mp3": b"ID3\x03\x00\x00\x00\x00\x00\x0f" + b"TIT2\x00\x00\x00\x05\x00\x00\x00tone"
           + (b"\xff\xfb\x90\x44" + bytes(413)) * 2 + b"TAG" + bytes(125),
    "isobmff": isobmff(),
    "ogg": ogg(),
    "flac": flac(),
}
seeds["mixed"] = b"\x00" * 5 + b"".join(seeds.values()) + b"\x00" * 5
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
