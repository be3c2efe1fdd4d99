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


if __name__ == "__main__":
    unittest.main()
