#!/usr/bin/python3
"""Band frames of the simulated multispectral camera, rendered independently from the scene formula
in platform/hisi/README.md, and their tags decoded.

  band_scene.py check FRAME [--scene SCENE.json]
      FRAME: one raw band frame (2048 x 1536 little-endian 16-bit samples, stride 4096 bytes). Decodes
      the tag in row 0, renders the frame that tag describes and compares them byte for byte.
      Prints "ok pipe P pulse N counter C S s G g" and exits 0, or names the first difference and
      exits 1.
  band_scene.py render --pipe P --shutter S --gain G [--lines V] [--mode M] [--readout R]
                       [--scene SCENE.json] --out FILE
      Writes the frame without its tag.

SCENE.json holds the "scene" object of sim/hisi.json (missing keys take the defaults). Placed
pictures ("images") name binary PGM files; a relative name is taken from SCENE.json's directory.
Frames made with noise on are not reproduced.
"""
import argparse
import json
import math
import os
import sys

import numpy as np

W, H = 2048, 1536
LINE_US = (21.144781144781145, 29.62962962962963)
MAGIC = 0xA5C

DEFAULTS = {
    "background": [0.3] * 5, "irradiance": [2000.0] * 5, "c1": [1.0] * 5, "c2": [0.0] * 5, "a0": [1.0] * 5,
    "x0": [1024.0] * 5, "y0": [768.0] * 5, "dx": [0] * 5, "dy": [0] * 5,
    "k": [[1.0, 0, 0, 0, 0, 0, 0] for _ in range(5)], "darkDN": 3840.0, "rects": [], "images": [],
}
IMAGE_DEFAULTS = {"x": 0.0, "y": 0.0, "angle": 0.0, "scale": 1.0, "rho0": [0.0] * 5, "rho1": [0.0] * 5}


class Refusal(Exception):
    pass


def load_scene(path):
    scene = dict(DEFAULTS)
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                given = json.load(f)
        except (OSError, ValueError) as e:
            raise Refusal(f"{path}: {e}")
        if not isinstance(given, dict):
            raise Refusal(f"{path}: not a JSON object")
        unknown = set(given) - set(DEFAULTS)
        if unknown:
            raise Refusal(f"{path}: unknown key {sorted(unknown)[0]}")
        scene.update(given)
        base = os.path.dirname(os.path.abspath(path))
        images = []
        for im in scene["images"]:
            placed = dict(IMAGE_DEFAULTS)
            placed.update(im)
            placed["grey"], placed["maxval"] = read_pgm(os.path.join(base, placed["file"]))
            images.append(placed)
        scene["images"] = images
    return scene


def read_pgm(path):
    """A binary PGM (P5, 8 or 16 bits): the samples (rows, columns) and maxval."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refusal(f"{path}: {e.strerror}")
    fields, pos = [], 2
    if data[:2] != b"P5":
        raise Refusal(f"{path}: not a binary PGM (P5)")
    while len(fields) < 3:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while pos < len(data) and data[pos:pos + 1].isdigit():
            pos += 1
        if start == pos:
            raise Refusal(f"{path}: not a binary PGM (P5)")
        fields.append(int(data[start:pos]))
    w, h, maxval = fields
    pos += 1
    grey = np.frombuffer(data, dtype=">u2" if maxval > 255 else "u1", count=w * h, offset=pos)
    return np.minimum(grey.reshape(h, w).astype(np.float64), maxval), maxval


def render(scene, pipe, shutter, gain_code, lines, mode, readout):
    b = pipe - 2
    if not 0 <= b < 5:
        raise Refusal(f"pipe {pipe} is not a band pipe (2-6)")
    t = (max(lines - shutter, 0) * LINE_US[1 if mode else 0] + 13.73) / 1000.0
    g = 10.0 ** (gain_code / 200.0)
    expo = scene["c1"][b] * t * g + scene["c2"][b]
    x = np.arange(1, W + 1, dtype=np.float64)
    y = np.arange(1, H + 1, dtype=np.float64)
    mirror = (readout & 1) == 0
    flip = (readout & 2) == 0
    xs = ((W + 1 - x) if mirror else x) - 1 - scene["dx"][b]
    ys = ((H + 1 - y) if flip else y) - 1 - scene["dy"][b]
    XS, YS = np.meshgrid(xs, ys)
    rho = np.full((H, W), float(scene["background"][b]))
    for r in scene["rects"]:
        inside = (XS >= r["x"]) & (XS < r["x"] + r["w"]) & (YS >= r["y"]) & (YS < r["y"] + r["h"])
        rho[inside] = r["rho"][b]
    for im in scene["images"]:
        # The picture sample under each point's centre: turned by angle about its top-left corner.
        a = im["angle"] * math.pi / 180.0
        c, s = math.cos(a), math.sin(a)
        px = XS + 0.5 - im["x"]
        py = YS + 0.5 - im["y"]
        u = (c * px + s * py) / im["scale"]
        v = (-s * px + c * py) / im["scale"]
        gh, gw = im["grey"].shape
        inside = (u >= 0) & (u < gw) & (v >= 0) & (v < gh)
        g = im["grey"][np.floor(v[inside]).astype(np.int64), np.floor(u[inside]).astype(np.int64)]
        rho[inside] = im["rho0"][b] + (im["rho1"][b] - im["rho0"][b]) * g / im["maxval"]
    k = scene["k"][b]
    if all(v == 0 for v in k[1:]):
        n = np.full((H, W), float(k[0]))
    else:
        X, Y = np.meshgrid(x, y)
        rr = np.sqrt((X - scene["x0"][b]) ** 2 + (Y - scene["y0"][b]) ** 2)
        n = ((((((k[6] * rr + k[5]) * rr + k[4]) * rr + k[3]) * rr + k[2]) * rr + k[1]) * rr + k[0])
    v = scene["darkDN"] + rho * scene["irradiance"][b] * expo * scene["a0"][b] / n
    q = np.clip(np.floor(v / 16 + 0.5), 0, 4095)
    return (q * 16).astype("<u2")


def decode_tag(frame):
    t = [int(v) >> 4 for v in frame[0, :16]]
    tag = {"magic": t[0], "pipe": t[1], "pulse": t[2] | t[3] << 12, "counter": t[4] | t[5] << 12,
           "shutter": t[6] | t[7] << 12, "gain": t[8], "lines": t[9] | t[10] << 12, "readout": t[11],
           "mode": t[12], "ok": t[0] == MAGIC and sum(t[:15]) % 4096 == t[15]}
    return tag


def check(args):
    scene = load_scene(args.scene)
    try:
        raw = np.fromfile(args.frame, dtype="<u2")
    except OSError as e:
        raise Refusal(f"{args.frame}: {e.strerror}")
    if raw.size != W * H:
        raise Refusal(f"{args.frame}: {raw.size * 2} bytes, not a 2048 x 1536 band frame")
    frame = raw.reshape(H, W)
    tag = decode_tag(frame)
    if not tag["ok"]:
        print(f"{args.frame}: no valid tag in row 0")
        return 1
    want = render(scene, tag["pipe"], tag["shutter"], tag["gain"], tag["lines"], tag["mode"], tag["readout"])
    got = frame.copy()
    got[0, :16] = want[0, :16]
    diff = np.argwhere(got != want)
    if diff.size:
        y, x = diff[0]
        print(f"{args.frame}: differs at x {x} y {y}: {got[y, x]} instead of {want[y, x]} ({len(diff)} samples)")
        return 1
    print(f"ok pipe {tag['pipe']} pulse {tag['pulse']} counter {tag['counter']} S {tag['shutter']} G {tag['gain']}")
    return 0


def render_cmd(args):
    frame = render(load_scene(args.scene), args.pipe, args.shutter, args.gain, args.lines, args.mode, args.readout)
    try:
        frame.tofile(args.out)
    except OSError as e:
        raise Refusal(f"{args.out}: {e.strerror}")
    return 0


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refusal(message)


def main(argv):
    p = Parser(prog="band_scene.py", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", parser_class=Parser)
    c = sub.add_parser("check", help="compare a frame with the frame its tag describes")
    c.add_argument("frame")
    c.add_argument("--scene")
    r = sub.add_parser("render", help="render a frame without its tag")
    r.add_argument("--pipe", type=int, required=True)
    r.add_argument("--shutter", type=int, required=True)
    r.add_argument("--gain", type=int, required=True)
    r.add_argument("--lines", type=int, default=1576)
    r.add_argument("--mode", type=int, default=0, choices=(0, 1))
    r.add_argument("--readout", type=int, default=3)
    r.add_argument("--scene")
    r.add_argument("--out", required=True)
    try:
        args = p.parse_args(argv)
        if args.cmd is None:
            raise Refusal("a command is needed: check or render (--help)")
        return check(args) if args.cmd == "check" else render_cmd(args)
    except Refusal as e:
        print(f"band_scene.py: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
