#!/usr/bin/python3
"""What kernel_KZ computes, from the formulas F1-F7 at the top of TK820/gpu/HelloWorld_16bit_multi_V1.cl,
written again with numpy (never through OpenCL) in 32-bit floats, in the order the formulas give.

  gpu_reference.py --type T --dir DIR [--global GX GY] [--time]

DIR holds the kernel's inputs as raw little-endian files: raw1..raw5.u16 (2048 x 1536 samples),
am1..am5.f32 (2048 x 1536 floats; absent: all 1.0), map1..map5.f32 (2048 x 1536 x 2 floats; absent: the
identity map), para.f32 (the parameter block), color.u8 (RGBX colour items; needed by types 1-6).
Only work items (x, y) with x < GX and y < GY are computed (default the whole 2048 x 1536); the rest of
the output stays 0. Writes DIR/out.bin: five 16-bit planes for type 0, else the 3,110,400-byte NV21
picture; and for the pictures DIR/loose.u8, one byte per picture pixel, 1 where the pixel's value lies
within rounding of a slot or class boundary (the kernel may land on either side there).
--time prints "compute ms M": the time of the computation with the reading of its inputs, without the writing.
"""
import argparse
import os
import sys
import time

import numpy as np

W, H, PW, PH = 2048, 1536, 1920, 1080
REC = 7
f32 = np.float32
PAIRS = {1: 3, 2: 4, 3: 2, 4: 2}


class Refusal(Exception):
    pass


def load(path, dtype, count, default=None):
    if not os.path.exists(path):
        if default is None:
            raise Refusal(f"{path}: missing")
        return default
    data = np.fromfile(path, dtype=dtype)
    if data.size < count:
        raise Refusal(f"{path}: {data.size} values, want {count}")
    return data[:count]


class Band:
    def __init__(self, d, n, rec):
        self.raw = load(os.path.join(d, f"raw{n}.u16"), "<u2", W * H)
        self.am = load(os.path.join(d, f"am{n}.f32"), "<f4", W * H, np.ones(W * H, f32))
        m = load(os.path.join(d, f"map{n}.f32"), "<f4", W * H * 2, False)
        self.map = None if m is False else m
        self.p = rec

    def raw_refl(self, x, y):  # F1
        k = y * W + x
        return ((self.raw[k].astype(f32) - self.p[4]) * self.am[k]) * self.p[5] * self.p[2]

    def reg_refl(self, i):  # F2
        if self.map is None:
            x, y = (i % W).astype(f32), (i // W).astype(f32)
        else:
            x, y = self.map[2 * i], self.map[2 * i + 1]
        with np.errstate(all="ignore"):
            inside = (x >= 0) & (y >= 0) & (x <= W - 1) & (y <= H - 1)
            x = np.where(inside, x, f32(0)).astype(f32)
            y = np.where(inside, y, f32(0)).astype(f32)
            xf, yf = np.floor(x), np.floor(y)
            x0, y0 = xf.astype(np.int64), yf.astype(np.int64)
            fx, fy = x - xf, y - yf
            x1, y1 = np.minimum(x0 + 1, W - 1), np.minimum(y0 + 1, H - 1)
            one = f32(1)
            top = (one - fx) * self.raw_refl(x0, y0) + fx * self.raw_refl(x1, y0)
            bottom = (one - fx) * self.raw_refl(x0, y1) + fx * self.raw_refl(x1, y1)
            r = (one - fy) * top + fy * bottom
        return np.where(inside, r, f32(0)).astype(f32)


def ref_sample(r):  # F3
    with np.errstate(all="ignore"):
        q = r * f32(32768)
        out = np.floor(q + f32(0.5))
        out = np.where(q >= 65535, 65535, out)
        out = np.where(np.isfinite(q) & (q > 0), out, 0)
    return out.astype("<u2")


def picture(rgb, X, Y, gx, gy):  # F4
    r, g, b = (rgb[:, k].astype(np.int64) for k in range(3))
    pic = np.zeros(PW * PH * 3 // 2, np.uint8)
    pic[Y * PW + X] = np.clip((77 * r + 150 * g + 29 * b + 128) >> 8, 0, 255)
    even = (X % 2 == 0) & (Y % 2 == 0)
    c = PW * PH + (Y[even] // 2) * PW + X[even]
    pic[c] = np.clip(((128 * r[even] - 107 * g[even] - 21 * b[even] + 128) >> 8) + 128, 0, 255)
    pic[c + 1] = np.clip(((-43 * r[even] - 85 * g[even] + 128 * b[even] + 128) >> 8) + 128, 0, 255)
    return pic


def slot_entry(I, up, down):  # F5
    with np.errstate(all="ignore"):
        t = I * f32(100)
        v = np.where(np.isfinite(I), np.clip(np.floor(t + f32(0.5)), -99, 100), 0).astype(np.int64)
        near = np.isfinite(I) & (np.abs(t + f32(0.5) - np.round(t + f32(0.5))) < 1e-3)
    u = int(np.clip(up * f32(100), -1000, 1000)) if np.isfinite(up) else 100
    d = int(np.clip(down * f32(100), -1000, 1000)) if np.isfinite(down) else -100
    u, d = min(u, 100), max(d, -100)
    lev = 100 if abs(u) >= 10 or abs(d) >= 10 else 10
    slot = np.where(v > 0, v - 1, -v + lev)
    return np.clip(slot, 0, 199), near


def ratio(a, b):
    with np.errstate(all="ignore"):
        return (a - b) / (a + b)


def compute(kind, d, gx, gy):
    para = np.fromfile(os.path.join(d, "para.f32"), "<f4")
    need = 140 if kind == 0 or kind >= 7 else 64 if kind <= 4 else 156
    if para.size * 4 < need:
        raise Refusal(f"para.f32: {para.size * 4} bytes, want {need}")
    if kind == 0:
        ys, xs = np.mgrid[0:gy, 0:gx]
        i = (ys * W + xs).ravel()
        out = np.zeros(5 * W * H, "<u2")
        for n in range(1, 6):
            out[(n - 1) * W * H + i] = ref_sample(Band(d, n, para[(n - 1) * REC:n * REC]).reg_refl(i))
        return out.tobytes(), None
    Ys, Xs = np.mgrid[0:min(gy, PH), 0:min(gx, PW)]
    X, Y = Xs.ravel(), Ys.ravel()
    i = (Y * H // PH) * W + X * W // PW
    loose = np.zeros(PW * PH, np.uint8)
    if kind >= 7:
        n = kind - 6
        b = Band(d, n, para[(n - 1) * REC:n * REC])
        with np.errstate(all="ignore"):
            g = (b.raw[i].astype(f32) - b.p[4]) / f32(256)
            yl = np.where(g >= 255, 255, np.floor(g + f32(0.5)))
            yl = np.where(np.isfinite(g) & (g > 0), yl, 0).astype(np.int64)
        return picture(np.stack([yl, yl, yl], 1), X, Y, gx, gy).tobytes(), loose.tobytes()
    colour = np.fromfile(os.path.join(d, "color.u8"), np.uint8)
    if colour.size < 800:
        raise Refusal(f"color.u8: {colour.size} bytes, too few")
    colour = colour[:colour.size // 4 * 4].reshape(-1, 4)
    if kind <= 4:
        ra = Band(d, PAIRS[kind], para[0:REC]).reg_refl(i)
        rb = Band(d, 5, para[REC:2 * REC]).reg_refl(i)
        I = ratio(ra, rb) if kind == 4 else ratio(rb, ra)
        entry, near = slot_entry(I, para[14], para[15])
    else:
        r = {n: Band(d, n, para[(n - 1) * REC:n * REC]).reg_refl(i) for n in (2, 3, 4, 5)}
        w = ratio(r[2], r[5])
        m = ratio(r[4], r[3]) if kind == 5 else ratio(r[5], r[3])
        a, b, c, dd = para[35:39]
        with np.errstate(invalid="ignore"):
            cls = np.where(~(w > a), 0, np.where(~(m > c), 1, np.where(~(m > dd), 2, np.where(~(m > b), 3, 4))))
            near = (np.abs(w - a) < 1e-5) | (np.abs(m - b) < 1e-5) | (np.abs(m - c) < 1e-5) | (np.abs(m - dd) < 1e-5)
        entry = np.array([199, 150, 100, 49, 99])[cls]
    loose[Y * PW + X] = near
    return picture(colour[entry], X, Y, gx, gy).tobytes(), loose.tobytes()


class Parser(argparse.ArgumentParser):
    def error(self, message):
        print(f"gpu_reference: {message} (see --help)", file=sys.stderr)
        sys.exit(2)


def main(argv):
    ap = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--type", type=int, required=True, help="kernel type value 0-11")
    ap.add_argument("--dir", required=True, help="directory of the inputs and outputs")
    ap.add_argument("--global", dest="size", type=int, nargs=2, default=[W, H], metavar=("GX", "GY"))
    ap.add_argument("--time", action="store_true", help="print the computation's time")
    args = ap.parse_args(argv)
    try:
        if not 0 <= args.type <= 11:
            raise Refusal(f"type {args.type}: want 0 to 11")
        gx, gy = args.size
        if not (0 < gx <= W and 0 < gy <= H):
            raise Refusal(f"global size {gx} x {gy}: want 1..{W} x 1..{H}")
        start = time.perf_counter()
        out, loose = compute(args.type, args.dir, gx, gy)
        if args.time:
            print(f"compute ms {(time.perf_counter() - start) * 1000:.1f}")
        with open(os.path.join(args.dir, "out.bin"), "wb") as f:
            f.write(out)
        if loose is not None:
            with open(os.path.join(args.dir, "loose.u8"), "wb") as f:
                f.write(loose)
    except (Refusal, OSError) as e:
        print(f"gpu_reference: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
