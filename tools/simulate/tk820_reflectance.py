#!/usr/bin/python3
"""The TK820 survey's strongest check, from the files alone: each scene patch's reflectance computed
from the band TIFFs on the medium and their metadata, read with tools/band_reader, and from the
grey-board shot with the board's reflectance, compared with the scene's (tools/band_scene reads the
scene as the HiSilicon stand-in renders it); and the reflectance JPEGs keep the patches' ratios.

    tk820_reflectance.py ROOT SPEC.json

ROOT is the camera root of a run (its medium mnt/udisk/ and the scene sim/hisi.json); SPEC.json is the
scenario's expect.json (the run keeps a copy, RUN/expect.json), or its "reflectance" object alone:

    {"board": 0, "greyTile": [570, 40, 460, 460], "margin": 20}

"board" is the index of the board's picture among the scene's "images", "greyTile" the board's grey
tile in that picture's pixels (x, y, width, height), "margin" the pixels left out at every edge of a
patch or tile. The board's reflectance is the picture's "rho1" (the grey tile is at the PGM's
maxval), which its code states. Prints the report's lines; exit status 0 when every patch matches,
1 when one does not or a file is missing, 2 on bad arguments.

For a band TIFF, with its BlackLevel, the rig block's exposure time t (ms here) and gain g, the
radiometric coefficients a0, c1, c2 of RadiometricCalibration_NM and the vignetting centre (x0, y0)
and polynomial k0..k6 of VignettingCenter_NM and VignettingPolynomial_NM (all as the "_new" keys of
the calibration file, cut to 15 characters):

    N(x, y) = k0 + k1 r + ... + k6 r^6,  r = |(x, y) - (x0, y0)|,  x, y counted from 1
    L = mean over the window of (DN - BlackLevel) x N / a0 / (c1 t g + c2)
    reflectance = L(patch, capture) / L(grey tile, grey-board shot) x board reflectance

The window of a scene rectangle in a band's raw frame follows the scene's band offsets (dx, dy) and
the readout direction in the frame's tag (row 0). The samples are quantised to 16: each value is
within 8 of the scene's, so the tolerance is the quantisation's effect on both means (and the 15
characters' rounding of the texts). The reflectance JPEGs hold each band's registered reflectance
scaled to its brightest pixel: the mean of a patch over the mean of the grey tile equals the
reflectances' ratio within the 8-bit steps (1.5 each way).
"""
import json
import os
import re
import sys

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools", "band_reader"))
sys.path.insert(0, os.path.join(TOP, "tools", "band_scene"))
import band_reader  # noqa: E402
import band_scene  # noqa: E402

W, H = band_scene.W, band_scene.H
SATURATED = 4095 * 16
SHOT = re.compile(r"^TK820_(\d{4})_\(greyboard\)\s*(\d+)nm\.tif$")
BAND = re.compile(r"^TK820_(\d{4})_\s*(\d+)nm\.tif$")
REF = re.compile(r"^TK820_REF_(\d{4})_\s*(\d+)nm\.jpg$")
# The texts' digits: exposure to the nanosecond, gain and coefficients to six places or 15 characters.
TEXT_REL = 2e-5
JPEG_STEPS = 1.5


class Missing(Exception):
    pass


def load_scene(root):
    path = os.path.join(root, "sim", "hisi.json")
    try:
        with open(path, encoding="utf-8") as f:
            given = json.load(f).get("scene", {})
    except (OSError, ValueError, AttributeError) as e:
        raise Missing("no scene in %s: %s" % (path, e))
    scene = dict(band_scene.DEFAULTS)
    scene.update(given)
    scene["images"] = [dict(band_scene.IMAGE_DEFAULTS, **im) for im in scene["images"]]
    return scene


def groups(medium, pattern):
    """{capture number: {wavelength: path}} of the files whose name matches, in every folder."""
    out = {}
    if not os.path.isdir(medium):
        return out
    for folder in sorted(os.listdir(medium)):
        path = os.path.join(medium, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            m = pattern.match(name)
            if m:
                out.setdefault((folder, int(m.group(1))), {})[int(m.group(2))] = os.path.join(path, name)
    return out


def span(start, size, offset, reverse, frame):
    """Columns (or rows) of the raw frame that show scene points start .. start + size - 1."""
    lo, hi = start + offset, start + size + offset
    if reverse:
        lo, hi = frame - hi, frame - lo
    return max(lo, 0), min(hi, frame)


class Band:
    """One band TIFF: its samples and what the metadata says to compute radiance with."""

    def __init__(self, path):
        meta = band_reader.read_band(path)
        w, h, raw = band_reader.read_pixels(path)
        if (w, h) != (W, H):
            raise band_reader.NotBand("%d x %d, not a band frame" % (w, h))
        self.path = path
        self.wavelength = meta["band"]["CentralWavelength"]
        self.index = meta["band"]["RigCameraIndex"]
        rad = meta["radiometry"]
        cal = meta["brand"]["RadiometricCalibration_NM"]
        if None in (rad["BlackLevel"], rad["ExposureTime"], rad["Gain"], cal, rad["VignettingCenter_NM"],
                    rad["VignettingPolynomial_NM"]):
            raise band_reader.NotBand("radiometric metadata missing")
        self.black = float(rad["BlackLevel"])
        self.t_ms = float(rad["ExposureTime"]) * 1000.0
        self.gain = float(rad["Gain"])
        self.a0, self.c1, self.c2 = (float(v) for v in cal[:3])
        self.x0, self.y0 = (float(v) for v in rad["VignettingCenter_NM"][:2])
        self.k = [float(v) for v in rad["VignettingPolynomial_NM"][:7]]
        self.dn = np.frombuffer(raw, dtype="<u2").reshape(H, W)
        self.tag = band_scene.decode_tag(self.dn)
        self.readout = self.tag["readout"] if self.tag["ok"] else 3

    def tag_exposure(self):
        """Exposure time (ms) and gain the frame's tag says it was made with."""
        t = self.tag
        line = band_scene.LINE_US[1 if t["mode"] else 0]
        return (max(t["lines"] - t["shutter"], 0) * line + 13.73) / 1000.0, 10.0 ** (t["gain"] / 200.0)

    def radiance(self, xs, ys, w, h, dx, dy):
        """Mean radiance of the scene rectangle, its quantisation bound and whether it is clipped."""
        c0, c1 = span(xs, w, dx, (self.readout & 1) == 0, W)
        r0, r1 = span(ys, h, dy, (self.readout & 2) == 0, H)
        if c1 - c0 < 4 or r1 - r0 < 4:
            raise Missing("%s: the window lies outside the frame" % os.path.basename(self.path))
        dn = self.dn[r0:r1, c0:c1].astype(np.float64)
        x = np.arange(c0 + 1, c1 + 1, dtype=np.float64)
        y = np.arange(r0 + 1, r1 + 1, dtype=np.float64)
        X, Y = np.meshgrid(x, y)
        r = np.sqrt((X - self.x0) ** 2 + (Y - self.y0) ** 2)
        n = np.zeros_like(r)
        for c in reversed(self.k):
            n = n * r + c
        a = n / self.a0
        expo = self.c1 * self.t_ms * self.gain + self.c2
        if r0 == 0:
            dn, a = dn[1:], a[1:]  # row 0 carries the tag
        clipped = bool(dn.max() >= SATURATED or dn.min() <= self.black)
        return float(np.mean((dn - self.black) * a) / expo), float(8 * np.mean(a) / expo), clipped


def shrink(rect, margin):
    x, y, w, h = rect
    return x + margin, y + margin, w - 2 * margin, h - 2 * margin


def check(root, spec):
    """(lines, faults) of the reflectance check on a run's camera root."""
    lines, faults = [], []
    scene = load_scene(root)
    medium = os.path.join(root, "mnt", "udisk")
    margin = int(spec.get("margin", 20))
    try:
        board = scene["images"][int(spec.get("board", 0))]
        gx, gy, gw, gh = spec["greyTile"]
    except (IndexError, KeyError, ValueError, TypeError):
        raise Missing("the reflectance check needs the board's picture and \"greyTile\"")
    if board.get("angle", 0) != 0:
        raise Missing("the grey tile of a turned board is not located here")
    s = float(board.get("scale", 1))
    tile = shrink((board["x"] + gx * s, board["y"] + gy * s, gw * s, gh * s), margin)
    tile = tuple(int(round(v)) for v in tile)
    patches = [shrink((r["x"], r["y"], r["w"], r["h"]), margin) for r in scene["rects"]]

    shots = [g for g in groups(medium, SHOT).items() if len(g[1]) == 5]
    if not shots:
        raise Missing("no grey-board shot of five bands on the medium")
    (folder, number), shot = shots[-1]
    wavelengths = sorted(shot)
    board_l = {}
    lines.append("reflectance from the files (tools/band_reader), grey-board shot %s/TK820_%04d_(greyboard)*:"
                 % (folder, number))
    for wl in wavelengths:
        b = Band(shot[wl])
        k = b.index
        l, e, clipped = b.radiance(*tile, scene["dx"][k], scene["dy"][k])
        if clipped:
            faults.append("the grey tile is clipped at %d nm in the grey-board shot" % wl)
        board_l[wl] = (l, e, float(board["rho1"][k]), k)
    lines.append("  board %s" % "  ".join("%d nm L %.1f rho %.2f" % (wl, board_l[wl][0], board_l[wl][2])
                                          for wl in wavelengths))

    captures = [g for g in groups(medium, BAND).items() if len(g[1]) == 5]
    if not captures:
        raise Missing("no capture of five band TIFFs on the medium")
    worst = 0.0
    for (folder, number), files in captures:
        bands = {wl: Band(files[wl]) for wl in wavelengths if wl in files}
        if len(bands) != len(wavelengths):
            faults.append("TK820_%04d has other bands than the grey-board shot" % number)
            continue
        for p, rect in enumerate(patches):
            got, want = [], []
            for wl in wavelengths:
                b = bands[wl]
                k = b.index
                lb, eb, rho_b, _ = board_l[wl]
                l, e, clipped = b.radiance(*rect, scene["dx"][k], scene["dy"][k])
                rho = l / lb * rho_b
                expect = float(scene["rects"][p]["rho"][k])
                tol = abs(rho) * (e / max(abs(l), 1e-12) + eb / lb + 2 * TEXT_REL) + 1e-6
                got.append(rho)
                want.append(expect)
                worst = max(worst, abs(rho - expect) / tol)
                if clipped:
                    faults.append("TK820_%04d patch %d is clipped at %d nm" % (number, p + 1, wl))
                elif abs(rho - expect) > tol:
                    te, tg = b.tag_exposure()
                    faults.append("TK820_%04d patch %d at %d nm: reflectance %.5f, the scene's %.5f (tolerance %.5f;"
                                  " metadata t %.6f ms g %.4f, the frame's tag t %.6f ms g %.4f)"
                                  % (number, p + 1, wl, rho, expect, tol, b.t_ms, b.gain, te, tg))
            lines.append("  %s/TK820_%04d patch %d: %s  (scene %s)" % (folder, number, p + 1,
                         " ".join("%.4f" % v for v in got), " ".join("%.3g" % v for v in want)))
    lines.append("  %d captures x %d patches x %d bands; largest deviation %.2f of its quantisation tolerance"
                 % (len(captures), len(patches), len(wavelengths), worst))

    refs = [g for g in groups(medium, REF).items() if len(g[1]) == 5]
    lines.append("reflectance JPEGs (PIL), patch / grey tile against the scene's ratio:")
    if not refs:
        lines.append("  none")
    for (folder, number), files in refs:
        ratios = []
        for wl in wavelengths:
            if wl not in files:
                faults.append("TK820_REF_%04d has no %d nm picture" % (number, wl))
                continue
            k = board_l[wl][3]
            img = np.asarray(Image.open(files[wl]).convert("L"), dtype=np.float64)
            if img.shape != (H, W):
                faults.append("%s is %d x %d" % (files[wl], img.shape[1], img.shape[0]))
                continue
            def mean(rect):
                x, y, w, h = rect
                return float(img[y:y + h, x:x + w].mean()) + 0.5  # the bytes are truncated
            jb = mean(tile)
            for p, rect in enumerate(patches):
                jp = mean(rect)
                got = jp / jb
                expect = float(scene["rects"][p]["rho"][k]) / board_l[wl][2]
                tol = expect * (JPEG_STEPS / jp + JPEG_STEPS / jb)
                ratios.append(got)
                if abs(got - expect) > tol:
                    faults.append("TK820_REF_%04d patch %d at %d nm: patch / grey tile %.4f, the scene's %.4f"
                                  " (tolerance %.4f)" % (number, p + 1, wl, got, expect, tol))
        lines.append("  %s/TK820_REF_%04d: %d ratios, %s" % (folder, number, len(ratios),
                     "as the scene's" if not any("TK820_REF_%04d " % number in f for f in faults) else "DIFFER"))
    return lines, faults


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) != 3:
        print("usage: tk820_reflectance.py ROOT SPEC.json (--help)", file=sys.stderr)
        return 2
    try:
        with open(argv[2], encoding="utf-8") as f:
            spec = json.load(f)
        spec = spec.get("reflectance", spec)
        lines, faults = check(argv[1], spec)
    except (OSError, ValueError) as e:
        print("tk820_reflectance.py: %s" % e, file=sys.stderr)
        return 2
    except (Missing, band_reader.NotBand) as e:
        print("tk820_reflectance.py: %s" % e, file=sys.stderr)
        return 1
    print("\n".join(lines))
    for f in faults:
        print("FAULT " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
