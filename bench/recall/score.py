#!/usr/bin/env python3
"""Scores carvers' output folders against a container's manifest, by content alone.

  score.py MANIFEST RUNS TOOL...

RUNS/TOOL is the folder a tool wrote (RUNS/TOOL.seconds its run time); RUNS/TOOL.refused
instead holds why it did not run. Every file a tool wrote is hashed:
  - equal to an item: that item is recovered byte-exact (recall = exact / items, per kind);
  - equal to an item embedded in another (an EXIF thumbnail, a JPEG frame of an AVI or
    SWF): counted neither way, neither recovered nor false, and left out of the share;
  - anything else is a false file; those that are an item cut short or run long (the same
    first bytes as an item, one a prefix of the other) are shown apart.
"""

import hashlib
import json
import os
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media import KINDS  # noqa: E402

# Files a tool writes about its run, not carved items.
BOOKKEEPING = {"audit.txt", "report.xml"}
EXTENDED, PEERS = "extended", ("photorec", "foremost")


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        while True:
            b = fh.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def score(folder, items, embedded, heads, container):
    got = set()
    r = {"files": 0, "false": 0, "near": 0, "embedded": 0}
    for dp, dn, fn in os.walk(folder):
        for f in fn:
            if f in BOOKKEEPING:
                continue
            p = os.path.join(dp, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            h = file_hash(p)
            if h in items:
                got.add(h)
                r["files"] += 1
            elif h in embedded:
                r["embedded"] += 1
            else:
                r["files"] += 1
                r["false"] += 1
                if near_item(p, heads, container):
                    r["near"] += 1
    r["got"] = got
    return r


def near_item(path, heads, container):
    with open(path, "rb") as fh:
        data = fh.read(1 << 26)
    for it in heads.get(data[:16], ()):
        with open(container, "rb") as fh:
            fh.seek(it["start"])
            item = fh.read(it["end"] - it["start"])
        n = min(len(item), len(data))
        if item[:n] == data[:n]:
            return True
    return False


def pct(a, b):
    return "-" if b == 0 else "%.1f%%" % (100.0 * a / b)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    manifest, runs, tools = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(manifest) as fh:
        m = json.load(fh)
    container = os.path.join(os.path.dirname(manifest), m["container"])
    items = {it["sha256"]: it for it in m["items"]}
    embedded = {e["sha256"] for e in m["embedded"]} - set(items)
    heads = {}
    with open(container, "rb") as fh:
        for it in m["items"]:
            if it["start"] is not None:
                fh.seek(it["start"])
                heads.setdefault(fh.read(16), []).append(it)

    results, refused, seconds = {}, {}, {}
    for t in tools:
        base = os.path.join(runs, t)
        if os.path.exists(base + ".refused"):
            with open(base + ".refused") as fh:
                refused[t] = fh.read().strip()
            continue
        if not os.path.isdir(base):
            refused[t] = "wrote no output folder (%s)" % base
            continue
        results[t] = score(base, items, embedded, heads, container)
        if os.path.exists(base + ".seconds"):
            with open(base + ".seconds") as fh:
                seconds[t] = float(fh.read())

    by_kind = {k: [it for it in m["items"] if it["kind"] == k] for k in KINDS}
    deleted = [it for it in m["items"] if it.get("status") == "deleted"]
    derived = sum(1 for it in m["items"] if it["derived"])
    title = "%s: %d items (%d derived from real ones), %.1f MB" % (
        m["container"], len(m["items"]), derived, m["size"] / 1e6)
    if deleted:
        title += ", %d of the items deleted" % len(deleted)
    print(title)
    how = {}
    for it in m["items"]:
        if it["derived"]:
            how[it["derived"]] = how.get(it["derived"], 0) + 1
    print("  derived: " + "; ".join("%d %s" % (n, h) for h, n in sorted(how.items())))
    print("  %d embedded items known (thumbnails, frames): a file equal to one counts neither way"
          % len(embedded))
    cols = [t for t in tools]
    w = max(13, *(len(t) + 2 for t in cols))
    line = "  %-24s" % "kind: items (derived)" + "".join("%*s" % (w, t) for t in cols)
    print(line)
    print("  " + "-" * (len(line) - 2))

    def cell(t, subset):
        if t in refused:
            return "refused"
        n = sum(1 for it in subset if it["sha256"] in results[t]["got"])
        return pct(n, len(subset))

    rows = []
    for k in KINDS:
        subset = by_kind[k]
        if not subset:
            continue
        d = sum(1 for it in subset if it["derived"])
        rows.append(("%s: %d (%d)" % (k, len(subset), d), subset))
    rows.append(("all: %d (%d)" % (len(m["items"]), derived), m["items"]))
    if deleted:
        rows.append(("deleted only: %d" % len(deleted), deleted))
    for label, subset in rows:
        print("  %-24s" % label + "".join("%*s" % (w, cell(t, subset)) for t in cols))
    print("  " + "-" * (len(line) - 2))

    def stat(t, f):
        return "refused" if t in refused else f(results[t])

    print("  %-24s" % "files written" + "".join(
        "%*s" % (w, stat(t, lambda r: str(r["files"]))) for t in cols))
    print("  %-24s" % "false files (share)" + "".join(
        "%*s" % (w, stat(t, lambda r: "%d %s" % (r["false"], pct(r["false"], r["files"]))))
        for t in cols))
    print("  %-24s" % "  of them cut or overlong" + "".join(
        "%*s" % (w, stat(t, lambda r: str(r["near"]))) for t in cols))
    print("  %-24s" % "embedded files (ignored)" + "".join(
        "%*s" % (w, stat(t, lambda r: str(r["embedded"]))) for t in cols))
    print("  %-24s" % "run time s" + "".join(
        "%*s" % (w, "refused" if t in refused else "%.1f" % seconds[t] if t in seconds else "-")
        for t in cols))
    for t, why in refused.items():
        print("  %s: %s" % (t, why))

    # The targets for the extended profile.
    print("  targets:")
    if EXTENDED not in results:
        why = "the extended profile is not accepted yet" if EXTENDED in refused else "not run"
        for target in ("extended >= 95% of items byte-exact", "extended false files < 10%",
                       "extended ahead of every peer on every kind"):
            print("    %-46s NOT MET (%s)" % (target, why))
        return
    r = results[EXTENDED]
    exact = sum(1 for it in m["items"] if it["sha256"] in r["got"])
    ok = exact >= 0.95 * len(m["items"])
    print("    %-46s %s (%s)" % ("extended >= 95% of items byte-exact", "met" if ok else "NOT MET",
                                  pct(exact, len(m["items"]))))
    ok = r["files"] == 0 or r["false"] < 0.10 * r["files"]
    print("    %-46s %s (%s)" % ("extended false files < 10%", "met" if ok else "NOT MET",
                                  pct(r["false"], r["files"])))
    behind = []
    for k in KINDS:
        subset = by_kind[k]
        if not subset:
            continue
        mine = sum(1 for it in subset if it["sha256"] in r["got"])
        for p in PEERS:
            if p not in results:
                continue
            theirs = sum(1 for it in subset if it["sha256"] in results[p]["got"])
            # Ahead means more items than the peer, or all of them.
            if mine <= theirs and mine < len(subset):
                behind.append("%s vs %s" % (k, p))
    print("    %-46s %s" % ("extended ahead of every peer on every kind",
                             "met" if not behind else "NOT MET (" + ", ".join(behind) + ")"))


if __name__ == "__main__":
    main()
