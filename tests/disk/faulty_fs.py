#!/usr/bin/env python3
"""A read-only FUSE file system that serves one file and fails reads of given byte ranges.

Run as a program it mounts the file system in the foreground:

    faulty_fs.py IMAGE MOUNTPOINT [--name NAME] [--bad OFFSET:LENGTH ...]

MOUNTPOINT/NAME (default: IMAGE's own name) then holds IMAGE's bytes, except that every
read touching one of the bad ranges fails with EIO, as a disk's unreadable sectors do.
Reads bypass the kernel's page cache (direct_io), so the program under test sees exactly
the offsets and lengths it asked for and a failed range is never served from a cache.

Imported, `mounted()` does the same from a test and `Unavailable` says why it cannot.
"""

import argparse
import errno
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager


def _load_fuse():
    # Debian ships the binding as "fusepy"; elsewhere it is installed as "fuse".
    try:
        import fusepy as fuse
    except ImportError:
        import fuse
    return fuse


class Unavailable(Exception):
    """FUSE cannot be mounted here; the message says why."""


def _interpreter_with_fuse():
    candidates = [sys.executable, "/usr/bin/python3", shutil.which("python3")]
    seen = set()
    reasons = []
    for python in candidates:
        if not python or python in seen or not os.access(python, os.X_OK):
            continue
        seen.add(python)
        probe = subprocess.run(
            [python, "-c", f"import sys; sys.path.insert(0, {os.path.dirname(__file__)!r}); "
             "import faulty_fs; faulty_fs._load_fuse()"],
            capture_output=True, text=True)
        if probe.returncode == 0:
            return python
        last = probe.stderr.strip().splitlines()
        reasons.append(f"{python}: {last[-1] if last else 'exit ' + str(probe.returncode)}")
    raise Unavailable("no python3 can load the FUSE binding (python3-fusepy, libfuse2): "
                      + "; ".join(reasons))


def _unmount(mountpoint):
    for tool in (["fusermount3", "-u", "-z"], ["fusermount", "-u", "-z"], ["umount", "-l"]):
        if shutil.which(tool[0]):
            if subprocess.run(tool + [mountpoint], capture_output=True).returncode == 0:
                return


@contextmanager
def mounted(image, bad_ranges, name="disk.img", timeout=15.0):
    """Mounts the faulty file system over `image` and yields the path of the served file.

    `bad_ranges` is a list of (offset, length). Raises Unavailable when FUSE cannot be used.
    The file system is unmounted and its server stopped on leaving, also on failure.
    """
    if not os.path.exists("/dev/fuse"):
        raise Unavailable("/dev/fuse does not exist (no FUSE in this kernel or container)")
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        raise Unavailable(f"no read and write access to /dev/fuse as uid {os.getuid()}")
    python = _interpreter_with_fuse()
    mountpoint = tempfile.mkdtemp(prefix="quarrybin-faulty-")
    command = [python, os.path.abspath(__file__), image, mountpoint, "--name", name]
    for offset, length in bad_ranges:
        command += ["--bad", f"{offset}:{length}"]
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
    try:
        deadline = time.monotonic() + timeout
        while not os.path.ismount(mountpoint):
            if server.poll() is not None:
                raise Unavailable("the FUSE file system could not be mounted: "
                                  + (server.stderr.read().strip() or f"exit {server.returncode}"))
            if time.monotonic() > deadline:
                raise Unavailable(f"the FUSE file system was not mounted within {timeout} s")
            time.sleep(0.05)
        yield os.path.join(mountpoint, name)
    finally:
        _unmount(mountpoint)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        try:
            os.rmdir(mountpoint)
        except OSError:
            pass


def _serve(image, mountpoint, name, bad_ranges):
    fuse = _load_fuse()

    class FaultyFile(fuse.Operations):
        def __init__(self):
            self.fd = os.open(image, os.O_RDONLY)
            self.size = os.fstat(self.fd).st_size
            self.now = time.time()

        def _attrs(self, mode, size, links):
            return {"st_mode": mode, "st_size": size, "st_nlink": links,
                    "st_uid": os.getuid(), "st_gid": os.getgid(),
                    "st_atime": self.now, "st_mtime": self.now, "st_ctime": self.now}

        def getattr(self, path, fh=None):
            if path == "/":
                return self._attrs(stat.S_IFDIR | 0o555, 0, 2)
            if path == "/" + name:
                return self._attrs(stat.S_IFREG | 0o444, self.size, 1)
            raise fuse.FuseOSError(errno.ENOENT)

        def readdir(self, path, fh):
            return [".", "..", name]

        def open(self, path, flags):
            if path != "/" + name:
                raise fuse.FuseOSError(errno.ENOENT)
            if flags & (os.O_WRONLY | os.O_RDWR):
                raise fuse.FuseOSError(errno.EROFS)
            return 0

        def read(self, path, size, offset, fh):
            end = min(offset + size, self.size)
            for bad_offset, bad_length in bad_ranges:
                if offset < bad_offset + bad_length and bad_offset < end:
                    raise fuse.FuseOSError(errno.EIO)
            return os.pread(self.fd, end - offset, offset) if end > offset else b""

    fuse.FUSE(FaultyFile(), mountpoint, foreground=True, ro=True, direct_io=True,
              fsname="quarrybin-faulty")


def _range(text):
    offset, length = text.split(":")
    return int(offset, 0), int(length, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image")
    parser.add_argument("mountpoint")
    parser.add_argument("--name", help="name of the served file (default: IMAGE's name)")
    parser.add_argument("--bad", type=_range, action="append", default=[],
                        metavar="OFFSET:LENGTH", help="a byte range whose reads fail with EIO")
    args = parser.parse_args()
    _serve(os.path.abspath(args.image), args.mountpoint,
           args.name or os.path.basename(args.image), args.bad)


if __name__ == "__main__":
    main()
