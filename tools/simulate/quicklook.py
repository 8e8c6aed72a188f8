#!/usr/bin/python3
"""Reads a cube of the hyperspectral camera with python3-spectral and writes a quick look of it: three
bands as the red, green and blue of a PNG, one pixel a sample and a line.

    quicklook.py HDR DAT PNG

The bands nearest 640, 550 and 470 nm when the header lists wavelengths (else at three quarters, a
half and a quarter of the bands), stretched together from the 2nd to the 98th percentile of their
values, so that colours keep their balance. A cube of fewer
than 16 lines has its lines repeated up to 16 rows, so that it can be seen. Prints what the reader
found, one "key value" line each: shape (lines samples bands), interleave, dtype, wavelengths (count
and range in nm), rgb (the three bands' wavelengths, or their indices), png (path, width, height).
Exits 1 with one line on standard error when the cube cannot be read or the picture written, 2 on
bad arguments. Needs numpy, PIL and python3-spectral from Debian.
"""
import sys
import warnings

import numpy as np
from PIL import Image
import spectral
from spectral import envi

MIN_ROWS = 16
TARGETS_NM = (640.0, 550.0, 470.0)


def pick_bands(centers, bands):
    if centers and len(centers) == bands:
        return [int(np.argmin([abs(c - t) for c in centers])) for t in TARGETS_NM]
    return [min(bands - 1, bands * k // 4) for k in (3, 2, 1)]


def stretch(planes):
    v = planes.astype(float)
    lo, hi = np.percentile(v, 2), np.percentile(v, 98)
    if hi <= lo:
        lo, hi = float(v.min()), float(v.max())
    if hi <= lo:
        return np.zeros(v.shape, dtype=np.uint8)
    return (np.clip((v - lo) / (hi - lo), 0, 1) * 255).astype(np.uint8)


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) != 4:
        print("usage: quicklook.py HDR DAT PNG", file=sys.stderr)
        return 2
    hdr, dat, png = argv[1:]
    # The camera's header keys are in mixed case, which the reader takes but warns about.
    warnings.simplefilter("ignore", UserWarning)
    try:
        img = envi.open(hdr, dat)
        lines, samples, bands = img.shape
        centers = list(img.bands.centers or [])
        chosen = pick_bands(centers, bands)
        rgb = stretch(np.dstack([np.asarray(img.read_band(b)) for b in chosen]))
    except Exception as e:  # the reader's own words are the useful part
        print("cannot read %s: %s" % (hdr, e), file=sys.stderr)
        return 1
    if lines < MIN_ROWS:
        rgb = np.repeat(rgb, -(-MIN_ROWS // lines), axis=0)
    try:
        Image.fromarray(rgb, "RGB").save(png)
    except Exception as e:
        print("cannot write %s: %s" % (png, e), file=sys.stderr)
        return 1
    names = {spectral.BIL: "bil", spectral.BSQ: "bsq", spectral.BIP: "bip"}
    print("shape %d %d %d" % (lines, samples, bands))
    print("interleave %s" % names.get(img.interleave, str(img.interleave)))
    print("dtype %s" % np.dtype(img.dtype).name)
    if centers:
        print("wavelengths %d %.1f %.1f" % (len(centers), min(centers), max(centers)))
    else:
        print("wavelengths 0")
    if centers and len(centers) == bands:
        print("rgb %s nm" % " ".join("%.1f" % centers[b] for b in chosen))
    else:
        print("rgb bands %s" % " ".join(str(b) for b in chosen))
    print("png %s %d %d" % (png, rgb.shape[1], rgb.shape[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
