#!/usr/bin/python3
"""Reads an ENVI cube of the hyperspectral camera with python3-spectral and checks every sample
against the simulated line source's test pattern.

Usage: cube_reader.py HDR DAT START_LINE

START_LINE is the ROI1 position the sensor latched (the band file's start line, halved with
spectral binning). Both mirrors are on. Prints one "key value" line per fact:
samples, lines, bands, interleave (bil/bsq/bip), data_type, byte_order, dtype, wavelengths (the
count), line_numbers (comma-separated n of each line, read from the line itself) and mismatches
(samples that differ from the pattern of their line). Exits 2 on bad arguments, 1 when the cube
cannot be opened.
"""
import sys

import numpy as np
import spectral
from spectral import envi


def expected_line(n, bands, samples, start_line):
    # The source's pattern: value12 = (c' + 3 r' + 5 n + P) mod 4096 with c', r' mirrored; in
    # band r' = 0 the samples c' = 0 and 1 carry n; words are high-aligned (value12 << 4).
    r = np.arange(bands).reshape(bands, 1)
    c = np.arange(samples).reshape(1, samples)
    rm = bands - 1 - r
    cm = samples - 1 - c
    v = (cm + 3 * rm + 5 * n + start_line) % 4096
    v = np.broadcast_to(v, (bands, samples)).copy()
    v[bands - 1, samples - 1] = n % 4096
    if samples > 1:
        v[bands - 1, samples - 2] = (n >> 12) % 4096
    return (v << 4).astype(np.uint16)


def main(argv):
    if len(argv) != 4:
        print("usage: cube_reader.py HDR DAT START_LINE", file=sys.stderr)
        return 2
    hdr, dat = argv[1], argv[2]
    try:
        start_line = int(argv[3])
    except ValueError:
        print("START_LINE must be a number: %s" % argv[3], file=sys.stderr)
        return 2
    try:
        img = envi.open(hdr, dat)
    except Exception as e:  # the reader's own words are the useful part
        print("cannot open %s: %s" % (hdr, e), file=sys.stderr)
        return 1
    names = {spectral.BIL: "bil", spectral.BSQ: "bsq", spectral.BIP: "bip"}
    lines, samples, bands = img.shape
    print("samples %d" % samples)
    print("lines %d" % lines)
    print("bands %d" % bands)
    print("interleave %s" % names.get(img.interleave, str(img.interleave)))
    print("data_type %s" % img.metadata.get("data type"))
    print("byte_order %d" % img.byte_order)
    print("dtype %s" % np.dtype(img.dtype).str)
    centers = img.bands.centers or []
    print("wavelengths %d" % len(centers))
    cube = img.open_memmap(interleave="source")  # lines x bands x samples for bil
    numbers = []
    mismatches = 0
    for i in range(lines):
        line = np.asarray(cube[i])
        n = int(line[bands - 1, samples - 1] >> 4)
        if samples > 1:
            n += int(line[bands - 1, samples - 2] >> 4) << 12
        numbers.append(n)
        mismatches += int(np.count_nonzero(line != expected_line(n, bands, samples, start_line)))
    print("line_numbers %s" % ",".join(str(n) for n in numbers))
    print("mismatches %d" % mismatches)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
