#!/usr/bin/python3
"""The header-rebuild tool on cut cubes made here: the header it writes opens in python3-spectral with
every line that has its row, whatever the cut left after them; the files it refuses, with their exit
status and one line."""

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
from spectral import envi

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
TOOL = os.path.join(SOURCE, "tools", "cube_header", "cube_header.py")

HEAD = ("Blocks_num,Lines_num,Roll_C,Pitch_C,Yaw_C,Latitude,Longitude,RelativeAlt,AbsoluteAlt,Time,"
        "RealSpeed,SetSpeed,PDOP,VDOP,HDOP,DIS_CenterWavelength,DIS_Exposure,DIS_Gain,"
        "DIS_Spectrallrradiance,DIS_RawMeasurement,DIS_OffMeasurement,DIS_Yaw,DIS_Pitch,DIS_Roll,"
        "DarkPixelValue,Camera_STDIrradianceExposureTime,Camera_STDIrradianceGain,Exposure,Gain,FrameRate\r\n")
SAMPLES, BANDS = 1024, 260  # binning type 7
LINE = SAMPLES * BANDS * 2


def row(block, n):
    return ("%04d,%d,0.0,0.0,0.0,30.0,120.0,50.0,50.0,2024:05:17-08:30:15.250,3.5,20.0,1.5,1.2,0.9,"
            "[340,1010,5],12.5,4.0,[0.5,0.5,0.5],1.022,0.0001,0,0,0,326,4.99,4.99,5.0,0.0,20\n" % (block, n))


def line(n):
    return np.full((BANDS, SAMPLES), n, dtype="<u2").tobytes()


class Cut(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.dat = os.path.join(self.dir, "HSC_20240517_VEP2207_0003.dat")
        self.hdr = self.dat[:-4] + ".hdr"
        self.log = os.path.join(self.dir, "HSC_20240517_SIM000000001_0002.txt")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def make(self, lines, rows, tail=b"", log_text=None, other_blocks=True):
        with open(self.dat, "wb") as f:
            for n in range(1, lines + 1):
                f.write(line(n))
            f.write(tail)
        text = HEAD
        if other_blocks:
            text += row(2, 1) + row(2, 2)  # an earlier block in the same log
        text += "".join(row(3, n) for n in rows)
        with open(self.log, "w", newline="") as f:
            f.write(text if log_text is None else log_text)

    def run_tool(self, *args):
        return subprocess.run(["/usr/bin/python3", TOOL, self.dat, *args], capture_output=True, text=True,
                              timeout=60)

    def test_spectral_reads_every_line_that_has_its_row(self):
        cases = [
            ("whole lines, one row each", 4, [1, 2, 3, 4], b"", ""),
            ("a line written, its row not", 5, [1, 2, 3, 4], b"", "more"),
            ("a line cut in its write", 4, [1, 2, 3, 4], line(5)[:LINE // 3], "more"),
            ("a row cut in its write", 4, [1, 2, 3, 4], b"", ""),
        ]
        for name, lines, rows, tail, note in cases:
            with self.subTest(name):
                self.make(lines, rows, tail)
                if name == "a row cut in its write":
                    with open(self.log, "a") as f:
                        f.write(row(3, 5)[:20])
                r = self.run_tool("--force")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("lines 4", r.stdout)
                self.assertEqual("holds" in r.stdout, note == "more", r.stdout)
                img = envi.open(self.hdr, self.dat)
                self.assertEqual(img.shape, (4, SAMPLES, BANDS))
                cube = img.open_memmap(interleave="source")
                self.assertEqual([int(cube[i][0, 0]) for i in range(4)], [1, 2, 3, 4])
                self.assertTrue(all(np.all(cube[i] == i + 1) for i in range(4)))

    def test_wavelengths_and_binning_from_the_options(self):
        self.make(2, [1, 2])
        bands = os.path.join(self.dir, "4-8.txt")
        with open(bands, "w", newline="") as f:
            f.write("464\r\n" + "".join("%.2f\r\n" % (400 + 2.3 * b) for b in range(BANDS)))
        r = self.run_tool("--binning", "7", "--log", self.log, "--wavelengths", bands)
        self.assertEqual(r.returncode, 0, r.stderr)
        img = envi.open(self.hdr, self.dat)
        self.assertEqual(len(img.bands.centers), BANDS)
        self.assertAlmostEqual(img.bands.centers[1], 402.3)
        with open(self.hdr, "rb") as f:
            self.assertIn(b"interleave = bil\r\n", f.read())

    def test_refusals(self):
        cases = [
            # name, lines, rows, extra arguments, status, words of the message
            ("more rows than whole lines", 2, [1, 2, 3], ["--binning", "7"], 1, "holds 2 whole lines"),
            ("rows out of order", 3, [1, 3, 2], [], 1, "not numbered 1 to 3"),
            ("no rows of the block", 2, [], [], 1, "no line log"),
            ("a header there already", 2, [1, 2], [], 1, "exists"),
            ("a size no binning type fits", 1, [1, 2], [], 1, "fit no binning types"),
            ("lines beyond the rows", 5, [1, 2], ["--binning", "7"], 1, "more than one beyond"),
            ("an unknown binning type", 2, [1, 2], ["--binning", "8"], 2, "invalid choice"),
            ("a band file of another type", 2, [1, 2], ["--wavelengths", "BANDS"], 1, "lists 3 wavelengths"),
        ]
        for name, lines, rows, extra, status, words in cases:
            with self.subTest(name):
                self.make(lines, rows)
                if os.path.exists(self.hdr):
                    os.unlink(self.hdr)
                if name == "a header there already":
                    open(self.hdr, "w").close()
                if "BANDS" in extra:
                    bands = os.path.join(self.dir, "bands.txt")
                    with open(bands, "w") as f:
                        f.write("464\n400\n500\n600\n")
                    extra = ["--wavelengths", bands]
                r = self.run_tool(*extra)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                if name != "a header there already":
                    self.assertFalse(os.path.exists(self.hdr))

    def test_two_logs_with_rows_of_the_block_need_a_choice(self):
        self.make(2, [1, 2])
        shutil.copy(self.log, os.path.join(self.dir, "HSC_20240518_SIM000000001_0003.txt"))
        r = self.run_tool()
        self.assertEqual(r.returncode, 1)
        self.assertIn("choose one with --log", r.stderr)
        self.assertEqual(self.run_tool("--log", self.log).returncode, 0)


if __name__ == "__main__":
    unittest.main()
