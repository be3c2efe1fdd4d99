#!/usr/bin/env python3
"""The manifest of one forensics-samples image for score.py: the package's original files
(every image holds all of them; those in folders ending in 2 deleted), by SHA-256. The
media ones of the kinds the bench carves (JPEG, PNG, WAV, AVI: 15 files) are in the group
"media"; the others are listed so that a copy of one is no false file. The package's PNGs
carry a later tIME chunk than their copies on the images: their "sha256_time_free" is the
digest score.py also matches, with the tIME chunk's data and CRC read as zeros.

    samples.py ORIGINALS_DIR IMAGE FS OUT.json
"""
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from score import time_free_hash  # noqa: E402

MEDIA = {".jpg": "jpeg", ".png": "png", ".wav": "wav", ".avi": "avi"}


def main():
    originals, image, fs, out = sys.argv[1:5]
    items, seen = [], set()
    for dp, _, fn in sorted(os.walk(originals)):
        for f in sorted(fn):
            p = os.path.join(dp, f)
            with open(p, "rb") as fh:
                data = fh.read()
            h = hashlib.sha256(data).hexdigest()
            if h in seen:
                continue
            seen.add(h)
            kind = MEDIA.get(os.path.splitext(f)[1].lower())
            items.append({"name": os.path.relpath(p, originals), "sha256": h, "size": len(data),
                          "file": os.path.relpath(p, os.path.dirname(os.path.abspath(out))),
                          "kind": kind or "other", "pieces": None,
                          "group": ["media"] if kind else [],
                          "status": "deleted" if os.path.basename(dp).endswith("2") else "live"})
            if kind == "png" and time_free_hash(data):
                items[-1]["sha256_time_free"] = time_free_hash(data)
    with open(out, "w") as fh:
        json.dump({"image": image, "fs": fs, "items": items}, fh, indent=1)


if __name__ == "__main__":
    main()
