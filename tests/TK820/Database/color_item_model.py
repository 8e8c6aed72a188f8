#!/usr/bin/python3
"""Model of the camera's index palettes, written apart from the camera's code: reads a raw colour bar
and prints the palette, scale labels and sampled slots the camera must build for a value range."""

import argparse
import struct
import sys


def cdiv(a, b):
    """Integer division that truncates toward zero, as the camera's arithmetic does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def read_bar(path, width, height):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != width * height * 4:
        raise ValueError(f"{path}: {len(data)} bytes, not {width} x {height} pixels")
    bar = []
    for (p,) in struct.iter_unpack("<I", data):
        # R in bits 0-7, G 8-15, B 16-23; bars without alpha are opaque.
        bar.append((p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF, 255))
    return bar


def palette(bar, width, height, u, d, level_max):
    level = u - d
    room = level_max - level
    g = 1 if room == 0 else cdiv(80, room)
    if g == 0:
        g = 1
    lev = 100 if abs(u) >= 10 or abs(d) >= 10 else 10
    if u > 9:
        v, w = u / 100, d / 100
    else:
        v, w = u / 10, d / 10
    labels = ["%.2f" % x for x in (v, v - 0.25 * (v - w), v - 0.5 * (v - w), v - 0.75 * (v - w), w)]
    start = level if abs(d) >= level_max else 0

    slots, colours = [], {}
    for k, value in enumerate(range(u, d, -1)):
        slot = value - 1 if value > max(d, 0) else abs(value) + lev
        slots.append(slot)
        colours[slot] = bar[k * (height // level) * width]
    entries, y = [], 150
    for j in range(level_max):
        if start + j in colours:
            entries.append(colours[start + j])
        else:
            entries.append((y, y, y, 255))
            y = 150 if y + g >= 231 else y + g
    return {"level": level, "grey": g, "scale": lev, "start": start, "labels": labels, "slots": slots,
            "entries": entries}


class Parser(argparse.ArgumentParser):
    def error(self, message):
        """Bad arguments: one line and exit status 2."""
        self.exit(2, f"color_item_model: {message}\n")


def main():
    ap = Parser(description=__doc__)
    ap.add_argument("bar", help="raw colour bar: little-endian 32-bit pixels, R in the low byte")
    ap.add_argument("width", type=int)
    ap.add_argument("height", type=int)
    ap.add_argument("u", type=int, help="top of the range, hundredths")
    ap.add_argument("d", type=int, help="bottom of the range, hundredths (d < u)")
    ap.add_argument("levelMax", type=int, help="palette entries")
    ap.add_argument("--zone", nargs=2, type=int, metavar=("TOTAL", "INDEX"),
                    help="use only horizontal zone INDEX of TOTAL equal zones of the bar")
    a = ap.parse_args()
    if a.width < 1 or a.height < 1 or a.d >= a.u or a.levelMax < 1:
        ap.error("need a bar of at least one pixel, d < u and levelMax >= 1")
    try:
        bar = read_bar(a.bar, a.width, a.height)
    except (OSError, ValueError) as e:
        print(f"color_item_model: {e}", file=sys.stderr)
        return 1
    height = a.height
    if a.zone:
        total, index = a.zone
        if total < 1 or not 0 <= index < total or height // total == 0:
            ap.error("the zone lies outside the bar")
        height //= total
        bar = bar[index * height * a.width:(index + 1) * height * a.width]
    p = palette(bar, a.width, height, a.u, a.d, a.levelMax)
    print("level", p["level"])
    print("grey", p["grey"])
    print("scale", p["scale"])
    print("start", p["start"])
    print("labels", *p["labels"])
    print("slots", *p["slots"])
    for e in p["entries"]:
        print("entry", *e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
