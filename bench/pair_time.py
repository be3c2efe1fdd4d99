#!/usr/bin/env python3
"""Whole-process timings of two commands run in turn (A B A B ...), so that drift of the
machine's speed during the measurement falls on both alike.

    pair_time.py [-n RUNS] [--before 'CMD'] --name A -- CMD_A... --vs 'CMD_B'

Prints, for A and B, the median wall and user+system CPU time, the peak resident memory
of one further run, and the median of the pair-by-pair ratio A/B of wall time.
`--before` runs (untimed) before every timed run of either command, e.g. to evict a file
from the page cache. Used by bench/speed.sh; standard library only.
"""

import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time


def timed(argv, before):
    if before:
        subprocess.run(before, shell=True, check=True)
    # posix_spawn, not fork: a forked child's peak memory would count this interpreter's.
    null = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_RDWR, 0) for fd in (0, 1, 2)]
    start = time.monotonic()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=null)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit(f"pair_time: {shlex.join(argv)} failed with status {status}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_mib(argv, before):
    """Peak resident memory of one more, untimed run. A child's own accounting would count
    this interpreter's pages (they are its until it executes the command), so the small
    /usr/bin/time runs it instead; its floor is about 2 MiB."""
    if before:
        subprocess.run(before, shell=True, check=True)
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1]) / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=5)
    parser.add_argument("--before", default="")
    parser.add_argument("--name", default="A")
    parser.add_argument("--vs", required=True)
    parser.add_argument("--vs-name", default="B")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    a = args.command[1:] if args.command[:1] == ["--"] else args.command
    b = shlex.split(args.vs)
    timed(a, args.before)  # warm-up, not counted
    timed(b, args.before)
    runs_a, runs_b = [], []
    for _ in range(args.n):
        runs_a.append(timed(a, args.before))
        runs_b.append(timed(b, args.before))
    med = lambda runs, i: statistics.median(r[i] for r in runs)
    ratio = statistics.median(x[0] / y[0] for x, y in zip(runs_a, runs_b))
    for name, runs, argv in ((args.name, runs_a, a), (args.vs_name, runs_b, b)):
        print(f"  {name:<34} wall {med(runs, 0):8.3f} s   cpu {med(runs, 1):8.3f} s   "
              f"peak {peak_mib(argv, args.before):7.1f} MiB")
    print(f"  {args.name} / {args.vs_name} wall, median of {args.n} pairs: {ratio:.3f}")


if __name__ == "__main__":
    main()
