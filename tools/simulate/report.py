#!/usr/bin/python3
"""What a simulated hyperspectral camera produced, read with the independent readers.

    report.py RUN [--title TEXT]

RUN is a run directory of simulate.py (the camera root in RUN/camera). The report names each cube on
the storage medium with its lines, bands and size, its header and line log, and what python3-spectral
(through quicklook.py, which also writes RUN/quicklook/<cube>.png) and gdalinfo read; each FPV snapshot
with what exiftool read; the live view the aircraft received with what ffprobe decoded; and a summary
of every stand-in's journal. It prints the report and keeps it in RUN/report.txt. Exit status 0 when
every output was read, 1 when one could not be (the last line says how many), 2 on bad arguments.
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
MEDIUM = os.path.join("mnt", "cf_card")


class Arguments(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, "report: %s (see --help)\n" % message)


def run(argv):
    """(status, standard output, standard error); status -1 when the program is missing."""
    try:
        p = subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=300)
    except (OSError, subprocess.TimeoutExpired) as e:
        return -1, "", str(e)
    return p.returncode, p.stdout, p.stderr


def first_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else "no output"


def size_text(n):
    if n >= 1 << 20:
        return "%.1f MB" % (n / float(1 << 20))
    if n >= 1 << 10:
        return "%.1f KB" % (n / float(1 << 10))
    return "%d bytes" % n


def journal(root, name):
    entries = []
    try:
        with open(os.path.join(root, "sim", "journal", name + ".jsonl"), "rb") as f:
            for raw in f:
                try:
                    entries.append(json.loads(raw))
                except ValueError:
                    pass
    except OSError:
        return None
    return entries


def header_fields(path):
    """The ENVI header's fields, the braces' contents as text."""
    text = open(path, encoding="utf-8", errors="replace").read()
    fields = {}
    for m in re.finditer(r"^\s*([^=\r\n]+?)\s*=\s*(\{[^}]*\}|[^\r\n]*)", text, re.M):
        fields[m.group(1).strip().lower()] = m.group(2).strip()
    return fields


class Report:
    def __init__(self, run_dir):
        self.run = run_dir
        self.root = os.path.join(run_dir, "camera")
        self.lines = []
        self.read = 0
        self.failed = 0

    def say(self, text=""):
        self.lines.append(text)

    def reader(self, ok, text):
        self.read += 1
        if not ok:
            self.failed += 1
        self.say("    %s%s" % ("" if ok else "FAILED ", text))

    def rel(self, path):
        return os.path.relpath(path, self.run)

    def outputs(self, suffix):
        found = []
        for folder, _, files in os.walk(os.path.join(self.root, MEDIUM)):
            found += [os.path.join(folder, n) for n in files if n.endswith(suffix)]
        return sorted(found)

    def cubes(self):
        dats = self.outputs(".dat")
        self.say("Cubes (%d)" % len(dats))
        if not dats:
            self.say("  none")
        looks = os.path.join(self.run, "quicklook")
        os.makedirs(looks, exist_ok=True)
        for dat in dats:
            hdr = dat[:-4] + ".hdr"
            size = os.path.getsize(dat)
            if not os.path.exists(hdr):
                self.say("  %s: %s, no header" % (self.rel(dat), size_text(size)))
                self.reader(False, "no header: no reader can open the cube")
                continue
            h = header_fields(hdr)
            self.say("  %s: %s samples x %s lines x %s bands, %s, data type %s, %s%s"
                     % (self.rel(dat), h.get("samples", "?"), h.get("lines", "?"), h.get("bands", "?"),
                        h.get("interleave", "?"), h.get("data type", "?"), size_text(size),
                        self.line_log(dat, h)))
            png = os.path.join(looks, os.path.basename(dat)[:-4] + ".png")
            status, out, err = run([PYTHON, os.path.join(HERE, "quicklook.py"), hdr, dat, png])
            facts = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
            if status == 0:
                self.reader(True, "python3-spectral: %s lines x %s samples x %s bands of %s, %s; wavelengths %s"
                            % (*facts.get("shape", "? ? ?").split(), facts.get("dtype", "?"),
                               facts.get("interleave", "?"), self.wavelengths(facts.get("wavelengths", "0"))))
                self.say("    quick look: %s (%s x %s; red, green, blue at %s)"
                         % (self.rel(png), *facts.get("png", "? ? ?").split()[1:], facts.get("rgb", "?")))
            else:
                self.reader(False, "python3-spectral: %s" % first_line(err or out))
            status, out, err = run(["gdalinfo", "-json", dat])
            try:
                g = json.loads(out) if status == 0 else None
            except ValueError:
                g = None
            if g:
                self.reader(True, "gdalinfo: %s, %d x %d, %d bands"
                            % (g.get("driverShortName", "?"), g["size"][0], g["size"][1], len(g.get("bands", []))))
            else:
                self.reader(False, "gdalinfo: %s" % first_line(err or out))

    @staticmethod
    def wavelengths(text):
        w = text.split()
        return "none" if w[0] == "0" else "%s from %s to %s nm" % tuple(w[:3])

    def line_log(self, dat, h):
        """The rows of the cube's block in the line logs of its folder."""
        block = re.search(r"_(\d{4})\.dat$", dat)
        if not block:
            return ""
        rows = 0
        folder = os.path.dirname(dat)
        for name in os.listdir(folder):
            if not name.endswith(".txt"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.split(",", 1)[0] == block.group(1):
                        rows += 1
        return "; line log: %d row%s" % (rows, "" if rows == 1 else "s")

    def snapshots(self):
        jpgs = self.outputs(".jpg")
        self.say("Snapshots (%d)" % len(jpgs))
        if not jpgs:
            self.say("  none")
        for jpg in jpgs:
            self.say("  %s: %s" % (self.rel(jpg), size_text(os.path.getsize(jpg))))
            status, out, err = run(["exiftool", "-j", "-n", "-ImageWidth", "-ImageHeight", "-Make", "-Model",
                                    "-DateTimeOriginal", "-GPSLatitude", "-GPSLongitude", "-GPSAltitude",
                                    "-Error", jpg])
            try:
                e = json.loads(out)[0] if status == 0 else None
            except (ValueError, IndexError):
                e = None
            if e and "Error" not in e:
                gps = ("GPS %.6f, %.6f, %.1f m" % (e["GPSLatitude"], e["GPSLongitude"], e.get("GPSAltitude", 0))
                       if "GPSLatitude" in e and "GPSLongitude" in e else "no GPS")
                self.reader(True, "exiftool: %sx%s JPEG, %s %s, taken %s, %s"
                            % (e.get("ImageWidth", "?"), e.get("ImageHeight", "?"), e.get("Make", "?"),
                               e.get("Model", "?"), e.get("DateTimeOriginal", "?"), gps))
            else:
                self.reader(False, "exiftool: %s" % (e.get("Error") if e else first_line(err or out)))

    def live_view(self):
        path = os.path.join(self.root, "sim", "psdk", "liveview.h264")
        self.say("Live view")
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            self.say("  %s: none" % self.rel(path))
            self.reader(False, "ffprobe: no live view reached the aircraft")
            return
        self.say("  %s: %s" % (self.rel(path), size_text(os.path.getsize(path))))
        status, out, err = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "json", path])
        try:
            s = json.loads(out)["streams"][0] if status == 0 else None
        except (ValueError, KeyError, IndexError):
            s = None
        if s:
            self.reader(True, "ffprobe: %s %sx%s, %s frames decoded"
                        % (s.get("codec_name"), s.get("width"), s.get("height"), s.get("nb_read_frames")))
        else:
            self.reader(False, "ffprobe: %s" % first_line(err or out))

    def journals(self):
        self.say("Journals (sim/journal/)")
        for name, summary in (("command_server", self.command_server), ("led_service", self.led_service),
                              ("mcu_sim", self.mcu_sim), ("devices", self.devices), ("rockit", self.rockit),
                              ("psdk", self.psdk)):
            entries = journal(self.root, name)
            if entries is None:
                self.say("  %s: no journal" % name)
            else:
                summary(entries)

    def command_server(self, entries):
        commands = [e for e in entries if e.get("event") == "command"]
        self.say("  command_server: %d commands" % len(commands))
        counted = collections.Counter((e.get("cmd", "?"), e.get("result", "?")) for e in commands)
        for (cmd, result), n in counted.items():
            self.say("    %s (%s)%s" % (cmd, result, " x%d" % n if n > 1 else ""))

    def led_service(self, entries):
        words = [e for e in entries if e.get("event") == "word"]
        self.say("  led_service: %d status words" % len(words))
        runs = []
        for e in words:
            if runs and runs[-1][0] == e.get("hex"):
                runs[-1][1] += 1
            else:
                runs.append([e.get("hex"), 1, e.get("bits")])
        for hexword, n, bits in runs[:12]:
            self.say("    %s (bits %s)%s" % (hexword, bits, " x%d" % n if n > 1 else ""))
        if len(runs) > 12:
            self.say("    ... %d more changes" % (len(runs) - 12))

    def mcu_sim(self, entries):
        frames = collections.Counter("0x%02X" % e.get("cmd", 0) for e in entries if e.get("event") == "frame")
        sent = sum(1 for e in entries if e.get("event") == "sent")
        links = sorted({e.get("link", "?") for e in entries if e.get("event") == "frame"})
        self.say("  mcu_sim (DLS): %d frames from the camera on %s (%s), %d sent"
                 % (sum(frames.values()), ", ".join(links) or "no link",
                    ", ".join("%s x%d" % kv for kv in sorted(frames.items())), sent))

    def devices(self, entries):
        starts = [e for e in entries if e.get("device") == "fpga" and e.get("event") == "start"]
        lines = [e for e in entries if e.get("device") == "video0" and e.get("event") == "line"]
        delivered = sum(1 for e in lines if e.get("index", -1) >= 0)
        drops = collections.Counter(e.get("note", "?") for e in lines if e.get("index", -1) < 0)
        skipped = sum(e.get("lines", 0) for e in entries if e.get("event") == "skipped")
        self.say("  devices: line sensor started %d times; %d lines delivered, %d dropped%s, %d skipped"
                 % (len(starts), delivered, sum(drops.values()),
                    " (%s)" % ", ".join("%s x%d" % kv for kv in drops.items()) if drops else "", skipped))
        for e in starts:
            self.say("    start: %s" % ", ".join("%s %s" % (k, v) for k, v in e.items()
                                                if k not in ("event", "seq", "t_ns", "tid", "thread", "device")))

    def rockit(self, entries):
        out = collections.Counter(e.get("chn") for e in entries if e.get("event") == "venc.out")
        dropped = collections.Counter(e.get("reason") for e in entries if e.get("event") == "venc.drop")
        frames = sum(1 for e in entries if e.get("event") == "vi.frame")
        self.say("  rockit: %d FPV frames; encoded %s; dropped %s"
                 % (frames, ", ".join("channel %s x%d" % kv for kv in sorted(out.items())) or "nothing",
                    ", ".join("%s x%d" % kv for kv in dropped.items()) or "none"))

    def psdk(self, entries):
        actions = [e for e in entries if e.get("op") == "action"]
        rotations = [e for e in entries if e.get("op", "").startswith("DjiXPort_Rotate")]
        self.say("  psdk (aircraft): %d pilot actions, %d XPort rotations" % (len(actions), len(rotations)))
        for e in actions:
            self.say("    %7.2f s  %s: %s" % (e.get("simUs", 0) / 1e6, e.get("line", "?"), e.get("note", "?")))
        try:
            with open(os.path.join(self.root, "sim", "psdk", "findings.jsonl"), "rb") as f:
                findings = [json.loads(raw) for raw in f if raw.strip()]
        except (OSError, ValueError):
            findings = []
        self.say("    findings: %s" % ("none" if not findings else
                                       "; ".join("%s: %s" % (f.get("check"), f.get("detail")) for f in findings[:5])))


def main(argv):
    parser = Arguments(prog="report", description="Reports what a simulated hyperspectral camera produced.")
    parser.add_argument("run", help="run directory of simulate.py (the camera root in RUN/camera)")
    parser.add_argument("--title", default="", help="what the run was, for the first line")
    args = parser.parse_args(argv)
    if not os.path.isdir(os.path.join(args.run, "camera")):
        parser.error("no camera root at %s" % os.path.join(args.run, "camera"))
    r = Report(os.path.abspath(args.run))
    r.say("VEX2207 on a simulated camera%s: %s" % (", " + args.title if args.title else "", r.run))
    r.say()
    r.cubes()
    r.say()
    r.snapshots()
    r.say()
    r.live_view()
    r.say()
    r.journals()
    r.say()
    r.say("Read %d outputs with the independent readers, %d failed." % (r.read, r.failed))
    text = "\n".join(r.lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(r.run, "report.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    if r.failed:
        sys.stderr.write("report: %d of %d outputs could not be read\n" % (r.failed, r.read))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
