#!/usr/bin/env python3
"""Builds the recall benchmark's two containers from real media in Debian packages.

  generate.py --cache DIR [--seed N]

Packages are fetched with apt-get download into DIR/debs and unpacked with dpkg-deb;
every unpacked file is identified by its content (magic bytes, then file(1)), walked by
its structure and kept only when whole. Kinds that Debian ships too rarely are derived
from the real images with ImageMagick, exiftool and ffmpeg, or written around real pixels
and real icons here (FLI/FLC, ANI, compressed SWF); each derived item says how in the
manifest. Outputs, reused while the seed and the generator are unchanged:

  DIR/random.bin    + random.json   items at seeded, partly unaligned offsets in filler
  DIR/fat32.img     + fat32.json    a FAT32 image holding the items and other files,
                                    some of the items deleted afterwards
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib
import lzma

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402

# Bump when the items or the containers change, so that cached outputs are rebuilt.
VERSION = 2

# Which packages, and what each brings (found by content; the notes only guide a reader).
PACKAGES = [
    "mate-backgrounds",  # camera photos with EXIF and thumbnails, large PNGs
    "sway-backgrounds",  # JPEG and PNG wallpapers
    "lomiri-wallpapers",  # JPEG wallpapers
    "tuxpaint-data",  # progressive JPEGs, PNGs, WAVs
    "wordpress",  # small GIFs
    "libjs-jquery-ui",  # animated GIF
    "eiskaltdcpp-emoticons",  # animated GIFs
    "libkf5emoticons-data",  # GIF and PNG emoticons
    "psi-plus-skins",  # GIFs and PNGs
    "alsa-utils",  # WAVs
    "lbreakout2-data",  # WAVs, PNGs
    "gl-117-data",  # TGAs with footers, RLE TGAs, 8-bit WAVs
    "gdk-pixbuf-tests",  # an animated cursor and assorted images
    "wx3.2-examples",  # animated cursors, images
    "e2guardian",  # a compressed SWF
    "mrpt-common",  # an AVI
    "python3-mecavideo",  # AVIs
    "atanks-data",  # BMPs
    "alienblaster-data",  # BMPs
]

# How many real items to take per kind, and how many to derive.
REAL_QUOTA = {
    "jpeg": 60, "png": 50, "gif": 34, "bmp": 22, "tga": 26,
    "wav": 26, "avi": 7, "ani": 4, "swf": 4, "flic": 4,
}
MAX_ITEM = 3 * 1024 * 1024
MAX_PHOTO = 6 * 1024 * 1024  # camera photos are the one kind let past MAX_ITEM


def log(msg):
    print("recall: " + msg, file=sys.stderr, flush=True)


def sha(b):
    return hashlib.sha256(b).hexdigest()


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


# ---------------------------------------------------------------- packages


def fetch(cache):
    debs = os.path.join(cache, "debs")
    unpacked = os.path.join(cache, "unpacked")
    os.makedirs(debs, exist_ok=True)
    os.makedirs(unpacked, exist_ok=True)
    have = {f.split("_")[0] for f in os.listdir(debs) if f.endswith(".deb")}
    missing = [p for p in PACKAGES if p not in have]
    if missing:
        log("fetching " + " ".join(missing))
        subprocess.run(["apt-get", "download", "-q"] + missing, cwd=debs, check=True,
                       stdout=subprocess.DEVNULL)
    for f in sorted(os.listdir(debs)):
        name = f.split("_")[0]
        if name not in PACKAGES:
            continue
        dest = os.path.join(unpacked, name)
        if not os.path.isdir(dest):
            run(["dpkg-deb", "-x", os.path.join(debs, f), dest + ".part"])
            os.rename(dest + ".part", dest)
    return unpacked


def file_kinds(paths):
    """file(1)'s word for each path, in one call."""
    out = {}
    lst = "\n".join(paths).encode()
    r = subprocess.run(["file", "-b", "-N", "-f", "-"], input=lst, capture_output=True,
                       check=True)
    for p, line in zip(paths, r.stdout.decode(errors="replace").splitlines()):
        out[p] = line
    return out


FILE_WORDS = {
    "jpeg": "JPEG image data", "png": "PNG image data", "gif": "GIF image data",
    "bmp": "PC bitmap", "tga": "Targa image data", "wav": "WAVE audio", "avi": "AVI",
    "ani": "animated cursor", "swf": "Macromedia Flash", "flic": "FLIC",
}


def survey(unpacked):
    """Every whole media file in the unpacked packages, and plain files for padding."""
    media_files, plain = [], []
    candidates = []
    for pkg in sorted(os.listdir(unpacked)):
        for dp, dn, fn in os.walk(os.path.join(unpacked, pkg)):
            dn.sort()
            for f in sorted(fn):
                p = os.path.join(dp, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                size = os.path.getsize(p)
                if 64 <= size <= MAX_PHOTO:
                    candidates.append((pkg, p))
    words = file_kinds([p for _, p in candidates])
    for pkg, p in candidates:
        word = words.get(p, "")
        with open(p, "rb") as fh:
            b = fh.read()
        kind = media.sniff(b)
        if kind is None and word.startswith(FILE_WORDS["tga"]):
            kind = "tga"
        if kind is None:
            if ("text" in word or "script" in word) and 512 <= len(b) <= 256 * 1024:
                if not media.embedded(b):
                    plain.append(p)
            continue
        if FILE_WORDS[kind] not in word:
            continue  # magic and file(1) disagree: not taken as an item
        r = media.whole(kind, b)
        if r is None:
            continue
        end, traits = r
        data = b[:end]
        if len(data) > (MAX_PHOTO if "exif" in traits else MAX_ITEM):
            continue
        note = "cut to its structural end" if end < len(b) else None
        media_files.append({"kind": kind, "data": data, "traits": sorted(traits),
                            "source": pkg + ":" + os.path.relpath(p, os.path.join(unpacked, pkg)),
                            "package": pkg, "note": note})
    return media_files, plain


def decodes(kind, data, work):
    """Whether a decoder takes the item without a complaint: test images made to be
    broken (some packages ship fuzzed files) are whole by structure, but not valid items."""
    path = os.path.join(work, "probe." + {"jpeg": "jpg", "flic": "flc"}.get(kind, kind))
    with open(path, "wb") as fh:
        fh.write(data)
    if kind in ("jpeg", "png", "gif", "bmp", "tga"):
        cmd = ["identify", "-regard-warnings", path]
    elif kind in ("wav", "avi"):
        cmd = ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"]
    else:
        return True  # no decoder at hand: the structure walk is the check
    r = subprocess.run(cmd, capture_output=True)
    return r.returncode == 0 and not r.stderr.strip()


def pick_real(media_files, rng, work):
    """Per kind, round robin over (package, traits) groups so that every variety shows."""
    os.makedirs(work, exist_ok=True)
    chosen, seen = [], set()
    for kind, quota in REAL_QUOTA.items():
        groups = {}
        for m in media_files:
            if m["kind"] == kind:
                groups.setdefault((m["package"], tuple(m["traits"])), []).append(m)
        keys = sorted(groups)
        for k in keys:
            rng.shuffle(groups[k])
        taken = 0
        while taken < quota and any(groups.values()):
            for k in keys:
                if taken >= quota or not groups[k]:
                    continue
                m = groups[k].pop()
                h = sha(m["data"])
                if h in seen:
                    continue
                seen.add(h)
                if not decodes(kind, m["data"], work):
                    continue
                chosen.append(m)
                taken += 1
    return chosen


# ---------------------------------------------------------------- derived items


class Deriver:
    """Makes items from real images with Debian tools; each notes what it was made from."""

    def __init__(self, work, real, rng):
        self.work = work
        self.rng = rng
        self.n = 0
        os.makedirs(work, exist_ok=True)
        # Sources: real photos and pictures of a useful size, written to disk once.
        self.pictures = []
        for m in real:
            if m["kind"] in ("jpeg", "png") and len(m["data"]) >= 8 * 1024:
                self.pictures.append(m)
        self.wavs = [m for m in real if m["kind"] == "wav" and len(m["data"]) < 400 * 1024]
        self.items = []

    def path(self, ext):
        self.n += 1
        return os.path.join(self.work, "d%04d.%s" % (self.n, ext))

    def source(self, pool=None):
        m = self.rng.choice(pool or self.pictures)
        p = self.path("jpg" if m["kind"] == "jpeg" else "png")
        with open(p, "wb") as fh:
            fh.write(m["data"])
        return m, p

    def keep(self, kind, path, how, src):
        with open(path, "rb") as fh:
            data = fh.read()
        r = media.whole(kind, data)
        if r is None or r[0] != len(data):
            log("derived %s (%s) is not whole by its structure; left out" % (kind, how))
            return
        srcs = src if isinstance(src, list) else [src]
        self.items.append({"kind": kind, "data": data, "traits": sorted(r[1]),
                           "source": ", ".join(s["source"] for s in srcs),
                           "derived": how, "note": None})

    def convert(self, kind, ext, how, args, size="400x400>", prefix=""):
        m, p = self.source()
        out = self.path(ext)
        run(["convert", p + "[0]", "-resize", size] + args + [prefix + out])
        self.keep(kind, out, how, m)

    def camera_jpeg(self):
        # A photo as a camera writes it: EXIF first (no JFIF segment), with a thumbnail.
        m, p = self.source()
        out, thumb = self.path("jpg"), self.path("jpg")
        run(["convert", p + "[0]", "-resize", "1024x768>", "-quality", "88", out])
        run(["convert", out, "-thumbnail", "160x120", "-strip", thumb])
        run(["exiftool", "-q", "-overwrite_original", "-JFIF:all=", "-Make=Quarrybin bench",
             "-Model=derived", "-DateTimeOriginal=2023:05:01 12:00:00",
             "-ThumbnailImage<=" + thumb, out])
        self.keep("jpeg", out, "EXIF APP1 first with a thumbnail (convert, exiftool)", m)

    def animated_gif(self):
        frames = [self.source() for _ in range(self.rng.randint(2, 5))]
        out = self.path("gif")
        size = self.rng.choice(["96x96", "160x120", "200x150"])
        run(["convert", "-delay", "20", "-loop", "0"]
            + [p + "[0]" for _, p in frames]
            + ["-resize", size + "!", "-colors", "128", out])
        self.keep("gif", out, "animated GIF of real pictures (convert)", [m for m, _ in frames])

    def avi(self, codec, pixfmt, audio):
        m, p = self.source()
        out = self.path("avi")
        cmd = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-loop", "1",
               "-framerate", "4", "-t", "2", "-i", p]
        srcs = [m]
        if audio and self.wavs:
            w = self.rng.choice(self.wavs)
            wp = self.path("wav")
            with open(wp, "wb") as fh:
                fh.write(w["data"])
            cmd += ["-i", wp, "-shortest", "-c:a", "pcm_s16le"]
            srcs.append(w)
        cmd += ["-vf", "scale=160:120,format=" + pixfmt, "-c:v", codec, "-fflags",
                "+bitexact", out]
        run(cmd)
        self.keep("avi", out, "AVI, %s video%s (ffmpeg)" % (codec, " and PCM audio" if audio else ""),
                  srcs)

    def swf(self, packing):
        m, p = self.source()
        fws = self.path("swf")
        run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-loop", "1", "-framerate", "2",
             "-t", "2", "-i", p, "-vf", "scale=200:-2,format=yuvj420p", "-c:v", "mjpeg",
             "-f", "swf", fws])
        with open(fws, "rb") as fh:
            b = fh.read()
        how = "SWF with JPEG frames (ffmpeg)"
        if packing == "zlib":
            b = b"CWS" + bytes([max(b[3], 6)]) + b[4:8] + zlib.compress(b[8:], 9)
            how += ", body deflated into CWS"
        elif packing == "lzma":
            filt = [{"id": lzma.FILTER_LZMA1, "preset": 6}]
            packed = lzma.compress(b[8:], format=lzma.FORMAT_RAW, filters=filt)
            props = lzma._encode_filter_properties(filt[0])
            b = (b"ZWS" + bytes([max(b[3], 13)]) + b[4:8] + struct.pack("<I", len(packed))
                 + props + packed)
            how += ", body packed with LZMA into ZWS"
        out = self.path("swf")
        with open(out, "wb") as fh:
            fh.write(b)
        self.keep("swf", out, how, m)

    def indexed(self, p, w, h):
        """A picture as 8-bit palette indices and an RGB palette, through BMP3."""
        bmp = self.path("bmp")
        run(["convert", p + "[0]", "-resize", "%dx%d!" % (w, h), "-colors", "256",
             "-type", "Palette", "-depth", "8", "-compress", "None", "BMP3:" + bmp])
        with open(bmp, "rb") as fh:
            b = fh.read()
        off = struct.unpack_from("<I", b, 10)[0]
        bw, bh = struct.unpack_from("<ii", b, 18)
        bpp = struct.unpack_from("<H", b, 28)[0]
        ncol = (off - 54) // 4
        pal = [(b[54 + 4 * i + 2], b[54 + 4 * i + 1], b[54 + 4 * i]) for i in range(ncol)]
        stride = ((bw * bpp + 31) // 32) * 4
        rows = []
        for y in range(abs(bh)):
            row = b[off + y * stride : off + (y + 1) * stride]
            px = []
            for x in range(bw):
                bit = x * bpp
                v = row[bit // 8]
                if bpp < 8:
                    v = (v >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1)
                px.append(v)
            rows.append(bytes(px))
        if bh > 0:
            rows.reverse()
        return rows, pal + [(0, 0, 0)] * (256 - len(pal))

    def flic(self, flc):
        w, h = (320, 200) if not flc else self.rng.choice([(320, 200), (256, 192), (160, 120)])
        shots = [self.source() for _ in range(self.rng.randint(2, 4))]
        frames = []
        for i, (m, p) in enumerate(shots):
            rows, pal = self.indexed(p, w, h)
            colour = (4, pal) if flc else (11, [(r >> 2, g >> 2, b >> 2) for r, g, b in pal])
            chunks = [flic_colour(*colour), flic_brun(rows) if i % 2 == 0 else flic_copy(rows)]
            frames.append(flic_frame(chunks))
        header = bytearray(128)
        body = b"".join(frames)
        struct.pack_into("<IHHHHHH", header, 0, 128 + len(body), 0xAF12 if flc else 0xAF11,
                         len(frames), w, h, 8, 3)
        if flc:
            struct.pack_into("<I", header, 16, 70)  # ms per frame
            struct.pack_into("<HH", header, 38, 1, 1)  # aspect
            struct.pack_into("<II", header, 80, 128, 128 + len(frames[0]))
        else:
            struct.pack_into("<H", header, 16, 5)  # jiffies per frame
        out = self.path("flc" if flc else "fli")
        with open(out, "wb") as fh:
            fh.write(bytes(header) + body)
        self.keep("flic", out, "%s of real pictures, palette and run-length frames"
                  % ("FLC" if flc else "FLI"), [m for m, _ in shots])

    def ani(self):
        shots = [self.source() for _ in range(self.rng.randint(2, 6))]
        icons = []
        for k, (m, p) in enumerate(shots):
            ico = self.path("ico")
            run(["convert", p + "[0]", "-resize", "32x32!", "-rotate", str(90 * k), ico])
            with open(ico, "rb") as fh:
                icons.append(fh.read())
        anih = struct.pack("<9I", 36, len(icons), len(icons), 0, 0, 0, 0, 8, 1)
        chunks = riff_chunk(b"anih", anih)
        if self.rng.random() < 0.5:
            chunks = riff_chunk(b"LIST", b"INFO" + riff_chunk(b"INAM", b"bench cursor\0")) + chunks
        if self.rng.random() < 0.5:
            chunks += riff_chunk(b"rate", struct.pack("<%dI" % len(icons), *[6] * len(icons)))
        chunks += riff_chunk(b"LIST", b"fram" + b"".join(riff_chunk(b"icon", i) for i in icons))
        out = self.path("ani")
        with open(out, "wb") as fh:
            fh.write(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"ACON" + chunks)
        self.keep("ani", out, "animated cursor of real pictures as icons (convert)",
                  [m for m, _ in shots])


def riff_chunk(cid, data):
    return cid + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")


def flic_sub(ctype, data):
    if len(data) & 1:
        data += b"\0"
    return struct.pack("<IH", 6 + len(data), ctype) + data


def flic_frame(chunks):
    body = b"".join(chunks)
    return struct.pack("<IHH8x", 16 + len(body), 0xF1FA, len(chunks)) + body


def flic_colour(ctype, pal):
    return flic_sub(ctype, struct.pack("<HBB", 1, 0, 0) + bytes(c for rgb in pal for c in rgb))


def flic_copy(rows):
    return flic_sub(16, b"".join(rows))


def flic_brun(rows):
    out = bytearray()
    for row in rows:
        packets = bytearray()
        count = 0
        i = 0
        lit = bytearray()

        def flush():
            nonlocal count
            while lit:
                part = lit[:127]
                del lit[:127]
                packets.append(256 - len(part))
                packets.extend(part)
                count += 1

        while i < len(row):
            run_len = 1
            while i + run_len < len(row) and run_len < 127 and row[i + run_len] == row[i]:
                run_len += 1
            if run_len >= 3:
                flush()
                packets += bytes([run_len, row[i]])
                count += 1
                i += run_len
            else:
                lit += row[i : i + run_len]
                i += run_len
        flush()
        out.append(min(count, 255))
        out += packets
    return flic_sub(15, bytes(out))


def derive(work, real, rng):
    d = Deriver(work, real, rng)
    plan = [
        (15, lambda: d.convert("jpeg", "jpg", "progressive JPEG (convert)",
                                ["-interlace", "JPEG", "-quality", "85"], "800x600>")),
        (15, d.camera_jpeg),
        (6, lambda: d.convert("png", "png", "16-bit RGB PNG (convert)", [], prefix="PNG48:")),
        (4, lambda: d.convert("png", "png", "16-bit RGBA PNG (convert)", ["-alpha", "on"],
                              prefix="PNG64:")),
        (6, lambda: d.convert("png", "png", "paletted PNG (convert)", [], prefix="PNG8:")),
        (10, d.animated_gif),
        (5, lambda: d.convert("bmp", "bmp", "BMP, 12-byte header (convert)", [],
                              prefix="BMP2:")),
        (6, lambda: d.convert("bmp", "bmp", "BMP, 40-byte header, 8-bit RLE (convert)",
                              ["-colors", "256", "-type", "Palette", "-compress", "RLE"],
                              prefix="BMP3:")),
        (5, lambda: d.convert("bmp", "bmp", "BMP, 40-byte header (convert)", [],
                              prefix="BMP3:")),
        (8, lambda: d.convert("bmp", "bmp", "BMP, 124-byte header (convert)", ["-alpha", "on"],
                              prefix="BMP:")),
        (10, lambda: d.convert("tga", "tga", "RLE TGA without footer (convert)",
                               ["-compress", "RLE"])),
        (4, lambda: d.convert("tga", "tga", "paletted RLE TGA without footer (convert)",
                              ["-colors", "200", "-type", "Palette", "-compress", "RLE"])),
        (4, lambda: d.convert("tga", "tga", "uncompressed TGA without footer (convert)",
                              ["-compress", "None"], "200x200>")),
        (2, lambda: d.avi("mjpeg", "yuvj420p", False)),
        (2, lambda: d.avi("png", "rgb24", True)),
        (2, lambda: d.avi("rawvideo", "bgr24", False)),
        (2, lambda: d.avi("msvideo1", "rgb555le", True)),
        (2, lambda: d.avi("cinepak", "rgb24", False)),
        (10, d.ani),
        (4, lambda: d.swf("none")),
        (5, lambda: d.swf("zlib")),
        (4, lambda: d.swf("lzma")),
        (6, lambda: d.flic(False)),
        (7, lambda: d.flic(True)),
    ]
    for count, make in plan:
        for _ in range(count):
            try:
                make()
            except subprocess.CalledProcessError as e:
                log("a derivation failed: %s" % e.stderr.decode(errors="replace").strip()[:200])
    return d.items


# ---------------------------------------------------------------- containers


def embedded_of(items):
    tops = {it["sha256"] for it in items}
    out, seen = [], set()
    for it in items:
        for start, end, kind in media.embedded(it["data"]):
            h = sha(it["data"][start:end])
            if h in tops or (h, it["id"]) in seen:
                continue
            seen.add((h, it["id"]))
            out.append({"kind": kind, "sha256": h, "in": it["id"], "offset": start,
                        "size": end - start})
    return out


def filler(rng, n, texts):
    r = rng.random()
    if r < 0.6:
        return rng.randbytes(n)
    if r < 0.8:
        return bytes(n)
    t = rng.choice(texts)
    return (t * (n // max(len(t), 1) + 1))[:n]


def build_random(path, items, texts, rng):
    order = list(items)
    rng.shuffle(order)
    placed = []
    with open(path + ".part", "wb") as out:
        pos = 0
        for it in order:
            r = rng.random()
            gap = 0 if r < 0.05 else rng.randint(1, 511) if r < 0.3 else rng.randint(512, 65536)
            if rng.random() < 0.4:  # a sector boundary, as files on a disk begin
                gap += -(pos + gap) % 512
            out.write(filler(rng, gap, texts))
            pos += gap
            out.write(it["data"])
            placed.append((it, pos, pos + len(it["data"])))
            pos += len(it["data"])
        tail = rng.randint(1024, 65536)
        out.write(filler(rng, tail, texts))
        pos += tail
    os.rename(path + ".part", path)
    return pos, {it["id"]: (s, e) for it, s, e in placed}


FAT_DIRS = ["DCIM/100CAMERA", "Pictures", "Music", "Documents", "Downloads/old", "misc"]
DIR_FOR = {"jpeg": 0, "png": 1, "gif": 4, "bmp": 1, "tga": 5, "wav": 2, "avi": 0, "ani": 5,
           "swf": 4, "flic": 5}


def build_fat(path, stage, items, others, rng):
    if os.path.isdir(stage):
        shutil.rmtree(stage)
    os.makedirs(stage)
    files = []
    for it in items:
        d = FAT_DIRS[DIR_FOR[it["kind"]]] if rng.random() < 0.7 else rng.choice(FAT_DIRS)
        ext = {"jpeg": "jpg", "flic": "flc" if "flc" in it["traits"] else "fli"}.get(
            it["kind"], it["kind"])
        files.append((d, "item%04d.%s" % (it["id"], ext), it["data"], it))
    for k, data in enumerate(others):
        files.append((rng.choice(FAT_DIRS), "file%04d.txt" % k
                      if data[:2] != b"\x1f\x8b" else "file%04d.gz" % k, data, None))
    rng.shuffle(files)
    total = sum(len(f[2]) for f in files)
    # 4 KiB clusters, as on most FAT32 volumes; FAT32 needs 65,525 of them at least.
    mib = max(272, (total * 13 // 10) // (1 << 20) + 24)
    if os.path.exists(path):
        os.remove(path)
    run(["mkfs.vfat", "-C", "-F", "32", "-S", "512", "-s", "8", "-i", "51AB1E00",
         "-n", "QUARRYBIN", path, str(mib * 1024)])
    made = set()
    for d in FAT_DIRS:
        parts = d.split("/")
        for k in range(1, len(parts) + 1):
            sub = "/".join(parts[:k])
            if sub not in made:
                run(["mmd", "-i", path, "::/" + sub])
                made.add(sub)
    # Copied in runs of one folder, in the shuffled order, so clusters follow that order.
    k = 0
    while k < len(files):
        d = files[k][0]
        batch = []
        while k < len(files) and files[k][0] == d:
            f = os.path.join(stage, files[k][1])
            with open(f, "wb") as fh:
                fh.write(files[k][2])
            batch.append(f)
            k += 1
        run(["mcopy", "-i", path, "-o"] + batch + ["::/" + d + "/"])
    status = {}
    deleted = []
    for d, name, data, it in files:
        gone = rng.random() < (0.4 if it else 0.3)
        if gone:
            deleted.append("::/%s/%s" % (d, name))
        if it:
            status[it["id"]] = ("deleted" if gone else "live", "/%s/%s" % (d, name))
    for k in range(0, len(deleted), 50):
        run(["mdel", "-i", path] + deleted[k : k + 50])
    shutil.rmtree(stage)
    # Where each item lies: found by its bytes at a cluster boundary, to show it is whole.
    with open(path, "rb") as fh:
        img = fh.read()
    where = {}
    for it in items:
        data = it["data"]
        head = data[:4096]
        at = img.find(head)
        while at >= 0 and img[at : at + len(data)] != data:
            at = img.find(head, at + 1)
        where[it["id"]] = (at, at + len(data)) if at >= 0 else None
    return len(img), status, where


def manifest_items(items, places, status=None):
    out = []
    for it in items:
        e = {"id": it["id"], "kind": it["kind"], "sha256": it["sha256"], "size": len(it["data"]),
             "source": it["source"], "derived": it.get("derived"), "traits": it["traits"]}
        if it.get("note"):
            e["note"] = it["note"]
        p = places.get(it["id"])
        e["start"], e["end"] = (p if p else (None, None))
        if status:
            e["status"], e["path"] = status[it["id"]]
        out.append(e)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--cache", required=True)
    ap.add_argument("--seed", type=int, default=1313)
    ap.add_argument("--force", action="store_true", help="rebuild even when cached")
    a = ap.parse_args()
    cache = os.path.abspath(a.cache)
    os.makedirs(cache, exist_ok=True)
    stamp = {"version": VERSION, "seed": a.seed}
    done = []
    for name in ("random.json", "fat32.json"):
        try:
            with open(os.path.join(cache, name)) as fh:
                m = json.load(fh)
            done.append(m.get("version") == VERSION and m.get("seed") == a.seed)
        except (OSError, ValueError):
            done.append(False)
    if all(done) and not a.force:
        log("containers cached in " + cache)
        return
    rng = random.Random(a.seed)
    unpacked = fetch(cache)
    log("identifying files by content")
    found, plain = survey(unpacked)
    real = pick_real(found, rng, os.path.join(cache, "probe"))
    log("deriving the kinds Debian ships too few of")
    derived = derive(os.path.join(cache, "derived"), real, rng)
    items, seen = [], set()
    for it in real + derived:
        h = sha(it["data"])
        if h in seen:
            continue
        seen.add(h)
        it["sha256"] = h
        it["id"] = len(items)
        items.append(it)
    embedded = embedded_of(items)
    texts = []
    for p in rng.sample(plain, min(len(plain), 180)):
        with open(p, "rb") as fh:
            texts.append(fh.read())
    others = texts[:150] + [__import__("gzip").compress(t, mtime=0) for t in texts[150:]]

    counts = {}
    for it in items:
        c = counts.setdefault(it["kind"], [0, 0])
        c[0] += 1
        c[1] += 1 if it.get("derived") else 0
    log("items: " + ", ".join("%s %d (%d derived)" % (k, *counts.get(k, [0, 0]))
                              for k in media.KINDS))

    size, places = build_random(os.path.join(cache, "random.bin"), items, texts,
                                random.Random(a.seed + 1))
    m = dict(stamp, container="random.bin", size=size, items=manifest_items(items, places),
             embedded=embedded)
    with open(os.path.join(cache, "random.json"), "w") as fh:
        json.dump(m, fh, indent=1)
    log("random.bin: %d bytes, %d items" % (size, len(items)))

    size, status, where = build_fat(os.path.join(cache, "fat32.img"), os.path.join(cache, "stage"),
                                    items, others, random.Random(a.seed + 2))
    split = [i for i, w in where.items() if w is None]
    if split:
        log("%d items are not contiguous in the FAT32 image" % len(split))
    m = dict(stamp, container="fat32.img", size=size,
             items=manifest_items(items, where, status), embedded=embedded,
             others=len(others))
    with open(os.path.join(cache, "fat32.json"), "w") as fh:
        json.dump(m, fh, indent=1)
    log("fat32.img: %d bytes, %d items (%d deleted), %d other files" % (
        size, len(items), sum(1 for s in status.values() if s[0] == "deleted"), len(others)))


if __name__ == "__main__":
    main()
