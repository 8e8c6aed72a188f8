#!/usr/bin/python3
"""Rebuilds the ENVI header of a hyperspectral cube that was cut off before its block closed.

The camera writes a block's header (.hdr) only when the block closes; a camera switched off or killed
while recording leaves the .dat and its line log (.txt) but no header. The line log holds one row per
line written, after the line itself, so the lines with a row are the whole lines of the cube. This
tool counts the block's rows, checks that the .dat holds that many whole lines, and writes the header
"<name>.hdr" beside the .dat (BIL, 16-bit unsigned, little-endian), so that ENVI readers open the cube
with every line that has its row. A line written without its row (the last moment before the cut) is
left out.

usage: cube_header.py DAT [--binning TYPE] [--log TXT] [--wavelengths FILE] [--out HDR] [--force]

  DAT               the cube, "HSC_<date>_VEP2207_<block>.dat"
  --binning TYPE    the camera's binning type 0-7 (samples 4096 / spatial, bands 2080 / spectral
                    factor); found from the .dat's size and the row count when only one type fits
  --log TXT         the line log; by default the "HSC_*.txt" file beside the .dat holding rows of this
                    block (column Blocks_num)
  --wavelengths FILE the camera's band file of the type ("<spatial>-<spectral>.txt": the start line,
                    then one centre wavelength in nm per band), for the header's wavelength list
  --out HDR         where to write (default: the .dat's name with .hdr)
  --force           replace an existing header

Prints one line on what it wrote. Exit status: 0 written; 1 the files do not make a cube (more rows
than whole lines, more than one line beyond the rows, rows out of order, no rows, a band file of
another length, an existing header without --force); 2 bad arguments.
"""

import argparse
import glob
import os
import re
import sys

# Spatial and spectral factor of each binning type.
BINNING = [(1, 1), (1, 2), (2, 2), (2, 4), (4, 1), (4, 2), (4, 4), (4, 8)]
FULL_SAMPLES, FULL_BANDS = 4096, 2080
HEADER_ROW = "Blocks_num,"
DAT_NAME = re.compile(r"^HSC_\d{8}_VEP2207_(\d+)\.dat$")


class Refused(Exception):
    """The files do not make a cube; the text says why."""


class Usage(Exception):
    """A bad command line; the text says what."""


def geometry(binning):
    s, k = BINNING[binning]
    return FULL_SAMPLES // s, FULL_BANDS // k


def columns(row):
    """A row's columns: split at the commas outside brackets (the irradiance lists hold commas)."""
    out, depth, cur = [], 0, []
    for c in row:
        if c == "[":
            depth += 1
        elif c == "]":
            depth -= 1
        if c == "," and depth == 0:
            out.append("".join(cur))
            cur = []
        else:
            cur.append(c)
    out.append("".join(cur))
    return out


def block_rows(path, block):
    """The Lines_num of the rows of one block, in file order. A last row without its line end was cut
    off while it was written and does not count."""
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", errors="replace")
    rows = text.split("\n")
    rows.pop()  # the text after the last line end: empty, or a row cut off
    numbers = []
    for row in rows:
        row = row.rstrip("\r")
        if not row or row.startswith(HEADER_ROW):
            continue
        cols = columns(row)
        try:
            if int(cols[0]) == block:
                numbers.append(int(cols[1]))
        except (ValueError, IndexError):
            raise Refused("%s: a row that is no line record: %.60s" % (path, row))
    return numbers


def find_log(dat, block):
    folder = os.path.dirname(os.path.abspath(dat))
    holding = [p for p in sorted(glob.glob(os.path.join(folder, "HSC_*.txt"))) if block_rows(p, block)]
    if not holding:
        raise Refused("no line log beside %s has rows of block %d (give --log)" % (dat, block))
    if len(holding) > 1:
        raise Refused("rows of block %d are in %s (choose one with --log)" % (block, ", ".join(holding)))
    return holding[0]


def wavelengths(path, bands):
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            values = [line.strip() for line in f if line.strip()]
    except OSError as e:
        raise Usage("--wavelengths: %s" % e)
    values = values[1:]  # the start line
    if len(values) != bands:
        raise Refused("%s lists %d wavelengths for %d bands" % (path, len(values), bands))
    for v in values:
        try:
            float(v)
        except ValueError:
            raise Refused("%s: not a wavelength: %s" % (path, v))
    return values


def choose_binning(size, rows, given):
    if given is not None:
        return given
    fits = sorted({geometry(b) for b in range(len(BINNING))
                   if rows * geometry(b)[0] * geometry(b)[1] * 2 <= size
                   <= (rows + 1) * geometry(b)[0] * geometry(b)[1] * 2})
    if len(fits) != 1:
        raise Refused("%d rows and %d bytes fit %s binning types: give --binning" %
                      (rows, size, "several" if fits else "no"))
    return next(b for b in range(len(BINNING)) if geometry(b) == fits[0])


def header_text(samples, lines, bands, binning, log, waves):
    s, k = BINNING[binning]
    h = ["ENVI",
         "description = {Header rebuilt from the line log %s}" % os.path.basename(log),
         "samples = %d" % samples,
         "lines = %d" % lines,
         "bands = %d" % bands,
         "header offset = 0",
         "file type = ENVI Standard",
         "data type = 12",
         "interleave = bil",
         "sensor type = VEP2207",
         "byte order = 0"]
    if waves:
        h += ["wavelength units = Nanometers", "wavelength = {%s}" % ", ".join(waves)]
    h.append("binning = %d*%d" % (s, k))
    return "".join(line + "\r\n" for line in h)


def rebuild(args):
    dat = args.dat
    m = DAT_NAME.match(os.path.basename(dat))
    if not m:
        raise Usage("%s is not a cube name (HSC_<date>_VEP2207_<block>.dat)" % dat)
    if not os.path.isfile(dat):
        raise Usage("no such file: %s" % dat)
    block = int(m.group(1))
    out = args.out or dat[:-len(".dat")] + ".hdr"
    if os.path.exists(out) and not args.force:
        raise Refused("%s exists (--force replaces it)" % out)
    log = args.log or find_log(dat, block)
    numbers = block_rows(log, block)
    if not numbers:
        raise Refused("%s has no rows of block %d" % (log, block))
    if numbers != list(range(1, len(numbers) + 1)):
        raise Refused("%s: the rows of block %d are not numbered 1 to %d in order" % (log, block, len(numbers)))
    rows = len(numbers)
    size = os.path.getsize(dat)
    binning = choose_binning(size, rows, args.binning)
    samples, bands = geometry(binning)
    line_bytes = samples * bands * 2
    whole = size // line_bytes
    if whole < rows:
        raise Refused("%s holds %d whole lines of %d bytes, its log %d rows" % (dat, whole, line_bytes, rows))
    if size - rows * line_bytes > line_bytes:
        raise Refused("%s holds %d whole lines of %d bytes, more than one beyond its log's %d rows" %
                      (dat, whole, line_bytes, rows))
    waves = wavelengths(args.wavelengths, bands) if args.wavelengths else []
    part = out + ".part"
    with open(part, "w", newline="") as f:
        f.write(header_text(samples, rows, bands, binning, log, waves))
    os.replace(part, out)
    rest = size - rows * line_bytes
    print("%s: samples %d, bands %d, lines %d%s" % (out, samples, bands, rows, "; the .dat holds %d bytes more (a line "
                                                     "without its row), left out" % rest if rest else ""))


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(message + " (see --help)")


def main(argv):
    p = Parser(prog="cube_header.py", add_help=False)
    p.add_argument("dat")
    p.add_argument("--binning", type=int, choices=range(len(BINNING)), metavar="TYPE")
    p.add_argument("--log")
    p.add_argument("--wavelengths")
    p.add_argument("--out")
    p.add_argument("--force", action="store_true")
    if any(a in ("-h", "--help") for a in argv):
        sys.stdout.write(__doc__.strip() + "\n")
        return 0
    try:
        rebuild(p.parse_args(argv))
    except Usage as e:
        sys.stderr.write("cube_header.py: %s\n" % e)
        return 2
    except (Refused, OSError) as e:
        sys.stderr.write("cube_header.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
