#!/usr/bin/python3
"""Reads a cube of the hyperspectral camera with python3-spectral and writes a quick look of it: three
bands as the red, green and blue of a PNG, one pixel a sample and a line.

    quicklook.py HDR DAT PNG
    quicklook.py --bands RED GREEN BLUE PNG [--maps RED.dat GREEN.dat BLUE.dat]
    quicklook.py --picture JPEG PNG

--bands: a capture of the multispectral camera, three of its band files (16-bit band TIFFs or 8-bit
reflectance JPEGs, read with PIL) as red, green and blue, each stretched on its own, at half size; with --maps the raw TIFFs are
registered first with the camera's registration maps (output pixel (u, v) shows the band's raw point
the map gives, nearest pixel), as its GPU does. --picture: a picture (the live view's NDVI picture)
as PNG. Both print "png PATH WIDTH HEIGHT".

The bands nearest 640, 550 and 470 nm when the header lists wavelengths (else at three quarters, a
half and a quarter of the bands), stretched together from the 2nd to the 98th percentile of their
values, so that colours keep their balance. A cube of fewer
than 16 lines has its lines repeated up to 16 rows, so that it can be seen. Prints what the reader
found, one "key value" line each: shape (lines samples bands), interleave, dtype, wavelengths (count
and range in nm), rgb (the three bands' wavelengths, or their indices), png (path, width, height).
Exits 1 with one line on standard error when the cube cannot be read or the picture written, 2 on
bad arguments. Needs numpy, PIL and python3-spectral from Debian.
"""
import os
import re
import sqlite3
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


_maps = {}


def registered(plane, map_path, step):
    """The plane through a registration map (every step-th output pixel), nearest raw pixel."""
    if map_path not in _maps:
        m = np.fromfile(map_path, dtype="<f8", offset=8)
        if m.size != plane.size * 2:
            raise ValueError("%s: %d values, not a map of a %d x %d frame" % (map_path, m.size, plane.shape[1],
                                                                              plane.shape[0]))
        m = m.reshape(plane.shape[0], plane.shape[1], 2)[::step, ::step]
        _maps[map_path] = (np.rint(m[..., 0]).astype(np.int64), np.rint(m[..., 1]).astype(np.int64))
    x, y = _maps[map_path]
    inside = (x >= 0) & (y >= 0) & (x < plane.shape[1]) & (y < plane.shape[0])
    out = np.zeros(x.shape, dtype=plane.dtype)
    out[inside] = plane[y[inside], x[inside]]
    return out


def band_composite(files, png, maps=None, step=2):
    """Three band files as the red, green and blue of a PNG at 1/step size: (width, height)."""
    planes = []
    for i, f in enumerate(files):
        with Image.open(f) as im:
            plane = np.asarray(im)
        if plane.ndim != 2:
            raise ValueError("%s: not a single band" % f)
        if plane.dtype == np.uint16:
            plane = plane[1:]  # row 0 carries the frame's tag
            plane = np.vstack([plane[:1], plane])
        planes.append(registered(plane, maps[i], step) if maps else plane[::step, ::step])
    # Each band on its own: the bands' exposures and scales differ, so a joint stretch tints the picture.
    rgb = np.dstack([stretch(p) for p in planes])
    Image.fromarray(rgb, "RGB").save(png)
    return rgb.shape[1], rgb.shape[0]


def picture_png(picture, png):
    with Image.open(picture) as im:
        im.load()
        im.convert("RGB").save(png)
        return im.size


TK820_BAND = re.compile(r"^TK820_(?:REF_)?(\d{4})_\s*(\d+)nm\.(tif|jpg)$")


def tk820_quicklooks(root, run):
    """Quick looks of a TK820 run into RUN/quicklook/: a composite per capture (its raw band TIFFs,
    registered, else its reflectance JPEGs) and every fetched live-view picture (RUN/preview/: the
    colour live view, and the index picture, NDVI by default) as PNG. The report's lines, and the
    faults."""
    out = os.path.join(run, "quicklook")
    os.makedirs(out, exist_ok=True)
    lines, faults = ["quick looks (%s):" % os.path.relpath(out, run)], []
    # The camera's bands, in sensor order: the registration maps are numbered so.
    try:
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "opt", "zel", "config", "product_info.db"),
                             uri=True)
        try:
            bands = [int(db.execute("SELECT value FROM info WHERE item=?", ("Cmos%dBand" % n,)).fetchone()[0])
                     for n in range(1, 6)]
        finally:
            db.close()
    except (sqlite3.Error, TypeError, ValueError) as e:
        return lines + ["  none"], ["no quick looks: the bands of product_info.db: %s" % e]
    maps = {wl: os.path.join(root, "opt", "zel", "gpuTk820", "Band_%d.dat" % (i + 1)) for i, wl in enumerate(bands)}
    chosen = [min(bands, key=lambda wl: abs(wl - t)) for t in TARGETS_NM]
    medium = os.path.join(root, "mnt", "udisk")
    captures = {}
    for folder in sorted(os.listdir(medium)) if os.path.isdir(medium) else []:
        if not os.path.isdir(os.path.join(medium, folder)):
            continue
        for name in sorted(os.listdir(os.path.join(medium, folder))):
            m = TK820_BAND.match(name)
            if m:
                key = "TK820_%s%s" % ("REF_" if "_REF_" in name else "", m.group(1))
                captures.setdefault((folder, key), {})[int(m.group(2))] = os.path.join(medium, folder, name)
    for (folder, key), files in sorted(captures.items()):
        if not all(wl in files for wl in chosen):
            continue
        png = os.path.join(out, key + ".png")
        raw = files[chosen[0]].endswith(".tif")
        use = [maps[wl] for wl in chosen] if raw and all(os.path.isfile(maps[wl]) for wl in chosen) else None
        try:
            w, h = band_composite([files[wl] for wl in chosen], png, use)
            lines.append("  %s: %s %s %s nm as red, green, blue%s, %d x %d" % (
                os.path.basename(png), *chosen, ", registered" if use else "", w, h))
        except Exception as e:
            faults.append("no quick look of %s/%s: %s" % (folder, key, e))
    live = os.path.join(run, "preview")
    for name in sorted(os.listdir(live)) if os.path.isdir(live) else []:
        png = os.path.join(out, os.path.splitext(name)[0] + ".png")
        try:
            w, h = picture_png(os.path.join(live, name), png)
            kind = "the index (NDVI) live picture" if "index" in name else "the live picture"
            lines.append("  %s: %s %s, %d x %d" % (os.path.basename(png), kind, name, w, h))
        except Exception as e:
            faults.append("no quick look of live/%s: %s" % (name, e))
    if len(lines) == 1:
        lines.append("  none")
    return lines, faults


def main_tk820(argv):
    try:
        if argv[1] == "--picture" and len(argv) == 4:
            w, h = picture_png(argv[2], argv[3])
            png = argv[3]
        elif argv[1] == "--bands" and len(argv) in (6, 10) and (len(argv) == 6 or argv[6] == "--maps"):
            png = argv[5]
            w, h = band_composite(argv[2:5], png, argv[7:10] if len(argv) == 10 else None)
        else:
            print("usage: quicklook.py --bands RED GREEN BLUE PNG [--maps R G B] | --picture JPEG PNG",
                  file=sys.stderr)
            return 2
    except Exception as e:  # the reader's own words are the useful part
        print("cannot make the quick look: %s" % e, file=sys.stderr)
        return 1
    print("png %s %d %d" % (png, w, h))
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) > 1 and argv[1] in ("--bands", "--picture"):
        return main_tk820(argv)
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
