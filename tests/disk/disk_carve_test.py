#!/usr/bin/env python3
"""quarrybin-carve on disks, through the real binary: a source with unreadable sectors (a
FUSE file that fails reads of given ranges) and loop devices over generated images.

    disk_carve_test.py --carve PATH/TO/quarrybin-carve [TEST_NAME ...]

Exit status 0 when the tests pass, 1 when one fails, 77 when every test run was skipped
(FUSE or loop devices are not available here); each skip prints its reason.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
from contextlib import contextmanager

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faulty_fs  # noqa: E402

CARVE = None
MIB = 1 << 20
SKIPPED = 77

# Bytes that start or end an item of some kind; noise never holds them, so the only items
# in an image are the ones a test puts there.
_ACTIVE = bytes([0x00, 0x01, 0x3B, 0x42, 0x46, 0x47, 0x49, 0x52, 0x54, 0x89, 0xAF, 0xD8, 0xFF])
_INERT = bytes.maketrans(_ACTIVE, b"\x55" * len(_ACTIVE))


def noise(n, seed):
    return random.Random(seed).randbytes(n).translate(_INERT)


def jpeg(n, seed):
    return b"\xFF\xD8\xFF\xE0" + noise(n - 6, seed) + b"\xFF\xD9"


def gif(n, seed):
    return b"GIF89a" + noise(n - 8, seed) + b"\x00\x3B"


def png(n, seed):
    return b"\x89PNG\r\n\x1a\n" + noise(n - 16, seed) + b"IEND\xAE\x42\x60\x82"


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            digest.update(chunk)
    return digest.hexdigest()


def carve(source, output, *options):
    """Runs quarrybin-carve --json; returns (exit status, parsed JSON or None, stderr)."""
    run = subprocess.run([CARVE, "--json", *options, source, output], capture_output=True,
                         timeout=240)
    try:
        doc = json.loads(run.stdout.decode("utf-8", "surrogateescape"))
    except ValueError:
        doc = None
    return run.returncode, doc, run.stderr.decode("utf-8", "replace")


def read_item(item):
    with open(os.fsencode(item["path"]), "rb") as f:
        return f.read()


def item_files(root):
    """Every file below `root` by its path relative to it, with its bytes."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def tool(name):
    """The full path of a system program, also where PATH leaves out the sbin folders."""
    return shutil.which(name, path=os.pathsep.join(
        [os.environ.get("PATH", os.defpath), "/usr/sbin", "/sbin"]))


@contextmanager
def loop_device(image, read_only):
    """Attaches `image` to a free loop device and detaches it on leaving, also on failure."""
    losetup = tool("losetup")
    if losetup is None:
        raise unittest.SkipTest("losetup is not installed (util-linux / mount)")
    command = [losetup, "--find", "--show"] + (["--read-only"] if read_only else []) + [image]
    made = subprocess.run(command, capture_output=True, text=True)
    if made.returncode != 0:
        raise unittest.SkipTest("loop devices cannot be made here: "
                                + (made.stderr.strip() or f"losetup exit {made.returncode}"))
    device = made.stdout.strip()
    try:
        yield device
    finally:
        subprocess.run([losetup, "--detach", device], capture_output=True)


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quarrybin-disk-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def write_image(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


def as_read(image, bad_ranges):
    """`image` as a carve of it with these unreadable ranges sees it: zeros in their place."""
    seen = bytearray(image)
    for offset, length in bad_ranges:
        seen[offset:offset + length] = bytes(length)
    return bytes(seen)


class UnreadableSectorsTest(TempDirTest):
    def carve_faulty(self, image, bad_ranges):
        """Carves the JPEGs of `image`, served as a file whose reads of `bad_ranges` fail."""
        image_path = self.write_image("card.img", image)
        try:
            with faulty_fs.mounted(image_path, bad_ranges, "card.img") as source:
                status, doc, stderr = carve(source, os.path.join(self.tmp, "out"),
                                            "--types", "jpeg")
        except faulty_fs.Unavailable as why:
            self.skipTest(str(why))
        self.assertIsNotNone(doc, "stdout is not one JSON object")
        return source, status, doc, stderr

    def assert_read_errors(self, source, doc, stderr, bad_ranges):
        for offset, length in bad_ranges:
            self.assertIn(f"Read error in {source} at offset {offset}, {length} bytes\n", stderr)
        self.assertEqual([(e["path"], e["offset"], e["length"])
                          for e in doc["errors"] if "offset" in e],
                         [(source, offset, length) for offset, length in bad_ranges])

    def test_bad_range_in_64_mib_of_jpegs_damages_only_the_jpeg_that_crosses_it(self):
        image = b"".join(jpeg(MIB, seed) for seed in range(64))
        # Inside the 38th JPEG, sector-aligned but not on a 4 KiB page, and across the
        # boundary of two 65,535-byte scan blocks: the retry has to narrow it down to
        # 512-byte pieces and report it once, not once per block.
        hit = 37
        bad = [(hit * MIB + 123 * 512, 4096)]
        self.assertLess(bad[0][0] // 65535, (bad[0][0] + 4095) // 65535)
        source, status, doc, stderr = self.carve_faulty(image, bad)

        self.assertEqual(status, 1, stderr)
        self.assert_read_errors(source, doc, stderr, bad)
        self.assertEqual([(i["start"], i["end"]) for i in doc["items"]],
                         [(n * MIB, (n + 1) * MIB) for n in range(64)])
        seen = as_read(image, bad)
        for n, item in enumerate(doc["items"]):
            with self.subTest(jpeg=n):
                self.assertEqual(item.get("damaged", False), n == hit)
                self.assertTrue(read_item(item) == seen[item["start"]:item["end"]],
                                "item bytes differ from the image as read")

    def test_each_bad_range_is_reported_apart_and_damages_only_the_items_it_touches(self):
        size = 2 * MIB
        image = bytearray(noise(size, 11))
        items = [(100000, jpeg(200000, 12)), (MIB, jpeg(MIB // 2, 13)),
                 (size - 300000, jpeg(200000, 14))]
        for offset, item in items:
            image[offset:offset + len(item)] = item
        image = bytes(image)
        bad = [
            (600 * 512, 1024),              # in the noise just after the first JPEG
            (MIB + 8192, 512),              # two sectors of the second JPEG with one good
            (MIB + 8192 + 1024, 512),       # sector between them: two ranges, not one
            (size - 512, 512),              # the last sector, in the file's last short block
        ]
        source, status, doc, stderr = self.carve_faulty(image, bad)

        self.assertEqual(status, 1, stderr)
        self.assert_read_errors(source, doc, stderr, bad)
        self.assertEqual([(i["start"], i["end"], i.get("damaged", False)) for i in doc["items"]],
                         [(o, o + len(item), o == MIB) for o, item in items])
        seen = as_read(image, bad)
        for item in doc["items"]:
            self.assertTrue(read_item(item) == seen[item["start"]:item["end"]],
                            f"{item['path']} differs from the image as read")


class LoopDeviceTest(TempDirTest):
    def mixed_image(self):
        # Items of several kinds in noise, one across a scan block boundary and one that
        # ends on the device's last byte; 8 MiB, a whole number of sectors.
        size = 8 * MIB
        image = bytearray(noise(size, 99))
        places = [(4096, jpeg(30000, 1)), (65535 - 700, gif(2000, 2)), (300000, png(5000, 3)),
                  (2 * MIB + 17, jpeg(MIB, 4)), (size - 70000, jpeg(70000, 5))]
        for offset, item in places:
            image[offset:offset + len(item)] = item
        return self.write_image("stick.img", bytes(image))

    def test_device_carves_exactly_like_its_image_and_is_never_written(self):
        image = self.mixed_image()
        image_sum = sha256_of(image)
        from_file = os.path.join(self.tmp, "from-file")
        status, file_doc, stderr = carve(image, from_file)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(len(file_doc["items"]), 5, "the image holds five items")

        # A read-only device can only be carved when it is opened for reading alone; a
        # writable one shows any write in its checksum.
        for read_only in (True, False):
            with loop_device(image, read_only) as device, self.subTest(read_only=read_only):
                before = sha256_of(device)
                out = os.path.join(self.tmp, f"from-device-{read_only}")
                status, doc, stderr = carve(device, out)
                self.assertEqual(status, 0, stderr)
                self.assertEqual(doc["errors"], [])
                self.assertEqual(doc["found"], file_doc["found"])
                self.assertEqual(
                    [(i["kind"], os.path.relpath(i["path"], out), i["start"], i["end"])
                     for i in doc["items"]],
                    [(i["kind"], os.path.relpath(i["path"], from_file), i["start"], i["end"])
                     for i in file_doc["items"]])
                self.assertTrue(all(i["source"] == device for i in doc["items"]))
                self.assertTrue(item_files(out) == item_files(from_file),
                                "the device's item files differ from the image's")
                self.assertEqual(sha256_of(device), before, "the device was written")
        self.assertEqual(sha256_of(image), image_sum)

    def test_output_root_on_the_carved_device_is_refused(self):
        mkfs, mount, umount = tool("mkfs.ext4"), tool("mount"), tool("umount")
        if None in (mkfs, mount, umount):
            self.skipTest("mkfs.ext4, mount or umount is not installed")
        image = self.write_image("fs.img", bytes(16 * MIB))
        with loop_device(image, read_only=False) as device:
            made = subprocess.run([mkfs, "-q", "-F", device], capture_output=True,
                                  text=True)
            if made.returncode != 0:
                self.skipTest("cannot make a file system on a loop device: " + made.stderr.strip())
            mountpoint = os.path.join(self.tmp, "mnt")
            os.mkdir(mountpoint)
            mounted = subprocess.run([mount, "-t", "ext4", device, mountpoint],
                                     capture_output=True, text=True)
            if mounted.returncode != 0:
                self.skipTest("cannot mount a file system here: " + mounted.stderr.strip())
            try:
                # A photo on the device, so that a carve that is not refused has an item to
                # write onto it.
                with open(os.path.join(mountpoint, "photo.jpg"), "wb") as f:
                    f.write(jpeg(50000, 7))
                os.mkdir(os.path.join(mountpoint, "existing"))
                # Written back to the device, where the carve reads: this file system only.
                subprocess.run(["sync", "--file-system", mountpoint], check=True)
                before = item_files(mountpoint)
                # The device itself can be carved, into a root that is not on it.
                status, doc, stderr = carve(device, os.path.join(self.tmp, "elsewhere"),
                                            "--types", "jpeg")
                self.assertEqual(status, 0, stderr)
                self.assertGreaterEqual(doc["found"]["jpeg"], 1)
                for root in ("", "existing", "new/deeper"):
                    with self.subTest(root=root):
                        status, _, stderr = carve(device, os.path.join(mountpoint, root))
                        self.assertIn(status, (1, 2), stderr)
                        self.assertNotEqual(stderr.strip(), "", "refused without a message")
                        self.assertEqual(sorted(item_files(mountpoint)), sorted(before))
            finally:
                subprocess.run([umount, mountpoint], capture_output=True)


def main():
    global CARVE
    parser = argparse.ArgumentParser()
    parser.add_argument("--carve", required=True, help="the quarrybin-carve program")
    parser.add_argument("tests", nargs="*", help="test names, e.g. LoopDeviceTest")
    args = parser.parse_args()
    CARVE = os.path.abspath(args.carve)
    loader = unittest.defaultTestLoader
    module = sys.modules[__name__]
    suite = (loader.loadTestsFromNames(args.tests, module) if args.tests
             else loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    skipped = {test.id() for test, _ in result.skipped}
    for test, reason in result.skipped:
        print(f"SKIPPED {test.id()}: {reason}")
    return SKIPPED if result.testsRun and len(skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
