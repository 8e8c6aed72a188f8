#!/usr/bin/python3
"""Flies the camera programs through surveys on simulated cameras, then shows what each camera produced:
the hyperspectral VEX2207 (ENVI cubes, FPV snapshots, live view) and the multispectral TK820 (band
TIFFs and JPEGs, the transmission, previews, live stream and MP4 recording). scripts/simulate without
options flies both, VEX2207 then TK820, each through its default scenario; with options it is one run
of this program, VEX2207 unless --program TK820.

    simulate.py [--program VEX2207|TK820] [--scenario NAME|DIR] [--binning TYPE] [--time-scale X] [--run DIR]
                [--build-dir DIR] [--build] [--check]

For VEX2207 it lays out a camera root with tools/camera_root, lays the scenario's files over it, starts
the stand-ins of the neighbouring processes (command server, LED service, the DLS of tools/mcu_sim),
runs VEX2207 with ZEL_ROOT and ZEL_TIME_SCALE set (the device seam, the media interface and the
simulated aircraft run inside it, steered by the scenario's files), waits until the pilot script's
last action was taken, stops everything it started, and prints the report of tools/simulate/report.py:
the cubes, snapshots and live view read by the independent readers, quick-look pictures, and what the
stand-ins journaled.

The default VEX2207 scenario, survey, flies over a checkerboard of grass and soil (bars every 0.5 m)
and takes a shot (a one-line cube and its FPV snapshot), a vertical XPort sweep recorded into a cube,
and a capture started by altitude at 50 m, flown at the speed that gives square ground samples.

A scenario is a directory (a NAME is one under tools/simulate/scenarios/): camera.txt holds rows for
the camera-root builder (TABLE.ITEM=VALUE, one a line, '#' comments), and its sim/ tree is laid over
the camera root's sim/: the stand-ins' settings, and sim/psdk/scenario.txt (the pilot script) and the
flight profile it names. The run directory keeps the camera root (camera/), the processes' output
(logs/), the quick looks (quicklook/) and the report (report.txt).

A scenario's expect.json declares what the run must produce (its cubes with their lines, snapshots,
live view); the report compares, and a shortfall fails the run. Its files are checked before anything
starts: a value of the wrong type or an unknown key is refused.

Time scale: the programs' clock runs this many times faster than real time. Without --time-scale it is
chosen when the run starts from what the host sustains then (a few seconds of synced writes of the
camera's blocks into the run directory, and the share of its cores a busy loop gets), at most the
camera's default: 2 for VEX2207 (lower at the binning types whose lines a host cannot keep up with at
2: down to 0.15 at type 0, when the survey takes about 6 minutes; a faster --time-scale is refused
with the reason) and 1 for TK820 (its scenario's "timeScale"). A run that still loses data fails,
and its last line says what was lost and which --time-scale helps.

With --program TK820 it flies the multispectral camera (tools/simulate/tk820.py): a scenario
directory with actions.json (timed API commands through the user server, web requests, lines to the
device seam and the simulated microcontrollers, waits for the transmission) and expect.json; the
default scenario is tk820 (TIFF and JPEG captures by timer and trigger edges with the transmission
on, the live view and index preview, the H.264 stream to the user server and an MP4 recording), and
the report reads every output with its reader (tools/simulate/tk820_outputs.py) and checks that each
capture kept its five band pictures and its colour picture.

Exit status: 0 when the survey ran, every output was read and nothing declared is missing; 1 when it
could not run, an output could not be read or something is missing (one line says what); 2 for a bad
command line or scenario file. Every refusal is one line on standard error.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools", "standin"))
import standin  # noqa: E402
sys.path.insert(0, HERE)
from declared import check_file, check_sim_files, ranged  # noqa: E402
import host  # noqa: E402
import tk820  # noqa: E402
sys.path.insert(0, os.path.join(TOP, "tools", "camera_root"))
import camera_root  # noqa: E402
PYTHON = "/usr/bin/python3"
SCENARIOS = os.path.join(HERE, "scenarios")

# The neighbouring processes' stand-ins, started in this order before the program and stopped after it.
STAND_INS = [
    ("command_server", "tools/command_server/command_server.py"),
    ("led_service", "tools/led_service/led_service.py"),
    ("mcu_sim", "tools/mcu_sim/mcu_sim.py"),
]
# A Unix socket path holds at most 107 bytes.
SOCKET_PATH_MAX = 107
# Real seconds the program may take to come up on top of the scenario's own time.
START_ALLOWANCE_S = 60.0
# The survey's scale on two idle cores; lowered to what the host sustains when the run starts.
DEFAULT_TIME_SCALE = 2.0
# The program's scheduling priority (a nice value) where the user may raise it.
URGENT_NICE = -10
# Samples and bands of the binning types 0-7; a line is samples x bands 16-bit values.
BINNING_TYPES = [(4096, 2080), (4096, 1040), (2048, 1040), (2048, 520),
                 (1024, 2080), (1024, 1040), (1024, 520), (1024, 260)]
# Real lines a second that a host at best keeps up with at each binning type 0-7: the fastest at which
# every line of the default survey reached its cube on an 8-core host with 7 to 30 runnable tasks from
# other work. Faster, the cube writer falls behind and the line pool runs dry, or the capture thread
# misses the line source's three buffers; a slower or busier host sustains less, which the run
# measures before it flies (host.py).
LINES_PER_S = [3, 6, 12, 24, 12, 16, 40, 100]
SCALES = host.SCALES




def line_rate(value):
    """A cube's lines a second: one number, or one for each binning type 0-7."""
    rates = value if isinstance(value, list) else [value]
    if (isinstance(value, list) and len(value) != len(BINNING_TYPES)) or \
            any(isinstance(r, bool) or not isinstance(r, (int, float)) or r <= 0 for r in rates):
        raise ValueError("%s is not a positive number or a list of %d, one per binning type"
                         % (json.dumps(value), len(BINNING_TYPES)))


# What report.py reads from a scenario's expect.json, and each key's value.
EXPECT = {"cubes": [{"name": "str", "lines": ranged("int", low=1), "tolerance": ranged("int", low=0),
                     "seconds": ranged("number", above=0), "lineRate": line_rate,
                     "toleranceSeconds": ranged("number", low=0)}],
          "snapshots": ranged("int", low=0), "liveViewFrames": ranged("int", low=0)}

# The simulated aircraft's actions (platform/psdk), each with the count of words it takes after it
# (None: any); the aircraft checks their values when it takes them.
PILOT_ACTIONS = {
    "inject": None, "telemetry": None, "heading_step": (1,), "language": (1,), "fail": None, "clear": (0, 1),
    "payload": (2,), "gimbal_rotate": (5, 6), "gimbal_reset": (1,), "gimbal_calibrate": (0,),
    "gimbal_mode": (1,), "gimbal_fine_tune": (3,), "gimbal_smooth": (2,), "gimbal_max_speed": (2,),
    "gimbal_extension": (1,), "gimbal_restore": (0,), "shutter": (0,), "stop_shoot": (0,), "record_start": (0,),
    "record_stop": (0,), "format_sd": (0,), "zoom_stop": (0,), "camera_mode": (1,), "shoot_mode": (1,),
    "burst_count": (1,), "interval": (2,), "metering_mode": (1,), "spot_target": (2,), "digital_zoom": (1,),
    "optical_focal": (1,), "zoom_start": (2,), "tap_zoom_enable": (1,), "tap_zoom_multiplier": (1,),
    "tap_zoom_at": (2,), "xport": (2, 4), "widget": (2,), "button": (1,), "widget_raw": (2,),
}
WAIT_LINE = re.compile(r"wait( (for|within) [0-9.]+)*( xport still| xport at -?[0-9.]+| floating (has|lacks) .+)$")


# The file that makes a scenario directory each camera's.
OWN_FILE = {"VEX2207": os.path.join("sim", "psdk", "scenario.txt"), "TK820": "actions.json"}


class Failure(Exception):
    """The run cannot go on; the text is the one line to show."""


class Arguments(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, "simulate: %s (see --help)\n" % message)


def time_scale(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)
    if not 0.01 <= value <= 1000:
        raise argparse.ArgumentTypeError("the time scale must be 0.01 to 1000, got %s" % text)
    return value


def binning(text):
    if text not in [str(b) for b in range(8)]:
        raise argparse.ArgumentTypeError("the binning type is 0 to 7, got %r" % text)
    return int(text)


def parse_args(argv):
    parser = Arguments(
        prog="simulate", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="\n\n".join(p for i, p in enumerate(__doc__.split("\n\n")) if i != 1),
        epilog="Binning types (samples x bands): 0 4096x2080, 1 4096x1040, 2 2048x1040, 3 2048x520,\n"
               "4 1024x2080, 5 1024x1040, 6 1024x520, 7 1024x260 (the smallest lines).")
    parser.add_argument("--program", default="VEX2207", type=str.upper, choices=["VEX2207", "TK820"],
                        help="the camera program flown, in either letter case (default: VEX2207)")
    parser.add_argument("--scenario", metavar="NAME|DIR",
                        help="a scenario under tools/simulate/scenarios/ or a directory "
                             "(default: survey for VEX2207, tk820 for TK820)")
    parser.add_argument("--binning", type=binning, metavar="TYPE",
                        help="the camera's binning type, 0-7 (default: 7)")
    parser.add_argument("--time-scale", type=time_scale, metavar="X",
                        help="speed of the programs' clock and the flight (default: what the host sustains when "
                             "the run starts, at most 2 for VEX2207 and 1 for TK820)")
    parser.add_argument("--run", metavar="DIR",
                        help="where the run is kept, a new or empty directory "
                             "(default: BUILD-DIR/simulations/<date-time>)")
    parser.add_argument("--build-dir", default=os.path.join(TOP, "build"), metavar="DIR",
                        help="the build tree with VEX2207/VEX2207 (default: build/ of the checkout)")
    parser.add_argument("--build", action="store_true",
                        help="configure the build tree when needed and build the program first")
    parser.add_argument("--check", action="store_true",
                        help="only check the command line and the scenario's files, then exit")
    args = parser.parse_args(argv)
    args.build_dir = os.path.abspath(args.build_dir)
    if args.scenario is None:
        args.scenario = "tk820" if args.program == "TK820" else "survey"
    scenario = args.scenario
    if os.sep not in scenario and not os.path.isdir(scenario):
        scenario = os.path.join(SCENARIOS, scenario)
    args.scenario = os.path.abspath(scenario)
    other = "VEX2207" if args.program == "TK820" else "TK820"
    if os.path.isfile(os.path.join(args.scenario, OWN_FILE[other])) and \
            not os.path.isfile(os.path.join(args.scenario, OWN_FILE[args.program])):
        parser.error("%s is a %s scenario: add --program %s" % (args.scenario, other, other))
    if args.program == "TK820":
        if args.binning is not None:
            parser.error("--binning is the hyperspectral camera's: TK820 takes no binning type")
        return tk820_args(parser, args)
    if args.binning is None:
        args.binning = 7
    if not os.path.isfile(os.path.join(args.scenario, "sim", "psdk", "scenario.txt")):
        parser.error("no scenario at %s: it needs sim/psdk/scenario.txt" % args.scenario)
    run_directory(parser, args)
    try:
        args.expect = read_expect(os.path.join(args.scenario, "expect.json"))
        check_pilot_script(os.path.join(args.scenario, "sim", "psdk", "scenario.txt"))
        check_sim_files(args.scenario)
        check_camera_rows(args.scenario, args.program)
    except ValueError as e:
        parser.error(str(e))
    limit, why = highest_time_scale(args.expect, args.binning)
    args.time_scale_note = ""
    if args.time_scale is None:
        # The ceiling; the host's measurement may lower it when the run starts.
        args.time_scale_ceiling = min(DEFAULT_TIME_SCALE, limit)
        if args.time_scale_ceiling < DEFAULT_TIME_SCALE:
            args.time_scale_note = "time scale at most %g, the highest a host keeps up with at binning type %d (%s)" % (
                args.time_scale_ceiling, args.binning, why)
    elif args.time_scale > limit:
        parser.error("time scale %g is too fast for binning type %d: %s; at most %g keeps up"
                     % (args.time_scale, args.binning, why, limit))
    return args


def run_directory(parser, args):
    if args.run is None:
        args.run = os.path.join(args.build_dir, "simulations", time.strftime("%Y%m%d-%H%M%S"))
    args.run = os.path.abspath(args.run)
    if os.path.exists(args.run) and (not os.path.isdir(args.run) or os.listdir(args.run)):
        parser.error("the run directory %s exists and is not empty" % args.run)
    # The nearest directory that exists is where the run directory is made, or it is the run directory.
    made_in = args.run
    while not os.path.exists(made_in):
        made_in = os.path.dirname(made_in)
    if not os.path.isdir(made_in):
        parser.error("the run directory %s cannot be made: %s is not a directory" % (args.run, made_in))
    why = unwritable(made_in)
    if why:
        parser.error("the run directory %s cannot be %s: %s is not writable (%s)"
                     % (args.run, "written" if made_in == args.run else "made", made_in, why))
    longest = os.path.join(args.run, "camera", "sim", "command_server.sock")
    if len(longest.encode()) > SOCKET_PATH_MAX:
        parser.error("the run directory's path is too long for the stand-ins' sockets: %s" % args.run)


def unwritable(directory):
    """Why no file can be made in directory, or None. A file is tried: as root, access() says yes to
    /proc and to a directory on a read-only mount."""
    try:
        with tempfile.NamedTemporaryFile(dir=directory, prefix=".simulate-"):
            return None
    except OSError as e:
        return (e.strerror or str(e)).lower()


def tk820_args(parser, args):
    """The multispectral camera's scenario: actions.json and expect.json (tools/simulate/tk820.py)."""
    if not os.path.isfile(os.path.join(args.scenario, "actions.json")):
        parser.error("no TK820 scenario at %s: it needs actions.json" % args.scenario)
    try:
        args.actions, args.expect = tk820.check_scenario(args.scenario)
        check_camera_rows(args.scenario, args.program)
    except ValueError as e:
        parser.error(str(e))
    if args.time_scale is None:
        args.time_scale_ceiling = float(args.expect.get("timeScale", tk820.DEFAULT_TIME_SCALE))
    run_directory(parser, args)
    return args


def check_pilot_script(path):
    """Refuses a line of the pilot script that the aircraft would answer with an error only when its
    time came: no time, an unknown action, a wrong count of words, a wait it cannot read."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            where = "%s line %d: %r" % (path, number, line.strip())
            try:
                ok = float(words[0]) >= 0
            except ValueError:
                ok = False
            if not ok:
                raise ValueError("%s does not start with a time in seconds (0 or more)" % where)
            if len(words) < 2:
                raise ValueError("%s has no action after its time" % where)
            verb, count = words[1], len(words) - 2
            if verb == "wait":
                if not WAIT_LINE.match(" ".join(words[1:])):
                    raise ValueError("%s: a wait is [for S] [within S] and xport still, xport at DEGREES, "
                                     "floating has TEXT or floating lacks TEXT" % where)
            elif verb not in PILOT_ACTIONS:
                raise ValueError("%s: the aircraft has no action %s (platform/psdk/README.md lists them)"
                                 % (where, verb))
            elif PILOT_ACTIONS[verb] is not None and count not in PILOT_ACTIONS[verb]:
                raise ValueError("%s: %s takes %s word%s after it"
                                 % (where, verb, " or ".join(map(str, PILOT_ACTIONS[verb])),
                                    "" if PILOT_ACTIONS[verb] == (1,) else "s"))


def check_camera_rows(scenario, program):
    """Refuses a row of camera.txt that the camera-root builder would refuse."""
    path = os.path.join(scenario, "camera.txt")
    tables = camera_root.PROGRAMS[program]
    for row in camera_rows(path):
        try:
            override = camera_root.parse_override(row)
            camera_root.apply_overrides(dict(tables.config_tables, info=tables.info_rows), [override])
        except (argparse.ArgumentTypeError, ValueError) as e:
            raise ValueError("%s: %s" % (path, e))


def read_expect(path):
    """The scenario's declaration of its outputs (expect.json), {} without one."""
    if not os.path.exists(path):
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            expect = json.load(f)
    except (OSError, ValueError) as e:
        raise ValueError("cannot read %s: %s" % (path, e))
    check_file(path, expect, EXPECT)
    return expect


def peak_line_rate(expect, binning):
    """The fastest line rate the scenario declares for a cube at the binning type."""
    peak = 0.0
    for cube in expect.get("cubes", []):
        rate = cube.get("lineRate", 0) if isinstance(cube, dict) else 0
        if isinstance(rate, list):
            rate = rate[binning] if binning < len(rate) else 0
        if isinstance(rate, (int, float)):
            peak = max(peak, float(rate))
    return peak


def highest_time_scale(expect, binning):
    """The highest time scale at which the host keeps up with the scenario's fastest lines at the
    binning type (the line source runs at the scaled rate), and the reason in words."""
    rate = peak_line_rate(expect, binning)
    if rate <= 0:
        return 1000.0, "no line rate declared"
    samples, bands = BINNING_TYPES[binning]
    limit = LINES_PER_S[binning] / rate
    scale = next((x for x in SCALES if x <= limit), SCALES[-1])
    why = ("%g lines a second of %.1f MB at time scale 1; the host keeps up with %g a second"
           % (rate, samples * bands * 2 / 1e6, LINES_PER_S[binning]))
    return max(scale, limit) if limit >= SCALES[0] else scale, why


def scenario_actions(path):
    """The times of the pilot script's actions (seconds), as the simulated aircraft reads them, and the
    longest its waits may hold the script (seconds)."""
    times = []
    waits = 0.0
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            try:
                t = float(words[0])
            except ValueError:
                continue
            if t >= 0 and len(words) > 1:
                times.append(t)
            if len(words) > 1 and words[1] == "wait":
                within = words.index("within") if "within" in words else -1
                try:
                    waits += float(words[within + 1]) if 0 < within < len(words) - 1 else 60.0
                except ValueError:
                    pass
    return sorted(times), waits


def camera_rows(path):
    rows = []
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    rows.append(line)
    return rows


def run_quiet(argv, log, what):
    with open(log, "ab") as out:
        status = subprocess.call(argv, stdout=out, stderr=subprocess.STDOUT)
    if status != 0:
        # The log may go with its run's directory (a test's), so its last line travels with the failure.
        with open(log, "rb") as f:
            lines = f.read().decode("utf-8", "replace").strip().splitlines()
        last = ": " + lines[-1].strip() if lines else ""
        raise Failure("%s failed (status %d)%s; see %s" % (what, status, last, log))


def build(build_dir, targets):
    """Configures build_dir when it has no build tree, then builds the targets on the cores this process
    may use."""
    jobs = host.cores()
    if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
        print("simulate: %s has no build tree: configuring it there and building %s with %d job%s (the cores "
              "this process may use)" % (build_dir, " and ".join(targets), jobs, "" if jobs == 1 else "s"), flush=True)
        if subprocess.call(["cmake", "-S", TOP, "-B", build_dir, "-G", "Ninja", "-DZEL_WERROR=ON"]) != 0:
            raise Failure("configuring %s failed" % build_dir)
    if subprocess.call(["cmake", "--build", build_dir, "--target"] + targets + ["-j", str(jobs)]) != 0:
        raise Failure("building %s in %s failed" % (" and ".join(targets), build_dir))


def raise_priority():
    """The simulated line source and the program's capture run in real time: on a busy host they go
    before the host's other work where the user may say so (root); else they run as they are."""
    try:
        os.nice(URGENT_NICE)
    except OSError:
        pass


class Processes:
    """What this run started, each stopped by its own pid."""

    def __init__(self, logs):
        self.logs = logs
        self.started = []  # (name, Popen), in start order

    def start(self, name, argv, env=None, urgent=False):
        log = open(os.path.join(self.logs, name + ".log"), "wb")
        try:
            p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 env=env, cwd=os.path.dirname(self.logs),
                                 preexec_fn=raise_priority if urgent else None)
        finally:
            log.close()
        self.started.append((name, p))
        return p

    def last_line(self, name):
        try:
            with open(os.path.join(self.logs, name + ".log"), "rb") as f:
                lines = f.read().decode("utf-8", "replace").strip().splitlines()
            return lines[-1] if lines else ""
        except OSError:
            return ""

    def stop(self, name, p, grace):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        for name, p in reversed(self.started):
            self.stop(name, p, 10)
        self.started = []


def start_stand_ins(procs, root):
    for name, script in STAND_INS:
        p = procs.start(name, [PYTHON, os.path.join(TOP, script), root])
        sock = os.path.join(root, "sim", name + ".sock")
        deadline = time.monotonic() + 15
        while standin.ask(sock, "ping", timeout=1.0) != "ok":
            if p.poll() is not None:
                raise Failure("%s ended at start (status %d): %s" % (name, p.returncode, procs.last_line(name)))
            if time.monotonic() > deadline:
                raise Failure("%s did not answer on %s" % (name, sock))
            time.sleep(0.05)


def actions_taken(journal):
    """The pilot actions the simulated aircraft has journaled so far."""
    taken = 0
    try:
        with open(journal, "rb") as f:
            for raw in f:
                if b'"op":"action"' not in raw:
                    continue
                try:
                    if json.loads(raw).get("op") == "action":
                        taken += 1
                except ValueError:
                    pass
    except OSError:
        pass
    return taken


def medium_cubes(medium):
    for folder, _, files in os.walk(medium):
        for name in files:
            if name.endswith(".dat"):
                yield os.path.join(folder, name)


def fly(procs, args, root):
    """Runs VEX2207 until the pilot script's last action was taken and every cube has its header."""
    program = os.path.join(args.build_dir, "VEX2207", "VEX2207")
    times, waits = scenario_actions(os.path.join(root, "sim", "psdk", "scenario.txt"))
    # The production server on loopback and a free port: nothing opens on the host's network, and
    # runs can go side by side.
    env = dict(os.environ, ZEL_ROOT=root, ZEL_TIME_SCALE=repr(args.time_scale),
               ZEL_LISTEN_ADDRESS="127.0.0.1", ZEL_PRODUCTION_PORT="0")
    p = procs.start("VEX2207", [program], env, urgent=True)
    journal = os.path.join(root, "sim", "journal", "psdk.jsonl")
    deadline = time.monotonic() + ((times[-1] if times else 0) + waits) / args.time_scale + START_ALLOWANCE_S
    while actions_taken(journal) < len(times):
        if p.poll() is not None:
            raise Failure("VEX2207 ended during the survey (status %d); see %s"
                          % (p.returncode, os.path.join(procs.logs, "VEX2207.log")))
        if time.monotonic() > deadline:
            raise Failure("the survey did not end in time: %d of %d pilot actions taken"
                          % (actions_taken(journal), len(times)))
        time.sleep(0.1)
    # A simulated second for the last action's effects, then the cubes' headers (a cube closes with it).
    time.sleep(1.0 / args.time_scale + 0.2)
    medium = os.path.join(root, "mnt", "cf_card")
    settle = time.monotonic() + 10
    while any(not os.path.exists(d[:-4] + ".hdr") for d in medium_cubes(medium)) and time.monotonic() < settle:
        time.sleep(0.1)


def main(argv):
    args = parse_args(argv)
    if args.check:
        return 0

    # An interrupt or a SIGTERM ends the run: what it started is stopped on the way out.
    def stop(signum, frame):
        raise Failure("stopped by %s" % signal.Signals(signum).name)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        os.makedirs(os.path.join(args.run, "logs"))
        with open(os.path.join(args.run, "logs", "simulate.log"), "w", encoding="utf-8") as f:
            f.write(" ".join(sys.argv) + "\n")
    except OSError as e:
        sys.stderr.write("simulate: the run directory %s cannot be made or written: %s%s\n"
                         % (args.run, e.filename + ": " if e.filename else "", e.strerror or e))
        return 1
    if args.program == "TK820":
        try:
            return tk820.run(args, Processes, run_quiet, camera_rows, build, Failure)
        except Failure as e:
            sys.stderr.write("simulate: %s\n" % e)
            return 1
    program = os.path.join(args.build_dir, "VEX2207", "VEX2207")
    try:
        if args.build:
            build(args.build_dir, ["VEX2207"])
        if not os.access(program, os.X_OK):
            raise Failure("no program at %s: build it (scripts/simulate builds it)" % program)
        root = os.path.join(args.run, "camera")
        logs = os.path.join(args.run, "logs")
        rows = camera_rows(os.path.join(args.scenario, "camera.txt"))
        rows.append("trigger.SpatialSpectral=%d" % args.binning)
        builder = [PYTHON, os.path.join(TOP, "tools", "camera_root", "camera_root.py"), root, "VEX2207"]
        for row in rows:
            builder += ["--set", row]
        run_quiet(builder, os.path.join(logs, "camera_root.log"), "the camera-root builder")
        shutil.copytree(os.path.join(args.scenario, "sim"), os.path.join(root, "sim"), dirs_exist_ok=True)
        if args.expect:
            with open(os.path.join(args.run, "expect.json"), "w", encoding="utf-8") as f:
                json.dump(args.expect, f, indent=1)
        if args.time_scale_note:
            print("simulate: %s" % args.time_scale_note, flush=True)
        if args.time_scale is None:
            samples, bands = BINNING_TYPES[args.binning]
            args.time_scale, why = host.choose(args.time_scale_ceiling, samples * bands * 2,
                                               max(1.0, peak_line_rate(args.expect, args.binning)), args.run)
            print("simulate: %s" % why, flush=True)
        print("simulate: scenario %s, binning type %d, time scale %g, run in %s"
              % (os.path.basename(args.scenario), args.binning, args.time_scale, args.run), flush=True)
        procs = Processes(logs)
        try:
            start_stand_ins(procs, root)
            fly(procs, args, root)
        finally:
            procs.stop_all()
    except Failure as e:
        sys.stderr.write("simulate: %s\n" % e)
        return 1
    except OSError as e:
        sys.stderr.write("simulate: %s\n" % e)
        return 1
    report = [PYTHON, os.path.join(HERE, "report.py"), args.run, "--time-scale", "%g" % args.time_scale,
              "--title", "scenario %s, binning type %d, time scale %g"
              % (os.path.basename(args.scenario), args.binning, args.time_scale)]
    try:
        return subprocess.call(report)
    except Failure as e:
        sys.stderr.write("simulate: %s\n" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
