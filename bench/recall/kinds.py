#!/usr/bin/env python3
"""Builds the inputs of bench/recall-kinds.sh: WebP, TIFF, ISO base media, MP3, Ogg, FLAC.

  kinds.py --cache DIR [--seed N] [--force] [--nonmedia FILE]

Real files come from the Debian packages named below (apt-get download, dpkg-deb -x):
each unpacked file is named a kind by its first bytes and, separately, by file(1), and
is taken only when the two agree and the kind's independent decoders accept the whole
file (decoders.py). Files are kept as they are, trailing bytes and all. Kinds and
varieties Debian ships too few of are made here with encoders from real pictures and
real sounds of the same packages (cwebp, img2webp, ImageMagick, tiffcp, tiffcrop,
exiftool, ffmpeg, heif-enc, avifenc, lame, oggenc, flac), and pass the same decoders;
each says how in the manifest. Nothing here walks a file's structure to decide where
it ends: what counts is what the decoders accept.

The containers are made by generate.py's own code: items at seeded offsets between
filler (random.bin), FAT32 (32 KiB clusters, mtools) and ext4 (4 KiB blocks, loop
mount, needs root) images on which the items and other files are written, some deleted
and overwritten (only items whose bytes lie contiguous in an image count), and the
recall bench's 300 MB of libraries, fonts and archives with no items (nonmedia.bin,
taken from --nonmedia when that file is the same input, else built the same way).
"""

import argparse
import concurrent.futures
import gzip
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoders  # noqa: E402
import generate as g  # noqa: E402
from decoders import CONVERT  # noqa: E402

VERSION = 1
KINDS = decoders.NEW_KINDS
FILE_SYSTEMS = ("fat32", "ext4")

PACKAGES = [
    "gnome-backgrounds",  # WebP wallpapers
    "shotcut-data",  # small WebP previews
    "sound-theme-freedesktop",  # Ogg Vorbis (.oga)
    "yaru-theme-sound",  # Ogg Vorbis (.oga)
    "kanagram",  # Ogg Vorbis
    "tuxtype-data",  # Ogg Vorbis
    "lmms-common",  # Ogg Vorbis and FLAC samples
    "hydrogen-data",  # FLAC drum samples
    "sonic-pi-samples",  # FLAC samples
    "scratch",  # MP3s
    "r-cran-terra",  # GeoTIFFs
    "r-cran-sf",  # a GeoTIFF
    "r-cran-stars",  # GeoTIFFs
    "r-cran-tiff",  # a TIFF
    "gdk-pixbuf-tests",  # assorted TIFFs
    "wx3.2-examples",  # a TIFF
    "python3-mecavideo",  # an MP4 and an Ogg Theora video
    "sway-backgrounds",  # pictures to encode
    "mate-backgrounds",  # camera photos with EXIF, to encode
]
REAL_QUOTA = {"webp": 40, "tiff": 40, "isobmff": 40, "mp3": 40, "ogg": 45, "flac": 45}
MAX_ITEM = 6 * 1024 * 1024
RAW_EXT = ("dng", "cr2", "nef", "arw", "pef", "orf", "rw2", "srw", "nrw", "raf")
FILE_WORDS = {
    "webp": ("Web/P image",), "tiff": ("TIFF image data",),
    "isobmff": ("ISO Media", "QuickTime", "MPEG v4", "ISO base media"),
    "mp3": ("MPEG ADTS, layer III", "Audio file with ID3"),
    "ogg": ("Ogg data",), "flac": ("FLAC audio", "Audio file with ID3"),
}
# The extension a file of the kind goes by, from its ftyp brand.
BRAND_EXT = {b"qt  ": "mov", b"M4A ": "m4a", b"M4B ": "m4a", b"3gp4": "3gp", b"3gp5": "3gp",
             b"3gp6": "3gp", b"3g2a": "3g2", b"heic": "heic", b"heix": "heic", b"mif1": "heic",
             b"avif": "avif", b"avis": "avif", b"crx ": "cr3"}


def log(msg):
    print("recall-kinds: " + msg, file=sys.stderr, flush=True)


def mp3_frame(b, i=0):
    """A plausible MPEG audio layer III frame header at i."""
    if len(b) < i + 4 or b[i] != 0xFF or (b[i + 1] & 0xE0) != 0xE0:
        return False
    version, layer = (b[i + 1] >> 3) & 3, (b[i + 1] >> 1) & 3
    rate, freq = b[i + 2] >> 4, (b[i + 2] >> 2) & 3
    return version != 1 and layer == 1 and rate not in (0, 15) and freq != 3


def sniff(head, name=""):
    """(kind, extension) by the first bytes, or None."""
    low = name.lower()
    ext = low.rsplit(".", 1)[-1] if "." in low else ""
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "webp", "webp"
    if head[:4] in (b"II*\0", b"MM\0*"):
        return "tiff", ext if ext in RAW_EXT else "tif"
    if head[4:8] == b"ftyp":
        return "isobmff", BRAND_EXT.get(head[8:12], "mp4")
    if head[:4] == b"OggS":
        if b"OpusHead" in head:
            return "ogg", "opus"
        if b"\x80theora" in head:
            return "ogg", "ogv"
        return "ogg", "oga" if b"\x7fFLAC" in head or ext == "oga" else "ogg"
    if head[:4] == b"fLaC":
        return "flac", "flac"
    if head[:3] == b"ID3" and len(head) >= 10:
        # A tag may stand in front of FLAC as of MP3; what follows it says which.
        n = (head[6] << 21) | (head[7] << 14) | (head[8] << 7) | head[9]
        after = 10 + n
        if head[after : after + 4] == b"fLaC":
            return "flac", "flac"
        if after >= len(head) or mp3_frame(head, after):
            return ("mp3", "mp3") if ext != "flac" else ("flac", "flac")
        return None
    if mp3_frame(head):
        return "mp3", "mp3"
    return None


def traits_of(kind, ext, b):
    """Varieties to spread the choice over; for the record, decided by nothing."""
    t = {ext}
    if kind == "tiff":
        t.add("big-endian" if b[:2] == b"MM" else "little-endian")
    if kind == "webp":
        t.add(b[12:16].decode("latin-1").strip())
        if b"ANIM" in b[12:64]:
            t.add("animated")
    if kind == "isobmff":
        t.add("brand " + b[8:12].decode("latin-1").strip())
    if kind in ("mp3", "flac") and b[:3] == b"ID3":
        t.add("id3v2")
    if kind == "mp3" and len(b) > 128 and b[-128:-125] == b"TAG":
        t.add("id3v1")
    if kind == "mp3" and (b"Xing" in b[:4096] or b"Info" in b[:4096]):
        t.add("xing")
    return t


def item(kind, ext, data, source, package=None, how=None):
    return {"kind": kind, "ext": ext, "data": data, "traits": sorted(traits_of(kind, ext, data)),
            "source": source, "package": package, "derived": how, "note": None}


def survey(unpacked):
    """Files of the kinds that the decoders accept whole, per package; the counts left
    out; plain text for filler; pictures and sounds to encode."""
    candidates, plain = [], []
    for pkg in sorted(os.listdir(unpacked)):
        for dp, dn, fn in os.walk(os.path.join(unpacked, pkg)):
            dn.sort()
            for f in sorted(fn):
                p = os.path.join(dp, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                if 64 <= os.path.getsize(p) <= 16 * 1024 * 1024:
                    candidates.append((pkg, p))
    words = g.file_kinds([p for _, p in candidates])
    typed, pictures = [], []
    for pkg, p in candidates:
        word = words.get(p, "")
        with open(p, "rb") as fh:
            head = fh.read(4096)
        k = sniff(head, p)
        if k is None:
            size = os.path.getsize(p)
            if word.startswith(("JPEG image data", "PNG image data")) and size >= 64 * 1024:
                pictures.append((pkg, p, "exif" in word.lower() or b"Exif\0\0" in head))
            elif ("text" in word or "script" in word) and 512 <= size <= 256 * 1024:
                plain.append(p)
            continue
        if not any(w in word for w in FILE_WORDS[k[0]]):
            continue  # first bytes and file(1) disagree: not taken
        typed.append((pkg, p) + k)
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        verdicts = list(pool.map(lambda t: decoders.accepted(t[2], t[1]), typed))
    found, rejected, sounds = [], {}, []
    for (pkg, p, kind, ext), ok in zip(typed, verdicts):
        if not ok:
            rejected[kind] = rejected.get(kind, 0) + 1
            continue
        if kind in ("ogg", "flac", "mp3") and ext not in ("ogv",):
            sounds.append((pkg, p))
        if os.path.getsize(p) > MAX_ITEM:
            continue
        with open(p, "rb") as fh:
            data = fh.read()
        found.append(item(kind, ext, data, pkg + ":" + os.path.relpath(p, os.path.join(
            unpacked, pkg)), pkg))
    return found, rejected, plain, pictures, sounds


class Encoder:
    """Makes items with encoders from the packages' real pictures and sounds."""

    def __init__(self, work, pictures, sounds, rng):
        self.work, self.rng, self.n = work, rng, 0
        os.makedirs(work, exist_ok=True)
        self.pictures, self.sounds = pictures, sounds
        self.photos = [p for p in pictures if p[2]] or pictures
        self.items, self.refused = [], {}

    def path(self, ext):
        self.n += 1
        return os.path.join(self.work, "e%04d.%s" % (self.n, ext))

    def picture(self, size="800x600>", photo=False, alpha=False, ext="png"):
        """A real picture scaled down, as PNG (or JPEG keeping its EXIF)."""
        pkg, p, _ = self.rng.choice(self.photos if photo else self.pictures)
        out = self.path(ext)
        args = [CONVERT, p + "[0]", "-resize", size]
        if alpha:
            args += ["-alpha", "set", "-background", "none", "-vignette", "0x20"]
        g.run(args + ([] if photo else ["-strip"]) + [out])
        return out, "%s:%s" % (pkg, os.path.basename(p))

    def sound(self, seconds=None, channels=None, rate=None):
        """A real sound decoded to WAV, cut to a few seconds."""
        pkg, p = self.rng.choice(self.sounds)
        out = self.path("wav")
        cmd = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", p, "-map", "0:a:0",
               "-t", str(seconds or self.rng.randint(3, 12))]
        if channels:
            cmd += ["-ac", str(channels)]
        if rate:
            cmd += ["-ar", str(rate)]
        g.run(cmd + ["-c:a", "pcm_s16le", out])
        return out, "%s:%s" % (pkg, os.path.basename(p))

    def keep(self, kind, path, how, srcs):
        ext = path.rsplit(".", 1)[1]
        if not decoders.accepted(kind, path):
            self.refused[kind] = self.refused.get(kind, 0) + 1
            log("made %s (%s): %s does not accept it; left out" % (kind, how, decoders.HOW[kind]))
            return
        with open(path, "rb") as fh:
            data = fh.read()
        self.items.append(item(kind, ext, data, ", ".join(srcs), how=how))

    # ---- WebP
    def webp(self, how, args, photo=False, alpha=False):
        src, s = self.picture(photo=photo, alpha=alpha, ext="jpg" if photo else "png")
        out = self.path("webp")
        g.run(["cwebp", "-quiet"] + args + [src, "-o", out])
        self.keep("webp", out, how, [s])

    def webp_anim(self):
        frames = [self.picture(size="240x180!") for _ in range(self.rng.randint(2, 4))]
        out = self.path("webp")
        g.run(["img2webp", "-loop", "0", "-d", "150", "-lossy"] + [f for f, _ in frames]
              + ["-o", out])
        self.keep("webp", out, "animated WebP of real pictures (img2webp)", [s for _, s in frames])

    # ---- TIFF
    def tiff(self, how, args, size="640x480>", prefix=""):
        src, s = self.picture(size=size)
        out = self.path("tif")
        g.run([CONVERT, src] + args + [prefix + out])
        self.keep("tiff", out, how, [s])

    def tiffcp(self, how, args, pages=1):
        srcs, made = [], []
        for _ in range(pages):
            src, s = self.picture(size="480x360>")
            t = self.path("tif")
            g.run([CONVERT, src, "-compress", "None", t])
            srcs.append(s)
            made.append(t)
        out = self.path("tif")
        g.run(["tiffcp"] + args + made + [out])
        self.keep("tiff", out, how, srcs)

    def tiffcrop(self):
        src, s = self.picture(size="640x480>")
        t, out = self.path("tif"), self.path("tif")
        g.run([CONVERT, src, "-compress", "None", t])
        g.run(["tiffcrop", "-z", "10,10,300,200", "-c", "lzw", t, out])
        self.keep("tiff", out, "region cut out with tiffcrop, LZW", [s])

    def tiff_exif(self):
        # A camera photo's EXIF carried into a TIFF, as a raw converter writes one.
        src, s = self.picture(size="800x600>", photo=True, ext="jpg")
        out = self.path("tif")
        g.run([CONVERT, src, "-compress", "LZW", out])
        g.run(["exiftool", "-q", "-q", "-overwrite_original", "-tagsfromfile", src,
               "-exif:all", out])
        self.keep("tiff", out, "TIFF with a camera photo's EXIF (convert, exiftool)", [s])

    def dng_tagged(self):
        # Only a TIFF carrying DNG's version tags: exiftool cannot write a raw mosaic, so
        # this stands for a DNG's layout, not for a camera's own file.
        src, s = self.picture(size="640x480>", photo=True, ext="jpg")
        t = self.path("tif")
        g.run([CONVERT, src, "-compress", "None", t])
        out = t[:-4] + ".dng"
        os.rename(t, out)
        g.run(["exiftool", "-q", "-q", "-overwrite_original", "-DNGVersion=1.4.0.0",
               "-DNGBackwardVersion=1.1.0.0", "-UniqueCameraModel=Quarrybin bench",
               "-Make=Quarrybin", "-Model=bench", out])
        self.keep("tiff", out, "TIFF with DNG version tags (exiftool), no raw mosaic", [s])

    # ---- ISO base media
    def video(self, ext, how, vargs, aargs, size="320:240", fmt=None, audio=True):
        src, s = self.picture(size="640x480>")
        out = self.path(ext)
        cmd = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-loop", "1", "-framerate",
               "8", "-t", str(self.rng.randint(2, 4)), "-i", src]
        srcs = [s]
        if audio:
            w, ws = self.sound()
            cmd += ["-i", w, "-shortest"] + aargs
            srcs.append(ws)
        cmd += ["-vf", "scale=%s,format=yuv420p" % size] + vargs + ["-fflags", "+bitexact"]
        if fmt:
            cmd += ["-f", fmt]
        g.run(cmd + [out])
        self.keep("isobmff", out, how, srcs)

    def m4a(self, how, extra):
        w, s = self.sound()
        out = self.path("m4a")
        g.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", w, "-c:a", "aac",
               "-b:a", "96k"] + extra + [out])
        self.keep("isobmff", out, how, [s])

    def heic(self):
        src, s = self.picture(size="640x480>")
        out = self.path("heic")
        g.run(["heif-enc", "-q", str(self.rng.choice([40, 60, 80])), src, "-o", out])
        self.keep("isobmff", out, "HEIF still picture, HEVC (heif-enc)", [s])

    def avif(self):
        src, s = self.picture(size="640x480>")
        out = self.path("avif")
        q = self.rng.choice([10, 25, 40])  # quantizer, 0 (lossless) to 63
        g.run(["avifenc", "-s", "8", "--min", str(q), "--max", str(q + 10), src, out])
        self.keep("isobmff", out, "AVIF still picture (avifenc)", [s])

    # ---- MP3
    def lame(self, how, args, channels=None, rate=None):
        w, s = self.sound(channels=channels, rate=rate)
        out = self.path("mp3")
        g.run(["lame", "--quiet"] + args + [w, out])
        self.keep("mp3", out, how, [s])

    def lame_cover(self):
        w, s = self.sound()
        src, ps = self.picture(size="200x200>", ext="jpg")
        out = self.path("mp3")
        g.run(["lame", "--quiet", "-V", "5", "--ti", src, "--tt", "bench", w, out])
        self.keep("mp3", out, "VBR with a cover picture in ID3v2 (lame)", [s, ps])

    def ffmpeg_mp3(self):
        w, s = self.sound()
        out = self.path("mp3")
        g.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", w, "-c:a", "libmp3lame",
               "-b:a", "160k", out])
        self.keep("mp3", out, "CBR 160 kbit/s with an ID3v2 tag (ffmpeg)", [s])

    # ---- Ogg
    def oggenc(self, how, args):
        w, s = self.sound()
        out = self.path("ogg")
        g.run(["oggenc", "-Q"] + args + ["-o", out, w])
        self.keep("ogg", out, how, [s])

    def opus(self):
        w, s = self.sound()
        out = self.path("opus")
        g.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", w, "-c:a", "libopus",
               "-b:a", self.rng.choice(["32k", "64k", "96k"]), out])
        self.keep("ogg", out, "Ogg Opus (ffmpeg, libopus)", [s])

    def ogg_flac(self):
        w, s = self.sound()
        out = self.path("oga")
        g.run(["flac", "-s", "--ogg", "-5", "-o", out, w])
        self.keep("ogg", out, "FLAC in Ogg (flac --ogg)", [s])

    def theora(self):
        src, s = self.picture(size="640x480>")
        w, ws = self.sound()
        out = self.path("ogv")
        g.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-loop", "1", "-framerate", "8",
               "-t", "3", "-i", src, "-i", w, "-shortest", "-vf", "scale=320:240",
               "-c:v", "libtheora", "-q:v", "6", "-c:a", "libvorbis", out])
        self.keep("ogg", out, "Ogg Theora video with Vorbis sound (ffmpeg)", [s, ws])

    def chained(self):
        # Two streams one after the other: a chained Ogg file, as streaming radio saves them.
        parts, srcs = [], []
        for _ in range(2):
            w, s = self.sound(seconds=self.rng.randint(2, 5))
            o = self.path("ogg")
            g.run(["oggenc", "-Q", "-q", "3", "-o", o, w])
            with open(o, "rb") as fh:
                parts.append(fh.read())
            srcs.append(s)
        out = self.path("ogg")
        with open(out, "wb") as fh:
            fh.write(b"".join(parts))
        self.keep("ogg", out, "chained Ogg Vorbis, two streams (oggenc)", srcs)

    # ---- FLAC
    def flac(self, how, args, channels=None, rate=None, bits=None):
        w, s = self.sound(channels=channels, rate=rate)
        if bits == 24:
            w24 = self.path("wav")
            g.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", w, "-c:a", "pcm_s24le",
                   w24])
            w = w24
        out = self.path("flac")
        g.run(["flac", "-s", "-f"] + args + ["-o", out, w])
        self.keep("flac", out, how, [s])

    def flac_picture(self):
        w, s = self.sound()
        src, ps = self.picture(size="300x300>", ext="jpg")
        out = self.path("flac")
        g.run(["flac", "-s", "-f", "--picture=3||||" + src, "-T", "TITLE=bench", "-o", out, w])
        self.keep("flac", out, "FLAC with a front-cover picture and a tag (flac)", [s, ps])

    def ffmpeg_flac(self):
        w, s = self.sound()
        out = self.path("flac")
        g.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", w, "-c:a", "flac",
               "-compression_level", "8", out])
        self.keep("flac", out, "FLAC level 8 (ffmpeg)", [s])


def encode(work, pictures, sounds, rng):
    e = Encoder(work, pictures, sounds, rng)
    vid = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "30"]
    aac = ["-c:a", "aac", "-b:a", "96k"]
    plan = [
        (6, lambda: e.webp("lossy WebP (cwebp)", ["-q", str(rng.choice([50, 75, 90]))])),
        (4, lambda: e.webp("lossless WebP (cwebp)", ["-lossless"])),
        (3, lambda: e.webp("lossy WebP with alpha (cwebp)", ["-q", "80"], alpha=True)),
        (4, lambda: e.webp("WebP with the photo's EXIF, VP8X (cwebp -metadata)",
                           ["-q", "80", "-metadata", "exif"], photo=True)),
        (4, e.webp_anim),
        (3, lambda: e.tiff("uncompressed TIFF (convert)", ["-compress", "None"])),
        (3, lambda: e.tiff("LZW TIFF (convert)", ["-compress", "LZW"])),
        (3, lambda: e.tiff("Deflate TIFF (convert)", ["-compress", "Zip"])),
        (3, lambda: e.tiff("JPEG-compressed TIFF (convert)", ["-compress", "JPEG"])),
        (3, lambda: e.tiff("big-endian LZW TIFF (convert)", ["-endian", "MSB",
                                                              "-compress", "LZW"])),
        (2, lambda: e.tiff("16-bit RGB TIFF (convert)", ["-depth", "16", "-compress", "Zip"])),
        (3, lambda: e.tiffcp("tiled TIFF (tiffcp -t)", ["-t", "-w", "64", "-l", "64",
                                                          "-c", "lzw"])),
        (2, lambda: e.tiffcp("16 rows a strip, Deflate (tiffcp)", ["-r", "16", "-c", "zip"])),
        (3, lambda: e.tiffcp("multi-page TIFF (tiffcp)", ["-c", "lzw"], pages=3)),
        (2, e.tiffcrop),
        (3, e.tiff_exif),
        (3, e.dng_tagged),
        (4, lambda: e.video("mp4", "MP4, H.264 and AAC (ffmpeg)", vid, aac)),
        (3, lambda: e.video("mp4", "MP4, index first (ffmpeg -movflags faststart)",
                            vid + ["-movflags", "+faststart"], aac)),
        (2, lambda: e.video("mp4", "fragmented MP4 (ffmpeg)",
                            vid + ["-movflags", "frag_keyframe+empty_moov"], aac)),
        (2, lambda: e.video("mp4", "MP4, MPEG-4 part 2 video only (ffmpeg)",
                            ["-c:v", "mpeg4", "-q:v", "5"], [], audio=False)),
        (3, lambda: e.video("mov", "QuickTime, Motion JPEG and PCM (ffmpeg)",
                            ["-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p"],
                            ["-c:a", "pcm_s16le"])),
        (3, lambda: e.video("3gp", "3GP, H.263 and AAC (ffmpeg)", ["-c:v", "h263"],
                            ["-c:a", "aac", "-b:a", "32k", "-ar", "16000", "-ac", "1"],
                            size="176:144")),
        (3, lambda: e.m4a("M4A, AAC (ffmpeg)", [])),
        (1, lambda: e.m4a("M4A, AAC, index first (ffmpeg)", ["-movflags", "+faststart"])),
        (4, e.heic),
        (4, e.avif),
        (3, lambda: e.lame("CBR 128 kbit/s (lame)", ["-b", "128"])),
        (3, lambda: e.lame("VBR with a Xing header (lame -V 2)", ["-V", "2"])),
        (2, lambda: e.lame("ABR 96 kbit/s (lame)", ["--abr", "96"])),
        (3, lambda: e.lame("ID3v2 and ID3v1 tags (lame)", ["-b", "112", "--tt", "bench",
                                                           "--ta", "Quarrybin", "--add-id3v2"])),
        (2, lambda: e.lame("ID3v1 tag only (lame)", ["-b", "96", "--tt", "bench",
                                                     "--id3v1-only"])),
        (2, lambda: e.lame("MPEG-2, 22.05 kHz mono (lame)", ["-m", "m", "-b", "48"],
                           channels=1, rate=22050)),
        (2, lambda: e.lame("MPEG-2.5, 8 kHz mono (lame)", ["-m", "m", "-b", "16"],
                           channels=1, rate=8000)),
        (2, e.lame_cover),
        (2, e.ffmpeg_mp3),
        (5, lambda: e.oggenc("Ogg Vorbis (oggenc)", ["-q", str(rng.choice([0, 3, 6]))])),
        (2, lambda: e.oggenc("Ogg Vorbis with comments (oggenc)",
                             ["-q", "4", "-t", "bench", "-a", "Quarrybin"])),
        (4, e.opus),
        (3, e.ogg_flac),
        (3, e.theora),
        (2, e.chained),
        (3, lambda: e.flac("FLAC level 5 (flac)", ["-5"])),
        (3, lambda: e.flac("FLAC level 8, 64 KiB padding (flac)", ["-8", "-P", "65536"])),
        (2, lambda: e.flac("FLAC without padding (flac)", ["--no-padding"])),
        (2, lambda: e.flac("24-bit FLAC (flac)", [], bits=24)),
        (2, lambda: e.flac("mono 22.05 kHz FLAC (flac)", [], channels=1, rate=22050)),
        (2, e.flac_picture),
        (2, e.ffmpeg_flac),
    ]
    for count, make in plan:
        for _ in range(count):
            try:
                make()
            except subprocess.CalledProcessError as err:
                log("an encoding failed: %s" % err.stderr.decode(errors="replace").strip()[:200])
    return e.items, e.refused


def same_nonmedia(path, seed):
    """Whether path is the recall bench's non-media input of this seed."""
    try:
        with open(os.path.splitext(path)[0] + ".json") as fh:
            m = json.load(fh)
    except (OSError, ValueError):
        return None
    if m.get("version") == g.VERSION and m.get("seed") == seed and os.path.exists(path):
        return m
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--cache", required=True)
    ap.add_argument("--seed", type=int, default=1313)
    ap.add_argument("--force", action="store_true", help="rebuild even when cached")
    ap.add_argument("--nonmedia", help="the recall bench's nonmedia.bin, to share")
    a = ap.parse_args()
    cache = os.path.abspath(a.cache)
    os.makedirs(cache, exist_ok=True)
    stamp = {"version": VERSION, "seed": a.seed, "kinds": list(KINDS), "count_inside": True}
    containers = ("random",) + FILE_SYSTEMS + ("nonmedia",)

    def fresh(name):
        try:
            with open(os.path.join(cache, name + ".json")) as fh:
                m = json.load(fh)
            return m.get("version") == VERSION and m.get("seed") == a.seed
        except (OSError, ValueError):
            return False

    if all(fresh(c) for c in containers) and not a.force:
        log("inputs cached in " + cache)
        return
    for name in containers:
        for f in (name + ".json", name + ".bin", name + ".img"):
            p = os.path.join(cache, f)
            if os.path.lexists(p):
                os.remove(p)
    rng = random.Random(a.seed)
    unpacked = g.fetch(cache, PACKAGES)
    log("identifying files by content, and decoding them")
    found, rejected, plain, pictures, sounds = survey(unpacked)
    log("left out, no decoder accepting them whole: " + (", ".join(
        "%s %d (%s)" % (k, rejected[k], decoders.HOW[k]) for k in KINDS if k in rejected)
        or "none"))
    real = g.pick_real(found, rng, REAL_QUOTA)
    log("encoding from %d real pictures and %d real sounds" % (len(pictures), len(sounds)))
    work = os.path.join(cache, "encoded")
    if os.path.isdir(work):
        shutil.rmtree(work)
    made, refused = encode(work, pictures, sounds, rng)
    items, seen = [], set()
    for it in real + made:
        h = hashlib.sha256(it["data"]).hexdigest()
        if h in seen:
            continue
        seen.add(h)
        it["sha256"], it["id"] = h, len(items)
        items.append(it)
    stamp["left_out"] = {"real": rejected, "derived": refused}
    itemdir = os.path.join(cache, "items")
    if os.path.isdir(itemdir):
        shutil.rmtree(itemdir)
    os.makedirs(itemdir)
    for it in items:
        with open(os.path.join(itemdir, g.item_name(it)), "wb") as fh:
            fh.write(it["data"])
    counts = {}
    for it in items:
        c = counts.setdefault(it["kind"], [0, 0])
        c[0] += 1
        c[1] += 1 if it.get("derived") else 0
    log("items: " + ", ".join("%s %d (%d encoded here)" % (k, *counts.get(k, [0, 0]))
                              for k in KINDS))
    embedded = g.embedded_of(items)
    texts = []
    for p in rng.sample(plain, min(len(plain), 180)):
        with open(p, "rb") as fh:
            texts.append(fh.read())
    others = texts[:150] + [gzip.compress(t, mtime=0) for t in texts[150:]]

    def save(name, m):
        with open(os.path.join(cache, name + ".json"), "w") as fh:
            json.dump(dict(stamp, **m), fh, indent=1)

    size, places = g.build_random(os.path.join(cache, "random.bin"), items, texts,
                                  random.Random(a.seed + 1))
    save("random", dict(container="random.bin", size=size, items=g.manifest_items(items, places),
                        embedded=embedded))
    log("random.bin: %d bytes, %d items" % (size, len(items)))
    for k, fs in enumerate(FILE_SYSTEMS):
        if fs != "fat32" and os.geteuid() != 0:
            save(fs, dict(skipped="needs root for loop devices"))
            log("%s left out: needs root" % fs)
            continue
        try:
            how, size, status, where, nothers = g.build_fs(fs, cache, items, others,
                                                           random.Random(a.seed + 2 + k))
        except (subprocess.CalledProcessError, OSError, RuntimeError) as err:
            why = getattr(err, "stderr", None)
            why = why.decode(errors="replace").strip()[:200] if why else str(err)
            save(fs, dict(skipped=why))
            log("%s left out: %s" % (fs, why))
            continue
        save(fs, dict(container=fs + ".img", size=size, fs=how,
                      items=g.manifest_items(items, where, status), embedded=embedded,
                      others=nothers))
        log("%s.img (%s): %d bytes, %d items, %d whole in the image" % (
            fs, how, size, len(items), sum(1 for w in where.values() if w)))

    target = os.path.join(cache, "nonmedia.bin")
    shared = same_nonmedia(a.nonmedia, a.seed) if a.nonmedia else None
    if shared:
        os.symlink(os.path.abspath(a.nonmedia), target)
        info = {k: shared[k] for k in ("size", "files", "skipped_with_marks", "file_kinds")}
        log("nonmedia.bin: the recall bench's, shared")
    else:
        size, taken, skipped, kinds = g.build_nonmedia(target, random.Random(a.seed + 9))
        info = dict(size=size, files=len(taken), skipped_with_marks=skipped, file_kinds=kinds)
        log("nonmedia.bin: %d bytes from %d files of /usr" % (size, len(taken)))
    save("nonmedia", dict(container="nonmedia.bin", items=[], embedded=[], **info))


if __name__ == "__main__":
    main()
