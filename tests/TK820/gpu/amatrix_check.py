#!/usr/bin/python3
"""Checks one band of an "Amatrix.dat", read with numpy, against N / a0_cen computed here in double and rounded to
float, for every pixel (x = i mod 2048 + 1, y = i div 2048 + 1).

    amatrix_check.py FILE BAND A0 K0 K1 K2 K3 K4 K5 K6 X0 Y0

Exit 0 when every value agrees; 1 with the first difference; 2 on a bad command line."""
import sys

import numpy as np

WIDTH, HEIGHT = 2048, 1536


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    if len(argv) != 12:
        print("amatrix_check: expected FILE BAND A0 K0 K1 K2 K3 K4 K5 K6 X0 Y0 (see --help)", file=sys.stderr)
        return 2
    path, band = argv[0], int(argv[1])
    a0, k0, k1, k2, k3, k4, k5, k6, x0, y0 = map(float, argv[2:])
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != 5 * WIDTH * HEIGHT * 4:
        print(f"{path}: {len(data)} bytes, not {5 * WIDTH * HEIGHT * 4}")
        return 1
    got = np.frombuffer(data, dtype="<f4")[(band - 1) * WIDTH * HEIGHT:band * WIDTH * HEIGHT]
    y, x = np.meshgrid(np.arange(1, HEIGHT + 1, dtype=np.float64), np.arange(1, WIDTH + 1, dtype=np.float64),
                       indexing="ij")
    r = np.sqrt((x - x0) ** 2 + (y - y0) ** 2)
    n = k0 + k1 * r + k2 * r ** 2 + k3 * r ** 3 + k4 * r ** 4 + k5 * r ** 5 + k6 * r ** 6
    want = (n / a0).astype(np.float32).ravel()
    bad = np.flatnonzero(got != want)
    if bad.size:
        i = int(bad[0])
        print(f"band {band} value {i}: {got[i]!r}, want {want[i]!r} ({bad.size} differ)")
        return 1
    print(f"band {band}: {len(got)} values agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
