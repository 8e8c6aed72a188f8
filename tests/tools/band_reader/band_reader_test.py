#!/usr/bin/python3
"""The band reader's command line: --help, and one line with a non-zero status for bad arguments and
for files that are not band files. What it reads from real band files is checked where the camera
writes them (the writer's acceptance test)."""

import os
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
TOOL = os.path.join(SOURCE, "tools", "band_reader", "band_reader.py")


def run(*args):
    return subprocess.run(["/usr/bin/python3", TOOL, *args], capture_output=True, text=True, timeout=60)


class CommandLine(unittest.TestCase):
    def test_help(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Reads the multispectral camera's band files"))
        self.assertIn("usage: band_reader.py FILE...", r.stdout)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as d:
            files = {}
            for name, content in (("plain.txt", b"not a picture"),
                                  ("noexif.jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"),
                                  ("short.tif", b"II*\x00\xff\x00\x00\x00"),
                                  ("noxmp.tif", b"II*\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00")):
                files[name] = os.path.join(d, name)
                with open(files[name], "wb") as f:
                    f.write(content)
            cases = [
                ((), 2, "no band file given"),
                (("--bogus", files["plain.txt"]), 2, "unknown option --bogus"),
                ((os.path.join(d, "missing.tif"),), 1, "No such file or directory"),
                ((files["plain.txt"],), 1, "neither a TIFF nor a JPEG"),
                ((files["noexif.jpg"],), 1, "neither a TIFF nor a JPEG"),
                ((files["short.tif"],), 1, "outside the data"),
                ((files["noxmp.tif"],), 1, "no XMP packet"),
            ]
            for args, status, text in cases:
                with self.subTest(args=args):
                    r = run(*args)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(text, r.stderr)


if __name__ == "__main__":
    unittest.main()
