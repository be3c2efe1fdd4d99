#!/usr/bin/env python3
"""Images of file systems whose media files lie in pieces, with where each piece lies.

    generate.py --cache DIR [--force] [--repeat N] [--plan K] [--only NAME,...]

Writes into DIR, beside a pool of media files (DIR/media):
  fat32.img   FAT32, 32 KiB clusters (mkfs.vfat -F 32 -s 64, 2 GiB, sparse);
  exfat.img   exFAT, 32 KiB clusters (mkfs.exfat -c 32K);
      on both, the files are written by hand, FAT, bitmap and directory included, the way
      a driver allocates: pairs written at once, in runs (k clusters of A, all of B, the
      rest of A; or k of A, m of B, the rest of each), a few cluster by cluster, and files
      written into the holes of deleted ones (fillers of random bytes written, some of
      them deleted, new files taking the first free clusters);
  ext2-1k.img, ext2-4k.img   ext2 (mke2fs -t ext2, 1 KiB and 4 KiB blocks) written
      through a loop mount by the kernel: files of 5 KB to several MB, some deleted and
      others written after them;
and NAME.json beside each: every live file's name, SHA-256, kind and pieces (offset,
length in the image). The pieces are the generator's own layout for FAT32 and exFAT and
what `filefrag -v` says for ext2; either way every file is read back through the file
system (mtools, exfat-fuse, the loop mount) and its pieces read from the image, and both
must give its SHA-256, or the build fails. --repeat N lays the same plan out N times over
(for timing: N times the size, the same layout), into NAME-xN.img; on FAT32 and exFAT each
laying out after the first with its photos turned, and --plan K lays out the K-th alone
into NAME-planK.img (so that NAME-x2 holds NAME and NAME-plan2, one after the other).

Media: the JPEGs of /tmp/photos when it exists (else camera-size JPEGs made with
ImageMagick), each also re-encoded smaller; PNG, WAV and AVI files from bench/recall's
cache (build/recall-cache/items) when it exists, else made with ImageMagick and ffmpeg;
for ext2 also JPEGs resized to many sizes and a few WAV and AVI files of several MB.
Needs root (loop devices, FUSE).
"""

import argparse
import glob
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RECALL_ITEMS = os.path.join(ROOT, "build", "recall-cache", "items")
CLUSTER = 32 * 1024
KIND = {".jpg": "jpeg", ".png": "png", ".wav": "wav", ".avi": "avi"}


def log(msg):
    print("generate.py: " + msg, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def sha(b):
    return hashlib.sha256(b).hexdigest()


# ---------------------------------------------------------------- the media pool

def media_pool(cache):
    """Files in DIR/media by role: photos (camera-size JPEGs), smaller JPEGs, others (PNG,
    WAV, AVI of 96 KB and more), small ones (5-96 KB), big ones (several MB), sized
    (JPEGs of many sizes for ext2)."""
    d = os.path.join(cache, "media")
    stamp = os.path.join(d, "pool.json")
    if os.path.exists(stamp):
        with open(stamp) as fh:
            return json.load(fh)
    if os.path.isdir(d):
        shutil.rmtree(d)
    os.makedirs(d)
    pool = {"photos": [], "smaller": [], "others": [], "small": [], "big": [], "sized": []}
    photos = sorted(glob.glob("/tmp/photos/*.jpg"))
    if photos:
        for k, p in enumerate(photos):
            shutil.copy(p, os.path.join(d, "photo%02d.jpg" % k))
    else:
        log("no /tmp/photos: making 24 camera-size JPEGs with ImageMagick")
        for k in range(24):
            run(["convert", "-size", "3264x2448", "-seed", str(k + 1), "plasma:fractal",
                 "-quality", "90", os.path.join(d, "photo%02d.jpg" % k)])
    n = len(glob.glob(os.path.join(d, "photo*.jpg")))
    pool["photos"] = ["photo%02d.jpg" % k for k in range(n)]
    log("re-encoding %d photos smaller" % n)
    for k in range(n):
        out = "smaller%02d.jpg" % k
        run(["convert", os.path.join(d, pool["photos"][k]), "-resize", "2448x1836",
             "-quality", "85", os.path.join(d, out)])
        pool["smaller"].append(out)
    widths = [96, 128, 160, 200, 240, 320, 400, 480, 640, 800, 960, 1280, 1600, 2048, 2560]
    for k, wd in enumerate(widths * 2):
        out = "sized%02d.jpg" % k
        run(["convert", os.path.join(d, pool["photos"][k % n]), "-resize", "%dx" % wd,
             "-quality", str(70 + 5 * (k % 5)), os.path.join(d, out)])
        pool["sized"].append(out)
    items = sorted(glob.glob(os.path.join(RECALL_ITEMS, "*")))
    items = [p for p in items if os.path.splitext(p)[1] in (".png", ".wav", ".avi")]
    if items:
        for p in items:
            size = os.path.getsize(p)
            role = "others" if size >= 3 * CLUSTER else "small" if size >= 5000 else None
            if role:
                out = "item-" + os.path.basename(p)
                shutil.copy(p, os.path.join(d, out))
                pool[role].append(out)
    else:
        log("no build/recall-cache: making PNG, WAV and AVI files with ImageMagick and ffmpeg")
        for k in range(12):
            out = "made%02d.png" % k
            run(["convert", "-size", "%dx%d" % (300 + 40 * k, 200 + 30 * k), "-seed", str(k),
                 "plasma:fractal", os.path.join(d, out)])
            pool["others"].append(out)
            out = "made%02d.wav" % k
            run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=%d:duration=%.1f" % (300 + 50 * k, 1 + k * 0.5),
                 os.path.join(d, out)])
            pool["others"].append(out)
            out = "made%02d.avi" % k
            run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=320x240:rate=10:duration=%d" % (1 + k % 4), "-c:v", "mjpeg",
                 os.path.join(d, out)])
            pool["others"].append(out)
            out = "made%02ds.png" % k
            run(["convert", "-size", "%dx%d" % (60 + 8 * k, 40 + 8 * k), "-seed", str(k),
                 "plasma:fractal", os.path.join(d, out)])
            pool["small"].append(out)
    log("making WAV and AVI files of several MB")
    for k, secs in enumerate((20, 35)):
        out = "big%d.wav" % k
        run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=%d:duration=%d:sample_rate=44100" % (440 + 110 * k, secs),
             "-ac", "2", os.path.join(d, out)])
        pool["big"].append(out)
        out = "big%d.avi" % k
        run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=size=640x480:rate=25:duration=%d" % (4 + 4 * k), "-c:v", "mjpeg",
             "-q:v", "3", os.path.join(d, out)])
        pool["big"].append(out)
    with open(stamp, "w") as fh:
        json.dump(pool, fh, indent=1)
    return pool


# ---------------------------------------------------------------- volumes written by hand

class Volume:
    """Clusters handed out as a driver does: the next free ones after the last given, or
    from the first free one (first_fit) once the volume has wrapped round."""

    def __init__(self, f, data, csize, free):
        self.f, self.data, self.csize = f, data, csize
        self.free = sorted(free)
        self.free_set = set(self.free)
        self.cursor = self.free[0] if self.free else 2
        self.files = {}  # name -> (clusters, size)
        self.order = []

    def at(self, c):
        return self.data + (c - 2) * self.csize

    def alloc(self, n, first_fit=False):
        start = self.free[0] if first_fit else self.cursor
        got = [c for c in self.free if c >= start][:n]
        if len(got) < n:
            raise RuntimeError("volume full")
        for c in got:
            self.free_set.discard(c)
        self.free = [c for c in self.free if c in self.free_set]
        self.cursor = got[-1] + 1
        return got

    def write(self, name, blob, clusters):
        for i, c in enumerate(clusters):
            self.f.seek(self.at(c))
            self.f.write(blob[i * self.csize:(i + 1) * self.csize])
        self.files[name] = (clusters, len(blob))
        self.order.append(name)

    def delete(self, name):
        clusters, _ = self.files.pop(name)
        self.order.remove(name)
        self.free_set.update(clusters)
        self.free = sorted(self.free_set)
        return clusters

    def pieces(self, name):
        clusters, size = self.files[name]
        runs = []
        for c in clusters:
            if runs and runs[-1][1] == c:
                runs[-1][1] = c + 1
            else:
                runs.append([c, c + 1])
        out, left = [], size
        for a, b in runs:
            n = min(left, (b - a) * self.csize)
            out.append([self.at(a), n])
            left -= n
        return out


class Fat32(Volume):
    def __init__(self, path, size):
        if os.path.exists(path):
            os.remove(path)
        run(["mkfs.vfat", "-F", "32", "-s", "64", "-S", "512", "-C", path, str(size // 1024)])
        f = open(path, "r+b")
        bs = f.read(512)
        self.bps, spc = struct.unpack_from("<HB", bs, 11)
        self.reserved, self.fats = struct.unpack_from("<HB", bs, 14)
        self.fat_size = struct.unpack_from("<I", bs, 36)[0]
        self.root = struct.unpack_from("<I", bs, 44)[0]
        self.fsinfo = struct.unpack_from("<H", bs, 48)[0]
        total = struct.unpack_from("<I", bs, 32)[0]
        data = (self.reserved + self.fats * self.fat_size) * self.bps
        count = (total * self.bps - data) // (self.bps * spc)
        super().__init__(f, data, self.bps * spc, range(self.root + 1, count + 2))
        self.deleted = []

    def delete(self, name):
        clusters = super().delete(name)
        self.deleted.append((name, clusters[0]))
        return clusters

    def close(self):
        f = self.f
        used = {}
        for name in self.order:
            cl, _ = self.files[name]
            for i, c in enumerate(cl):
                used[c] = cl[i + 1] if i + 1 < len(cl) else 0x0FFFFFFF
        entries = []
        for name in self.order:
            cl, size = self.files[name]
            entries.append((name, cl[0], size, False))
        entries += [(n, c, 0, True) for n, c in self.deleted]
        entries.sort(key=lambda e: e[1])  # directory slots in the order files were made
        f.seek(self.at(self.root))
        for name, c, size, gone in entries:
            base, ext = name.split(".")
            raw = ("%-8s%-3s" % (base.upper(), ext.upper())).encode()
            if gone:
                raw = b"\xe5" + raw[1:]
            f.write(raw + bytes([0x20]) + bytes(8) + struct.pack("<H", c >> 16) +
                    struct.pack("<HH", 0, 0x5821) + struct.pack("<HI", c & 0xFFFF, size))
        for n in range(self.fats):
            base = (self.reserved + n * self.fat_size) * self.bps
            for c, v in used.items():
                f.seek(base + 4 * c)
                f.write(struct.pack("<I", v))
        f.seek(self.fsinfo * self.bps + 488)
        f.write(struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF))  # free count, hint: unknown
        f.close()


def exfat_hash(units, chk=0, skip=()):
    for i, b in enumerate(units):
        if i in skip:
            continue
        chk = ((((chk & 1) << 15) | (chk >> 1)) + b) & 0xFFFF
    return chk


class Exfat(Volume):
    def __init__(self, path, size):
        if os.path.exists(path):
            os.remove(path)
        with open(path, "wb") as fh:
            fh.truncate(size)
        run(["mkfs.exfat", "-c", "32K", path])
        f = open(path, "r+b")
        bs = f.read(512)
        fat_off, fat_len, heap, count, root = struct.unpack_from("<IIIII", bs, 80)
        self.bps = 1 << bs[108]
        csize = self.bps << bs[109]
        self.fat = fat_off * self.bps
        self.root = root
        super().__init__(f, heap * self.bps, csize, [])
        f.seek(self.at(root))
        rootdir = f.read(csize)
        self.slot = None
        for k in range(0, csize, 32):
            t = rootdir[k]
            if t == 0x81:
                bm_cluster, bm_len = struct.unpack_from("<IQ", rootdir, k + 20)
            if t == 0x00:
                self.slot = k
                break
        self.bitmap_at = self.at(bm_cluster)
        f.seek(self.bitmap_at)
        bm = f.read(bm_len)
        free = [c for c in range(2, count + 2) if not bm[(c - 2) >> 3] >> ((c - 2) & 7) & 1]
        self.free, self.free_set = free, set(free)
        self.cursor = free[0]
        self.bitmap = bytearray(bm)
        self.entries = []  # (first cluster, entry set), written in that order
        self.gone = {}

    def entry_set(self, name, cl, size, live):
        units = name.upper().encode("utf-16-le")
        assert len(name) <= 15
        ts = struct.pack("<I", 0x5821 << 16)
        e0 = bytearray(32)
        e0[0], e0[1] = 0x85, 2
        struct.pack_into("<H", e0, 4, 0x20)
        e0[8:20] = ts * 3
        e1 = bytearray(32)
        e1[0], e1[1], e1[3] = 0xC0, 0x01, len(name)
        struct.pack_into("<H", e1, 4, exfat_hash(units))
        struct.pack_into("<Q", e1, 8, size)
        struct.pack_into("<IQ", e1, 20, cl, size)
        e2 = bytearray(32)
        e2[0] = 0xC1
        e2[2:2 + len(units)] = units
        s = e0 + e1 + e2
        struct.pack_into("<H", s, 2, exfat_hash(s, skip=(2, 3)))
        if not live:
            for k in (0, 32, 64):
                s[k] &= 0x7F
        return bytes(s)

    def delete(self, name):
        clusters, size = self.files[name]
        self.gone[name] = (clusters[0], size)
        return super().delete(name)

    def close(self):
        f = self.f
        sets = [(self.files[n][0][0], n, self.files[n][1], True) for n in self.order]
        sets += [(c, n, s, False) for n, (c, s) in self.gone.items()]
        sets.sort()
        assert self.slot + 96 * len(sets) <= self.csize, "the root directory is full"
        f.seek(self.at(self.root) + self.slot)
        for c, n, s, live in sets:
            f.write(self.entry_set(n, c, s, live))
        for n in self.order:
            cl, _ = self.files[n]
            for i, c in enumerate(cl):
                self.bitmap[(c - 2) >> 3] |= 1 << ((c - 2) & 7)
                f.seek(self.fat + 4 * c)
                f.write(struct.pack("<I", cl[i + 1] if i + 1 < len(cl) else 0xFFFFFFFF))
        f.seek(self.bitmap_at)
        f.write(self.bitmap)
        f.close()


def clusters_of(blob, csize=CLUSTER):
    return -(-len(blob) // csize)


def lay_out(vol, d, pool, rng, serial):
    """The plan, in the order a card is written. Returns {name: (source file, layout)};
    serial ([n]) numbers the names, and goes on across plans laid out on one volume."""
    files = {}

    def name(src):
        serial[0] += 1
        return "F%04d%s" % (serial[0], os.path.splitext(src)[1].upper())

    def blob(src):
        with open(os.path.join(d, src), "rb") as fh:
            return fh.read()

    def put(src, clusters, data, how):
        n = name(src)
        vol.write(n, data, clusters)
        files[n] = (src, how)
        return n

    photos = pool["photos"] + pool["smaller"]
    rng.shuffle(photos)
    others = list(pool["others"])
    rng.shuffle(others)
    small = list(pool["small"])
    rng.shuffle(small)
    quarter = len(photos) // 4

    def pairs(srcs):
        return [(srcs[i], srcs[i + 1]) for i in range(0, len(srcs) - 1, 2)]

    # Two at once, in runs: k clusters of A, all of B, the rest of A.
    for a, b in pairs(photos[:2 * quarter]) + pairs(others[: len(others) // 2]):
        da, db = blob(a), blob(b)
        k = rng.randint(1, clusters_of(da) - 1)
        first = vol.alloc(k)
        put(b, vol.alloc(clusters_of(db)), db, "pair in runs, whole one")
        put(a, first + vol.alloc(clusters_of(da) - k), da, "pair in runs, split one")
    # Both split: k of A, m of B, the rest of A, the rest of B.
    for a, b in pairs(photos[2 * quarter: 3 * quarter + quarter // 2]) + pairs(
            others[len(others) // 2:]):
        da, db = blob(a), blob(b)
        k = rng.randint(1, clusters_of(da) - 1)
        m = rng.randint(1, clusters_of(db) - 1)
        a1, b1 = vol.alloc(k), vol.alloc(m)
        a2, b2 = vol.alloc(clusters_of(da) - k), vol.alloc(clusters_of(db) - m)
        put(a, a1 + a2, da, "pair in runs, both split")
        put(b, b1 + b2, db, "pair in runs, both split")
    rest = photos[3 * quarter + quarter // 2:]
    # Cluster by cluster, the first pair only.
    a, b = rest[0], rest[1]
    da, db = blob(a), blob(b)
    ca, cb = [], []
    while len(ca) < clusters_of(da) or len(cb) < clusters_of(db):
        if len(ca) < clusters_of(da):
            ca += vol.alloc(1)
        if len(cb) < clusters_of(db):
            cb += vol.alloc(1)
    put(a, ca, da, "pair cluster by cluster")
    put(b, cb, db, "pair cluster by cluster")
    # Holes: fillers (random bytes) between small media files; the fillers are deleted, and
    # later files take the first free clusters, each split across the holes it fills.
    region = vol.cursor
    later = rest[2:]
    fillers = []
    for src in later:
        n = clusters_of(blob(src))
        for part in (rng.randint(1, n - 1), n):  # the second hole takes all that is left
            serial[0] += 1
            fn = "H%04d.BIN" % serial[0]
            vol.write(fn, rng.randbytes(part * vol.csize), vol.alloc(part))
            fillers.append(fn)
            s = small.pop() if small else None
            if s:
                put(s, vol.alloc(clusters_of(blob(s))), blob(s), "between holes")
    for fn in fillers:
        vol.delete(fn)
    vol.cursor = region
    for src in later:
        data = blob(src)
        put(src, vol.alloc(clusters_of(data), first_fit=True), data, "into holes")
    return files


def turned_pool(d, pool, r):
    """The pool for the r-th laying out of a repeated plan: its photos turned by r times 90
    degrees without loss (jpegtran), so that a plan laid out twice holds no photo twice (two
    copies of one photo make each a second piece that fits the other's first, which costs
    joins their bounds and says nothing of the size)."""
    if r == 0:
        return pool
    out = dict(pool)
    for role in ("photos", "smaller"):
        out[role] = []
        for src in pool[role]:
            stem, ext = os.path.splitext(src)
            turned = "%s-turn%d%s" % (stem, r, ext)
            if not os.path.exists(os.path.join(d, turned)):
                run(["jpegtran", "-rotate", str(90 * (r % 4) or 180), "-copy", "all",
                     "-outfile", os.path.join(d, turned), os.path.join(d, src)])
            out[role].append(turned)
    return out


def build_by_hand(fs, cache, pool, seed, repeat, plan=0):
    """`plan` > 0: the plan-th laying out of a repeated plan alone, on a volume for one."""
    d = os.path.join(cache, "media")
    plans = list(range(repeat)) if plan == 0 else [plan - 1]
    tag = fs + ("-plan%d" % plan if plan else "-x%d" % repeat if repeat > 1 else "")
    repeat = len(plans)
    path = os.path.join(cache, tag + ".img")
    total = sum(os.path.getsize(os.path.join(d, f)) for r in ("photos", "smaller", "others",
                                                              "small") for f in pool[r])
    if fs == "fat32":
        # FAT32 needs 65,525 clusters: 2 GiB, sparse.
        vol = Fat32(path, max(66000 * CLUSTER + (8 << 20), repeat * total * 2))
        how = "FAT32, 32 KiB clusters, written by hand"
    else:
        vol = Exfat(path, (repeat * total * 3 // 2 + (16 << 20)) // (1 << 20) * (1 << 20))
        how = "exFAT, 32 KiB clusters, written by hand"
    files, serial = {}, [0]
    for r in plans:
        files.update(lay_out(vol, d, turned_pool(d, pool, r), random.Random(seed + r), serial))
    pieces = {n: vol.pieces(n) for n in vol.order}
    vol.close()
    check_fs(fs, path)
    items = manifest_items(files, pieces, d, cache, repeat)
    read_back(fs, path, items, d)
    return path, how, items, None


def check_fs(fs, path):
    cmd = ["fsck.vfat", "-n", path] if fs == "fat32" else ["fsck.exfat", "-n", path]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s: %s\n%s%s" % (path, " ".join(cmd), done.stdout, done.stderr))


def manifest_items(files, pieces, d, cache, repeat=1, block=None):
    items = []
    for n, (src, how) in files.items():
        with open(os.path.join(d, src), "rb") as fh:
            data = fh.read()
        p = pieces[n]
        kind = KIND[os.path.splitext(src)[1].lower()]
        group = []
        if len(p) == 2 and kind == "jpeg":
            group.append("two-piece jpeg")
        group.append({1: "one piece", 2: "two pieces"}.get(len(p), "three pieces or more"))
        if block and len(data) > 12 * block:
            group.append("past 12 blocks")
        group.append("layout: " + how)
        items.append({"name": n, "file": os.path.relpath(os.path.join(d, src), cache),
                      "sha256": sha(data), "size": len(data), "kind": kind, "pieces": p,
                      "group": group})
    return items


def read_back(fs, path, items, d):
    """Every file read back through the file system, and its pieces from the image, must
    give its SHA-256: the layout the manifest states is the one on the image."""
    with open(path, "rb") as img:
        for it in items:
            got = b""
            for off, n in it["pieces"]:
                img.seek(off)
                got += img.read(n)
            if sha(got) != it["sha256"]:
                raise RuntimeError("%s: %s: its pieces are not the file" % (path, it["name"]))
    if fs == "fat32":
        for it in items:
            out = subprocess.run(["mcopy", "-n", "-i", path, "::/" + it["name"], "-"],
                                 check=True, capture_output=True).stdout
            if sha(out) != it["sha256"]:
                raise RuntimeError("%s: mtools reads %s otherwise" % (path, it["name"]))
        return
    mnt = tempfile.mkdtemp(prefix="frag-mnt-")
    dev = subprocess.run(["losetup", "-f", "--show", "-r", path], check=True,
                         capture_output=True, text=True).stdout.strip()
    try:
        if fs == "exfat":
            run(["mount.exfat-fuse", "-o", "ro", dev, mnt])
        else:
            run(["mount", "-o", "ro", dev, mnt])
        try:
            for it in items:
                with open(os.path.join(mnt, it["name"]), "rb") as fh:
                    if sha(fh.read()) != it["sha256"]:
                        raise RuntimeError("%s reads %s otherwise" % (fs, it["name"]))
        finally:
            run(["umount", mnt])
    finally:
        run(["losetup", "-d", dev])
        os.rmdir(mnt)


# ---------------------------------------------------------------- ext2 through the kernel

def filefrag_pieces(p, block, size):
    out = subprocess.run(["filefrag", "-v", "-b%d" % block, p], check=True, capture_output=True,
                         text=True).stdout
    runs = []
    for line in out.splitlines():
        parts = line.replace(":", " ").replace("..", " ").split()
        if len(parts) >= 6 and parts[0].isdigit() and parts[1].isdigit():
            phys, length = int(parts[3]), int(parts[5])
            if runs and runs[-1][0] + runs[-1][1] == phys * block:
                runs[-1][1] += length * block
            else:
                runs.append([phys * block, length * block])
    left, outp = size, []
    for off, n in runs:
        n = min(n, left)
        if n:
            outp.append([off, n])
        left -= n
    if left:
        raise RuntimeError("filefrag: %s: %d bytes without a block" % (p, left))
    return outp


def build_ext2(block, cache, pool, seed, repeat):
    d = os.path.join(cache, "media")
    tag = "ext2-%dk" % (block // 1024) + ("-x%d" % repeat if repeat > 1 else "")
    path = os.path.join(cache, tag + ".img")
    rng = random.Random(seed)
    srcs = pool["sized"] + pool["small"] + pool["others"] + pool["big"] + pool["photos"][:8]
    total = sum(os.path.getsize(os.path.join(d, f)) for f in srcs)
    size = (repeat * total * 13 // 10 + (24 << 20)) // (1 << 20) * (1 << 20)
    if os.path.exists(path):
        os.remove(path)
    with open(path, "wb") as fh:
        fh.truncate(size)
    run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", str(block), path])
    mnt = tempfile.mkdtemp(prefix="frag-mnt-")
    files, pieces = {}, {}
    run(["mount", "-o", "loop", path, mnt])
    try:
        serial = 0
        for r in range(repeat):
            order = list(srcs)
            rng.shuffle(order)
            first, later = order[: len(order) * 2 // 3], order[len(order) * 2 // 3:]
            fillers = []
            for src in first:
                serial += 1
                n = "f%04d%s" % (serial, os.path.splitext(src)[1])
                shutil.copy(os.path.join(d, src), os.path.join(mnt, n))
                files[n] = (src, "before the deletions")
                # Random bytes between the files, of a size like theirs: deleted below.
                fn = os.path.join(mnt, "h%04d.bin" % serial)
                with open(fn, "wb") as fh:
                    fh.write(rng.randbytes(rng.randint(2, 40) * block))
                fillers.append(fn)
            run(["sync"])
            for fn in fillers:
                os.remove(fn)
            run(["sync"])
            for src in later:
                serial += 1
                n = "f%04d%s" % (serial, os.path.splitext(src)[1])
                shutil.copy(os.path.join(d, src), os.path.join(mnt, n))
                files[n] = (src, "after the deletions")
            run(["sync"])
        for n, (src, _) in files.items():
            pieces[n] = filefrag_pieces(os.path.join(mnt, n), block,
                                        os.path.getsize(os.path.join(d, src)))
    finally:
        run(["umount", mnt])
        os.rmdir(mnt)
    items = manifest_items(files, pieces, d, cache, repeat, block)
    read_back("ext2", path, items, d)
    return path, "ext2, %d KiB blocks, loop mount" % (block // 1024), items, block


BUILDERS = {
    "fat32": lambda *a: build_by_hand("fat32", *a),
    "exfat": lambda *a: build_by_hand("exfat", *a),
    "ext2-1k": lambda *a: build_ext2(1024, *a),
    "ext2-4k": lambda *a: build_ext2(4096, *a),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--force", action="store_true")
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--only", default=",".join(BUILDERS))
    ap.add_argument("--plan", type=int, default=0,
                    help="FAT32 and exFAT: only the PLAN-th laying out of a repeated plan")
    args = ap.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    if os.geteuid() != 0:
        sys.exit("generate.py: needs root (loop devices, FUSE)")
    pool = media_pool(args.cache)
    for name in args.only.split(","):
        tag = name + ("-plan%d" % args.plan if args.plan else
                      "-x%d" % args.repeat if args.repeat > 1 else "")
        manifest = os.path.join(args.cache, tag + ".json")
        if os.path.exists(manifest) and not args.force:
            continue
        log("building %s" % tag)
        extra = (args.plan,) if args.plan else ()
        path, how, items, block = BUILDERS[name](args.cache, pool, args.seed, args.repeat, *extra)
        with open(manifest, "w") as fh:
            json.dump({"image": os.path.basename(path), "fs": how, "block": block,
                       "size": os.path.getsize(path), "items": items}, fh, indent=1)


if __name__ == "__main__":
    main()
