#!/usr/bin/python3
"""What a simulated hyperspectral camera produced, read with the independent readers.

    report.py RUN [--title TEXT]

RUN is a run directory of simulate.py (the camera root in RUN/camera). The report names each cube on
the storage medium with its lines, bands and size, its header and line log, and what python3-spectral
(through quicklook.py, which also writes RUN/quicklook/<cube>.png) and gdalinfo read, with every error
line a reader printed; each FPV snapshot with what exiftool read; the live view the aircraft received
with what ffprobe decoded; and a summary of every stand-in's journal. It prints the report and keeps it
in RUN/report.txt.

With the scenario's declaration (RUN/expect.json, which simulate.py copies there) it also checks that
the run produced what the scenario must: each cube, in recording order, with its lines from its
duration and line rate within the stated tolerance and none of them dropped by the simulated line
source while the cube was recorded; the snapshots; the live view's frames. A run also falls short when
the program's log has pool or line-drop errors, or a pilot action or stand-in command was answered
with an error.

Exit status 0 when every output was read and nothing fell short; 1 otherwise (the last line of the
report, and one line on standard error, say what is missing); 2 on bad arguments.
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from host import SCALES  # noqa: E402
PYTHON = "/usr/bin/python3"
MEDIUM = os.path.join("mnt", "cf_card")
# Samples and bands of the binning types 0-7.
BINNING_TYPES = [(4096, 2080), (4096, 1040), (2048, 1040), (2048, 520),
                 (1024, 2080), (1024, 1040), (1024, 520), (1024, 260)]
# The program's log lines that tell of lines or pictures lost: an empty memory pool, a line dropped.
LOSS_IN_LOG = re.compile(r"memp_[mc]alloc\b.*\b(error|failed)|\bline\b.*\bdropped\b|\bdropped\b.*\bline\b",
                         re.IGNORECASE)
# The line log's time column: year:month:day-hour:minute:second.millisecond, local time.
LOG_TIME = re.compile(r"^(\d{4}):(\d{2}):(\d{2})-(\d{2}):(\d{2}):(\d{2})\.(\d{3})$")
LOG_TIME_COLUMN = 9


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


def log_seconds(text):
    """Seconds since the epoch of a line-log time (the program writes local time), or None."""
    m = LOG_TIME.match(text.strip())
    if not m:
        return None
    y, mo, d, h, mi, sec, ms = (int(g) for g in m.groups())
    return time.mktime((y, mo, d, h, mi, sec, 0, 0, -1)) + ms / 1000.0


def reader_errors(text):
    """The error and warning lines a reader printed."""
    return [line.strip() for line in text.splitlines() if re.match(r"\s*(ERROR|Warning)\b", line)]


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
        self.missing = []  # one text per shortfall
        self.lost = []  # the shortfalls that are data the camera lost
        self.made = []  # the cubes: (path, header fields, line-log rows)
        self.snapshot_count = 0
        self.live_frames = 0
        self.dropped_at = []  # the programs' clock times (us) of the lines the line source dropped
        self.flight_start = None  # (programs' clock us, GPS seconds) where simulated time starts

    def program_log(self):
        """The program's log lines that tell of lost lines or pictures, counted by text."""
        path = os.path.join(self.run, "logs", "VEX2207.log")
        losses = collections.Counter()
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if LOSS_IN_LOG.search(line):
                        # The log's own time stamp differs line by line; the message counts.
                        losses[re.sub(r"^\[[^]]*\]:?\s*", "", line.strip())] += 1
        except OSError:
            self.say("Program log: none at %s" % self.rel(path))
            return
        self.say("Program log (%s): %s" % (self.rel(path), "no pool or line-drop errors" if not losses else
                                            "%d pool or line-drop errors" % sum(losses.values())))
        for text, n in losses.most_common(5):
            self.say("  %s%s" % (text, " x%d" % n if n > 1 else ""))
        if losses:
            text, n = losses.most_common(1)[0]
            self.missing.append("the program logged %d pool or line-drop errors (%r%s)"
                                % (sum(losses.values()), text, " x%d" % n if n > 1 else ""))
            self.lost.append(self.missing[-1])

    def dropped_while_recording(self, rows):
        """Lines the line source dropped between the cube's first and last line, from the line log's
        times (the flight's GPS time on a simulated camera) and the devices journal's clock times."""
        if self.flight_start is None or len(rows) < 2:
            return 0
        clock_us, utc = self.flight_start
        times = [log_seconds(r[LOG_TIME_COLUMN]) for r in rows if len(r) > LOG_TIME_COLUMN]
        times = [t for t in times if t is not None]
        if len(times) < 2:
            return 0
        first = clock_us + (min(times) - utc) * 1e6
        last = clock_us + (max(times) - utc) * 1e6
        return sum(1 for t in self.dropped_at if first < t < last)

    def captures(self):
        """The cubes grouped by capture: the writer ends a cube at its size limit (1, 5 or 512 GiB)
        and goes on in the next, whose first line follows the full one's last."""
        groups = []
        for dat, h, rows in self.made:
            if groups and self.continues(groups[-1][-1], (dat, h, rows)):
                groups[-1].append((dat, h, rows))
            else:
                groups.append([(dat, h, rows)])
        return groups

    @staticmethod
    def continues(before, after):
        try:
            lines = int(before[1]["lines"])
            line_bytes = int(before[1]["samples"]) * int(before[1]["bands"]) * 2
            same = (before[1]["samples"], before[1]["bands"]) == (after[1]["samples"], after[1]["bands"])
        except (KeyError, ValueError):
            return False
        full = any(lines * line_bytes <= limit < (lines + 1) * line_bytes for limit in (1 << 30, 5 << 30, 512 << 30))
        times = [log_seconds(r[LOG_TIME_COLUMN]) for r in before[2][-2:] + after[2][:1] if len(r) > LOG_TIME_COLUMN]
        if not (same and full and len(times) == 3 and None not in times):
            return False
        # The next cube's first line comes within a few line periods of the full one's last.
        period = max(times[1] - times[0], 0.001)
        return 0 <= times[2] - times[1] <= 5 * period

    def declared(self, expect):
        """Compares what the run made with what the scenario declares."""
        self.say("Declared outputs")
        cubes = expect.get("cubes", [])
        made = self.captures()
        for i, want in enumerate(cubes):
            name = want.get("name", "cube %d" % (i + 1))
            if i >= len(made):
                self.say("  %s: MISSING" % name)
                self.missing.append("%s: no cube (%d of %d declared cubes made)" % (name, len(made), len(cubes)))
                continue
            parts = made[i]
            dat, h = parts[0][0], parts[0][1]
            rows = [r for part in parts for r in part[2]]
            lines, low, high = self.expected_lines(want, h)
            got, whole = 0, True
            for part_dat, part_h, _ in parts:
                try:
                    n = int(part_h.get("lines", "-1"))
                    whole = whole and os.path.getsize(part_dat) == n * int(part_h["samples"]) * int(part_h["bands"]) * 2
                    got += n
                except (ValueError, KeyError):
                    got, whole = -1, False
                    break
            if len(parts) > 1:
                dat = "%s and %d more (%s)" % (self.rel(dat), len(parts) - 1,
                                               ", ".join(os.path.basename(p[0]) for p in parts[1:]))
            else:
                dat = self.rel(dat)
            dropped = self.dropped_while_recording(rows)
            faults = []
            if not low <= got <= high:
                faults.append("%d lines, %s" % (got, "expected %g" % lines if low == high else
                                                 "expected %d to %d" % (low, high)))
            if not whole:
                faults.append("the data file does not hold the header's lines")
            if len(rows) != got:
                faults.append("%d line-log rows for %d lines" % (len(rows), got))
            if dropped:
                faults.append("%d line%s dropped by the line source while it was recorded"
                              % (dropped, "" if dropped == 1 else "s"))
            self.say("  %s: %s, %d line%s (%s)%s" % (name, dat, got, "" if got == 1 else "s",
                                                     "expected %g" % lines if low == high else
                                                     "expected %d to %d" % (low, high),
                                                     "" if not faults else ": SHORT, " + "; ".join(faults)))
            if faults:
                self.missing.append("%s (%s): %s" % (name, os.path.basename(parts[0][0]), "; ".join(faults)))
                if got < low or dropped:
                    self.lost.append(self.missing[-1])
        for parts in made[len(cubes):]:
            self.say("  %s: NOT DECLARED" % self.rel(parts[0][0]))
            self.missing.append("a cube the scenario does not declare: %s" % os.path.basename(parts[0][0]))
        want = expect.get("snapshots")
        if want is not None:
            self.say("  snapshots: %d (expected %d)" % (self.snapshot_count, want))
            if self.snapshot_count != want:
                self.missing.append("%d snapshots, expected %d" % (self.snapshot_count, want))
        want = expect.get("liveViewFrames")
        if want is not None:
            self.say("  live view: %d frames (expected at least %d)" % (self.live_frames, want))
            if self.live_frames < want:
                self.missing.append("the live view: %d frames, expected at least %d" % (self.live_frames, want))

    @staticmethod
    def expected_lines(want, h):
        """The declared lines of a cube and the tolerated range."""
        if "lines" in want:
            n = int(want["lines"])
            tol = int(want.get("tolerance", 0))
            return n, n - tol, n + tol
        rate = want.get("lineRate", 0)
        if isinstance(rate, list):
            # A rate per binning type: the type the cube's samples and bands name.
            try:
                kind = BINNING_TYPES.index((int(h.get("samples", 0)), int(h.get("bands", 0))))
                rate = rate[kind]
            except (ValueError, IndexError):
                rate = 0
        lines = float(want.get("seconds", 0)) * rate
        tol = float(want.get("toleranceSeconds", 0)) * rate
        return lines, int(-(-(lines - tol) // 1)), int((lines + tol) // 1)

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
            rows = self.line_log_rows(dat)
            self.made.append((dat, h, rows))
            self.say("  %s: %s samples x %s lines x %s bands, %s, data type %s, %s; line log: %d row%s"
                     % (self.rel(dat), h.get("samples", "?"), h.get("lines", "?"), h.get("bands", "?"),
                        h.get("interleave", "?"), h.get("data type", "?"), size_text(size),
                        len(rows), "" if len(rows) == 1 else "s"))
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
                # The cube reads; what the reader could not take of the header is shown, not hidden.
                for line in reader_errors(err):
                    self.say("      gdalinfo said: %s" % line)
            else:
                self.reader(False, "gdalinfo: %s" % first_line(err or out))

    @staticmethod
    def wavelengths(text):
        w = text.split()
        return "none" if w[0] == "0" else "%s from %s to %s nm" % tuple(w[:3])

    @staticmethod
    def line_log_rows(dat):
        """The rows (lists of fields) of the cube's block in the line logs of its folder."""
        block = re.search(r"_(\d{4})\.dat$", dat)
        if not block:
            return []
        rows = []
        folder = os.path.dirname(dat)
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".txt"):
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    fields = line.rstrip("\n").split(",")
                    if fields[0] == block.group(1):
                        rows.append(fields)
        return rows

    def snapshots(self):
        jpgs = self.outputs(".jpg")
        self.snapshot_count = len(jpgs)
        self.say("Snapshots (%d)" % len(jpgs))
        if not jpgs:
            self.say("  none")
        for jpg in jpgs:
            self.say("  %s: %s" % (self.rel(jpg), size_text(os.path.getsize(jpg))))
            status, out, err = run(["exiftool", "-j", "-n", "-ImageWidth", "-ImageHeight", "-Make", "-Model",
                                    "-DateTimeOriginal", "-GPSLatitude", "-GPSLongitude", "-GPSAltitude",
                                    "-Error", "-Warning", jpg])
            try:
                e = json.loads(out)[0] if status == 0 else None
            except (ValueError, IndexError):
                e = None
            if e and e.get("Warning"):
                self.say("    exiftool said: Warning: %s" % e["Warning"])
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
        self.live_frames = 0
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
            self.live_frames = int(s.get("nb_read_frames") or 0)
            self.reader(True, "ffprobe: %s %sx%s, %s frames decoded"
                        % (s.get("codec_name"), s.get("width"), s.get("height"), s.get("nb_read_frames")))
            # At "-v error" whatever ffprobe prints besides its answer is an error of the stream.
            errors = err.strip().splitlines()
            for line in errors[:5]:
                self.say("      ffprobe said: %s" % line.strip())
            if len(errors) > 5:
                self.say("      ffprobe said %d more lines" % (len(errors) - 5))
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
            if str(result).startswith("error"):
                self.missing.append("the command server answered %r with %s" % (cmd, result))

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
        self.dropped_at = [e.get("clock_us", 0) for e in lines if e.get("index", -1) < 0]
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
            if str(e.get("note", "")).startswith("error"):
                self.missing.append("the pilot's %r at %.2f s was answered %s"
                                    % (e.get("line", "?"), e.get("simUs", 0) / 1e6, e.get("note")))
        for e in entries:
            if e.get("op") == "DjiCore_ApplicationStart" and "clockUs" in e:
                self.flight_start = (int(e["clockUs"]), int(e["utcStart"]))
        try:
            with open(os.path.join(self.root, "sim", "psdk", "findings.jsonl"), "rb") as f:
                findings = [json.loads(raw) for raw in f if raw.strip()]
        except (OSError, ValueError):
            findings = []
        self.say("    findings: %s" % ("none" if not findings else
                                       "; ".join("%s: %s" % (f.get("check"), f.get("detail")) for f in findings[:5])))


def keep_up(scale):
    """What a run that lost data at time scale scale says about the host, with the option that helps."""
    return "the host could not keep up at time scale %g; a slower clock gives it time: --time-scale %g" % (
        scale, next((x for x in SCALES if x <= scale / 2), SCALES[-1]))


def main(argv):
    parser = Arguments(prog="report", description="Reports what a simulated hyperspectral camera produced.")
    parser.add_argument("run", help="run directory of simulate.py (the camera root in RUN/camera)")
    parser.add_argument("--title", default="", help="what the run was, for the first line")
    parser.add_argument("--time-scale", type=float, metavar="X",
                        help="the run's time scale: when lines were lost, the last line says that the host "
                             "could not keep up and which --time-scale would help")
    parser.add_argument("--expect", metavar="FILE",
                        help="the scenario's declaration of its outputs (default: RUN/expect.json when there)")
    args = parser.parse_args(argv)
    if not os.path.isdir(os.path.join(args.run, "camera")):
        parser.error("no camera root at %s" % os.path.join(args.run, "camera"))
    expect = None
    expect_path = args.expect or os.path.join(args.run, "expect.json")
    if args.expect or os.path.exists(expect_path):
        try:
            with open(expect_path, encoding="utf-8") as f:
                expect = json.load(f)
            if not isinstance(expect, dict):
                raise ValueError("not a JSON object")
        except (OSError, ValueError) as e:
            sys.stderr.write("report: cannot read the declaration %s: %s\n" % (expect_path, e))
            return 2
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
    r.program_log()
    r.say()
    if expect is not None:
        r.declared(expect)
        r.say()
    r.say("Read %d outputs with the independent readers, %d failed." % (r.read, r.failed))
    if r.failed:
        r.missing.insert(0, "%d of %d outputs could not be read" % (r.failed, r.read))
    r.say("Missing: %s." % "; ".join(r.missing) if r.missing else "Nothing missing.")
    text = "\n".join(r.lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(r.run, "report.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    if r.missing:
        sys.stderr.write("report: missing: %s\n" % "; ".join(r.missing))
        if r.lost and args.time_scale:
            sys.stderr.write("report: %s: %s\n" % (r.lost[0], keep_up(args.time_scale)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
