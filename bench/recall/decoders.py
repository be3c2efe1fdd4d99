"""Whether a file is a valid item, judged by programs that are not the carver's walks.

JPEG, PNG, GIF, BMP and TGA are decoded by ImageMagick with warnings taken as failures,
WAV and AVI by ffmpeg; SWF, ANI and FLI/FLC have no decoder here, so for them the test
is that the file's size is the length its own header declares. The bench's structure
walks (media.py) never decide what counts, so a real writer's quirk that the carver's
walks reject shows as a miss instead of vanishing from the corpus.
"""

import lzma
import os
import struct
import subprocess
import zlib

# convert and identify may be stand-ins earlier on PATH; these are ImageMagick's own.
IDENTIFY = next((p for p in ("/usr/bin/identify-im6.q16", "/usr/bin/identify")
                 if os.path.exists(p)), "identify")
CONVERT = next((p for p in ("/usr/bin/convert-im6.q16", "/usr/bin/convert")
                if os.path.exists(p)), "convert")

IM_FORMAT = {"jpeg": "JPEG", "png": "PNG", "gif": "GIF", "bmp": "BMP", "tga": "TGA"}
HOW = {k: "identify -regard-warnings" for k in IM_FORMAT}
HOW.update({"wav": "ffmpeg decodes", "avi": "ffmpeg decodes", "swf": "declared length",
            "ani": "declared length", "flic": "declared length"})


def declared_whole(kind, b):
    """The file's size is what its header declares (the kinds with no decoder here)."""
    n = len(b)
    try:
        if kind == "flic":
            return n >= 128 and struct.unpack_from("<I", b, 0)[0] == n
        if kind == "ani":
            size = struct.unpack_from("<I", b, 4)[0] + 8
            # RIFF pads an odd-sized body to an even length.
            return b[:4] == b"RIFF" and n in (size, size + (size & 1))
        if kind == "swf":
            length = struct.unpack_from("<I", b, 4)[0]
            if b[:3] == b"FWS":
                return length == n
            if b[:3] == b"CWS":
                d = zlib.decompressobj()
                out = d.decompress(b[8:], length)
                return len(out) == length - 8 and d.eof and not d.unused_data
            if b[:3] == b"ZWS" and n >= 17:
                if 17 + struct.unpack_from("<I", b, 8)[0] != n:
                    return False
                p = b[12:17]
                filt = [{"id": lzma.FILTER_LZMA1, "dict_size": struct.unpack_from("<I", p, 1)[0],
                         "lc": p[0] % 9, "lp": (p[0] // 9) % 5, "pb": p[0] // 45}]
                out = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filt).decompress(
                    b[17:], length - 8)
                return len(out) == length - 8
    except (struct.error, zlib.error, lzma.LZMAError, ValueError):
        return False
    return False


def accepted(kind, path):
    """Whether the file at path is a whole, valid item of the kind."""
    if kind in IM_FORMAT:
        cmd = [IDENTIFY, "-regard-warnings", IM_FORMAT[kind] + ":" + path]
    elif kind in ("wav", "avi"):
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"]
    else:
        with open(path, "rb") as fh:
            return declared_whole(kind, fh.read())
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=300)
    except subprocess.TimeoutExpired:
        return False
    return r.returncode == 0 and not r.stderr.strip()
