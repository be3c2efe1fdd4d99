#!/usr/bin/env python3
"""A camera card whose photos lie split: a FAT32 file system (32 KiB clusters) made by
mkfs.vfat, into which the photos are written in pairs by hand, FAT and directory included:
the first k clusters of photo A, all of photo B, then the rest of A (k drawn per pair, seeded).
With --noise, the clusters between A's pieces are random bytes instead of B. Writes the image
and a JSON list of the split photos (start, pieces, file).

    bench/split_join_card.py PHOTOS_DIR OUT.img OUT.json [--noise] [--seed N]
"""
import json
import os
import random
import struct
import subprocess
import sys


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    noise = "--noise" in sys.argv
    seed = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv else 1
    photos_dir, img, out_json = args[0], args[1], args[2]
    photos = sorted((f for f in os.listdir(photos_dir) if f.endswith(".jpg")),
                    key=lambda f: int("".join(c for c in f if c.isdigit()) or 0))
    if os.path.exists(img):
        os.remove(img)
    subprocess.run(["mkfs.vfat", "-F", "32", "-s", "64", "-S", "512", "-C", img, "2200000"],
                   check=True, stdout=subprocess.DEVNULL)
    rng = random.Random(seed)
    with open(img, "r+b") as f:
        bs = f.read(512)
        bps, spc = struct.unpack_from("<HB", bs, 11)
        reserved, fats = struct.unpack_from("<HB", bs, 14)
        fat_size = struct.unpack_from("<I", bs, 36)[0]
        root = struct.unpack_from("<I", bs, 44)[0]
        csize = bps * spc
        data = (reserved + fats * fat_size) * bps

        def at(c):
            return data + (c - 2) * csize

        fat = {}
        entries = []
        next_free = root + 1

        def place(name, blob, clusters):
            for i, c in enumerate(clusters):
                f.seek(at(c))
                f.write(blob[i * csize:(i + 1) * csize])
                fat[c] = clusters[i + 1] if i + 1 < len(clusters) else 0x0FFFFFFF
            entries.append((name, clusters[0], len(blob)))

        split = []
        for i in range(0, len(photos) - 1, 2):
            a = open(os.path.join(photos_dir, photos[i]), "rb").read()
            b = open(os.path.join(photos_dir, photos[i + 1]), "rb").read()
            na, nb = -(-len(a) // csize), -(-len(b) // csize)
            k = rng.randint(1, na - 1)
            first = list(range(next_free, next_free + k))
            gap = list(range(next_free + k, next_free + k + (rng.randint(1, 8) if noise else nb)))
            rest = list(range(gap[-1] + 1, gap[-1] + 1 + na - k))
            place("A%03d    JPG" % i, a, first + rest)
            if noise:
                for c in gap:
                    f.seek(at(c))
                    f.write(rng.randbytes(csize))
            else:
                place("B%03d    JPG" % i, b, gap)
            next_free = rest[-1] + 1
            split.append({"file": photos[i], "start": at(first[0]),
                          "pieces": [[at(first[0]), k * csize],
                                     [at(rest[0]), len(a) - k * csize]]})
        # The root directory's entries and both FATs.
        f.seek(at(root))
        for name, c, size in entries:
            f.write(name.encode()[:11] + bytes([0x20]) + bytes(8) + struct.pack("<H", c >> 16) +
                    bytes(4) + struct.pack("<HI", c & 0xFFFF, size))
        for n in range(fats):
            base = (reserved + n * fat_size) * bps
            for c, v in fat.items():
                f.seek(base + 4 * c)
                f.write(struct.pack("<I", v))
    json.dump(split, open(out_json, "w"), indent=1)


if __name__ == "__main__":
    main()
