#!/usr/bin/env python3
"""The fragment benches' judge: which files a tool joined, and which joins are wrong.

  python3 bench/fragments/test_fragments.py
"""

import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score  # noqa: E402

REPORT = """<?xml version='1.0' encoding='UTF-8'?>
<dfxml xmloutputversion='1.0'>
  <fileobject><filename>f0000100.jpg</filename><byte_runs>
    <byte_run offset='0' img_offset='51200' len='4096'/>
    <byte_run offset='4096' img_offset='55296' len='1000'/>
  </byte_runs></fileobject>
  <fileobject><filename>recup_dir.1/f0000200.jpg</filename><byte_runs>
    <byte_run offset='0' img_offset='102400' len='4096'/>
    <byte_run offset='4096' img_offset='200000' len='1000'/>
  </byte_runs></fileobject>
</dfxml>
"""


class Joins(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="frag-test-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def put(self, rel, data):
        p = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as fh:
            fh.write(data)
        return p

    def test_touching_runs_are_one_piece(self):
        # PhotoRec may list one contiguous range as two runs: that file is not joined.
        out = self.put("photorec/f.1/report.xml", REPORT.encode())
        self.assertEqual(score.photorec_joined(os.path.dirname(os.path.dirname(out))),
                         {"f0000200.jpg"})

    def test_wrong_inside_and_right_joins(self):
        original = b"\xff\xd8" + bytes(range(256)) * 40 + b"\xff\xd9"
        thumb = original[100:900]
        src = self.put("orig/a.jpg", original)
        folder = os.path.join(self.dir, "extended")
        self.put("extended/jpeg/1.jpg", original)
        self.put("extended/jpeg/1tn.jpg", thumb)
        self.put("extended/jpeg/2.jpg", original[:500] + bytes(500))
        self.put("extended/jpeg/3.jpg", b"not joined, no original")
        doc = {"items": [{"path": os.path.join(folder, "jpeg/%s.jpg" % n),
                          "fragments": [[0, 10], [20, 30]]} for n in ("1", "1tn", "2")]}
        with open(folder + ".json", "w") as fh:
            json.dump(doc, fh)
        joined = score.tool_joined(self.dir, "extended")
        by_sha = {hashlib.sha256(original).hexdigest(): {}}
        r = score.score(folder, joined, by_sha, [src])
        self.assertEqual((r["files"], r["none"]), (4, 3))
        self.assertEqual(sorted(r["joined"]), ["jpeg/1.jpg", "jpeg/1tn.jpg", "jpeg/2.jpg"])
        self.assertEqual(r["inside"], ["jpeg/1tn.jpg"])
        self.assertEqual(r["wrong"], ["jpeg/2.jpg"])

    def test_a_png_saved_at_another_time_matches_only_so(self):
        def chunk(t, d):
            import zlib
            return (len(d).to_bytes(4, "big") + t + d +
                    zlib.crc32(t + d).to_bytes(4, "big"))

        def png(when, data=b"pixels"):
            return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", bytes(13)) +
                    chunk(b"tIME", when) + chunk(b"IDAT", data) + chunk(b"IEND", b""))

        original = png(b"\x07\xe4\x0a\x1b\x04\x01\x02")
        self.put("extended/png/1.png", png(b"\x07\xe4\x0a\x1b\x05\x09\x09"))
        self.put("extended/png/2.png", png(b"\x07\xe4\x0a\x1b\x05\x09\x09", b"other"))
        h = hashlib.sha256(original).hexdigest()
        r = score.score(os.path.join(self.dir, "extended"), None, {h: {}}, (),
                        {score.time_free_hash(original): h})
        self.assertEqual((r["exact"], r["files"], r["none"]), ({h}, 2, 1))
        self.assertIsNone(score.time_free_hash(b"\x89PNG\r\n\x1a\n" + chunk(b"IEND", b"")))


if __name__ == "__main__":
    unittest.main()
