#!/usr/bin/env python3
"""Scores split_join_bench's lines against split_join_card.py's list: for each split photo,
whether the join gave its bytes exactly (the pieces' bytes compared with the photo file).

    bench/split_join_score.py OUT.img OUT.json BENCH_OUTPUT PHOTOS_DIR
"""
import json
import os
import sys

img, listing, bench, photos = sys.argv[1:5]
split = {s["start"]: s for s in json.load(open(listing))}
exact = wrong = refused = 0
times = []
with open(img, "rb") as f:
    for line in open(bench):
        kind, start, *rest = line.split()
        start = int(start)
        if kind == "whole" or start not in split:
            if kind == "join":
                wrong += 1  # a join where no photo was split
            continue
        times.append(float(rest[-1]))
        if kind == "none":
            refused += 1
            continue
        got = b""
        for p in rest[1].split(","):
            off, n = map(int, p.split("+"))
            f.seek(off)
            got += f.read(n)
        want = open(os.path.join(photos, split[start]["file"]), "rb").read()
        if got == want:
            exact += 1
        else:
            wrong += 1
tried = len(times)
print(f"split photos {len(split)}, tried {tried}: byte-exact {exact}, wrong {wrong}, "
      f"refused {refused}; seconds per item mean {sum(times) / max(1, tried):.3f}, "
      f"max {max(times, default=0):.3f}")
