#!/usr/bin/env python3
"""Builds the recall benchmark's containers from real media in Debian packages.

  generate.py --cache DIR [--seed N] [--force]

Packages are fetched with apt-get download into DIR/debs and unpacked with dpkg-deb;
every unpacked file is named a kind by its magic bytes and file(1), and taken as an item
only when an independent decoder accepts the whole file (decoders.py: ImageMagick,
ffmpeg, or for SWF, ANI and FLI the length the header declares). The file is kept as it
is, trailing bytes and all; those no decoder accepts are left out and counted per kind.
The bench's own structure walks (media.py) only name traits, spread the choice over
them and find embedded thumbnails: they never decide what is an item. Kinds that Debian
ships too rarely are derived from the real images with ImageMagick, exiftool and ffmpeg,
or written around real pixels and real icons here (FLI/FLC, ANI, compressed SWF); each
derived item says how in the manifest, and passes the same decoders.

Outputs, reused while the seed and the generator are unchanged (each NAME.json lists
the items, where each lies whole in the container, or null where it does not):

  DIR/items/        every item as its own file, for the scorer
  DIR/random.bin    items at seeded, partly unaligned offsets in filler
  DIR/fat32.img     FAT32, 32 KiB clusters, written with mtools
  DIR/exfat.img     exFAT, 32 KiB clusters (mkfs.exfat, mounted with exfat-fuse)
  DIR/ntfs.img      NTFS, 4 KiB clusters (mkfs.ntfs, mounted with ntfs-3g)
  DIR/ext4.img      ext4, 4 KiB blocks (mkfs.ext4, loop-mounted)
  DIR/nonmedia.bin  300 MB of libraries, fonts, PDFs and archives from /usr, no items

On each file system the items and other files are written, some deleted, and later
files written into the freed space, so that some deleted items lie whole and some are
overwritten or split. The three mounted ones need root (loop devices and FUSE); without
it they are left out with a note.
"""

import argparse
import concurrent.futures
import errno
import gzip
import hashlib
import json
import mmap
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
import decoders  # noqa: E402
import media  # noqa: E402
from decoders import CONVERT  # noqa: E402

# Bump when the items or the containers change, so that cached outputs are rebuilt.
VERSION = 3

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
    "crack-attack",  # TGAs from another writer
    "python3-pygame",  # BMP icons
    "open-invaders-data",  # WAVs
]

# How many real items to take per kind, and how many to derive.
REAL_QUOTA = {
    "jpeg": 60, "png": 50, "gif": 34, "bmp": 24, "tga": 34,
    "wav": 30, "avi": 7, "ani": 4, "swf": 4, "flic": 4,
}
MAX_ITEM = 3 * 1024 * 1024
MAX_PHOTO = 6 * 1024 * 1024  # camera photos are the one kind let past MAX_ITEM
EXT = {"jpeg": "jpg", "flic": "fli"}


def log(msg):
    print("recall: " + msg, file=sys.stderr, flush=True)


def sha(b):
    return hashlib.sha256(b).hexdigest()


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def walk_note(kind, b):
    """What the bench's structure walk makes of the file, for the record only."""
    r = media.whole(kind, b)
    if r is None:
        return set(), "rejected by the bench walk"
    if r[0] < len(b):
        return r[1], "%d bytes after the bench walk's end" % (len(b) - r[0])
    return r[1], None


# ---------------------------------------------------------------- packages


def fetch(cache, packages=PACKAGES):
    debs = os.path.join(cache, "debs")
    unpacked = os.path.join(cache, "unpacked")
    os.makedirs(debs, exist_ok=True)
    os.makedirs(unpacked, exist_ok=True)
    have = {f.split("_")[0] for f in os.listdir(debs) if f.endswith(".deb")}
    missing = [p for p in packages if p not in have]
    if missing:
        log("fetching " + " ".join(missing))
        subprocess.run(["apt-get", "download", "-q"] + missing, cwd=debs, check=True,
                       stdout=subprocess.DEVNULL)
    for f in sorted(os.listdir(debs)):
        name = f.split("_")[0]
        if name not in packages:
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
    """Every media file in the unpacked packages that a decoder accepts whole, the
    number left out per kind, and plain files for padding."""
    plain, candidates = [], []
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
    typed = []
    for pkg, p in candidates:
        word = words.get(p, "")
        with open(p, "rb") as fh:
            head = fh.read(64)
        kind = media.sniff(head)
        if kind is None and word.startswith(FILE_WORDS["tga"]):
            kind = "tga"
        if kind is None:
            if ("text" in word or "script" in word) and 512 <= os.path.getsize(p) <= 256 * 1024:
                with open(p, "rb") as fh:
                    if not media.embedded(fh.read()):
                        plain.append(p)
            continue
        if FILE_WORDS[kind] not in word:
            continue  # magic and file(1) disagree: not taken as a file of the kind
        typed.append((pkg, p, kind))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        verdicts = list(pool.map(lambda t: decoders.accepted(t[2], t[1]), typed))
    media_files, rejected = [], {}
    for (pkg, p, kind), ok in zip(typed, verdicts):
        if not ok:
            rejected[kind] = rejected.get(kind, 0) + 1
            continue
        with open(p, "rb") as fh:
            data = fh.read()
        traits, note = walk_note(kind, data)
        if len(data) > (MAX_PHOTO if "exif" in traits else MAX_ITEM):
            continue
        media_files.append({"kind": kind, "data": data, "traits": sorted(traits),
                            "source": pkg + ":" + os.path.relpath(p, os.path.join(unpacked, pkg)),
                            "package": pkg, "note": note})
    return media_files, plain, rejected


def pick_real(media_files, rng, quotas=REAL_QUOTA):
    """Per kind, round robin over (package, traits) groups so that every variety shows."""
    chosen, seen = [], set()
    for kind, quota in quotas.items():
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
        self.refused = {}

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
        if not decoders.accepted(kind, path):
            self.refused[kind] = self.refused.get(kind, 0) + 1
            log("derived %s (%s): %s does not accept it; left out"
                % (kind, how, decoders.HOW[kind]))
            return
        with open(path, "rb") as fh:
            data = fh.read()
        traits, note = walk_note(kind, data)
        srcs = src if isinstance(src, list) else [src]
        self.items.append({"kind": kind, "data": data, "traits": sorted(traits),
                           "source": ", ".join(s["source"] for s in srcs),
                           "derived": how, "note": note})

    def convert(self, kind, ext, how, args, size="400x400>", prefix=""):
        m, p = self.source()
        out = self.path(ext)
        run([CONVERT, p + "[0]", "-resize", size] + args + [prefix + out])
        self.keep(kind, out, how, m)

    def camera_jpeg(self):
        # A photo as a camera writes it: EXIF first (no JFIF segment), with a thumbnail.
        m, p = self.source()
        out, thumb = self.path("jpg"), self.path("jpg")
        run([CONVERT, p + "[0]", "-resize", "1024x768>", "-quality", "88", out])
        run([CONVERT, out, "-thumbnail", "160x120", "-strip", thumb])
        run(["exiftool", "-q", "-overwrite_original", "-JFIF:all=", "-Make=Quarrybin bench",
             "-Model=derived", "-DateTimeOriginal=2023:05:01 12:00:00",
             "-ThumbnailImage<=" + thumb, out])
        self.keep("jpeg", out, "EXIF APP1 first with a thumbnail (convert, exiftool)", m)

    def animated_gif(self):
        frames = [self.source() for _ in range(self.rng.randint(2, 5))]
        out = self.path("gif")
        size = self.rng.choice(["96x96", "160x120", "200x150"])
        run([CONVERT, "-delay", "20", "-loop", "0"]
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
        run([CONVERT, p + "[0]", "-resize", "%dx%d!" % (w, h), "-colors", "256",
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
            run([CONVERT, p + "[0]", "-resize", "32x32!", "-rotate", str(90 * k), ico])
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
    return d.items, d.refused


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
           "swf": 4, "flic": 5, "webp": 1, "tiff": 0, "isobmff": 0, "mp3": 2, "ogg": 2,
           "flac": 2}
FILE_SYSTEMS = ("fat32", "exfat", "ntfs", "ext4")
MIB = 1 << 20


def item_name(it):
    if it.get("ext"):
        return "item%04d.%s" % (it["id"], it["ext"])
    ext = {"jpeg": "jpg", "flic": "flc" if "flc" in it["traits"] else "fli"}.get(
        it["kind"], it["kind"])
    return "item%04d.%s" % (it["id"], ext)


def fs_plan(items, others, rng):
    """What a file system gets: files in the order written, those deleted afterwards,
    and later files that are written into the space the deletions freed."""
    files = []
    for it in items:
        d = FAT_DIRS[DIR_FOR[it["kind"]]] if rng.random() < 0.7 else rng.choice(FAT_DIRS)
        files.append((d, item_name(it), it["data"], it))
    for k, data in enumerate(others):
        files.append((rng.choice(FAT_DIRS), "file%04d.txt" % k
                      if data[:2] != b"\x1f\x8b" else "file%04d.gz" % k, data, None))
    rng.shuffle(files)
    deleted = [f for f in files if rng.random() < (0.4 if f[3] else 0.3)]
    freed = sum(len(f[2]) for f in deleted)
    sizes = [len(it["data"]) for it in items]
    later, total = [], 0
    while total < 0.6 * freed:
        # Random bytes, as compressed or encrypted files are: they leave nothing to find.
        data = rng.randbytes(rng.choice(sizes))
        later.append(("misc", "later%04d.bin" % len(later), data, None))
        total += len(data)
    return files, deleted, later


def locate(path, items, loose_below=0):
    """Where each item lies whole in the image: its bytes found contiguous, else None.
    Files begin on a sector boundary, but for the small ones NTFS keeps inside its file
    records (loose_below: smaller items are searched for at every offset)."""
    where = {}
    zero = bytes(16)
    with open(path, "rb") as fh, mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ) as img:
        starts = {}
        for at in range(0, len(img) - 15, 512):
            head = img[at : at + 16]
            if head != zero:
                starts.setdefault(head, []).append(at)
        for it in items:
            data = it["data"]
            found = [at for at in starts.get(data[:16], ()) if img[at : at + len(data)] == data]
            if not found and len(data) < loose_below:
                at = img.find(data)
                found = [at] if at >= 0 else []
            where[it["id"]] = (found[0], found[0] + len(data)) if found else None
        return len(img), where


def build_fat(path, stage, plan):
    files, deleted, later = plan
    if os.path.isdir(stage):
        shutil.rmtree(stage)
    os.makedirs(stage)
    # 32 KiB clusters, as on large FAT32 volumes; FAT32 needs 65,525 clusters at least,
    # so the volume is 2 GiB however little it holds (a sparse file: zeros cost no disk).
    kib = 66000 * 32 + 8 * 1024
    if os.path.exists(path):
        os.remove(path)
    run(["mkfs.vfat", "-C", "-F", "32", "-S", "512", "-s", "64", "-i", "51AB1E00",
         "-n", "QUARRYBIN", path, str(kib)])
    made = set()
    for d in FAT_DIRS:
        parts = d.split("/")
        for k in range(1, len(parts) + 1):
            sub = "/".join(parts[:k])
            if sub not in made:
                run(["mmd", "-i", path, "::/" + sub])
                made.add(sub)

    def copy(batch_files):
        # In runs of one folder, in the given order, so clusters follow that order.
        k = 0
        while k < len(batch_files):
            d = batch_files[k][0]
            batch = []
            while k < len(batch_files) and batch_files[k][0] == d:
                f = os.path.join(stage, batch_files[k][1])
                with open(f, "wb") as fh:
                    fh.write(batch_files[k][2])
                batch.append(f)
                k += 1
            run(["mcopy", "-i", path, "-o"] + batch + ["::/" + d + "/"])
            for f in batch:
                os.remove(f)

    copy(files)
    names = ["::/%s/%s" % (d, n) for d, n, _, _ in deleted]
    for k in range(0, len(names), 50):
        run(["mdel", "-i", path] + names[k : k + 50])
    # mtools goes on allocating after the last cluster it gave out (FSInfo's hint), as a
    # driver does until it wraps around; the hint set back to the first cluster is the
    # volume after that wrap, so the later files take the clusters the deletions freed.
    with open(path, "r+b") as fh:
        boot = fh.read(512)
        fsinfo = struct.unpack_from("<H", boot, 48)[0] * 512
        fh.seek(fsinfo + 492)
        fh.write(struct.pack("<I", 2))
    copy(later)
    shutil.rmtree(stage)
    return "FAT32, 32 KiB clusters, mtools"


class Mount:
    """A file-system image mounted at mnt for the with block, and unmounted after."""

    def __init__(self, fs, path, mnt):
        self.fs, self.path, self.mnt, self.dev = fs, path, mnt, None

    def __enter__(self):
        os.makedirs(self.mnt, exist_ok=True)
        if self.fs == "ext4":
            run(["mount", "-o", "loop", self.path, self.mnt])
        elif self.fs == "ntfs":
            run(["ntfs-3g", self.path, self.mnt])
        else:  # exfat-fuse takes a block device only
            self.dev = subprocess.run(["losetup", "-f", "--show", self.path], check=True,
                                      capture_output=True, text=True).stdout.strip()
            try:
                run(["mount.exfat-fuse", self.dev, self.mnt])
            except subprocess.CalledProcessError:
                run(["losetup", "-d", self.dev])
                raise
        return self.mnt

    def __exit__(self, *exc):
        subprocess.run(["sync"], check=False)
        run(["umount", self.mnt])
        if self.dev:
            run(["losetup", "-d", self.dev])


MKFS = {
    "exfat": (["mkfs.exfat", "-c", "32K", "-L", "QUARRYBIN"], "exFAT, 32 KiB clusters, exfat-fuse"),
    "ntfs": (["mkfs.ntfs", "-F", "-Q", "-q", "-c", "4096", "-L", "QUARRYBIN"],
             "NTFS, 4 KiB clusters, ntfs-3g"),
    "ext4": (["mkfs.ext4", "-q", "-F", "-b", "4096", "-L", "QUARRYBIN"],
             "ext4, 4 KiB blocks, loop mount"),
}


def write_files(mnt, files, stop_when_full=False):
    for d, name, data, _ in files:
        os.makedirs(os.path.join(mnt, d), exist_ok=True)
        p = os.path.join(mnt, d, name)
        try:
            with open(p, "wb") as fh:
                fh.write(data)
        except OSError as e:
            if e.errno != errno.ENOSPC or not stop_when_full:
                raise
            os.remove(p)
            return


def build_mounted(fs, path, mnt, plan):
    files, deleted, later = plan
    cmd, how = MKFS[fs]
    # Little room to spare, so that the later files must go where deleted ones were.
    size = (sum(len(f[2]) for f in files) * 108 // 100 + 40 * MIB) // MIB * MIB
    for _ in range(6):
        if os.path.exists(path):
            os.remove(path)
        with open(path, "wb") as fh:
            fh.truncate(size)
        run(cmd + [path])
        try:
            with Mount(fs, path, mnt) as root:
                write_files(root, files)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
            size = size * 5 // 4 // MIB * MIB
            continue
        break
    else:
        raise RuntimeError("%s: the files do not fit" % fs)
    with Mount(fs, path, mnt) as root:
        for d, name, _, _ in deleted:
            os.remove(os.path.join(root, d, name))
    with Mount(fs, path, mnt) as root:  # a later session, as a volume is used
        write_files(root, later, stop_when_full=True)
    return how


def build_fs(fs, cache, items, others, rng):
    path = os.path.join(cache, fs + ".img")
    plan = fs_plan(items, others, rng)
    if fs == "fat32":
        how = build_fat(path, os.path.join(cache, "stage"), plan)
    else:
        how = build_mounted(fs, path, os.path.join(cache, "mnt"), plan)
    files, deleted, later = plan
    gone = {f[3]["id"] for f in deleted if f[3]}
    status = {f[3]["id"]: ("deleted" if f[3]["id"] in gone else "live", "/%s/%s" % f[:2])
              for f in files if f[3]}
    size, where = locate(path, items, 2048 if fs == "ntfs" else 0)
    return how, size, status, where, len(files) - len(items) + len(later)


# Signatures of the benchmark's kinds: a file holding one may hold a real picture
# (libraries embed icons), which would be an item, not a false file.
MEDIA_MARKS = (media.PNG_SIG, b"GIF87a", b"GIF89a", b"\xff\xd8\xff\xe0", b"\xff\xd8\xff\xe1",
               b"\xff\xd8\xff\xdb", b"RIFF", b"TRUEVISION-XFILE")
NONMEDIA_ROOTS = ("/usr/lib/x86_64-linux-gnu", "/usr/lib/jvm", "/usr/share/fonts",
                  "/usr/share/doc", "/usr/share/texmf", "/usr/share/texlive",
                  "/usr/lib/python3", "/usr/share/javascript")
NONMEDIA_ENDS = (".ttf", ".otf", ".pfb", ".pdf", ".gz", ".xz", ".bz2", ".zip", ".jar", ".a")


def build_nonmedia(path, rng, total=300 * 1000 * 1000):
    found = []
    for root in NONMEDIA_ROOTS:
        for dp, dn, fn in os.walk(root):
            dn.sort()
            for f in sorted(fn):
                p = os.path.join(dp, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                if (".so" in f or f.endswith(NONMEDIA_ENDS)) and 4096 <= os.path.getsize(p) <= 40 * MIB:
                    found.append(p)
    rng.shuffle(found)
    taken, size, skipped = [], 0, 0
    with open(path + ".part", "wb") as out:
        for p in found:
            if size >= total:
                break
            with open(p, "rb") as fh:
                b = fh.read()
            if any(m in b for m in MEDIA_MARKS):
                skipped += 1
                continue
            out.write(b[: total - size])
            taken.append(p)
            size += min(len(b), total - size)
    os.rename(path + ".part", path)
    kinds = {}
    for p in taken:
        k = ("library" if ".so" in os.path.basename(p) else
             os.path.splitext(p)[1].lstrip(".") or "other")
        kinds[k] = kinds.get(k, 0) + 1
    return size, taken, skipped, kinds


def manifest_items(items, places, status=None):
    out = []
    for it in items:
        e = {"id": it["id"], "kind": it["kind"], "sha256": it["sha256"], "size": len(it["data"]),
             "file": "items/" + item_name(it), "source": it["source"],
             "derived": it.get("derived"), "traits": it["traits"]}
        if it.get("note"):
            e["note"] = it["note"]
        p = places.get(it["id"])
        e["start"], e["end"] = (p if p else (None, None))
        if status:
            e["status"], e["path"] = status[it["id"]]
        out.append(e)
    return out


CONTAINERS = ("random",) + FILE_SYSTEMS + ("nonmedia",)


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
    for name in CONTAINERS:
        try:
            with open(os.path.join(cache, name + ".json")) as fh:
                m = json.load(fh)
            done.append(m.get("version") == VERSION and m.get("seed") == a.seed)
        except (OSError, ValueError):
            done.append(False)
    if all(done) and not a.force:
        log("containers cached in " + cache)
        return
    for name in CONTAINERS:  # no stale container is scored beside new ones
        for f in (name + ".json", name + ".bin", name + ".img"):
            if os.path.exists(os.path.join(cache, f)):
                os.remove(os.path.join(cache, f))
    rng = random.Random(a.seed)
    unpacked = fetch(cache)
    log("identifying files by content, and decoding them")
    found, plain, rejected = survey(unpacked)
    log("left out, no decoder accepting them whole: " + (", ".join(
        "%s %d (%s)" % (k, rejected[k], decoders.HOW[k]) for k in media.KINDS if k in rejected)
        or "none"))
    real = pick_real(found, rng)
    log("deriving the kinds Debian ships too few of")
    derived, refused = derive(os.path.join(cache, "derived"), real, rng)
    items, seen = [], set()
    for it in real + derived:
        h = sha(it["data"])
        if h in seen:
            continue
        seen.add(h)
        it["sha256"] = h
        it["id"] = len(items)
        items.append(it)
    stamp["left_out"] = {"real": rejected, "derived": refused}
    stamp["walk_disagrees"] = sum(1 for it in items if it.get("note"))
    itemdir = os.path.join(cache, "items")
    if os.path.isdir(itemdir):
        shutil.rmtree(itemdir)
    os.makedirs(itemdir)
    for it in items:
        with open(os.path.join(itemdir, item_name(it)), "wb") as fh:
            fh.write(it["data"])
    embedded = embedded_of(items)
    texts = []
    for p in rng.sample(plain, min(len(plain), 180)):
        with open(p, "rb") as fh:
            texts.append(fh.read())
    others = texts[:150] + [gzip.compress(t, mtime=0) for t in texts[150:]]

    counts = {}
    for it in items:
        c = counts.setdefault(it["kind"], [0, 0])
        c[0] += 1
        c[1] += 1 if it.get("derived") else 0
    log("items: " + ", ".join("%s %d (%d derived)" % (k, *counts.get(k, [0, 0]))
                              for k in media.KINDS))
    log("%d items the bench's own structure walks would have cut or rejected"
        % stamp["walk_disagrees"])

    def save(name, m):
        with open(os.path.join(cache, name + ".json"), "w") as fh:
            json.dump(dict(stamp, **m), fh, indent=1)

    size, places = build_random(os.path.join(cache, "random.bin"), items, texts,
                                random.Random(a.seed + 1))
    save("random", dict(container="random.bin", size=size, items=manifest_items(items, places),
                        embedded=embedded))
    log("random.bin: %d bytes, %d items" % (size, len(items)))

    for k, fs in enumerate(FILE_SYSTEMS):
        if fs != "fat32" and os.geteuid() != 0:
            why = "needs root for loop devices and FUSE mounts"
            save(fs, dict(skipped=why))
            log("%s left out: %s" % (fs, why))
            continue
        try:
            how, size, status, where, nothers = build_fs(fs, cache, items, others,
                                                         random.Random(a.seed + 2 + k))
        except (subprocess.CalledProcessError, OSError, RuntimeError) as e:
            why = getattr(e, "stderr", None)
            why = why.decode(errors="replace").strip()[:200] if why else str(e)
            save(fs, dict(skipped=why))
            log("%s left out: %s" % (fs, why))
            continue
        whole = sum(1 for w in where.values() if w)
        deleted = [i for i, s in status.items() if s[0] == "deleted"]
        save(fs, dict(container=fs + ".img", size=size, fs=how,
                      items=manifest_items(items, where, status), embedded=embedded,
                      others=nothers))
        log("%s.img (%s): %d bytes, %d items (%d deleted), %d whole in the image "
            "(%d of the deleted), %d other files" % (
                fs, how, size, len(items), len(deleted), whole,
                sum(1 for i in deleted if where[i]), nothers))

    size, taken, skipped, kinds = build_nonmedia(os.path.join(cache, "nonmedia.bin"),
                                                 random.Random(a.seed + 9))
    save("nonmedia", dict(container="nonmedia.bin", size=size, items=[], embedded=[],
                          files=len(taken), skipped_with_marks=skipped, file_kinds=kinds))
    log("nonmedia.bin: %d bytes from %d files of /usr (%d left out for holding a media "
        "signature)" % (size, len(taken), skipped))


if __name__ == "__main__":
    main()
