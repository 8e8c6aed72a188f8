#!/usr/bin/python3
"""Tests of the camera-root builder's --set: a value its item's type refuses is refused before
anything is written; text items and added items take any text."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
TOOL = os.path.join(SOURCE, "tools", "camera_root", "camera_root.py")


class Overrides(unittest.TestCase):
    def build(self, program, row):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "root")
            p = subprocess.run([sys.executable, TOOL, root, program, "--set", row], capture_output=True, text=True)
            return p.returncode, p.stderr, os.path.exists(root)

    def test_values_the_item_refuses(self):
        for program, row in [("TK820", "config.AppType=banana"), ("VEX2207", "config.AppType=banana"),
                             ("TK820", "config.AppType=1.5"), ("TK820", "config.AppType="),
                             ("VEX2207", "trigger.SpatialSpectral=7x")]:
            with self.subTest(program=program, row=row):
                status, err, made = self.build(program, row)
                self.assertEqual(status, 1)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(row.split("=")[0], err)
                self.assertFalse(made)

    def test_values_that_fit(self):
        for program, row in [("TK820", "config.AppType=1"), ("TK820", "info.SN=ANYTEXT"),
                             ("VEX2207", "config.NoSuchItem=banana")]:
            with self.subTest(program=program, row=row):
                status, err, _ = self.build(program, row)
                self.assertEqual(status, 0, err)


if __name__ == "__main__":
    unittest.main()
