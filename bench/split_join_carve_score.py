#!/usr/bin/env python3
"""Scores a carve of a split_join_card.py image end to end: of the card's photos, how many
came out byte-exact as an item file, and how many joined items (those with fragments in the
carver's --json listing) match no photo: wrong joins.

    bench/split_join_carve_score.py CARVE_JSON PHOTOS_DIR OUT.json
"""
import hashlib
import json
import os
import sys

listing, photos, card = sys.argv[1:4]
want = {}
for f in os.listdir(photos):
    if f.endswith(".jpg"):
        want[hashlib.sha256(open(os.path.join(photos, f), "rb").read()).hexdigest()] = f
on_card = {s["file"] for s in json.load(open(card))} if card else set()
split_files = on_card
items = json.load(open(listing))["items"]
got, joined, wrong = set(), 0, 0
for it in items:
    if it["kind"] != "jpeg" or "tn" in os.path.basename(it["path"]):
        continue
    h = hashlib.sha256(open(it["path"], "rb").read()).hexdigest()
    if h in want:
        got.add(want[h])
    if it.get("fragments"):
        joined += 1
        if h not in want:
            wrong += 1
split_exact = len(got & split_files)
print(f"photos {len(want)}: byte-exact {len(got)}; split {len(split_files)}: byte-exact "
      f"{split_exact}; joined items {joined}, wrong joins {wrong}")
