"""What the TK820 survey produced, read with the independent readers (for tk820.py's report).

Each output class is read by its own reader, and a reader's failure, an output that differs from what
the camera writes, or one missing or short of the scenario's declaration (expect.json) is a fault:

- each capture whole: its five band files (raw TIFFs in IMG_SET_, reflectance JPEGs in IMG_REF_) and
  its colour JPEG, by capture index;
- band TIFFs: exiftool -validate (no error, exactly the warnings the camera's tag tables cause),
  tiffinfo and gdalinfo (the band sensor's size, one 16-bit sample);
- JPEGs (colour pictures and reflectance bands): exiftool -validate as above, djpeg decodes them;
- the XMP packet of every picture (exiftool -xmp -b) with xmllint;
- each folder's trigger.kml with xmllint and ogrinfo: one point per colour JPEG of the folder, each at
  a position of the DLS's track;
- the MP4 recordings with ffprobe: H.264, 1920 x 1080, time base 1/90000, the recorder's frame rate,
  as many frames as the recorder wrote (its "build mp4file mp4FrameCnt" line);
- the stream the user server received with ffprobe: H.264 at the live stream's size, as many frames
  as the sink counted, no gap and no bad packet;
- the live-view and index preview pictures the web client fetched, with djpeg;
- the shared status block as the web client read it while the program ran;
- the transmission's progress rows with sqlite3: every group with the host.
"""

import concurrent.futures
import json
import os
import re
import subprocess

# exiftool -validate's warnings on the camera's pictures: every one is caused by the camera's tag
# tables, which stored pictures and the tools reading them rely on (as tests/TK820/Exif lists them).
GPS_VERSION_WARNINGS = ["GPS tag %s requires GPSVersionID 2.0.0.0 or higher" % t for t in (
    "0x0006 GPSAltitude", "0x0005 GPSAltitudeRef", "0x000b GPSDOP", "0x0002 GPSLatitude", "0x0001 GPSLatitudeRef",
    "0x0004 GPSLongitude", "0x0003 GPSLongitudeRef", "0x000d GPSSpeed", "0x000c GPSSpeedRef")]
BOTH_WARNINGS = [
    "Non-standard format (undef) for IFD0 0x02bc ApplicationNotes",
    "Non-standard format (int16u) for ExifIFD 0x8833 ISOSpeed",
]
TIFF_WARNINGS = sorted(GPS_VERSION_WARNINGS + BOTH_WARNINGS + [
    "Missing required TIFF ExifIFD tag 0xa000 FlashpixVersion",
    "Missing required TIFF ExifIFD tag 0xa001 ColorSpace",
    "Missing required TIFF IFD0 tag 0x011a XResolution",
    "Missing required TIFF IFD0 tag 0x011b YResolution",
    "Missing required TIFF GPS tag 0x001b GPSProcessingMethod",
])
JPEG_WARNINGS = sorted(GPS_VERSION_WARNINGS + BOTH_WARNINGS + [
    "[minor] Non-standard XMP at JPEG-APP1-IFD0-XMP",
    "Missing required JPEG ExifIFD tag 0x9101 ComponentsConfiguration",
    "Missing required JPEG ExifIFD tag 0xa000 FlashpixVersion",
    "Missing required JPEG ExifIFD tag 0xa001 ColorSpace",
    "Missing required JPEG ExifIFD tag 0xa002 ExifImageWidth",
    "Missing required JPEG ExifIFD tag 0xa003 ExifImageHeight",
    "[minor] IFD0 tag 0x0100 ImageWidth is not allowed in JPEG",
    "[minor] IFD0 tag 0x0101 ImageHeight is not allowed in JPEG",
    "[minor] Missing required JPEG IFD0 tag 0x0213 YCbCrPositioning",
])
# The IMX265 band sensors' frame, and the colour sensor's picture.
BAND_SIZE = (2048, 1536)
RGB_SIZE = (4056, 3040)
# Pictures of the live stream and of the recorders: the encoder channels' 1920 x 1080 (the camera root's
# VideoResolution 3). Every recording plays at the rate its encoder channel puts out.
VIDEO_SIZE = (1920, 1080)
MP4_RATE = "25/1"
# The live-view pictures: the colour channel's and the index channel's JPEG sizes.
PREVIEW_SIZES = {"rgbPhoto": RGB_SIZE, "indexPhoto": (1024, 768)}
TRACK_TOLERANCE_DEG = 1e-6
BANDS = 5
# A capture's files: TK820_0001_RGB.jpg and TK820_0001_ 450nm.tif in IMG_SET_, TK820_REF_0001_ 450nm.jpg
# in IMG_REF_; grey-board shots ("(greyboard)") have no colour picture and are no capture.
CAPTURE_FILE = re.compile(r"TK820_(?:REF_)?(\d+)_(?:(RGB)\.jpg|\s*(\d+)nm\.(?:tif|jpg))$")
# Faults by what they mean, the first shown first: pictures lost, a recording or stream short of its
# frames, then the rest (often a side effect of the first two).
LOST, SHORT, OTHER = range(3)


def run(argv, binary=False):
    """(status, standard output, standard error); status -1 when the program is missing."""
    try:
        p = subprocess.run(argv, capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return -1, b"" if binary else "", str(e)
    out = p.stdout if binary else p.stdout.decode(errors="replace")
    return p.returncode, out, p.stderr.decode(errors="replace")


def first_line(text):
    lines = [x.strip() for x in text.splitlines() if x.strip()]
    return lines[0] if lines else "no output"


def each(paths, read):
    """read(path) for every path, several at a time (each reader is a process of its own)."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        return list(pool.map(read, paths))


class Outputs:
    def __init__(self, run_dir, root, expect, actions, program_log):
        self.run_dir = run_dir
        self.root = root
        self.medium = os.path.join(root, "mnt", "udisk")
        self.expect = expect
        self.actions = actions
        self.program_log = program_log
        self.lines = []
        self.faults = []  # (kind, text)

    def say(self, text):
        self.lines.append(text)

    def fault(self, text, kind=OTHER):
        self.faults.append((kind, text))

    def rel(self, path):
        return os.path.relpath(path, self.medium)

    def files(self, pattern):
        out = []
        if os.path.isdir(self.medium):
            for folder in sorted(os.listdir(self.medium)):
                path = os.path.join(self.medium, folder)
                if folder.startswith(("IMG_SET_", "IMG_REF_")) and os.path.isdir(path):
                    out += [os.path.join(path, n) for n in sorted(os.listdir(path)) if re.search(pattern, n)]
        return out

    # ---- pictures

    def validate(self, paths, want):
        """exiftool -validate over the pictures in one run: {path: (problems, size)}."""
        found = {}
        if not paths:
            return found
        status, out, err = run(["exiftool", "-a", "-s", "-validate", "-warning", "-error", "-ImageSize"] + paths)
        if status < 0:
            return {p: (["exiftool: " + err], None) for p in paths}
        # exiftool heads each file's lines with its name when it reads more than one.
        current = paths[0] if len(paths) == 1 else None
        got = {current: ([], [], None)} if current else {}
        for line in out.splitlines():
            if line.startswith("======== "):
                current = line[9:].strip()
                got[current] = ([], [], None)
            elif current is not None:
                key, _, value = line.partition(":")
                key, value = key.strip(), value.strip()
                if key == "Warning":
                    got[current][0].append(value)
                elif key == "Error":
                    got[current][1].append(value)
                elif key == "ImageSize":
                    got[current] = (got[current][0], got[current][1], value)
        for p in paths:
            if p not in got:
                found[p] = (["exiftool read nothing: %s" % first_line(err)], None)
                continue
            warnings, errors, size = got[p]
            problems = ["error: " + e for e in errors]
            extra = sorted(set(warnings) - set(want))
            missing = sorted(set(want) - set(warnings))
            problems += ["unexpected warning: " + w for w in extra] + ["expected warning missing: " + w for w in missing]
            found[p] = (problems, size)
        return found

    def captures(self):
        """Each capture by index: five band files of its folder's type and the colour JPEG."""
        if not os.path.isdir(self.medium):
            self.say("captures: none")
            return
        for folder in sorted(os.listdir(self.medium)):
            path = os.path.join(self.medium, folder)
            if not folder.startswith(("IMG_SET_", "IMG_REF_")) or not os.path.isdir(path):
                continue
            kind = "band TIFFs" if folder.startswith("IMG_SET_") else "band JPEGs"
            found = {}  # index: [band wavelengths, colour picture]
            for name in os.listdir(path):
                m = CAPTURE_FILE.match(name)
                if m:
                    got = found.setdefault(m.group(1), [set(), False])
                    if m.group(2):
                        got[1] = True
                    else:
                        got[0].add(m.group(3))
            short = ["%s (%s%d of %d %s)" % (idx, "" if rgb else "no colour JPEG, ", len(bands), BANDS, kind)
                     for idx, (bands, rgb) in sorted(found.items()) if len(bands) < BANDS or not rgb]
            listed = ", ".join(short)
            self.say("captures in %s: %d, %s" % (folder, len(found), "%d short: %s" % (len(short), listed) if short
                                                 else "each with %d %s and its colour JPEG" % (BANDS, kind)))
            if short:
                self.fault("%s: %d of %d captures lost pictures: %s" % (folder, len(short), len(found), listed), LOST)

    def band_tiffs(self):
        tiffs = self.files(r"nm\.tif$")
        want = int(self.expect.get("minTIF", 0))
        self.say("band TIFFs: %d (expected at least %d)" % (len(tiffs), want))
        if len(tiffs) < want:
            self.fault("%d band TIFFs, expected at least %d" % (len(tiffs), want), LOST)
        if not tiffs:
            return
        exif = self.validate(tiffs, TIFF_WARNINGS)

        def read(path):
            problems = list(exif[path][0])
            status, out, err = run(["tiffinfo", path])
            text = out + err
            m = re.search(r"Image Width: (\d+) Image Length: (\d+)", text)
            if status != 0 or not m:
                problems.append("tiffinfo: %s" % first_line(err or out))
            else:
                if (int(m.group(1)), int(m.group(2))) != BAND_SIZE:
                    problems.append("tiffinfo: %s x %s" % (m.group(1), m.group(2)))
                if "Bits/Sample: 16" not in text or "Samples/Pixel: 1" not in text:
                    problems.append("tiffinfo: not one 16-bit sample a pixel")
            status, out, err = run(["gdalinfo", "-json", path])
            try:
                info = json.loads(out)
                bands = info.get("bands", [])
                if tuple(info.get("size", [])) != BAND_SIZE or len(bands) != 1 or bands[0].get("type") != "UInt16":
                    problems.append("gdalinfo: %s, %d bands of %s" % (info.get("size"), len(bands),
                                                                      ",".join(b.get("type", "?") for b in bands)))
            except ValueError:
                problems.append("gdalinfo: %s" % first_line(err or out))
            return path, problems

        bad = [(p, problems) for p, problems in each(tiffs, read) if problems]
        self.say("  exiftool -validate: %s; tiffinfo and gdalinfo: %s" % (
            "no error, the %d expected warnings" % len(TIFF_WARNINGS)
            if not any(exif[p][0] for p in tiffs) else "see below",
            "%d x %d, one 16-bit band" % BAND_SIZE if not bad else "see below"))
        self.problems(bad)

    def jpegs(self):
        jpegs = self.files(r"\.jpg$")
        want = int(self.expect.get("minJPG", 0))
        rgb = sum(p.endswith("_RGB.jpg") for p in jpegs)
        self.say("JPEGs: %d (expected at least %d): %d colour pictures, %d reflectance bands"
                 % (len(jpegs), want, rgb, len(jpegs) - rgb))
        if len(jpegs) < want:
            self.fault("%d JPEGs, expected at least %d" % (len(jpegs), want), LOST)
        if not jpegs:
            return
        exif = self.validate(jpegs, JPEG_WARNINGS)

        def read(path):
            problems, size = exif[path]
            problems = list(problems)
            expected = RGB_SIZE if path.endswith("_RGB.jpg") else BAND_SIZE
            if size != "%dx%d" % expected:
                problems.append("exiftool: size %s, not %dx%d" % (size, expected[0], expected[1]))
            status, _, err = run(["djpeg", "-outfile", os.devnull, path])
            if status != 0 or err.strip():
                problems.append("djpeg: %s" % first_line(err))
            return path, problems

        bad = [(p, problems) for p, problems in each(jpegs, read) if problems]
        self.say("  exiftool -validate: %s; djpeg: %s" % (
            "no error, the %d expected warnings" % len(JPEG_WARNINGS)
            if not any(exif[p][0] for p in jpegs) else "see below",
            "every one decoded (colour %dx%d, bands %dx%d)" % (RGB_SIZE + BAND_SIZE) if not bad else "see below"))
        self.problems(bad)

    def xmp(self):
        pictures = self.files(r"nm\.tif$|\.jpg$")
        if not pictures:
            return
        folder = os.path.join(self.run_dir, "xmp")
        # One exiftool run per picture folder writes each packet to a file of its own.
        by_folder = {}
        for path in pictures:
            by_folder.setdefault(os.path.basename(os.path.dirname(path)), []).append(path)
        failed = []
        for name, paths in by_folder.items():
            os.makedirs(os.path.join(folder, name), exist_ok=True)
            status, out, err = run(["exiftool", "-q", "-b", "-XMP", "-w!", os.path.join(folder, name, "%f_%e.xmp")]
                                   + paths)
            if status != 0:
                failed.append("exiftool -xmp -b: %s" % first_line(err or out))
        bad = []
        packets = []
        for path in pictures:
            base, ext = os.path.splitext(os.path.basename(path))
            packet = os.path.join(folder, os.path.basename(os.path.dirname(path)), "%s_%s.xmp" % (base, ext[1:]))
            try:
                with open(packet, "rb") as f:
                    data = f.read()
            except OSError:
                bad.append((path, failed[:1] or ["exiftool -xmp -b: no XMP packet"]))
                continue
            # The packet up to its padding's first zero byte.
            with open(packet, "wb") as f:
                f.write(data.split(b"\0", 1)[0])
            packets.append((path, packet))
        if packets:
            status, out, err = run(["xmllint", "--noout"] + [p for _, p in packets])
            if status != 0:
                complaints = (err or out).splitlines()
                for path, packet in packets:
                    said = [x for x in complaints if x.startswith(packet + ":")]
                    if said:
                        bad.append((path, ["xmllint: %s" % said[0][len(packet) + 1:].strip()]))
                if not bad:
                    bad.append((packets[0][0], ["xmllint: %s" % first_line(err or out)]))
        self.say("XMP packets: %d (exiftool -xmp -b, in %s), xmllint: %s"
                 % (len(pictures), os.path.relpath(folder, self.run_dir),
                    "every one well-formed" if not bad else "see below"))
        self.problems(bad)

    def problems(self, bad):
        for path, problems in bad[:5]:
            self.say("    %s: %s" % (self.rel(path), "; ".join(problems)))
        if len(bad) > 5:
            self.say("    ... %d more" % (len(bad) - 5))
        for path, problems in bad:
            self.fault("%s: %s" % (self.rel(path), problems[0]))

    # ---- the track

    def track_positions(self):
        """(longitude, latitude) in degrees of the DLS's track: the GPS reports the scenario sets."""
        out = []
        for a in self.actions:
            m = re.match(r"set dls gps (\{.*\})$", str(a.get("mcu", "")))
            if m:
                try:
                    gps = json.loads(m.group(1))
                    out.append((gps["longitude"] / 1e7, gps["latitude"] / 1e7))
                except (ValueError, KeyError):
                    pass
        try:
            with open(os.path.join(self.root, "sim", "mcu_sim.json"), encoding="utf-8") as f:
                for d in json.load(f).get("devices", []):
                    gps = d.get("reports", {}).get("gps")
                    if gps and "latitude" in gps and "longitude" in gps:
                        out.append((gps["longitude"] / 1e7, gps["latitude"] / 1e7))
        except (OSError, ValueError, AttributeError):
            pass
        return out

    def kml(self):
        kmls = self.files(r"^trigger\.kml$")
        if not kmls:
            self.say("trigger.kml: none")
            if self.expect.get("kml"):
                self.fault("no trigger.kml")
            return
        track = self.track_positions()
        for kml in kmls:
            folder = os.path.dirname(kml)
            rgb = len([n for n in os.listdir(folder) if n.endswith("_RGB.jpg")])
            problems = []
            status, out, err = run(["xmllint", "--noout", kml])
            if status != 0:
                problems.append("xmllint: %s" % first_line(err or out))
            status, out, err = run(["ogrinfo", "-ro", "-al", "-q", kml])
            points = []
            for m in re.finditer(r"LINESTRING Z? ?\(([^)]*)\)|POINT Z? ?\(([^)]*)\)", out):
                for xyz in (m.group(1) or m.group(2)).split(","):
                    v = xyz.split()
                    points.append((float(v[0]), float(v[1])))
            if status != 0:
                problems.append("ogrinfo: %s" % first_line(err or out))
            elif len(points) != rgb:
                problems.append("ogrinfo: %d points for %d colour pictures" % (len(points), rgb))
            off = [p for p in points if not any(abs(p[0] - t[0]) <= TRACK_TOLERANCE_DEG and
                                                abs(p[1] - t[1]) <= TRACK_TOLERANCE_DEG for t in track)]
            if off:
                problems.append("ogrinfo: %d points off the DLS track, first %.7f,%.7f" % (len(off), off[0][0], off[0][1]))
            self.say("%s: xmllint %s, ogrinfo %d points for %d colour pictures%s"
                     % (self.rel(kml), "ok" if status == 0 and not any(p.startswith("xmllint") for p in problems)
                        else "failed", len(points), rgb, ", all on the DLS track" if points and not off else ""))
            for p in problems:
                self.say("    " + p)
                self.fault("%s: %s" % (self.rel(kml), p))

    # ---- video

    def recorder_frames(self):
        """{board path of an MP4 file: records the recorder wrote}, from the program's log."""
        out = {}
        try:
            with open(self.program_log, encoding="utf-8", errors="replace") as f:
                current = None
                for line in f:
                    m = re.search(r"mp4FilePath:(\S+)", line)
                    if m:
                        current = m.group(1)
                    m = re.search(r"build mp4file mp4FrameCnt = (\d+)!", line)
                    if m and current is not None and int(m.group(1)) > 0:
                        out[current] = int(m.group(1))
                        current = None
        except OSError:
            pass
        return out

    @staticmethod
    def probe(path, count="frames"):
        status, out, err = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_" + count, "-show_entries",
                                "stream=codec_name,width,height,r_frame_rate,time_base,duration,nb_read_" + count,
                                "-of", "json", path])
        try:
            streams = json.loads(out).get("streams", [])
        except ValueError:
            streams = []
        if status != 0 or not streams:
            return None, first_line(err or out)
        return streams[0], err.strip()

    def mp4(self):
        files = self.files(r"\.mp4$")
        want = int(self.expect.get("minMP4", 0))
        least = int(self.expect.get("mp4MinFrames", 1))
        written = self.recorder_frames()
        self.say("MP4 recordings: %d (expected at least %d)" % (len(files), want))
        if len(files) < want:
            self.fault("%d MP4 recordings, expected at least %d" % (len(files), want), SHORT)
        for path in files:
            rate = MP4_RATE
            s, said = self.probe(path)
            board = "/mnt/udisk/" + self.rel(path)
            problems = []  # (kind, text)
            if s is None:
                problems.append((OTHER, "ffprobe: %s" % said))
            else:
                frames = int(s.get("nb_read_frames", 0))
                # A short recording comes first: ffprobe's frame rate, guessed from a few frames, follows from it.
                if frames < least:
                    problems.append((SHORT, "a short recording: %d frames, expected at least %d" % (frames, least)))
                if board in written and frames != written[board]:
                    problems.append((SHORT, "ffprobe: %d frames, the recorder wrote %d" % (frames, written[board])))
                if s.get("codec_name") != "h264" or (s.get("width"), s.get("height")) != VIDEO_SIZE:
                    problems.append((OTHER, "ffprobe: %s %sx%s"
                                     % (s.get("codec_name"), s.get("width"), s.get("height"))))
                if s.get("time_base") != "1/90000" or s.get("r_frame_rate") != rate:
                    problems.append((OTHER, "ffprobe: time base %s, %s frames a second, not 1/90000 and %s"
                                     % (s.get("time_base"), s.get("r_frame_rate"), rate)))
                # A file the end of the run cut off may state no duration; one that does must fit its rate.
                if s.get("duration") not in (None, "N/A") and abs(float(s["duration"]) - frames / 25.0) >= 1e-3:
                    problems.append((OTHER, "ffprobe: %s s for %d frames, not frames / 25" % (s["duration"], frames)))
                if said:
                    problems.append((OTHER, "ffprobe said: %s" % first_line(said)))
                self.say("  %s: ffprobe: %s %sx%s, time base %s, %s frames a second, %d frames (the recorder wrote %s)"
                         % (self.rel(path), s.get("codec_name"), s.get("width"), s.get("height"), s.get("time_base"),
                            s.get("r_frame_rate"), frames, written.get(board, "?")))
            for kind, p in problems:
                self.say("    " + p)
                self.fault("%s: %s" % (self.rel(path), p), kind)

    def stream(self):
        path = os.path.join(self.root, "sim", "user_server", "stream.h264")
        want = self.expect.get("stream")
        try:
            with open(os.path.join(self.run_dir, "stream.json"), encoding="utf-8") as f:
                answer = json.load(f).get("answer", "")
        except (OSError, ValueError):
            answer = ""
        counts = dict(kv.split("=", 1) for kv in answer.split()[1:] if "=" in kv)
        if not os.path.isfile(path):
            self.say("received stream: none")
            if want:
                self.fault("no stream received")
            return
        least = int(want.get("minFrames", 1)) if isinstance(want, dict) else 1
        # The raw stream's packets are its access units: counting them needs no decoding.
        s, said = self.probe(path, "packets")
        problems = []  # (kind, text)
        if s is None:
            problems.append((OTHER, "ffprobe: %s" % said))
        else:
            frames = int(s.get("nb_read_packets", 0))
            self.say("received stream (sim/user_server/stream.h264): ffprobe: %s %sx%s, %d frames; the sink: %s"
                     % (s.get("codec_name"), s.get("width"), s.get("height"), frames, answer or "no answer"))
            if frames < least:
                problems.append((SHORT, "%d frames received, expected at least %d" % (frames, least)))
            for k in ("gaps", "lost", "bad"):
                if counts.get(k, "0") != "0":
                    problems.append((SHORT, "the sink counted %s %s" % (counts[k], k)))
            if s.get("codec_name") != "h264" or (s.get("width"), s.get("height")) != VIDEO_SIZE:
                problems.append((OTHER, "ffprobe: %s %sx%s" % (s.get("codec_name"), s.get("width"), s.get("height"))))
            if str(frames) != counts.get("frames"):
                problems.append((OTHER, "ffprobe read %d frames, the sink counted %s"
                                 % (frames, counts.get("frames", "none"))))
            if said:
                problems.append((OTHER, "ffprobe said: %s" % first_line(said)))
        for kind, p in problems:
            self.say("    " + p)
            self.fault("stream: %s" % p, kind)

    # ---- the web side

    def previews(self):
        folder = os.path.join(self.run_dir, "preview")
        names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        want = self.expect.get("previews", [])
        for family in want:
            if not any(family in n for n in names):
                self.fault("no %s picture fetched" % family)
        for n in names:
            path = os.path.join(folder, n)
            status, out, err = run(["djpeg", "-pnm", path], binary=True)
            m = re.match(rb"P[56]\s+(\d+)\s+(\d+)", out)
            family = next((f for f in PREVIEW_SIZES if f in n), None)
            size = (int(m.group(1)), int(m.group(2))) if m else None
            self.say("preview %s: djpeg %s" % (n, "%d x %d" % size if status == 0 and size else first_line(err)))
            if status != 0 or size is None:
                self.fault("preview %s: djpeg: %s" % (n, first_line(err)))
            elif family and size != PREVIEW_SIZES[family]:
                self.fault("preview %s: %d x %d, not %d x %d" % ((n,) + size + PREVIEW_SIZES[family]))

    def block(self):
        try:
            with open(os.path.join(self.run_dir, "block.json"), encoding="utf-8") as f:
                got = json.load(f)
        except (OSError, ValueError):
            got = {"status": -1, "err": "not read"}
        try:
            block = json.loads(got.get("out", "")) if got.get("status") == 0 else None
        except ValueError:
            block = None
        if block is None:
            self.say("shared status block (web client): %s" % first_line(got.get("err", "") or got.get("out", "")))
            if self.expect.get("block"):
                self.fault("the shared status block was not read: %s" % first_line(got.get("err", "")))
            return
        self.say("shared status block (web client): %d bytes; storage %s of %s MiB free, write enable %s; DLS %s "
                 "(connected %s), GPS %.7f,%.7f"
                 % (block.get("size", 0), block.get("storageFreeMiB"), block.get("storageTotalMiB"),
                    block.get("storageWriteEnable"), block.get("dlsSN", ""), block.get("dlsConnectStatus"),
                    block.get("gpsLongitude", 0) / 1e7, block.get("gpsLatitude", 0) / 1e7))
        if block.get("size") != 504:
            self.fault("the shared status block is %s bytes, not 504" % block.get("size"))
        if self.expect.get("block") and block.get("dlsConnectStatus") != 1:
            self.fault("the shared status block shows no DLS")

    # ---- the transmission

    def progress(self, expected):
        db = os.path.join(self.root, "opt", "zel", "config", "config.db")
        status, out, err = run(["sqlite3", "-readonly", db,
                                "SELECT item || '=' || value FROM config WHERE item LIKE 'Trans%' ORDER BY rowid;"])
        rows = dict(x.split("=", 1) for x in out.split() if "=" in x)
        self.say("progress rows (sqlite3): %s" % (" ".join("%s=%s" % kv for kv in rows.items())
                                                 if status == 0 else first_line(err)))
        if status != 0:
            self.fault("sqlite3 cannot read %s: %s" % (db, first_line(err)))
        elif self.expect.get("transmitted") and any(rows.get(k) != v for k, v in expected.items()):
            self.fault("progress rows %s, expected %s once every group is with the host"
                       % (" ".join("%s=%s" % kv for kv in rows.items()),
                          " ".join("%s=%s" % kv for kv in expected.items())))


def read_outputs(run_dir, root, expect, actions, program_log, expected_progress):
    """(report lines, faults, data lost) of reading every output: the faults of lost pictures first, then
    those of short recordings and streams (together the data lost), then the rest."""
    o = Outputs(run_dir, root, expect, actions, program_log)
    o.captures()
    o.band_tiffs()
    o.jpegs()
    o.xmp()
    o.kml()
    o.mp4()
    o.stream()
    o.previews()
    o.block()
    o.progress(expected_progress)
    faults = sorted(o.faults, key=lambda f: f[0])
    return o.lines, [text for _, text in faults], [text for kind, text in faults if kind != OTHER]
