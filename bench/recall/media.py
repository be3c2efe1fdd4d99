"""Structure walks for the benchmark's media kinds.

Each walk takes a buffer and an offset and returns (end, traits) when a whole item of
that kind starts there, or None. The generator uses them to keep only items that are
whole by their own structure (a file with trailing bytes is cut to its real end), to
name the traits of each item, and to find items embedded inside others.
"""

import lzma
import struct
import zlib

KINDS = ("jpeg", "png", "gif", "bmp", "tga", "wav", "avi", "ani", "swf", "flic")


def _u16(b, i):
    return struct.unpack_from("<H", b, i)[0]


def _u32(b, i):
    return struct.unpack_from("<I", b, i)[0]


def _be16(b, i):
    return struct.unpack_from(">H", b, i)[0]


def _be32(b, i):
    return struct.unpack_from(">I", b, i)[0]


def jpeg(b, o=0):
    if b[o : o + 3] != b"\xff\xd8\xff":
        return None
    traits = set()
    i = o + 2
    first = True
    scans = 0
    n = len(b)
    while True:
        if i >= n or b[i] != 0xFF:
            return None
        while i < n and b[i] == 0xFF:
            i += 1
        if i >= n:
            return None
        m = b[i]
        i += 1
        if m == 0xD9:
            if scans == 0:
                return None
            if scans > 1:
                traits.add("multi-scan")
            return i, traits
        if 0xD0 <= m <= 0xD7 or m == 0x01:
            continue
        if m in (0x00, 0xD8):
            return None
        if i + 2 > n:
            return None
        length = _be16(b, i)
        if length < 2 or i + length > n:
            return None
        body = i + 2
        if first:
            traits.add("first-%02X" % m)
            first = False
        if m == 0xE1 and b[body : body + 6] == b"Exif\0\0":
            traits.add("exif")
            if _exif_has_thumbnail(b, body + 6, i + length):
                traits.add("exif-thumbnail")
        if m in (0xC2, 0xC6, 0xCA, 0xCE):
            traits.add("progressive")
        i += length
        if m == 0xDA:
            scans += 1
            while True:
                j = b.find(b"\xff", i)
                if j < 0 or j + 1 >= n:
                    return None
                nx = b[j + 1]
                if nx == 0x00 or 0xD0 <= nx <= 0xD7:
                    i = j + 2
                    continue
                if nx == 0xFF:
                    i = j + 1
                    continue
                i = j
                break


def _exif_has_thumbnail(b, tiff, end):
    # IFD1 with a JPEG interchange format offset is the thumbnail.
    try:
        order = b[tiff : tiff + 2]
        u16 = _u16 if order == b"II" else _be16
        u32 = _u32 if order == b"II" else _be32
        ifd0 = tiff + u32(b, tiff + 4)
        count = u16(b, ifd0)
        nxt = u32(b, ifd0 + 2 + 12 * count)
        if nxt == 0:
            return False
        ifd1 = tiff + nxt
        count = u16(b, ifd1)
        for k in range(count):
            if u16(b, ifd1 + 2 + 12 * k) == 0x0201:
                return True
    except struct.error:
        return False
    return False


PNG_SIG = b"\x89PNG\r\n\x1a\n"


def png(b, o=0):
    if b[o : o + 8] != PNG_SIG:
        return None
    traits = set()
    i = o + 8
    n = len(b)
    first = True
    while True:
        if i + 12 > n:
            return None
        length = _be32(b, i)
        ctype = b[i + 4 : i + 8]
        if length > 0x7FFFFFFF or i + 12 + length > n:
            return None
        data = b[i + 8 : i + 8 + length]
        if zlib.crc32(ctype + data) != _be32(b, i + 8 + length):
            return None
        if first:
            if ctype != b"IHDR" or length != 13:
                return None
            depth, colour = data[8], data[9]
            if depth == 16:
                traits.add("16-bit")
            if colour == 3:
                traits.add("paletted")
            first = False
        if ctype == b"acTL":
            traits.add("animated")
        i += 12 + length
        if ctype == b"IEND":
            return i, traits


def _sub_blocks(b, i):
    n = len(b)
    while True:
        if i >= n:
            return None
        size = b[i]
        i += 1
        if size == 0:
            return i
        i += size


def gif(b, o=0):
    if b[o : o + 6] not in (b"GIF87a", b"GIF89a"):
        return None
    n = len(b)
    if o + 13 > n:
        return None
    packed = b[o + 10]
    i = o + 13
    if packed & 0x80:
        i += 3 << ((packed & 7) + 1)
    frames = 0
    while True:
        if i >= n:
            return None
        t = b[i]
        if t == 0x3B:
            if frames == 0:
                return None
            return i + 1, {"animated"} if frames > 1 else set()
        if t == 0x21:
            if i + 2 > n:
                return None
            i = _sub_blocks(b, i + 2)
        elif t == 0x2C:
            if i + 10 > n:
                return None
            packed = b[i + 9]
            i += 10
            if packed & 0x80:
                i += 3 << ((packed & 7) + 1)
            if i >= n or not 2 <= b[i] <= 12:
                return None
            i = _sub_blocks(b, i + 1)
            frames += 1
        else:
            return None
        if i is None:
            return None


BMP_HEADERS = {12: "v2", 40: "v3", 52: "v3-masks", 56: "v3-alpha", 108: "v4", 124: "v5"}


def bmp(b, o=0):
    if b[o : o + 2] != b"BM" or o + 26 > len(b):
        return None
    size = _u32(b, o + 2)
    offbits = _u32(b, o + 10)
    hsize = _u32(b, o + 14)
    if hsize not in BMP_HEADERS or o + size > len(b) or o + 14 + hsize > len(b):
        return None
    if hsize == 12:
        w, h = _u16(b, o + 18), _u16(b, o + 20)
        bpp, comp = _u16(b, o + 24), 0
    else:
        w, h = struct.unpack_from("<ii", b, o + 18)
        bpp, comp = _u16(b, o + 28), _u32(b, o + 30)
        h = abs(h)
    if w <= 0 or h <= 0 or bpp not in (1, 4, 8, 16, 24, 32):
        return None
    if not 14 + hsize <= offbits < size:
        return None
    traits = {BMP_HEADERS[hsize]}
    if comp in (1, 2):
        traits.add("rle")
    elif comp in (0, 3):
        if offbits + ((w * bpp + 31) // 32) * 4 * h > size:
            return None
    else:
        return None
    return o + size, traits


def tga(b, o=0):
    n = len(b)
    if o + 18 > n:
        return None
    idlen, cmtype, itype = b[o], b[o + 1], b[o + 2]
    cmfirst, cmlen, cmbits = _u16(b, o + 3), _u16(b, o + 5), b[o + 7]
    w, h, bpp, desc = _u16(b, o + 12), _u16(b, o + 14), b[o + 16], b[o + 17]
    if cmtype not in (0, 1) or itype not in (1, 2, 3, 9, 10, 11) or w == 0 or h == 0:
        return None
    if bpp not in (8, 15, 16, 24, 32) or desc & 0xC0:
        return None
    if itype in (1, 9) and (cmtype != 1 or bpp != 8):
        return None
    cmbytes = 0
    if cmtype == 1:
        if cmbits not in (15, 16, 24, 32) or cmlen == 0:
            return None
        cmbytes = cmlen * ((cmbits + 7) // 8)
    elif cmfirst or cmlen or cmbits:
        return None
    px = (bpp + 7) // 8
    i = o + 18 + idlen + cmbytes
    total = w * h
    traits = set()
    if itype >= 9:
        traits.add("rle")
        left = total
        while left > 0:
            if i >= n:
                return None
            p = b[i]
            count = (p & 0x7F) + 1
            if count > left:
                return None
            i += 1 + (px if p & 0x80 else px * count)
            left -= count
        if i > n:
            return None
    else:
        i += total * px
        if i > n:
            return None
    return i, traits


TGA_FOOTER = b"TRUEVISION-XFILE.\0"


def tga_file(b):
    """A TGA file's end: its footer when it has one, else the end its header gives."""
    r = tga(b)
    if r is None:
        return None
    end, traits = r
    if len(b) >= 26 and b[-18:] == TGA_FOOTER and end <= len(b) - 26:
        return len(b), traits | {"footer"}
    return end, traits


RIFF_FORMS = {b"WAVE": "wav", b"AVI ": "avi", b"ACON": "ani"}


def riff(b, o=0):
    """Returns (end, traits, kind) for a RIFF file whose chunk list tiles its size."""
    if b[o : o + 4] != b"RIFF" or o + 12 > len(b):
        return None
    size = _u32(b, o + 4)
    form = b[o + 8 : o + 12]
    if form not in RIFF_FORMS or size < 4:
        return None
    end = o + 8 + size
    if end > len(b):
        return None
    i = o + 12
    while i + 8 <= end:
        csize = _u32(b, i + 4)
        i += 8 + csize + (csize & 1)
    if i != end and not (i == end + 1 and csize & 1):
        return None
    return end, set(), RIFF_FORMS[form]


def _swf_tags(body, start, length):
    nbits = body[start] >> 3
    i = start + (5 + 4 * nbits + 7) // 8 + 4
    while i + 2 <= length:
        code_len = _u16(body, i)
        i += 2
        tlen = code_len & 0x3F
        if tlen == 0x3F:
            if i + 4 > length:
                return False
            tlen = _u32(body, i)
            i += 4
        i += tlen
        if code_len >> 6 == 0:
            return i == length
    return False


def swf(b, o=0):
    sig = b[o : o + 3]
    if sig not in (b"FWS", b"CWS", b"ZWS") or o + 8 > len(b):
        return None
    length = _u32(b, o + 4)
    if length < 21:
        return None
    if sig == b"FWS":
        end = o + length
        if end > len(b) or not _swf_tags(b[o:end], 8, length):
            return None
        return end, {"uncompressed"}
    if sig == b"CWS":
        d = zlib.decompressobj()
        try:
            out = d.decompress(b[o + 8 : o + 8 + length + 1024 * 1024], length)
        except zlib.error:
            return None
        if not d.eof or len(out) != length - 8:
            return None
        end = o + 8 + len(b[o + 8 : o + 8 + length + 1024 * 1024]) - len(d.unused_data)
        if not _swf_tags(b[o : o + 8] + out, 8, length):
            return None
        return end, {"zlib"}
    clen = _u32(b, o + 8)
    end = o + 17 + clen
    if end > len(b):
        return None
    props = b[o + 12 : o + 17]
    d = props[0]
    lc, lp, pb = d % 9, (d // 9) % 5, d // 45
    filt = [{"id": lzma.FILTER_LZMA1, "dict_size": _u32(props, 1), "lc": lc, "lp": lp, "pb": pb}]
    try:
        out = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filt).decompress(
            b[o + 17 : end], length - 8
        )
    except lzma.LZMAError:
        return None
    if len(out) != length - 8 or not _swf_tags(b[o : o + 8] + out, 8, length):
        return None
    return end, {"lzma"}


FLIC_MAGIC = {0xAF11: "fli", 0xAF12: "flc"}


def flic(b, o=0):
    if o + 128 > len(b):
        return None
    size = _u32(b, o)
    magic = _u16(b, o + 4)
    if magic not in FLIC_MAGIC or size < 128 or o + size > len(b):
        return None
    frames = _u16(b, o + 6)
    i = o + 128
    end = o + size
    seen = 0
    while i + 6 <= end:
        csize, ctype = _u32(b, i), _u16(b, i + 4)
        if csize < 6 or ctype not in (0xF1FA, 0xF100):
            return None
        if ctype == 0xF1FA:
            seen += 1
        i += csize
    if i != end or seen < frames:
        return None
    return end, {FLIC_MAGIC[magic]}


def whole(kind, b):
    """(end, traits) of a file of the given kind, the walk starting at offset 0."""
    if kind == "tga":
        return tga_file(b)
    if kind in ("wav", "avi", "ani"):
        r = riff(b)
        return None if r is None or r[2] != kind else r[:2]
    return {"jpeg": jpeg, "png": png, "gif": gif, "bmp": bmp, "swf": swf, "flic": flic}[
        kind
    ](b)


def sniff(b):
    """The kind by magic bytes; TGA has none and is left to file(1)."""
    if b[:3] == b"\xff\xd8\xff":
        return "jpeg"
    if b[:8] == PNG_SIG:
        return "png"
    if b[:6] in (b"GIF87a", b"GIF89a"):
        return "gif"
    if b[:2] == b"BM":
        return "bmp"
    if b[:4] == b"RIFF" and b[8:12] in RIFF_FORMS:
        return RIFF_FORMS[b[8:12]]
    if b[:3] in (b"FWS", b"CWS", b"ZWS"):
        return "swf"
    if len(b) >= 6 and _u16(b, 4) in FLIC_MAGIC:
        return "flic"
    return None


# Signatures of the kinds that can be found inside another item by their magic.
_INNER = (
    (b"\xff\xd8\xff", "jpeg", jpeg),
    (PNG_SIG, "png", png),
    (b"GIF8", "gif", gif),
    (b"BM", "bmp", bmp),
    (b"RIFF", None, riff),
    (b"FWS", "swf", swf),
    (b"CWS", "swf", swf),
)


def embedded(b):
    """Whole items that start inside b at an offset above 0: (start, end, kind)."""
    found = []
    for sig, kind, walk in _INNER:
        i = b.find(sig, 1)
        while i >= 0:
            r = walk(b, i)
            if r is not None and r[0] <= len(b) and not (i == 0 and r[0] == len(b)):
                found.append((i, r[0], kind or r[2]))
            i = b.find(sig, i + 1)
    return found
