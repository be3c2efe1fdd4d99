#!/usr/bin/env python3
"""The recall bench's own judges: what counts as a whole item, and how outputs score.

  python3 bench/recall/test_recall.py
"""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoders  # noqa: E402
import kinds  # noqa: E402
import score  # noqa: E402


def riff(size_delta, body=b"anih" + struct.pack("<I", 4) + b"\0" * 4):
    return b"RIFF" + struct.pack("<I", 4 + len(body) + size_delta) + b"ACON" + body


SWF_BODY = b"\x00" * 13 + b"\x00\x00"  # a rectangle, rate and count, then the end tag


class DeclaredLength(unittest.TestCase):
    def test_table(self):
        fws = b"FWS\x06" + struct.pack("<I", 8 + len(SWF_BODY)) + SWF_BODY
        cws = b"CWS\x06" + fws[4:8] + zlib.compress(SWF_BODY)
        cases = [
            ("flic", struct.pack("<I", 128) + b"\x11\xaf" + bytes(122), True),
            ("flic", struct.pack("<I", 128) + b"\x11\xaf" + bytes(130), False),
            ("ani", riff(0), True),
            ("ani", riff(8), False),  # a writer counting the RIFF header in its size
            ("ani", riff(0) + b"junk", False),
            ("swf", fws, True),
            ("swf", fws + b"x", False),
            ("swf", cws, True),
            ("swf", cws + b"x", False),  # bytes after the deflated body
            ("swf", cws[:-3], False),
        ]
        for kind, b, want in cases:
            with self.subTest(kind=kind, size=len(b), want=want):
                self.assertEqual(decoders.declared_whole(kind, b), want)


@unittest.skipUnless(os.path.exists(decoders.CONVERT), "needs ImageMagick")
class Scoring(unittest.TestCase):
    """One real item with trailing bytes, and each way a tool's output can relate to it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recall-test-")
        png = os.path.join(self.dir, "p.png")
        subprocess.run([decoders.CONVERT, "-size", "64x48", "gradient:red-blue", png],
                       check=True)
        with open(png, "rb") as fh:
            self.png = fh.read()
        self.item = self.png + b"trailing bytes a writer left"
        os.makedirs(os.path.join(self.dir, "items"))
        with open(os.path.join(self.dir, "items", "item0000.png"), "wb") as fh:
            fh.write(self.item)
        self.manifest = {"items": [{"id": 0, "kind": "png", "file": "items/item0000.png",
                                    "sha256": hashlib.sha256(self.item).hexdigest(),
                                    "start": 0, "end": len(self.item)}], "embedded": []}

    def tearDown(self):
        shutil.rmtree(self.dir)

    def scored(self, outputs):
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        for k, b in enumerate(outputs):
            with open(os.path.join(out, "f%d" % k), "wb") as fh:
                fh.write(b)
        items = score.Items(json.loads(json.dumps(self.manifest)), self.dir)
        try:
            r = score.score(out, items)
        finally:
            shutil.rmtree(items.work)
        return len(r["exact"]), len(r["trailing"]), r["false"], r["near"]

    def test_table(self):
        cases = [
            ("the file itself", [self.item], (1, 0, 0, 0)),
            ("the picture without the trailing bytes", [self.png], (0, 1, 0, 0)),
            ("the file and what followed it", [self.item + b"\0" * 100], (0, 1, 0, 0)),
            ("both: counted exact only", [self.item, self.png], (1, 0, 0, 0)),
            ("cut inside the picture", [self.png[: len(self.png) // 2]], (0, 0, 1, 1)),
            ("cut inside the trailing bytes", [self.item[:-5]], (0, 1, 0, 0)),
            ("no item", [b"\x89PNG nothing like it"], (0, 0, 1, 0)),
        ]
        for name, outputs, want in cases:
            with self.subTest(name):
                self.assertEqual(self.scored(outputs), want)
                shutil.rmtree(os.path.join(self.dir, "out"))


def ftyp(major, *compatible):
    body = major + b"\0\0\0\0" + b"".join(compatible)
    return struct.pack(">I", 8 + len(body)) + b"ftyp" + body


class Sniffing(unittest.TestCase):
    """Which kind and extension a file's first bytes name: what decides which decoder
    judges a real file, and which kind a file that is no item is counted under."""

    def test_table(self):
        id3 = b"ID3\x03\0\0\0\0\0\x0a" + bytes(10)  # a tag of 10 bytes
        frame = b"\xff\xfb\x90\x64"  # MPEG-1 layer III, 128 kbit/s, 44.1 kHz
        cases = [
            (b"RIFF\0\0\0\0WEBPVP8 ", "a.webp", ("webp", "webp")),
            (b"RIFF\0\0\0\0WAVEfmt ", "a.wav", None),
            (b"II*\0\x08\0\0\0", "x/IMG_1.DNG", ("tiff", "dng")),
            (b"MM\0*\0\0\0\x08", "scan.tiff", ("tiff", "tif")),
            (ftyp(b"qt  ", b"qt  "), "a.mp4", ("isobmff", "mov")),
            (ftyp(b"heic", b"mif1"), "a", ("isobmff", "heic")),
            (ftyp(b"isom", b"mp41"), "a", ("isobmff", "mp4")),
            (b"OggS\0\x02" + bytes(22) + b"\x13OpusHead", "a.ogg", ("ogg", "opus")),
            (b"OggS\0\x02" + bytes(22) + b"\x80theora", "a", ("ogg", "ogv")),
            (b"OggS\0\x02" + bytes(22) + b"\x7fFLAC", "a", ("ogg", "oga")),
            (b"OggS\0\x02" + bytes(22) + b"\x01vorbis", "a.oga", ("ogg", "oga")),
            (b"fLaC\0\0\0\x22", "a", ("flac", "flac")),
            (id3 + b"fLaC\0\0\0\x22", "a.mp3", ("flac", "flac")),
            (id3 + frame, "a", ("mp3", "mp3")),
            (id3 + b"<html>", "a", None),  # a tag in front of something else
            (frame + bytes(8), "a", ("mp3", "mp3")),
            (b"\xff\xfd\x90\x64", "a", None),  # layer II
            (b"\xff\xfb\xf0\x64", "a", None),  # bitrate index 15
            (b"\xff\xfb\x9c\x64", "a", None),  # sampling rate index 3
            (b"\xff\xeb\x90\x64", "a", None),  # MPEG version 'reserved'
        ]
        for head, name, want in cases:
            with self.subTest(head=head[:12], name=name):
                self.assertEqual(kinds.sniff(head, name), want)

    def test_brands(self):
        self.assertEqual(decoders.brands(ftyp(b"avif", b"mif1", b"miaf")),
                         {b"avif", b"mif1", b"miaf"})
        self.assertEqual(decoders.brands(b"\0\0\0\x20moov" + bytes(24)), set())


@unittest.skipUnless(shutil.which("lame") and shutil.which("ffmpeg") and shutil.which("mpg123"),
                     "needs lame, ffmpeg and mpg123")
class Mp3Prefix(unittest.TestCase):
    """An MP3 cut after any frame still decodes cleanly: only a prefix that decodes to the
    same sound is the whole item."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recall-test-")
        wav, self.mp3 = os.path.join(self.dir, "s.wav"), os.path.join(self.dir, "s.mp3")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=2", wav], check=True)
        subprocess.run(["lame", "--quiet", "-b", "128", "--tt", "t", "--id3v1-only", wav,
                        self.mp3], check=True)
        with open(self.mp3, "rb") as fh:
            self.data = fh.read()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def prefix(self, n):
        p = os.path.join(self.dir, "p.mp3")
        with open(p, "wb") as fh:
            fh.write(self.data[:n])
        return decoders.whole_prefix("mp3", p, self.mp3)

    def test_prefixes(self):
        self.assertEqual(self.data[-128:-125], b"TAG")
        self.assertTrue(decoders.accepted("mp3", self.mp3))
        self.assertTrue(self.prefix(len(self.data) - 128), "without its ID3v1 tag")
        # Half the file, cut on a frame boundary (CBR 128 kbit/s: 417 or 418 bytes a
        # frame): the decoder takes it, the sound is not the item's.
        cut = self.data.find(b"\xff\xfb", len(self.data) // 2)
        half = os.path.join(self.dir, "half.mp3")
        with open(half, "wb") as fh:
            fh.write(self.data[:cut])
        self.assertTrue(decoders.accepted("mp3", half))
        self.assertFalse(self.prefix(cut))


class Inside(unittest.TestCase):
    """With count_inside, a file equal to bytes inside an item past its start is no item
    but is not counted as a false file either; one that begins the item is."""

    def test_table(self):
        d = tempfile.mkdtemp(prefix="recall-test-")
        try:
            body = bytes(range(256)) * 8
            data = b"OggS\0\x02" + body
            os.makedirs(os.path.join(d, "items"))
            with open(os.path.join(d, "items", "item0000.ogg"), "wb") as fh:
                fh.write(data)
            m = {"items": [{"id": 0, "kind": "ogg", "file": "items/item0000.ogg",
                            "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                            "start": 0, "end": len(data)}], "embedded": [], "count_inside": True}
            out = os.path.join(d, "out")
            os.makedirs(out)
            for name, b in (("inner", body[100:900]), ("stranger", bytes(800)),
                            ("head", b"OggS\0\x02" + body[:600])):
                with open(os.path.join(out, name), "wb") as fh:
                    fh.write(b)
            items = score.Items(m, d)
            try:
                r = score.score(out, items)
            finally:
                shutil.rmtree(items.work)
            self.assertEqual((r["inside"], r["false"], r["near"], r["files"]), (1, 2, 1, 2))
            self.assertEqual(sorted(r["false_kinds"]), ["ogg", "other"])
        finally:
            shutil.rmtree(d)


if __name__ == "__main__":
    unittest.main()
