#!/usr/bin/python3
"""Measures how often the simulated ground's bars repeat in a cube, read with python3-spectral.

Usage: scene_periods.py HDR DAT

Takes the band of highest contrast, thresholds it halfway between its extremes, and fits a line
through the positions of the edges it crosses: the period is twice the slope (two edges a period).
Along the track it uses the sequence of lines at every tenth sample, across it every line; each is
the median over those. Prints "lines N", "samples N", "bands N", "along P" and "across P" (periods
in lines and in samples; "none" when fewer than four edges were seen). Exits 2 on bad arguments,
1 when the cube cannot be opened.
"""
import sys

import numpy as np
from spectral import envi


def period(seq):
    lo, hi = float(seq.min()), float(seq.max())
    if hi - lo < 1:
        return None
    high = seq > (lo + hi) / 2
    edges = np.nonzero(high[1:] != high[:-1])[0] + 0.5
    if len(edges) < 4:
        return None
    return 2 * np.polyfit(np.arange(len(edges)), edges, 1)[0]


def median_period(seqs):
    found = [p for p in (period(s) for s in seqs) if p is not None]
    return float(np.median(found)) if found else None


def main(argv):
    if len(argv) != 3:
        print("usage: scene_periods.py HDR DAT", file=sys.stderr)
        return 2
    try:
        cube = envi.open(argv[1], argv[2]).load()  # lines x samples x bands
    except Exception as e:  # the reader's own words are the useful part
        print("cannot open %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    lines, samples, bands = cube.shape
    contrast = [float(np.ptp(cube[:, :, b])) for b in range(bands)]
    plane = np.asarray(cube[:, :, int(np.argmax(contrast))], dtype=float)
    along = median_period([plane[:, c] for c in range(0, samples, 10)])
    across = median_period([plane[i, :] for i in range(lines)])
    print("lines %d" % lines)
    print("samples %d" % samples)
    print("bands %d" % bands)
    print("along %s" % ("none" if along is None else "%.4f" % along))
    print("across %s" % ("none" if across is None else "%.4f" % across))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
