#!/usr/bin/python3
"""The simulation's report on run directories made here: a run that made what its scenario declares
passes and shows what a reader could not take; every kind of shortfall fails it with one line naming
what is missing. And the time scale the simulate command picks, or refuses, for a binning type."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
REPORT = os.path.join(SOURCE, "tools", "simulate", "report.py")
SIMULATE = os.path.join(SOURCE, "tools", "simulate", "simulate.py")
sys.path.insert(0, os.path.join(SOURCE, "tools", "simulate"))
import host  # noqa: E402
import report  # noqa: E402
import simulate  # noqa: E402
import tk820  # noqa: E402
import tk820_outputs  # noqa: E402

SAMPLES, BANDS = 4, 2080  # a header whose wavelength line is longer than gdalinfo takes
UTC_START = 1704499190
CLOCK_START_US = 250000  # the programs' clock when simulated time starts
HEAD = "Blocks_num,Lines_num,Roll_C,Pitch_C,Yaw_C,Latitude,Longitude,RelativeAlt,AbsoluteAlt,Time,RealSpeed\n"
EXPECT = {"cubes": [{"name": "the shot", "lines": 1},
                    {"name": "the sweep", "seconds": 10, "lineRate": 5, "toleranceSeconds": 0.5}],
          "snapshots": 0, "liveViewFrames": 5}


class Run:
    """A run directory as simulate.py leaves it: the medium's cubes and line log, the journals, the
    program's log and the declaration."""

    def __init__(self, path):
        self.path = path
        self.medium = os.path.join(path, "camera", "mnt", "cf_card", "IMG_SET_000")
        self.journals = os.path.join(path, "camera", "sim", "journal")
        os.makedirs(self.medium)
        os.makedirs(self.journals)
        os.makedirs(os.path.join(path, "logs"))
        self.rows = []
        self.psdk = [{"event": "call", "op": "DjiCore_ApplicationStart", "clockUs": CLOCK_START_US,
                      "utcStart": UTC_START, "result": 0}]
        self.lines = []  # the devices journal's line events
        self.log = "program started\n"
        self.expect = EXPECT

    def cube(self, block, start_s, lines, rate):
        """A cube of lines at rate from simulated second start_s, with its header and rows."""
        name = os.path.join(self.medium, "HSC_20240105_VEP2207_%04d" % block)
        with open(name + ".dat", "wb") as f:
            f.write(b"\0" * (SAMPLES * BANDS * 2 * lines))
        wavelengths = ", ".join("%.2f" % (400 + i * 0.2885) for i in range(BANDS))
        with open(name + ".hdr", "w") as f:
            f.write("ENVI\nsamples = %d\nlines = %d\nbands = %d\nheader offset = 0\nfile type = ENVI Standard\n"
                    "data type = 12\ninterleave = bil\nbyte order = 0\nwavelength = {%s}\n"
                    % (SAMPLES, lines, BANDS, wavelengths))
        for n in range(lines):
            t = UTC_START + start_s + n / rate
            stamp = time.strftime("%Y:%m:%d-%H:%M:%S", time.localtime(int(t))) + ".%03d" % round(t % 1 * 1000)
            self.rows.append("%04d,%d,0,0,0,30,120,15,65,%s,0\n" % (block, n + 1, stamp))

    def dropped(self, sim_s):
        self.lines.append({"event": "line", "device": "video0", "index": -1, "note": "no buffer queued",
                           "clock_us": CLOCK_START_US + int(sim_s * 1e6)})

    def write(self):
        with open(os.path.join(self.medium, "HSC_20240105_VEXSIM0001_0001.txt"), "w") as f:
            f.write(HEAD + "".join(self.rows))
        for name, entries in (("psdk", self.psdk), ("devices", self.lines)):
            with open(os.path.join(self.journals, name + ".jsonl"), "w") as f:
                f.write("".join(json.dumps(e) + "\n" for e in entries))
        with open(os.path.join(self.path, "logs", "VEX2207.log"), "w") as f:
            f.write(self.log)
        with open(os.path.join(self.path, "expect.json"), "w") as f:
            json.dump(self.expect, f)
        # Five frames of live view, as the aircraft keeps them.
        live = os.path.join(self.path, "camera", "sim", "psdk", "liveview.h264")
        os.makedirs(os.path.dirname(live), exist_ok=True)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=64x64:rate=5", "-t", "1", "-c:v", "libx264", "-f", "h264", live], check=True)

    def report(self, *more):
        self.write()
        return subprocess.run(["/usr/bin/python3", REPORT, self.path] + list(more), capture_output=True, text=True)


class Report(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.run = Run(os.path.join(self.dir, "run"))
        self.run.cube(1, 3.0, 1, 5)
        self.run.cube(2, 15.0, 51, 5)
        self.run.dropped(2.0)  # before the shot and after the sweep: no cube lost a line
        self.run.dropped(30.0)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_a_run_as_declared_passes_and_shows_the_readers_error_lines(self):
        r = self.run.report()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("the sweep: camera/mnt/cf_card/IMG_SET_000/HSC_20240105_VEP2207_0002.dat, 51 lines "
                      "(expected 48 to 52)", r.stdout)
        self.assertIn("gdalinfo said: ERROR", r.stdout)
        self.assertTrue(r.stdout.endswith("Nothing missing.\n"), r.stdout)

    def test_every_shortfall_fails_the_run_and_is_named_in_one_line(self):
        run = self.run
        # A third cube the run never made, the sweep shorter than declared by more than the tolerance,
        # a line the source dropped while the sweep was recorded, pool errors in the program's log, a
        # pilot action refused, a snapshot and live view frames missing.
        run.expect = {"cubes": [EXPECT["cubes"][0], dict(EXPECT["cubes"][1], seconds=11),
                                {"name": "the capture by altitude", "lines": 9}],
                      "snapshots": 1, "liveViewFrames": 6}
        run.dropped(20.1)
        run.log += "[2026/12/14 18:04:12]: Sensor0 vicap, memp_calloc error!\n" * 3
        run.psdk.append({"event": "call", "op": "action", "simUs": 31000000, "line": "widget 1 0",
                         "note": "error handler returned 1"})
        r = run.report()
        self.assertEqual(r.returncode, 1, r.stdout)
        says = "; ".join([
            "the pilot's 'widget 1 0' at 31.00 s was answered error handler returned 1",
            "the program logged 3 pool or line-drop errors ('Sensor0 vicap, memp_calloc error!' x3)",
            "the sweep (HSC_20240105_VEP2207_0002.dat): 51 lines, expected 53 to 57; "
            "1 line dropped by the line source while it was recorded",
            "the capture by altitude: no cube (2 of 3 declared cubes made)",
            "0 snapshots, expected 1",
            "the live view: 5 frames, expected at least 6"])
        self.assertEqual(r.stderr, "report: missing: %s\n" % says)
        self.assertTrue(r.stdout.endswith("Missing: %s.\n" % says), r.stdout)


    def test_lost_lines_end_the_report_with_the_time_scale_that_would_help(self):
        self.run.dropped(20.1)  # while the sweep was recorded
        r = self.run.report("--time-scale", "2")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(r.stderr.splitlines()[-1],
                         "report: the sweep (HSC_20240105_VEP2207_0002.dat): 1 line dropped by the line source while "
                         "it was recorded: the host could not keep up at time scale 2; a slower clock gives it time: "
                         "--time-scale 1")


class Split(unittest.TestCase):
    """A capture that outgrows the writer's cube size limit goes on in the next cube: one capture."""

    @staticmethod
    def part(lines, first_s, samples=2048, bands=1040):
        header = {"lines": str(lines), "samples": str(samples), "bands": str(bands)}
        rows = []
        for n in range(lines):
            t = UTC_START + first_s + n / 40.0
            stamp = time.strftime("%Y:%m:%d-%H:%M:%S", time.localtime(int(t))) + ".%03d" % round(t % 1 * 1000)
            rows.append(["0003", str(n + 1), "0", "0", "0", "30", "120", "50", "0", stamp])
        return ("x.dat", header, rows)

    def test_a_full_cube_and_the_one_right_after_it_are_one_capture(self):
        full = self.part(252, 38.0)  # 252 lines of 4259840 bytes: the next would pass 1 GiB
        self.assertTrue(report.Report.continues(full, self.part(28, 38.0 + 252 / 40.0)))
        self.assertFalse(report.Report.continues(self.part(251, 38.0), self.part(28, 38.0 + 251 / 40.0)),
                         "a cube short of the limit ended with its capture")
        self.assertFalse(report.Report.continues(full, self.part(28, 45.0)), "a later capture")
        self.assertFalse(report.Report.continues(full, self.part(28, 38.0 + 252 / 40.0, 1024)), "another binning")


class TimeScale(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_the_default_is_the_highest_scale_the_host_keeps_up_with(self):
        picked = {}
        for binning in range(8):
            args = simulate.parse_args(["--binning", str(binning), "--run", os.path.join(self.dir, "r")])
            self.assertIsNone(args.time_scale, "chosen once the host was measured")
            picked[binning] = args.time_scale_ceiling
            self.assertEqual(bool(args.time_scale_note), args.time_scale_ceiling < simulate.DEFAULT_TIME_SCALE)
        self.assertEqual(picked[7], simulate.DEFAULT_TIME_SCALE)
        # Larger lines, or more of them a second, never get a faster clock.
        for slower, faster in ((0, 1), (1, 2), (2, 3), (4, 5), (5, 6), (6, 7), (0, 4), (4, 7)):
            self.assertLessEqual(picked[slower], picked[faster], (slower, faster))
        self.assertIn("the highest a host keeps up with at binning type 0",
                      simulate.parse_args(["--binning", "0", "--run", os.path.join(self.dir, "r")]).time_scale_note)

    def test_a_faster_scale_is_refused_with_the_reason(self):
        for binning, scale in ((3, "5"), (7, "100")):
            r = subprocess.run(["/usr/bin/python3", SIMULATE, "--binning", str(binning), "--time-scale", scale,
                                "--run", os.path.join(self.dir, "r")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 2)
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            self.assertIn("time scale %s is too fast for binning type %d" % (scale, binning), r.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.dir, "r")))


class CommandLine(unittest.TestCase):
    """The command line is checked before anything is installed, built or made, and a refusal says what
    to do instead."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_answers(self):
        blocker = os.path.join(self.dir, "file")
        open(blocker, "w").close()
        run = os.path.join(self.dir, "run")
        cases = [
            (["--program", "tk820", "--check", "--run", run], 0, ""),
            (["--program", "Vex2207", "--check", "--run", run], 0, ""),
            (["--scenario", "tk820", "--run", run], 2, "is a TK820 scenario: add --program TK820"),
            (["--program", "TK820", "--scenario", "survey", "--run", run], 2,
             "is a VEX2207 scenario: add --program VEX2207"),
            (["--run", os.path.join(blocker, "run")], 2, "cannot be made: %s is not a directory" % blocker),
            (["--run", "/proc/zel-simulate-run"], 2, "cannot be made: /proc is not writable"),
        ]
        for argv, status, said in cases:
            with self.subTest(argv=argv):
                r = subprocess.run(["/usr/bin/python3", SIMULATE] + argv, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(said, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1 if status else 0, r.stderr)
                self.assertFalse(os.path.exists(run))

    def test_the_script_refuses_a_bad_option_before_installing(self):
        r = subprocess.run([os.path.join(SOURCE, "scripts", "simulate"), "--time-scale", "fast"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, "simulate: argument --time-scale: not a number: 'fast' (see --help)\n")

    def test_the_reflectance_check_runs_as_a_command(self):
        r = subprocess.run([os.path.join(SOURCE, "tools", "simulate", "tk820_reflectance.py"), "--help"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("reflectance", r.stdout)

    def test_help_describes_both_cameras_and_their_time_scales(self):
        r = subprocess.run([os.path.join(SOURCE, "scripts", "simulate"), "--help"], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = " ".join(r.stdout.split())
        for said in ("the hyperspectral VEX2207", "the multispectral TK820",
                     "scripts/simulate without options flies both", "2 for VEX2207", "1 for TK820"):
            self.assertIn(said, text)


class HostMeasure(unittest.TestCase):
    """The time scale follows what the host sustains when the run starts: its synced writes and the share
    of its cores that other work leaves."""

    def test_the_scale_is_the_lowest_that_writes_and_cpu_allow(self):
        saved = host.synced_writes, host.cpu_share
        self.addCleanup(setattr, host, "synced_writes", saved[0])
        self.addCleanup(setattr, host, "cpu_share", saved[1])
        # (blocks written a second, share of the cores left, the scale at a default of 2 and 20 blocks a second)
        for writes, share, scale in ((1000, 0.95, 2), (1000, 0.45, 1), (40, 1.0, 1), (10, 1.0, 0.25),
                                     (1000, 0.04, 0.08), (1, 0.01, 0.05)):
            host.synced_writes = lambda directory, block, w=writes: w
            host.cpu_share = lambda s=share: s
            with self.subTest(writes=writes, share=share):
                got, why = host.choose(2.0, 532480, 20, "/nonexistent")
                self.assertEqual(got, scale)
                self.assertIn("time scale %g (default 2)" % scale, why)

    def test_the_measurements_run_here_and_leave_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertGreater(host.synced_writes(d, 1 << 20, seconds=0.2), 0)
            self.assertEqual(os.listdir(d), [])
        self.assertTrue(0 < host.cpu_share(0.2) <= 1)


class Tk820Captures(unittest.TestCase):
    """A capture is whole with its five band files and its colour JPEG; a capture that lost pictures is
    named, and is the first fault, ahead of a short recording and of what follows from either."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.medium = os.path.join(self.dir, "camera", "mnt", "udisk")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def files(self, folder, names):
        os.makedirs(os.path.join(self.medium, folder), exist_ok=True)
        for n in names:
            open(os.path.join(self.medium, folder, n), "wb").close()

    @staticmethod
    def capture(idx, ref=False, bands=(450, 555, 660, 720, 840), rgb=True):
        band = "TK820_REF_%04d_%dnm.jpg" if ref else "TK820_%04d_%dnm.tif"
        return [band % (idx, b) for b in bands] + (["TK820_%04d_RGB.jpg" % idx] if rgb else [])

    def read(self, expect):
        root = os.path.join(self.dir, "camera")
        return tk820_outputs.read_outputs(self.dir, root, expect, [], os.path.join(self.dir, "TK820.log"), {})

    def test_each_capture_is_checked_whole_by_index(self):
        grey = ["TK820_0001_(greyboard)%dnm.tif" % b for b in (450, 555, 660, 720, 840)]
        self.files("IMG_SET_000", grey + self.capture(1) + self.capture(2, bands=(450, 555, 660, 720)))
        # As the user found it: the colour JPEGs kept, every band JPEG lost; and one capture without colour.
        self.files("IMG_REF_000", self.capture(3, ref=True) + self.capture(4, ref=True, bands=()) +
                   self.capture(5, ref=True, bands=()) + self.capture(6, ref=True, rgb=False))
        lines, faults, lost = self.read({"minJPG": 10})
        self.assertIn("captures in IMG_SET_000: 2, 1 short: 0002 (4 of 5 band TIFFs)", lines)
        self.assertIn("captures in IMG_REF_000: 4, 3 short: 0004 (0 of 5 band JPEGs), 0005 (0 of 5 band JPEGs), "
                      "0006 (no colour JPEG, 5 of 5 band JPEGs)", lines)
        self.assertEqual(faults[:2], [
            "IMG_REF_000: 3 of 4 captures lost pictures: 0004 (0 of 5 band JPEGs), 0005 (0 of 5 band JPEGs), "
            "0006 (no colour JPEG, 5 of 5 band JPEGs)",
            "IMG_SET_000: 1 of 2 captures lost pictures: 0002 (4 of 5 band TIFFs)"])
        self.assertEqual(lost, faults[:2])
        # The count line says what it counts.
        self.assertIn("JPEGs: 15 (expected at least 10): 5 colour pictures, 10 reflectance bands", lines)

    def test_a_short_recording_is_named_before_what_follows_from_it(self):
        self.files("IMG_SET_000", self.capture(1))
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=1920x1080:rate=30", "-frames:v", "2", "-c:v", "libx264",
                        "-video_track_timescale", "90000",
                        os.path.join(self.medium, "IMG_SET_000", "TK820_VIDEO_RGB_0001.mp4")], check=True)
        _, faults, lost = self.read({"mp4MinFrames": 30})
        self.assertTrue(faults, faults)
        self.assertEqual(faults[0], "IMG_SET_000/TK820_VIDEO_RGB_0001.mp4: a short recording: 2 frames, "
                                    "expected at least 30")
        self.assertEqual(lost, faults[:1])


class SteppedClock:
    """Stands for the time module in tk820: a sleep steps the clock, so the waits take no wall time."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class Tk820Commands(unittest.TestCase):
    """An API command is answered by the camera's frame of its code: one that takes long to settle is
    not sent again too soon, and the late answer to a command sent twice is not the next one's."""

    def setUp(self):
        self.clock = SteppedClock()
        self.answers = []  # the camera's answer frames so far and when each arrives on the clock
        self.sent = []
        saved = tk820.standin.ask, tk820.frames, tk820.time
        self.addCleanup(setattr, tk820.standin, "ask", saved[0])
        self.addCleanup(setattr, tk820, "frames", saved[1])
        self.addCleanup(setattr, tk820, "time", saved[2])
        tk820.standin.ask = self.ask
        tk820.frames = lambda root, cmd: [f for due, f in self.answers if due <= self.clock.now and f["cmd"] == cmd]
        tk820.time = self.clock

    def ask(self, sock, line):
        _, cmd, payload = line.split()
        self.sent.append(payload)
        # The capture-mode command answers with the mode it stored.
        frame = {"event": "frame", "cmd": int(cmd), "payload": payload[:8]}
        self.answers.append((self.clock.now + self.delays.get(payload, 0.05), frame))
        return "ok"

    def command(self, payload, answer, scale):
        return tk820.act("/nonexistent", {"at": 0, "api": "0x21 " + payload, "answer": answer}, [],
                         {"timeScale": scale})

    def test_answers_are_matched_to_their_commands(self):
        off, trigger = "00000000" * 5, "02000000" + "00000000" * 4
        # Seconds the camera takes to answer each: longer than the wait before a command is sent again.
        self.delays = {off: 3.5, trigger: 3.5}
        for scale in (0.3, 1.0):
            with self.subTest(scale=scale):
                self.answers.clear()
                self.sent.clear()
                self.assertEqual(self.command(off, "00000000", scale), "00000000")
                # Sent again at time scale 1 (the settle is longer than the wait), once at 0.3.
                self.assertEqual(len(self.sent), 1 if scale < 1 else 2)
                self.assertEqual(self.command(trigger, "02000000", scale), "02000000")


def as_text(change):
    """An edit of a JSON file's text (to break it) rather than of its value."""
    change.text = True
    return change


class ScenarioFiles(unittest.TestCase):
    """A scenario's expect.json and actions.json are checked before anything starts: a wrong type, an
    unknown key or a line a stand-in would refuse is one line naming it, exit 2, and no run directory."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def refused(self, program, scenario, edit):
        """simulate.py's answer to the scenario with edit(name, value) applied to one of its files."""
        src = os.path.join(SOURCE, "tools", "simulate", "scenarios", scenario)
        dst = os.path.join(self.dir, scenario)
        shutil.rmtree(dst, ignore_errors=True)
        shutil.copytree(src, dst)
        name, change = edit
        with open(os.path.join(dst, name)) as f:
            text = f.read()
        if name.endswith(".json") and not isinstance(change, str) and not getattr(change, "text", False):
            value = json.loads(text)
            change(value)
            text = json.dumps(value)
        else:
            text = text + change if isinstance(change, str) else change(text)  # a text file, or JSON broken
        with open(os.path.join(dst, name), "w") as f:
            f.write(text)
        run = os.path.join(self.dir, "run")
        r = subprocess.run(["/usr/bin/python3", SIMULATE, "--program", program, "--scenario", dst, "--run", run],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        self.assertFalse(os.path.exists(run))
        return r.stderr

    def test_a_wrong_value_or_key_is_named(self):
        cases = [
            ("TK820", "tk820", ("expect.json", lambda e: e.update(minTIF="twenty")),
             '"minTIF" is "twenty", not a whole number'),
            ("TK820", "tk820", ("expect.json", lambda e: e.update(minTIFF=20)), 'unknown key "minTIFF"'),
            ("TK820", "tk820", ("expect.json", lambda e: e["stream"].update(minFrames=True)),
             '"stream.minFrames" is true, not a whole number'),
            ("TK820", "tk820", ("expect.json", lambda e: e.update(previews=["rgbphoto"])), '"previews[0]"'),
            ("TK820", "tk820", ("actions.json", lambda a: a[0].update(answr="01")), 'unknown key "[0].answr"'),
            ("TK820", "tk820", ("actions.json", lambda a: a[0].update(at="0")), '"[0].at" is "0", not a number'),
            ("TK820", "tk820", ("actions.json", lambda a: a.append({"at": 1, "devices": "gpio edge trigers"})),
             "gpio edge trigger|pps [count]"),
            ("TK820", "tk820", ("actions.json", lambda a: a.append({"at": 1, "devices": "gpoi edge trigger"})),
             "the device seam takes no"),
            ("TK820", "tk820", ("actions.json", lambda a: a.append({"at": 1, "mcu": "set dls gps {\"lat\": 1}"})),
             "report gps has no field lat"),
            ("TK820", "tk820", ("actions.json", lambda a: a.append({"at": 1, "mcu": "set mcu gps {}"})),
             "no device mcu"),
            ("VEX2207", "survey", ("expect.json", lambda e: e["cubes"][1].update(lineRate="5")),
             '"cubes[1].lineRate": "5" is not a positive number'),
            ("VEX2207", "survey", ("expect.json", lambda e: e.update(snapshot=1)), 'unknown key "snapshot"'),
        ]
        for program, scenario, edit, said in cases:
            with self.subTest(said=said):
                self.assertIn(said, self.refused(program, scenario, edit))

    def test_a_value_out_of_range_or_a_line_refused_later_is_named(self):
        tile = os.path.join("tk820", "expect.json")
        cases = [
            ("TK820", "tk820", ("expect.json", lambda e: e.update(timeScale=0)),
             '"timeScale": 0 is out of range (at least 0.01, at most 1000)'),
            ("TK820", "tk820", ("expect.json", lambda e: e.update(captureSeconds=-2)), '"captureSeconds": -2'),
            ("TK820", "tk820", ("expect.json", lambda e: e["reflectance"].update(greyTile=[900, 40, 460, 460])),
             '%s: "reflectance.greyTile" [900, 40, 460, 460] is not x, y, width, height inside the board\'s '
             '1030 x 540 picture' % tile),
            ("TK820", "tk820", ("expect.json", lambda e: e["reflectance"].update(board=1)),
             '"reflectance.board" 1 is not one of the 1 pictures'),
            ("TK820", "tk820", ("actions.json", lambda a: a.append({"at": 1, "api": "0x77 00"})),
             "the camera answers no command 0x77"),
            ("TK820", "tk820", ("actions.json", lambda a: a[0].update(at=-1)), '"[0].at": -1 is out of range'),
            ("TK820", "tk820", ("actions.json", lambda a: a[4].update(within=0)), '"[4].within": 0 is out of range'),
            ("TK820", "tk820", ("camera.txt", "config.TransSetNum=none\n"),
             "camera.txt: config.TransSetNum: 'none' is not a whole number"),
            ("TK820", "tk820", ("camera.txt", "TransSetNum=1\n"), "expected TABLE.ITEM=VALUE"),
            ("TK820", "tk820", ("sim/hisi.json", as_text(lambda t: t[:-5])), "%s: Expecting" % os.path.join("tk820", "sim", "hisi.json")),
            ("VEX2207", "survey", ("sim/psdk.json", as_text(lambda t: t.replace("{", "[", 1))), "psdk.json"),
            ("VEX2207", "survey", ("expect.json", lambda e: e.update(snapshots=-1)), '"snapshots": -1'),
            ("VEX2207", "survey", ("expect.json", lambda e: e["cubes"][0].update(lines=0)), '"cubes[0].lines": 0'),
            ("VEX2207", "survey", ("camera.txt", "trigger.FrameRate=fast\n"), "trigger.FrameRate: 'fast'"),
            ("VEX2207", "survey", ("sim/psdk/scenario.txt", "60.03 frobnicate 1 2\n"),
             "'60.03 frobnicate 1 2': the aircraft has no action frobnicate"),
            ("VEX2207", "survey", ("sim/psdk/scenario.txt", "50 widget 1\n"), "widget takes 2 words after it"),
            ("VEX2207", "survey", ("sim/psdk/scenario.txt", "50 wait within 20 floating\n"), "a wait is"),
            ("VEX2207", "survey", ("sim/psdk/scenario.txt", "-1 shutter\n"), "does not start with a time"),
        ]
        for program, scenario, edit, said in cases:
            with self.subTest(said=said):
                self.assertIn(said, self.refused(program, scenario, edit))


if __name__ == "__main__":
    unittest.main()
