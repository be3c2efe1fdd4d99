#!/usr/bin/env python3
"""Scores carvers' output folders against a container's manifest, by content alone.

  score.py MANIFEST RUNS TOOL...

An item is a real file a decoder accepts whole (decoders.py), kept with whatever bytes
its writer left after the picture or sound. The items counted are those that lie whole
in the container: their bytes found contiguous in it (a deleted item partly overwritten
or split across clusters is listed, not counted). RUNS/TOOL is the folder a tool wrote
(RUNS/TOOL.seconds its run time); RUNS/TOOL.refused instead holds why it did not run.
Each file a tool wrote is, against the items' own files:
  - byte-exact: equal to the item's file;
  - whole, trailing bytes differ: not equal, but either a prefix of the item's file that
    the same decoder accepts (the item without the bytes its writer left after it), or
    the item's whole file followed by more bytes (what lay after it in the container);
    either way the item is all there, and a user must judge its end;
  - embedded: equal to an item inside another (an EXIF thumbnail, a JPEG frame of an AVI
    or SWF): counted neither way;
  - inside an item (manifests with count_inside, those of recall-kinds.sh): not an item
    but equal to bytes inside one, past its start (the EXIF block of a WebP or HEIF
    photo read as a TIFF, a later stream of a chained Ogg file): counted neither way,
    and shown apart;
  - anything else is a file that is no item; those that begin like an item but are
    neither of the above (an item cut short, or a prefix no decoder accepts) are shown
    apart.
An item recovered both ways counts as byte-exact only.
"""

import hashlib
import json
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decoders  # noqa: E402
from media import KINDS  # noqa: E402

# Files a tool writes about its run, not carved items.
BOOKKEEPING = {"audit.txt", "report.xml"}
EXTENDED, PEERS = "extended", ("photorec", "foremost")
MAX_READ = 1 << 26  # the largest output compared byte by byte; items are far smaller


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        while True:
            b = fh.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


class Items:
    def __init__(self, m, cache):
        self.all = m["items"]
        self.by_sha = {it["sha256"]: it for it in self.all}
        self.embedded = {e["sha256"] for e in m["embedded"]} - set(self.by_sha)
        self.cache = cache
        self.heads = {}
        for it in self.all:
            self.heads.setdefault(self.data(it)[:16], []).append(it)
        self.work = tempfile.mkdtemp(prefix="recall-score-")
        self.count_inside = bool(m.get("count_inside"))

    def data(self, it):
        with open(os.path.join(self.cache, it["file"]), "rb") as fh:
            return fh.read()

    def whole_with_trailing(self, out):
        """The item the output holds whole though not byte-exact, or None; and whether
        it begins like an item at all."""
        near = False
        for it in self.heads.get(out[:16], ()):
            item = self.data(it)
            if len(out) > len(item) and out.startswith(item):
                return it, True
            if len(out) < len(item) and item.startswith(out):
                near = True
                probe = os.path.join(self.work, "prefix")
                with open(probe, "wb") as fh:
                    fh.write(out)
                if decoders.whole_prefix(it["kind"], probe, os.path.join(self.cache, it["file"])):
                    return it, True
        return None, near

    def kind_of(self, out):
        """The kind a file begins like, by the kinds' bench's sniffing, else 'other'."""
        if not self.count_inside:
            return "other"
        import kinds  # noqa: E402 (only the kinds' bench needs it)
        k = kinds.sniff(out[:4096])
        return k[0] if k else "other"

    def inside(self, out):
        """Whether the output is bytes lying inside an item's file, past its start."""
        if len(out) < 16:
            return False
        for it in self.all:
            if it["size"] > len(out) and self.data(it).find(out, 1) > 0:
                return True
        return False


def score(folder, items):
    r = {"files": 0, "false": 0, "near": 0, "embedded": 0, "inside": 0, "exact": set(),
         "trailing": set(), "false_names": [], "false_kinds": []}
    for dp, dn, fn in os.walk(folder):
        for f in fn:
            if f in BOOKKEEPING:
                continue
            p = os.path.join(dp, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            h = file_hash(p)
            if h in items.embedded:
                r["embedded"] += 1
                continue
            r["files"] += 1
            if h in items.by_sha:
                r["exact"].add(h)
                continue
            with open(p, "rb") as fh:
                out = fh.read(MAX_READ)
            it, near = items.whole_with_trailing(out)
            if it:
                r["trailing"].add(it["sha256"])
            elif items.count_inside and not near and items.inside(out):
                r["files"] -= 1
                r["inside"] += 1
            else:
                r["false"] += 1
                r["near"] += near
                r["false_names"].append(os.path.relpath(p, folder))
                r["false_kinds"].append(items.kind_of(out))
    r["trailing"] -= r["exact"]
    return r


def pct(a, b):
    return "-" if b == 0 else "%.1f%%" % (100.0 * a / b)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    manifest, runs, tools = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(manifest) as fh:
        m = json.load(fh)
    name = os.path.splitext(os.path.basename(manifest))[0]
    if m.get("skipped"):
        print("%s: left out: %s" % (name, m["skipped"]))
        return
    items = Items(m, os.path.dirname(os.path.abspath(manifest)))
    try:
        report(m, runs, tools, items)
    finally:
        shutil.rmtree(items.work)


def report(m, runs, tools, items):
    results, refused, seconds = {}, {}, {}
    for t in tools:
        base = os.path.join(runs, t)
        if os.path.exists(base + ".refused"):
            with open(base + ".refused") as fh:
                refused[t] = fh.read().strip()
            continue
        if not os.path.isdir(base) and not os.path.exists(base + ".seconds"):
            refused[t] = "did not run (%s)" % base
            continue
        # A tool that ran and found nothing may leave no folder at all.
        results[t] = score(base, items)
        if os.path.exists(base + ".seconds"):
            with open(base + ".seconds") as fh:
                seconds[t] = float(fh.read())

    kinds = m.get("kinds") or KINDS
    whole = [it for it in m["items"] if it["start"] is not None]
    title = "%s: %.1f MB" % (m["container"], m["size"] / 1e6)
    if m.get("fs"):
        title += " (%s)" % m["fs"]
    print(title)
    if m["items"]:
        deleted = [it for it in m["items"] if it.get("status") == "deleted"]
        derived = sum(1 for it in m["items"] if it["derived"])
        line = "  %d items (%d derived from real ones), %d whole in the input" % (
            len(m["items"]), derived, len(whole))
        if deleted:
            line += "; %d deleted, %d of them whole" % (
                len(deleted), sum(1 for it in deleted if it["start"] is not None))
        print(line)
        left = m.get("left_out", {})
        for what, counts in (("real files", left.get("real")), ("derived", left.get("derived"))):
            if counts:
                print("  left out, no decoder accepting them whole: %s: %s" % (what, ", ".join(
                    "%s %d" % (k, counts[k]) for k in kinds if k in counts)))
        if not m.get("kinds"):  # the recall bench's own walks; the kinds' bench has none
            print("  %d items have bytes after the end the bench's own walks find, or fail "
                  "them" % sum(1 for it in m["items"] if it.get("note")))
        print("  %d embedded items known (thumbnails, frames): a file equal to one counts "
              "neither way" % len(items.embedded))
    else:
        print("  no items: %s" % ", ".join(
            "%d %s" % (n, k) for k, n in sorted(m.get("file_kinds", {}).items())))
    cols = list(tools)
    w = max(15, *(len(t) + 2 for t in cols))
    head = "  %-28s" % ("kind: whole (items)  exact+trail" if m["items"] else "")
    line = head + "".join("%*s" % (w, t) for t in cols)
    print(line)
    print("  " + "-" * (len(line) - 2))

    def got(t, subset, which):
        return sum(1 for it in subset if it["sha256"] in results[t][which])

    def cell(t, subset):
        if t in refused:
            return "refused"
        return "%d+%d" % (got(t, subset, "exact"), got(t, subset, "trailing"))

    if m["items"]:
        for k in kinds:
            subset = [it for it in whole if it["kind"] == k]
            total = sum(1 for it in m["items"] if it["kind"] == k)
            if total:
                print("  %-28s" % ("%s: %d (%d)" % (k, len(subset), total))
                      + "".join("%*s" % (w, cell(t, subset)) for t in cols))
        print("  %-28s" % ("all: %d (%d)" % (len(whole), len(m["items"])))
              + "".join("%*s" % (w, cell(t, whole)) for t in cols))
        dwhole = [it for it in whole if it.get("status") == "deleted"]
        if any(it.get("status") for it in m["items"]):
            print("  %-28s" % ("deleted only: %d" % len(dwhole))
                  + "".join("%*s" % (w, cell(t, dwhole)) for t in cols))
        print("  " + "-" * (len(line) - 2))
        for label, which in (("byte-exact", ("exact",)),
                             ("byte-exact or trailing", ("exact", "trailing"))):
            print("  %-28s" % label + "".join("%*s" % (w, "refused" if t in refused else pct(
                sum(got(t, whole, x) for x in which), len(whole))) for t in cols))

    def stat(f):
        return "".join("%*s" % (w, "refused" if t in refused else f(results[t])) for t in cols)

    print("  %-28s" % "files written" + stat(lambda r: str(r["files"])))
    print("  %-28s" % "files that are no item" + stat(
        lambda r: "%d %s" % (r["false"], pct(r["false"], r["files"]))))
    print("  %-28s" % "  of them like an item, cut" + stat(lambda r: str(r["near"])))
    print("  %-28s" % "embedded files (ignored)" + stat(lambda r: str(r["embedded"])))
    if items.count_inside:
        print("  %-28s" % "inside an item (ignored)" + stat(lambda r: str(r["inside"])))
        print("  no item, by their first bytes:")
        for k in tuple(kinds) + ("other",):
            print("  %-28s" % ("  " + k) + stat(
                lambda r: str(sum(1 for f in r["false_kinds"] if f == k))))
    split = [it for it in m["items"] if it["start"] is None]
    if split:
        print("  %-28s" % "items not whole, got exact" + stat(
            lambda r: str(sum(1 for it in split if it["sha256"] in r["exact"]))))
    print("  %-28s" % "run time s" + "".join(
        "%*s" % (w, "refused" if t in refused else "%.1f" % seconds[t] if t in seconds else "-")
        for t in cols))
    for t, why in refused.items():
        print("  %s: %s" % (t, why))

    if m.get("kinds") and EXTENDED in results:
        # Which items the extended profile missed, and which of its files are no item:
        # where to look first.
        r = results[EXTENDED]
        for it in whole:
            if it["sha256"] not in r["exact"]:
                print("  extended %s item %d (%s, %s): %s" % (
                    "whole, not exact:" if it["sha256"] in r["trailing"] else "missed",
                    it["id"], it["kind"], it["derived"] or "real", it["source"]))
        for f in r["false_names"]:
            print("  extended wrote no item: %s" % f)
    # The targets for the extended profile.
    print("  targets:")
    if EXTENDED not in results:
        print("    extended profile: %s" % ("not accepted yet" if EXTENDED in refused else "not run"))
        return
    r = results[EXTENDED]
    if not m["items"]:
        print("    %-46s %s (%d)" % ("extended writes no file", "met" if r["files"] == 0
                                     else "NOT MET", r["files"]))
        return
    exact = got(EXTENDED, whole, "exact")
    print("    %-46s %s (%s)" % ("extended >= 98% of whole items byte-exact",
                                 "met" if exact >= 0.98 * len(whole) else "NOT MET",
                                 pct(exact, len(whole))))
    if "classic" in results:
        lost = results["classic"]["exact"] - r["exact"]
        print("    %-46s %s (%d)" % ("extended loses no item classic writes exact",
                                     "met" if not lost else "NOT MET", len(lost)))
    ok = r["files"] == 0 or r["false"] < 0.01 * r["files"]
    print("    %-46s %s (%s)" % ("extended files that are no item < 1%",
                                 "met" if ok else "NOT MET", pct(r["false"], r["files"])))
    behind = []
    if m.get("kinds"):
        for k in kinds:
            subset = [it for it in whole if it["kind"] == k]
            if subset:
                exact = got(EXTENDED, subset, "exact")
                print("    %-46s %s (%s)" % ("  %s >= 98%% byte-exact" % k,
                                             "met" if exact >= 0.98 * len(subset) else "NOT MET",
                                             pct(exact, len(subset))))
    for k in kinds:
        subset = [it for it in whole if it["kind"] == k]
        if not subset:
            continue
        mine = got(EXTENDED, subset, "exact")
        for p in PEERS:
            if p in results:
                theirs = got(p, subset, "exact")
                # Ahead means more items than the peer, or all of them.
                if mine <= theirs and mine < len(subset):
                    behind.append("%s vs %s" % (k, p))
    print("    %-46s %s" % ("extended ahead of every peer on every kind",
                             "met" if not behind else "NOT MET (" + ", ".join(behind) + ")"))


if __name__ == "__main__":
    main()
