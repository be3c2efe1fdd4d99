#!/usr/bin/env python3
"""Scores carvers' output folders against a list of original files, by SHA-256 alone.

  score.py MANIFEST RUNS TOOL...

MANIFEST is JSON: {"image", "fs", "block", "items": [{"name", "sha256", "size", "kind",
"file", "pieces": [[offset, length], ...] or null, "group": [...]}]}; "file" is the
original's path, relative to the manifest. An item may also have "sha256_time_free": a PNG
output whose digest with its tIME chunk's data and CRC read as zeros is that one counts as
the item (forensics-samples' originals were saved later than their copies on the images). An item's groups name the rows it is counted
in besides "all" (e.g. "two-piece jpeg", "past 12 blocks", "media").
RUNS/TOOL is the folder a tool wrote, RUNS/TOOL.seconds its run time. Which output files
are joined from pieces is what the tool itself says: RUNS/TOOL.json, the --json output of
quarrybin-carve ("fragments" of two or more ranges), or the report.xml PhotoRec leaves in
its folders (a file object of two or more byte runs once touching runs are merged). A
joined file whose SHA-256 is no original's is a wrong join, unless its bytes lie inside an
original (a photo's EXIF thumbnail joined across the photo's pieces): those are shown
apart. foremost never says what it joined, so its joins are shown as "-".

  score.py --summary DIR [--target GROUP=PCT]... TOOL... reads the DIR/*.score.json files
  the runs left beside their manifests (one per image) and prints their sums per tool,
  and whether the extended profile gets PCT % of a group's files byte-exact.
"""

import hashlib
import json
import os
import sys
import xml.etree.ElementTree as ET

BOOKKEEPING = {"audit.txt", "report.xml"}


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for b in iter(lambda: fh.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()


def time_free_hash(data):
    """The SHA-256 of a PNG's bytes with its tIME chunk's data and CRC read as zeros, or None
    when `data` is no PNG with one: the same picture saved at another time matches."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    p, found, b = 8, False, bytearray(data)
    while p + 8 <= len(b):
        n = int.from_bytes(b[p:p + 4], "big")
        if b[p + 4:p + 8] == b"tIME" and p + 12 + n <= len(b):
            b[p + 8:p + 12 + n] = bytes(n + 4)
            found = True
        if b[p + 4:p + 8] == b"IEND":
            break
        p += 12 + n
    return hashlib.sha256(bytes(b)).hexdigest() if found else None


def merge_runs(runs):
    """Byte runs (offset, length) in file order, with each run that begins where the one
    before it ends merged into it: a tool may list one contiguous range as several."""
    out = []
    for off, n in runs:
        if out and out[-1][0] + out[-1][1] == off:
            out[-1][1] += n
        else:
            out.append([off, n])
    return out


def photorec_joined(folder):
    """Paths (relative to folder) of the files PhotoRec's report.xml lists as more than one
    run of the image; None when there is no report."""
    joined, seen = set(), False
    for dp, _, fn in os.walk(folder):
        if "report.xml" not in fn:
            continue
        seen = True
        root = ET.parse(os.path.join(dp, "report.xml")).getroot()
        for fo in root.iter():
            if not fo.tag.endswith("fileobject"):
                continue
            name = next((e.text for e in fo if e.tag.endswith("filename")), None)
            runs = [(int(r.get("img_offset")), int(r.get("len")))
                    for r in fo.iter() if r.tag.endswith("byte_run")]
            if name and len(merge_runs(runs)) > 1:
                # Its names are unique in a run (they say where the file began).
                joined.add(os.path.basename(name))
    return joined if seen else None


def carve_joined(json_path, folder):
    with open(json_path) as fh:
        text = fh.read()
    doc = json.loads(text) if text.strip() else {"items": []}
    return {os.path.relpath(it["path"], folder) for it in doc.get("items", [])
            if len(it.get("fragments") or ()) > 1}


def inside_original(path, originals):
    """Whether a file's bytes lie inside one of the originals (an EXIF thumbnail joined with
    the photo around it is such a file), originals being a list of file paths."""
    with open(path, "rb") as fh:
        data = fh.read()
    for o in originals:
        if o and os.path.getsize(o) > len(data):
            with open(o, "rb") as fh:
                if fh.read().find(data) >= 0:
                    return True
    return False


def score(folder, joined, by_sha, originals=(), by_time_free=None):
    """The originals an output folder holds byte-exact, its file count, the files that are
    no original, and the joined files; a joined file that is no original is a wrong join
    unless its bytes lie inside an original (then it is counted as inside)."""
    r = {"exact": set(), "files": 0, "none": 0, "joined": [], "wrong": [], "inside": []}
    for dp, _, fn in os.walk(folder):
        for f in sorted(fn):
            p = os.path.join(dp, f)
            if f in BOOKKEEPING or os.path.islink(p) or not os.path.isfile(p):
                continue
            rel = os.path.relpath(p, folder)
            h = file_hash(p)
            if h not in by_sha:
                # A PNG of an original's, saved at another time (see samples.py).
                with open(p, "rb") as fh:
                    head = fh.read(8)
                if by_time_free and head == b"\x89PNG\r\n\x1a\n":
                    with open(p, "rb") as fh:
                        h = by_time_free.get(time_free_hash(fh.read()), h)
            r["files"] += 1
            if h in by_sha:
                r["exact"].add(h)
            else:
                r["none"] += 1
            if joined is not None and (rel in joined or f in joined):
                r["joined"].append(rel)
                if h not in by_sha:
                    r["inside" if inside_original(p, originals) else "wrong"].append(rel)
    if joined is None:
        r["joined"] = r["wrong"] = r["inside"] = None
    return r


def tool_joined(runs, t):
    folder = os.path.join(runs, t)
    if os.path.exists(folder + ".json"):
        return carve_joined(folder + ".json", folder)
    if t == "photorec":
        return photorec_joined(folder)
    return None


def groups_of(items):
    names = []
    for it in items:
        for g in it.get("group", ()):
            if g not in names:
                names.append(g)
    return names + ["all"]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--summary":
        return summary(sys.argv[2], sys.argv[3:])
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    manifest, runs, tools = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(manifest) as fh:
        m = json.load(fh)
    items = m["items"]
    by_sha = {it["sha256"]: it for it in items}
    by_time_free = {it["sha256_time_free"]: it["sha256"] for it in items
                    if it.get("sha256_time_free")}
    base = os.path.dirname(os.path.abspath(manifest))
    originals = [os.path.join(base, it["file"]) for it in items if it.get("file")]
    results = {t: score(os.path.join(runs, t), tool_joined(runs, t), by_sha, originals,
                        by_time_free) for t in tools}
    groups = groups_of(items)
    w = max(12, *(len(t) + 2 for t in tools))
    print("%s (%s): %d originals" % (m["image"], m.get("fs", "?"), len(items)))
    print("  %-34s" % "byte-exact" + "".join("%*s" % (w, t) for t in tools))
    out = {"image": m["image"], "fs": m.get("fs"), "tools": {}}
    for g in groups:
        subset = [it for it in items if g == "all" or g in it.get("group", ())]
        row = []
        for t in tools:
            n = sum(1 for it in subset if it["sha256"] in results[t]["exact"])
            row.append("%d/%d" % (n, len(subset)))
            out["tools"].setdefault(t, {"groups": {}})["groups"][g] = [n, len(subset)]
        print("  %-34s" % g + "".join("%*s" % (w, c) for c in row))

    def line(label, f):
        print("  %-34s" % label + "".join("%*s" % (w, f(results[t])) for t in tools))

    line("files written", lambda r: str(r["files"]))
    line("files that are no original", lambda r: str(r["none"]))
    line("joined files", lambda r: "-" if r["joined"] is None else str(len(r["joined"])))
    line("  of them inside an original", lambda r: "-" if r["inside"] is None else
         str(len(r["inside"])))
    line("  of them no original (wrong)", lambda r: "-" if r["wrong"] is None else
         str(len(r["wrong"])))
    secs = {}
    for t in tools:
        p = os.path.join(runs, t + ".seconds")
        if os.path.exists(p):
            with open(p) as fh:
                secs[t] = float(fh.read())
    print("  %-34s" % "run time s" + "".join(
        "%*s" % (w, "%.2f" % secs[t] if t in secs else "-") for t in tools))
    for t in tools:
        r = results[t]
        for f in r["wrong"] or ():
            print("  %s wrong join: %s" % (t, f))
        out["tools"][t].update({"files": r["files"], "none": r["none"],
                                "joined": None if r["joined"] is None else len(r["joined"]),
                                "wrong": None if r["wrong"] is None else len(r["wrong"]),
                                "inside": None if r["inside"] is None else len(r["inside"]),
                                "wrong_names": r["wrong"]})
    with open(os.path.join(base, os.path.basename(manifest).rsplit(".", 1)[0] + ".score.json"),
              "w") as fh:
        json.dump(out, fh)


def summary(runs, args):
    targets, tools = [], []
    while args:
        if args[0] == "--target":
            g, p = args[1].rsplit("=", 1)
            targets.append((g, float(p)))
            args = args[2:]
        else:
            tools.append(args.pop(0))
    docs = []
    for f in sorted(os.listdir(runs)):
        if f.endswith(".score.json"):
            with open(os.path.join(runs, f)) as fh:
                docs.append(json.load(fh))
    w = max(12, *(len(t) + 2 for t in tools))
    print("all images (%s)" % ", ".join(d["image"] for d in docs))
    print("  %-34s" % "byte-exact" + "".join("%*s" % (w + 6, t) for t in tools))
    groups = []
    for d in docs:
        for t in tools:
            for g in d["tools"].get(t, {}).get("groups", {}):
                if g not in groups:
                    groups.append(g)
    groups = [g for g in groups if g != "all"] + ["all"]
    for g in groups:
        row = []
        for t in tools:
            cells = [d["tools"][t]["groups"][g] for d in docs
                     if g in d["tools"].get(t, {}).get("groups", {})]
            n, total = sum(c[0] for c in cells), sum(c[1] for c in cells)
            row.append("%d/%d %s" % (n, total, "%.0f%%" % (100.0 * n / total) if total else "-"))
        print("  %-34s" % g + "".join("%*s" % (w + 6, c) for c in row))
    for label, key in (("files written", "files"), ("files that are no original", "none"),
                       ("joined files", "joined"), ("  of them inside an original", "inside"),
                       ("  of them no original (wrong)", "wrong")):
        row = []
        for t in tools:
            vals = [d["tools"][t][key] for d in docs if t in d["tools"]]
            row.append("-" if any(v is None for v in vals) else str(sum(vals)))
        print("  %-34s" % label + "".join("%*s" % (w + 6, c) for c in row))
    for g, p in targets:
        cells = [d["tools"]["extended"]["groups"][g] for d in docs
                 if g in d["tools"].get("extended", {}).get("groups", {})]
        n, total = sum(c[0] for c in cells), sum(c[1] for c in cells)
        met = total and n >= p / 100.0 * total
        print("  target: extended %s >= %g%% byte-exact: %s (%d/%d)" % (
            g, p, "met" if met else "NOT MET", n, total))


if __name__ == "__main__":
    main()

