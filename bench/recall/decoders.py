"""Whether a file is a valid item, judged by programs that are not the carver's walks.

JPEG, PNG, GIF, BMP and TGA are decoded by ImageMagick with warnings taken as failures,
WAV and AVI by ffmpeg; SWF, ANI and FLI/FLC have no decoder here, so for them the test
is that the file's size is the length its own header declares. The kinds of
recall-kinds.sh each have their own tools' decoders, all of which must pass: WebP
webpinfo and dwebp (webpmux for animations), TIFF tiffinfo -D (every directory, every
strip and tile read) and tiffdump, ISO base media ffmpeg, or heif-convert and avifdec by
brand, MP3 ffmpeg and mpg123 -t, Ogg ogginfo and ffmpeg, FLAC flac -t (sample count and
MD5 checked). The bench's structure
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

NEW_KINDS = ("webp", "tiff", "isobmff", "mp3", "ogg", "flac")
IM_FORMAT = {"jpeg": "JPEG", "png": "PNG", "gif": "GIF", "bmp": "BMP", "tga": "TGA"}
HOW = {k: "identify -regard-warnings" for k in IM_FORMAT}
HOW.update({"wav": "ffmpeg decodes", "avi": "ffmpeg decodes", "swf": "declared length",
            "ani": "declared length", "flic": "declared length"})
HOW.update({"webp": "webpinfo, dwebp or webpmux", "tiff": "tiffinfo -D, tiffdump",
            "isobmff": "ffmpeg, heif-convert or avifdec", "mp3": "ffmpeg, mpg123 -t",
            "ogg": "ogginfo, ffmpeg", "flac": "flac -t"})
FFMPEG_DECODE = ["ffmpeg", "-nostdin", "-v", "error", "-i", "{}", "-f", "null", "-"]
HEIF_BRANDS = {b"heic", b"heix", b"hevc", b"hevx", b"heim", b"heis", b"mif1", b"msf1"}
AVIF_BRANDS = {b"avif", b"avis"}


def brands(head):
    """The major and compatible brands of an ISO base media file's ftyp box."""
    if head[4:8] != b"ftyp":
        return set()
    size = struct.unpack_from(">I", head, 0)[0]
    body = head[8 : min(size, len(head))]
    return {body[i : i + 4] for i in range(0, len(body) - 3, 4) if i != 4}


def _clean(cmd, out_dir=None):
    """The command exits 0 and says nothing on standard error."""
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=300, cwd=out_dir)
    except subprocess.TimeoutExpired:
        return False
    return r.returncode == 0 and not r.stderr.strip()


def _ok(cmd):
    """The command exits 0 (for tools that print their findings on standard error)."""
    try:
        return subprocess.run(cmd, capture_output=True, timeout=300).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def _decoded_to(cmd, path):
    """Runs a decoder that must write a picture, into a scratch folder next to path."""
    out = path + ".decoded.png"
    try:
        return _ok([c.format(path, out) for c in cmd]) and os.path.getsize(out) > 0
    except OSError:
        return False
    finally:
        if os.path.exists(out):
            os.remove(out)


def accepted_new(kind, path):
    ff = [c.format(path) for c in FFMPEG_DECODE]
    with open(path, "rb") as fh:
        head = fh.read(4096)
    if kind == "webp":
        if not _clean(["webpinfo", "-quiet", path]):
            return False
        if b"ANIM" in head[12:64]:  # dwebp takes still pictures only
            return _ok(["webpmux", "-info", path])
        return _clean(["dwebp", "-quiet", path, "-ppm", "-o", "/dev/null"])
    if kind == "tiff":
        # tiffinfo warns on stderr about tags it does not know (GeoTIFF, DNG, makers'
        # tags): only errors count.
        try:
            r = subprocess.run(["tiffinfo", "-D", path], capture_output=True, timeout=300)
        except subprocess.TimeoutExpired:
            return False
        errors = [l for l in r.stderr.decode(errors="replace").splitlines()
                  if "warning" not in l.lower()]
        return r.returncode == 0 and not errors and _ok(["tiffdump", path])
    if kind == "isobmff":
        b = brands(head)
        if b & AVIF_BRANDS:
            return _decoded_to(["avifdec", "{0}", "{1}"], path)
        if b & HEIF_BRANDS:
            return _decoded_to(["heif-convert", "{0}", "{1}"], path)
        return _clean(ff)
    if kind == "mp3":
        return _clean(ff) and _ok(["mpg123", "-q", "-t", path])
    if kind == "ogg":
        return _ok(["ogginfo", "-q", path]) and _clean(ff)
    if kind == "flac":
        return _clean(["flac", "-s", "-t", "-w", path])
    raise ValueError(kind)


def decoded_digest(path):
    """The MD5 of what ffmpeg decodes the file to."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a",
                        "-f", "md5", "-"], capture_output=True, timeout=300)
    return r.stdout.strip() if r.returncode == 0 else None


def whole_prefix(kind, prefix, item):
    """Whether a prefix of the item's file holds the whole item, the bytes after it being
    what its writer left. An MP3 cut after any frame still decodes cleanly, so for it the
    prefix must also decode to the same sound as the whole file."""
    if not accepted(kind, prefix):
        return False
    if kind == "mp3":
        d = decoded_digest(prefix)
        return d is not None and d == decoded_digest(item)
    return True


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
    if kind in NEW_KINDS:
        return accepted_new(kind, path)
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
