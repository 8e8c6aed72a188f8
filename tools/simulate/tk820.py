"""The multispectral camera's survey for simulate.py (--program TK820).

A TK820 scenario directory holds camera.txt (rows for the camera-root builder, as for VEX2207),
actions.json (the timed survey) and expect.json (what the run must produce); its sim/ tree, when it
has one, is laid over the camera root's sim/ (the stand-ins' settings, e.g. sim/mcu_sim.json with the
DLS's GPS reports). actions.json is a list of actions, each at a time in simulated seconds after the
camera was ready:

    {"at": 0, "api": "0x13 00", "answer": "00", "what": "TIFF type"}   API command through the user server
    {"at": 4, "devices": "gpio edge trigger"}                          a line to the device seam's socket
    {"at": 3, "mcu": "set dls gps {\"latitude\": 225433100}"}          a line to tools/mcu_sim (the GPS track)
    {"at": 1, "web": "{\"cmd\":\"openGreyCapture\"}", "answer": "openGreyCaptureOK"}
                                                                       a request to the web backend (tk820_web.py:
                                                                       "until", "within", "preview")

An API action waits for the camera's answer frame of its code; with "answer" the answer's payload (hex)
must start with it. A refused control line ("error ..."), a missing answer or a different one fails
the run. An action that waits ("until") moves the later ones by the time it waited beyond its slot.

With "reflectance" in expect.json the report computes the scene's patches from the files
(tk820_reflectance.py); the quick-looks are written by quicklook.py.
"""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools", "standin"))
import standin  # noqa: E402
import quicklook  # noqa: E402
import tk820_reflectance  # noqa: E402
import tk820_web  # noqa: E402

PYTHON = "/usr/bin/python3"
READY_LINE = "parasSet. Camera startup"
# Real seconds the program may take to become ready (the GPU kernels build on the host's processor).
READY_ALLOWANCE_S = 240.0
# Real seconds an API command may take to be answered.
ANSWER_S = 30.0
# Lines of the program's log that mean a pool ran dry or data was dropped.
POOL_ERRORS = re.compile(r"pool is NULL|mempool error|vipool=NULL|malloc failed|CreatePool err|dropped")
# Never sent: the factory resets store the factory's addresses, which are not loopback.
FORBIDDEN_CMDS = {0x10}


class Failure(Exception):
    """The run cannot go on; the text is the one line to show."""


def read_actions(path):
    try:
        with open(path, encoding="utf-8") as f:
            actions = json.load(f)
    except (OSError, ValueError) as e:
        raise ValueError("cannot read %s: %s" % (path, e))
    if not isinstance(actions, list):
        raise ValueError("%s: not a list of actions" % path)
    for a in actions:
        if not isinstance(a, dict) or not isinstance(a.get("at"), (int, float)) or \
                sum(k in a for k in ("api", "devices", "mcu", "web")) != 1:
            raise ValueError("%s: an action needs \"at\" and one of \"api\", \"devices\", \"mcu\", \"web\": %s"
                             % (path, a))
        if "web" in a:
            tk820_web.check(a, path)
        if "api" in a:
            words = str(a["api"]).split()
            try:
                code = int(words[0], 0)
                bytes.fromhex("".join(words[1:]))
            except (ValueError, IndexError):
                raise ValueError("%s: not a command code and hex payload: %r" % (path, a["api"]))
            if code in FORBIDDEN_CMDS:
                raise ValueError("%s: command 0x%02x resets the camera to the factory's addresses" % (path, code))
    return sorted(actions, key=lambda a: a["at"])


def check_scenario(scenario):
    """The scenario's actions and expectation; ValueError says what is wrong."""
    actions = read_actions(os.path.join(scenario, "actions.json"))
    path = os.path.join(scenario, "expect.json")
    try:
        with open(path, encoding="utf-8") as f:
            expect = json.load(f)
    except (OSError, ValueError) as e:
        raise ValueError("cannot read %s: %s" % (path, e))
    if not isinstance(expect, dict):
        raise ValueError("%s: not an object" % path)
    return actions, expect


def build(build_dir):
    if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
        if subprocess.call(["cmake", "-S", TOP, "-B", build_dir, "-G", "Ninja", "-DZEL_WERROR=ON"]) != 0:
            raise Failure("configuring %s failed" % build_dir)
    jobs = str(os.cpu_count() or 2)
    if subprocess.call(["cmake", "--build", build_dir, "--target", "TK820", "calPanel", "-j", jobs]) != 0:
        raise Failure("building TK820 in %s failed" % build_dir)


def ftok(path, proj):
    st = os.stat(path)
    return ((proj & 0xFF) << 24 | (st.st_dev & 0xFF) << 16 | (st.st_ino & 0xFFFF)) & 0xFFFFFFFF


def remove_ipc(sem_key, root):
    """The killed program leaves its semaphore set and status block behind: removed by their keys."""
    subprocess.call(["ipcrm", "-S", str(sem_key)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    block = ftok(root + "/", 99)
    if block >= 0x80000000:
        block -= 0x100000000
    subprocess.call(["ipcrm", "-M", str(block)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def journal(root, name):
    out = []
    try:
        with open(os.path.join(root, "sim", "journal", name + ".jsonl"), "rb") as f:
            for raw in f:
                try:
                    out.append(json.loads(raw))
                except ValueError:
                    pass
    except OSError:
        pass
    return out


def frames(root, cmd):
    return [e for e in journal(root, "user_server") if e.get("event") == "frame" and e.get("cmd") == cmd]


def listening_port(root, link):
    for e in journal(root, "user_server"):
        if e.get("event") == "listening" and e.get("link") == link:
            return int(e["port"])
    return 0


def wait_for(cond, seconds, alive=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        if alive is not None and not alive():
            return False
        time.sleep(0.1)
    return cond()


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


def start_stand_in(procs, root, name, script):
    p = procs.start(name, [PYTHON, os.path.join(TOP, script), root])
    sock = os.path.join(root, "sim", name + ".sock")
    if not wait_for(lambda: standin.ask(sock, "ping", timeout=1.0) == "ok", 15, lambda: p.poll() is None):
        raise Failure("%s did not answer on %s: %s" % (name, sock, procs.last_line(name)))


def lay_out(args, root, logs, rows, run_quiet):
    calpanel = os.path.join(args.build_dir, "libcalPanel", "libcalPanel.so")
    builder = [PYTHON, os.path.join(TOP, "tools", "camera_root", "camera_root.py"), root, "TK820", "--maps",
               "--map-cache", os.path.join(args.build_dir, "simulations", "map-cache")]
    if os.path.isfile(calpanel):
        builder += ["--calpanel", calpanel]
    # User mode with the API on TCP: the camera dials the user server on loopback.
    for row in ["config.AppType=0", "config.ApiPortType=1"] + rows:
        builder += ["--set", row]
    run_quiet(builder, os.path.join(logs, "camera_root.log"), "the camera-root builder")
    sim = os.path.join(root, "sim")
    # The camera's commands name board paths ("/mnt/udisk/"); they lie under the root here.
    write_json(os.path.join(sim, "command_server.json"), {"boardPaths": True})
    write_json(os.path.join(sim, "devices.json"), {"i2c": {"clockHz": 0, "journalReads": False}})
    write_json(os.path.join(sim, "user_server.json"), {"cmdPort": 0, "mediaPort": 0, "streamPort": None})
    write_json(os.path.join(sim, "mcu_sim.json"), {"layout": "tk820"})
    # The web page's server keeps the live-view pictures in this folder; the camera does not make it.
    os.makedirs(os.path.join(root, "tmp", "video"), exist_ok=True)


def set_info(root, ports):
    db = sqlite3.connect(os.path.join(root, "opt", "zel", "config", "product_info.db"))
    with db:
        for item, value in ports.items():
            db.execute("UPDATE info SET value=? WHERE item=?", (str(value), item))
    db.close()


def act(root, action, log):
    """Takes one action; its answer, or raises Failure."""
    for kind, sock in (("devices", "devices.sock"), ("mcu", "mcu_sim.sock")):
        if kind in action:
            answer = standin.ask(os.path.join(root, "sim", sock), action[kind]) or "no answer"
            log.append("%s %s: %s" % (kind, action[kind], answer))
            if answer.split()[0] != "ok":
                raise Failure("action at %gs, %s %r, answered %s" % (action["at"], kind, action[kind], answer))
            return answer
    words = str(action["api"]).split()
    cmd = int(words[0], 0)
    payload = "".join(words[1:])
    before = len(frames(root, cmd))
    sock = os.path.join(root, "sim", "user_server.sock")
    # The camera redials its command link now and then: a command is sent again, while no answer of
    # its code came, until the link takes it.
    deadline = time.monotonic() + ANSWER_S
    answered = False
    answer = ""
    while not answered and time.monotonic() < deadline:
        answer = standin.ask(sock, ("send %d %s" % (cmd, payload)).strip()) or "no answer"
        if answer.split()[0] == "ok":
            answered = wait_for(lambda: len(frames(root, cmd)) > before, 3)
        elif "no command link" in answer:
            time.sleep(0.2)
        else:
            raise Failure("action at %gs, API 0x%02x, refused by the user server: %s" % (action["at"], cmd, answer))
    if not answered:
        raise Failure("action at %gs, API 0x%02x %s: the camera did not answer (%s)"
                      % (action["at"], cmd, payload, answer))
    got = frames(root, cmd)[before].get("payload", "")
    log.append("API 0x%02x %s (%s): answered %s" % (cmd, payload, action.get("what", ""), got))
    want = str(action.get("answer", "")).lower()
    if want and not got.lower().startswith(want):
        raise Failure("action at %gs, API 0x%02x %s answered %s, not %s" % (action["at"], cmd, payload, got, want))
    return got


def fly(procs, args, root, actions, log):
    program = os.path.join(args.build_dir, "TK820", "TK820")
    start_stand_in(procs, root, "command_server", "tools/command_server/command_server.py")
    start_stand_in(procs, root, "mcu_sim", "tools/mcu_sim/mcu_sim.py")
    start_stand_in(procs, root, "user_server", "tools/user_server/user_server.py")
    set_info(root, {"ApiCmdPort": listening_port(root, "cmd"), "ApiMediaPort": listening_port(root, "media")})
    sem_key = 0x5D000000 | (os.getpid() & 0xFFFF) << 8
    # The web backend's port is not published: a free one is picked and given to the camera.
    web_port = tk820_web.free_port()
    log.append("web backend on 127.0.0.1:%d" % web_port)
    env = dict(os.environ, ZEL_ROOT=root, ZEL_TIME_SCALE=repr(args.time_scale), ZEL_LISTEN_ADDRESS="127.0.0.1",
               ZEL_PRODUCTION_PORT="0", ZEL_WEB_PORT=str(web_port), ZEL_SEM_KEY=str(sem_key),
               ZEL_GPU_DEVICE="CPU")
    # Line-buffered, so that the log shows each line when it is printed, the ready line included.
    p = procs.start("TK820", ["stdbuf", "-oL", "-eL", program], env)
    program_log = os.path.join(procs.logs, "TK820.log")
    try:
        def output():
            try:
                with open(program_log, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except OSError:
                return ""
        if not wait_for(lambda: READY_LINE in output(), READY_ALLOWANCE_S, lambda: p.poll() is None):
            raise Failure("TK820 did not become ready (%s); see %s"
                          % ("ended, status %s" % p.returncode if p.poll() is not None else "no \"%s\"" % READY_LINE,
                             program_log))
        log.append("TK820 ready")
        # Pulse per second on the trigger input's neighbour, as the GPS receiver gives it.
        act(root, {"at": 0, "devices": "gpio pps %d" % max(1, int(1000 / args.time_scale))}, log)
        # The camera's command link must be up before the first command.
        if not wait_for(lambda: any(e.get("event") == "connected" and e.get("link") == "cmd" for e in journal(root, "user_server")), 30):
            raise Failure("the camera never connected to the user server")
        t0 = time.monotonic()
        for a in actions:
            delay = t0 + a["at"] / args.time_scale - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if p.poll() is not None:
                raise Failure("TK820 ended during the survey (status %d); see %s" % (p.returncode, program_log))
            if "web" in a:
                started = time.monotonic()
                try:
                    tk820_web.act(a, web_port, root, args.run, log)
                except tk820_web.WebFailure as e:
                    raise Failure(str(e))
                if "until" in a:
                    t0 += time.monotonic() - started
            else:
                act(root, a, log)
        settle = float(args.expect.get("settleSeconds", 5))
        time.sleep(settle / args.time_scale)
        # The transmission catches up with the captures.
        expect_sent = args.expect.get("transmitted", False)
        if expect_sent:
            wait_for(lambda: not untransmitted(root), float(args.expect.get("transmitSeconds", 60)),
                     lambda: p.poll() is None)
        if p.poll() is not None:
            raise Failure("TK820 ended during the survey (status %d); see %s" % (p.returncode, program_log))
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            p.wait()
        remove_ipc(sem_key, root)


def captures(root):
    """Files of the capture folders on the medium: {folder: [names]}."""
    disk = os.path.join(root, "mnt", "udisk")
    out = {}
    if os.path.isdir(disk):
        for folder in sorted(os.listdir(disk)):
            path = os.path.join(disk, folder)
            if folder.startswith(("IMG_SET_", "IMG_REF_")) and os.path.isdir(path):
                out[folder] = sorted(os.listdir(path))
    return out


def untransmitted(root):
    received = os.path.join(root, "sim", "user_server", "files")
    return [os.path.join(f, n) for f, names in captures(root).items() for n in names
            if re.search(r"\.(tif|jpg)$", n) and not os.path.exists(os.path.join(received, f, n))]


def report(args, root, logs, log):
    lines = ["TK820 survey: scenario %s, time scale %g, run in %s"
             % (os.path.basename(args.scenario), args.time_scale, args.run), ""]
    lines += ["actions:"] + ["  " + x for x in log] + [""]
    faults = []
    expect = args.expect
    found = captures(root)
    lines.append("captures:")
    total = {"tif": 0, "jpg": 0}
    for folder, names in found.items():
        tif = sum(n.endswith(".tif") for n in names)
        jpg = sum(n.endswith(".jpg") for n in names)
        total["tif"] += tif
        total["jpg"] += jpg
        lines.append("  %s: %d band TIFF, %d JPEG" % (folder, tif, jpg))
    if not found:
        lines.append("  none")
    for kind in ("tif", "jpg"):
        want = int(expect.get("min" + kind.upper(), 0))
        if total[kind] < want:
            faults.append("%d .%s captures, expected at least %d" % (total[kind], kind, want))
    # The track of a capture folder: trigger.kml beside its pictures, read by xmllint.
    kmls = [os.path.join(root, "mnt", "udisk", f, "trigger.kml") for f in found
            if os.path.isfile(os.path.join(root, "mnt", "udisk", f, "trigger.kml"))]
    for kml in kmls:
        with open(kml, encoding="utf-8", errors="replace") as f:
            points = len(re.findall(r"^\s*-?[0-9.]+,-?[0-9.]+,-?[0-9.]+\s*$", f.read(), re.M))
        lint = subprocess.run(["xmllint", "--noout", kml], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        verdict = "xmllint ok" if lint.returncode == 0 else "xmllint: " + lint.stdout.decode(errors="replace").strip()
        lines.append("%s: %d points, %s" % (os.path.relpath(kml, os.path.join(root, "mnt", "udisk")), points, verdict))
        if lint.returncode != 0:
            faults.append("%s is not well-formed XML" % kml)
    if not kmls:
        lines.append("trigger.kml: none")
        if expect.get("kml"):
            faults.append("no trigger.kml")
    received = os.path.join(root, "sim", "user_server", "files")
    same = differ = 0
    for folder, names in found.items():
        for n in names:
            got = os.path.join(received, folder, n)
            if not os.path.exists(got):
                continue
            if subprocess.call(["cmp", "-s", os.path.join(root, "mnt", "udisk", folder, n), got]) == 0:
                same += 1
            else:
                differ += 1
                faults.append("transmitted %s/%s differs from the medium's" % (folder, n))
    missing = untransmitted(root)
    lines.append("transmitted: %d identical (cmp), %d different, %d not sent" % (same, differ, len(missing)))
    if expect.get("transmitted") and (missing or same == 0):
        faults.append("%d capture files not transmitted%s" % (len(missing), ": " + missing[0] if missing else ""))
    try:
        with open(os.path.join(logs, "TK820.log"), encoding="utf-8", errors="replace") as f:
            bad = [x.strip() for x in f if POOL_ERRORS.search(x)]
    except OSError:
        bad = ["no program log"]
    lines.append("pool/drop errors in the program's log: %d" % len(bad))
    lines += ["  " + x for x in bad[:5]]
    if bad:
        faults.append("the program's log shows pool or drop errors: %s" % bad[0])
    # The grey capture started from the web page: the frame set the board was found in, five bands.
    greys = [n for names in found.values() for n in names if "(greyboard)" in n]
    lines.append("grey-board shot: %s" % (", ".join(greys) if greys else "none"))
    if expect.get("greyBoard") and len(greys) < 5:
        faults.append("the grey capture found no board: %d grey-board band files" % len(greys))
    if expect.get("reflectance"):
        try:
            more, wrong = tk820_reflectance.check(root, expect["reflectance"])
        except (tk820_reflectance.Missing, tk820_reflectance.band_reader.NotBand, OSError) as e:
            more, wrong = ["reflectance: %s" % e], ["reflectance: %s" % e]
        lines += more
        faults += wrong
    more, wrong = quicklook.tk820_quicklooks(root, args.run)
    lines += more
    faults += wrong
    lines.append("")
    lines.append("result: " + ("PASS" if not faults else "FAIL: " + "; ".join(faults)))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.run, "report.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    sys.stdout.write(text)
    return 0 if not faults else 1


def run(args, Processes, run_quiet, camera_rows, outer_failure):
    """The whole TK820 run; the exit status."""
    import shutil
    program = os.path.join(args.build_dir, "TK820", "TK820")
    log = []
    try:
        if args.build:
            build(args.build_dir)
        if not os.access(program, os.X_OK):
            raise Failure("no program at %s: build it (scripts/simulate --program TK820 builds it)" % program)
        root = os.path.join(args.run, "camera")
        logs = os.path.join(args.run, "logs")
        os.makedirs(logs)
        lay_out(args, root, logs, camera_rows(os.path.join(args.scenario, "camera.txt")), run_quiet)
        if os.path.isdir(os.path.join(args.scenario, "sim")):
            shutil.copytree(os.path.join(args.scenario, "sim"), os.path.join(root, "sim"), dirs_exist_ok=True)
        with open(os.path.join(args.run, "expect.json"), "w", encoding="utf-8") as f:
            json.dump(args.expect, f, indent=1)
        print("simulate: TK820, scenario %s, time scale %g, run in %s"
              % (os.path.basename(args.scenario), args.time_scale, args.run), flush=True)
        procs = Processes(logs)
        try:
            fly(procs, args, root, args.actions, log)
        finally:
            procs.stop_all()
    except (Failure, outer_failure, OSError) as e:
        sys.stderr.write("simulate: %s\n" % e)
        return 1
    return report(args, root, logs, log)
