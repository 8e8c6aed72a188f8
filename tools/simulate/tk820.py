"""The multispectral camera's survey for simulate.py (--program TK820).

A TK820 scenario directory holds camera.txt (rows for the camera-root builder, as for VEX2207),
actions.json (the timed survey) and expect.json (what the run must produce); its sim/ tree, when it
has one, is laid over the camera root's sim/ (the stand-ins' settings, e.g. sim/mcu_sim.json with the
DLS's GPS reports). actions.json is a list of actions, each at a time in simulated seconds after the
camera was ready:

    {"at": 0, "api": "0x13 00", "answer": "00", "what": "TIFF type"}   API command through the user server
    {"at": 4, "devices": "gpio edge trigger"}                          a line to the device seam's socket
    {"at": 3, "mcu": "set dls gps {\"latitude\": 225433100}"}          a line to tools/mcu_sim (the GPS track)
    {"at": 5, "web": "{\"cmd\":\"openVideo\"}", "answer": "openVideoOK"}  a request to the web backend
    {"at": 6, "web": "{\"cmd\":\"getVideoData\"}", "fetch": "rgbPhoto"} ... until a picture is fetched
    {"at": 1, "web": "{\"cmd\":\"getGreyCaptureStatus\"}", "until": "greyCaptureOK", "within": 90}
                                                                       ... until the answer contains it
    {"at": 9, "wait": "transmitted"}                                   until every capture file was received

An API action waits for the camera's answer frame of its code; with "answer" the answer's payload (hex)
must start with it. A web action sends its request with tools/web_client and, with "answer", the
camera's answer must contain it; with "fetch" the request is repeated until its answer names a picture
of that family ("rgbPhoto" for the live view, "indexPhoto" for the index preview) that the web client's
preview fetches, kept in RUN/preview/; with "until" the request is repeated every half second until
the answer contains it, at most "within" real seconds (the grey-board detector's pace is the host's),
and an answer ending in "Failed" fails at once. A wait holds the survey until its condition holds (at
most the expectation's transmitSeconds, real time); the actions after it, and after an "until", keep
their spacing from its end. A refused control line ("error ..."), a missing answer or a different one,
or a wait not met fails the run.

With "greyBoard" in expect.json the report requires the grey capture's shot (five grey-board band
TIFFs); with "reflectance" it computes the scene's patches from the files (tk820_reflectance.py). The
quick looks (quicklook.py) go to RUN/quicklook/.
"""

import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tools", "standin"))
import standin  # noqa: E402
sys.path.insert(0, os.path.join(TOP, "tools", "mcu_sim"))
import mcu_sim  # noqa: E402
from declared import check_file, check_sim_files, one_of, ranged  # noqa: E402
import host  # noqa: E402
import quicklook  # noqa: E402
from report import journal as read_journal, keep_up  # noqa: E402
import tk820_outputs  # noqa: E402
import tk820_reflectance  # noqa: E402

PYTHON = "/usr/bin/python3"
# The survey's scale when its expect.json names none, on two idle cores; lowered to what the host
# sustains when the run starts.
DEFAULT_TIME_SCALE = 1.0
# A capture writes five band pictures and the colour one, each about a band TIFF's size, each synced.
PICTURE_BYTES = 2048 * 1536 * 2
PICTURES_PER_CAPTURE = 6
READY_LINE = "parasSet. Camera startup"
# Real seconds the program may take to become ready (the GPU kernels build on the host's processor).
READY_ALLOWANCE_S = 240.0
# Real seconds an API command may take to be answered, and to wait before it is sent again (at time
# scale 1 or above).
ANSWER_S = 30.0
RESEND_S = 3.0
# Lines of the program's log that mean a pool ran dry or data was dropped.
POOL_ERRORS = re.compile(r"pool is NULL|mempool error|vipool=NULL|malloc failed|CreatePool err|dropped")
# Never sent: the factory resets store the factory's addresses, which are not loopback.
FORBIDDEN_CMDS = {0x10}
ACTION_KINDS = ("api", "devices", "mcu", "web", "wait")
WAITS = ("transmitted",)
WEB_CLIENT = os.path.join(TOP, "tools", "web_client", "web_client.py")


class Failure(Exception):
    """The run cannot go on; the text is the one line to show."""


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        raise ValueError("cannot read %s: %s" % (path, e))


PREVIEWS = ("rgbPhoto", "indexPhoto")
# What the run reads from a scenario's expect.json, and each key's value.
COUNT = ranged("int", low=0)
EXPECT = {
    "timeScale": ranged("number", low=0.01, high=1000), "captureSeconds": ranged("number", above=0),
    "minTIF": COUNT, "minJPG": COUNT, "minMP4": COUNT, "mp4MinFrames": COUNT, "stream": {"minFrames": COUNT},
    "previews": [one_of(*PREVIEWS)], "block": "bool", "kml": "bool", "transmitted": "bool",
    "settleSeconds": ranged("number", low=0), "transmitSeconds": ranged("number", above=0), "greyBoard": "bool",
    "reflectance": {"board": COUNT, "greyTile": ["int"], "margin": COUNT},
}
# Where the camera's API codes and its handler tables are declared: a code without a handler is never
# answered, so an action that sends one could only time out.
API_SOURCES = [os.path.join(TOP, "base_library", "api_protocol", "api_commands.h"),
               os.path.join(TOP, "TK820", "ExtInterlPort", "api_function.h"),
               os.path.join(TOP, "TK820", "ExtInterlPort", "api_function.cpp")]
# The device seam's control words (platform/devices), and the GPIO node's lines in full.
DEVICE_WORDS = ("i2c", "fpga", "gpio", "imx577", "temp", "v4l2", "fail", "journal")
GPIO_LINE = re.compile(r"gpio (edge (trigger|pps)( \d+)?|pps (\d+|off))$")
# tools/mcu_sim's control lines: each word with its count of arguments after the device.
MCU_WORDS = {"fail": (1, 2), "open-result": (1,), "heartbeat": (1,), "status": (1,), "reset": (0,), "delay": (1,),
             "send": (1, 2), "silent": (1,), "short": (2,), "result": (2,), "report": (1,), "period": (2,),
             "set": (2,)}
MCU_DEVICES = ("co", "dls")


def device_line(line):
    words = line.split()
    if not words or words[0] not in DEVICE_WORDS:
        raise ValueError("the device seam takes no %s (its words: %s)" % (json.dumps(line), ", ".join(DEVICE_WORDS)))
    if words[0] == "gpio" and not GPIO_LINE.match(" ".join(words)):
        raise ValueError("%s is not gpio edge trigger|pps [count] or gpio pps <ms>|off" % json.dumps(line))


def mcu_line(line):
    """The lines tools/mcu_sim would refuse: an unknown word or device, arguments missing, a report of a
    kind or field it does not have."""
    words = line.split(None, 3)
    if words == ["ping"]:
        return
    if not words or words[0] not in MCU_WORDS or len(words) < 2:
        raise ValueError("tools/mcu_sim takes no %s (%s)" % (json.dumps(line), mcu_sim.CONTROL_HELP))
    if words[1] not in MCU_DEVICES:
        raise ValueError("%s: no device %s (the camera's are %s)"
                         % (json.dumps(line), words[1], ", ".join(MCU_DEVICES)))
    args = line.split()[2:] if words[0] != "set" else words[2:]
    if len(args) not in MCU_WORDS[words[0]]:
        raise ValueError("%s: %s" % (json.dumps(line), mcu_sim.CONTROL_HELP))
    if words[0] in ("set", "report", "period") and args[0] not in mcu_sim.REPORT_DEFAULTS:
        raise ValueError("%s: no report %s" % (json.dumps(line), args[0]))
    if words[0] == "set":
        try:
            fields = json.loads(args[1])
        except ValueError:
            fields = None
        if not isinstance(fields, dict):
            raise ValueError("%s: set takes a JSON object" % json.dumps(line))
        unknown = sorted(set(fields) - set(mcu_sim.REPORT_DEFAULTS[args[0]]) - {"periodMs"})
        if unknown:
            raise ValueError("%s: report %s has no field %s" % (json.dumps(line), args[0], unknown[0]))


def wait_kind(value):
    if value not in WAITS:
        raise ValueError("a wait is one of %s" % ", ".join(WAITS))


ACTION = {"at": ranged("number", low=0), "api": "str", "answer": "str", "what": "str", "devices": device_line,
          "mcu": mcu_line, "web": "str", "fetch": one_of(*PREVIEWS), "until": "str",
          "within": ranged("number", above=0), "wait": wait_kind}


def answered_codes():
    """The API codes the camera has a handler for, read from its sources."""
    text = ""
    for path in API_SOURCES:
        with open(path, encoding="utf-8") as f:
            text += f.read()
    codes = {name: int(code, 16) for name, code in re.findall(r"\b(API_CMD_\w+) = (0x[0-9A-Fa-f]+)", text)}
    return {codes[name] for name in re.findall(r"\{(API_CMD_\w+), protocol\w+\}", text) if name in codes}


def read_actions(path):
    actions = load_json(path)
    check_file(path, actions, [ACTION])
    for a in actions:
        if "at" not in a or sum(k in a for k in ACTION_KINDS) != 1:
            raise ValueError("%s: an action needs \"at\" and one of %s: %s"
                             % (path, ", ".join('"%s"' % k for k in ACTION_KINDS), json.dumps(a)))
        if ("until" in a or "fetch" in a) and "web" not in a:
            raise ValueError("%s: \"until\" and \"fetch\" are a web action's: %s" % (path, json.dumps(a)))
        if "api" in a:
            words = str(a["api"]).split()
            try:
                code = int(words[0], 0)
                bytes.fromhex("".join(words[1:]))
            except (ValueError, IndexError):
                raise ValueError("%s: not a command code and hex payload: %r" % (path, a["api"]))
            if code in FORBIDDEN_CMDS:
                raise ValueError("%s: command 0x%02x resets the camera to the factory's addresses" % (path, code))
            if code not in answered_codes():
                raise ValueError("%s: the camera answers no command 0x%02x: %r" % (path, code, a["api"]))
    return sorted(actions, key=lambda a: a["at"])


def check_scenario(scenario):
    """The scenario's actions and expectation; ValueError says what is wrong."""
    actions = read_actions(os.path.join(scenario, "actions.json"))
    path = os.path.join(scenario, "expect.json")
    expect = load_json(path)
    check_file(path, expect, EXPECT)
    check_sim_files(scenario)
    if "reflectance" in expect:
        check_grey_tile(scenario, expect["reflectance"])
    return actions, expect


def check_grey_tile(scenario, reflectance):
    """The grey tile must lie inside the board's picture (sim/hisi.json's scene image), its margin
    leaving some of it."""
    hisi = os.path.join(scenario, "sim", "hisi.json")
    images = load_json(hisi).get("scene", {}).get("images", []) if os.path.isfile(hisi) else []
    board = reflectance.get("board", 0)
    if not 0 <= board < len(images) or not isinstance(images[board], dict):
        raise ValueError("%s: \"reflectance.board\" %d is not one of the %d pictures of %s's scene"
                         % (os.path.join(scenario, "expect.json"), board, len(images), hisi))
    picture = os.path.join(scenario, "sim", str(images[board].get("file", "")))
    try:
        width, height = pgm_size(picture)
    except (OSError, ValueError) as e:
        raise ValueError("%s: the board's picture %s cannot be read: %s" % (hisi, picture, e))
    tile = reflectance.get("greyTile")
    margin = reflectance.get("margin", 20)
    if tile is None or len(tile) != 4 or tile[0] < 0 or tile[1] < 0 or tile[2] <= 2 * margin or \
            tile[3] <= 2 * margin or tile[0] + tile[2] > width or tile[1] + tile[3] > height:
        raise ValueError("%s: \"reflectance.greyTile\" %s is not x, y, width, height inside the board's "
                         "%d x %d picture with more than the margin (%d) at each edge"
                         % (os.path.join(scenario, "expect.json"), json.dumps(tile), width, height, margin))


def pgm_size(path):
    """(width, height) of a binary PGM picture."""
    with open(path, "rb") as f:
        words = f.read(64).split()
    if len(words) < 3 or words[0] != b"P5":
        raise ValueError("not a binary PGM picture")
    return int(words[1]), int(words[2])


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


def user_server_journal(root):
    """The user server's journal entries, none before it wrote one."""
    return read_journal(root, "user_server") or []


def frames(root, cmd):
    return [e for e in user_server_journal(root) if e.get("event") == "frame" and e.get("cmd") == cmd]


def listening_port(root, link):
    for e in user_server_journal(root):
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
    # The user server is also the live stream's sink, on a free UDP port.
    write_json(os.path.join(sim, "user_server.json"), {"cmdPort": 0, "mediaPort": 0, "streamPort": 0})
    write_json(os.path.join(sim, "mcu_sim.json"), {"layout": "tk820"})
    # The on-device web server's folder of the live-view pictures, which the camera writes into.
    os.makedirs(os.path.join(root, "tmp", "video"), exist_ok=True)


def set_info(root, ports):
    db = sqlite3.connect(os.path.join(root, "opt", "zel", "config", "product_info.db"))
    with db:
        for item, value in ports.items():
            db.execute("UPDATE info SET value=? WHERE item=?", (str(value), item))
    db.close()


def free_port():
    """A loopback TCP port nobody listens on now (the web backend's)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def web(port, request):
    """The web backend's answer to one request, "" for none."""
    r = subprocess.run([PYTHON, WEB_CLIENT, "request", "--port", str(port), "--wait", "5", request],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=ANSWER_S)
    if r.returncode != 0:
        raise Failure("web request %s: %s" % (request, r.stdout.decode(errors="replace").strip()))
    return r.stdout.decode(errors="replace").strip()


def fetch_preview(run, root, port, action, log):
    """Asks getVideoData until its answer names a picture of the family that the web client fetches."""
    family = action["fetch"]
    deadline = time.monotonic() + ANSWER_S
    answer = ""
    while time.monotonic() < deadline:
        answer = web(port, action["web"])
        try:
            url = json.loads(answer).get("url", "")
        except ValueError:
            url = ""
        if family in url:
            got = subprocess.run([PYTHON, WEB_CLIENT, "preview", root, url], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            if got.returncode == 0 and got.stdout:
                folder = os.path.join(run, "preview")
                os.makedirs(folder, exist_ok=True)
                name = "%02d-%s" % (len(os.listdir(folder)) + 1, os.path.basename(url))
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(got.stdout)
                log.append("web %s: %s, fetched %s (%d bytes)" % (action["web"], answer, name, len(got.stdout)))
                return answer
        time.sleep(0.3)
    raise Failure("action at %gs, web %s: no %s picture fetched (last answer %r)"
                  % (action["at"], action["web"], family, answer))


def web_until(port, action, log):
    """Repeats a web request until its answer contains action["until"]."""
    deadline = time.monotonic() + float(action.get("within", 30))
    tries = 0
    while True:
        tries += 1
        answer = web(port, action["web"])
        if action["until"] in answer:
            log.append("web %s: answered %s (%d tries)" % (action["web"], answer, tries))
            return answer
        if answer.rstrip('"}').endswith("Failed") or time.monotonic() >= deadline:
            raise Failure("action at %gs, web %s answered %r after %d tries, not %s"
                          % (action["at"], action["web"], answer, tries, action["until"]))
        time.sleep(0.5)


def transmitted(root):
    """Every capture file reached the user server and the progress rows were stored after it."""
    return not untransmitted(root) and progress_rows(root) == expected_progress(root)


def act(root, action, log, context):
    """Takes one action; its answer, or raises Failure."""
    if "web" in action:
        if "fetch" in action:
            return fetch_preview(context["run"], root, context["webPort"], action, log)
        if "until" in action:
            return web_until(context["webPort"], action, log)
        answer = web(context["webPort"], action["web"])
        log.append("web %s: answered %s" % (action["web"], answer or "nothing"))
        if str(action.get("answer", "")) not in answer or not answer:
            raise Failure("action at %gs, web %s answered %r, not %s"
                          % (action["at"], action["web"], answer, action.get("answer", "anything")))
        return answer
    if "wait" in action:
        start = time.monotonic()
        if not wait_for(lambda: transmitted(root), context["waitSeconds"], context["alive"]):
            raise Failure("action at %gs, wait for %s: not met in %g s (%d files not received, progress %s, "
                          "expected %s)" % (action["at"], action["wait"], context["waitSeconds"],
                                            len(untransmitted(root)), progress_rows(root), expected_progress(root)))
        log.append("wait %s: met in %.1f s" % (action["wait"], time.monotonic() - start))
        return "ok"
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
    # its code came, until the link takes it. Some commands settle on the program's clock before they
    # answer, which a slow time scale stretches.
    patience = RESEND_S / min(1.0, context.get("timeScale", 1.0))
    deadline = time.monotonic() + ANSWER_S + patience
    answered = False
    answer = ""
    sent = 0
    while not answered and time.monotonic() < deadline:
        answer = standin.ask(sock, ("send %d %s" % (cmd, payload)).strip()) or "no answer"
        if answer.split()[0] == "ok":
            sent += 1
            answered = wait_for(lambda: len(frames(root, cmd)) > before, patience)
        elif "no command link" in answer:
            time.sleep(0.2)
        else:
            raise Failure("action at %gs, API 0x%02x, refused by the user server: %s" % (action["at"], cmd, answer))
    if not answered:
        raise Failure("action at %gs, API 0x%02x %s: the camera did not answer (%s)"
                      % (action["at"], cmd, payload, answer))
    # A command sent twice may be answered twice: the late answer must not pass for the next command's.
    if sent > 1:
        wait_for(lambda: len(frames(root, cmd)) >= before + sent, patience)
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
    set_info(root, {"ApiCmdPort": listening_port(root, "cmd"), "ApiMediaPort": listening_port(root, "media"),
                    "H264SendPort": listening_port(root, "stream")})
    sem_key = 0x5D000000 | (os.getpid() & 0xFFFF) << 8
    web_port = free_port()
    env = dict(os.environ, ZEL_ROOT=root, ZEL_TIME_SCALE=repr(args.time_scale), ZEL_LISTEN_ADDRESS="127.0.0.1",
               ZEL_PRODUCTION_PORT="0", ZEL_WEB_PORT=str(web_port), ZEL_SEM_KEY=str(sem_key), ZEL_GPU_DEVICE="CPU")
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
        act(root, {"at": 0, "devices": "gpio pps %d" % max(1, int(1000 / args.time_scale))}, log, {})
        # The camera's command link must be up before the first command.
        if not wait_for(lambda: any(e.get("event") == "connected" and e.get("link") == "cmd" for e in user_server_journal(root)), 30):
            raise Failure("the camera never connected to the user server")
        context = {"run": args.run, "webPort": web_port, "alive": lambda: p.poll() is None,
                   "timeScale": args.time_scale,
                   "waitSeconds": float(args.expect.get("transmitSeconds", 60))}
        t0 = time.monotonic()
        for a in actions:
            delay = t0 + a["at"] / args.time_scale - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if p.poll() is not None:
                raise Failure("TK820 ended during the survey (status %d); see %s" % (p.returncode, program_log))
            due = t0 + a["at"] / args.time_scale
            act(root, a, log, context)
            if "wait" in a or "until" in a:
                t0 += max(0.0, time.monotonic() - due)
        settle = float(args.expect.get("settleSeconds", 5))
        time.sleep(settle / args.time_scale)
        # The transmission catches up with the captures, up to the stored progress.
        if args.expect.get("transmitted", False):
            wait_for(lambda: transmitted(root), context["waitSeconds"], context["alive"])
        if p.poll() is not None:
            raise Failure("TK820 ended during the survey (status %d); see %s" % (p.returncode, program_log))
        # Read while the program runs: the block goes with it, and the sink's counts with the user server.
        block = subprocess.run([PYTHON, WEB_CLIENT, "block", root, "--program", "TK820", "--sem-key", str(sem_key)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        write_json(os.path.join(args.run, "block.json"),
                   {"status": block.returncode, "out": block.stdout.decode(errors="replace"),
                    "err": block.stderr.decode(errors="replace")})
        stream = standin.ask(os.path.join(root, "sim", "user_server.sock"), "stream") or "no answer"
        write_json(os.path.join(args.run, "stream.json"), {"answer": stream})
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


PROGRESS_ITEMS = ("TransSetNum", "TransSetImageNum", "TransRefNum", "TransRefImageNum")


def progress_rows(root):
    """The transmission's progress rows of config.db, {item: value}; {} when unreadable."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, "opt", "zel", "config", "config.db"), uri=True,
                             timeout=2)
        try:
            rows = db.execute("SELECT item, value FROM config WHERE item IN (?, ?, ?, ?)", PROGRESS_ITEMS).fetchall()
        finally:
            db.close()
    except sqlite3.Error:
        return {}
    return {k: str(v) for k, v in rows}


def capture_groups(names, ending):
    """Capture numbers of a folder's band files ending so ("nm.tif", "nm.jpg"), grey-board shots aside."""
    return {m.group(1) for m in (re.match(r"TK820_(?:REF_)?(\d+)_\d+nm\.(?:tif|jpg)$", n) for n in names)
            if m and m.group(0).endswith(ending)}


def expected_progress(root):
    """The rows once every group is with the host: the last folder with groups, and its count + 1
    (the next group); 0 and 1 where a kind has none."""
    out = {}
    for prefix, ending, folder_item, group_item in (("IMG_SET_", "nm.tif", "TransSetNum", "TransSetImageNum"),
                                                    ("IMG_REF_", "nm.jpg", "TransRefNum", "TransRefImageNum")):
        out[folder_item], out[group_item] = "0", "1"
        for folder, names in captures(root).items():
            groups = len(capture_groups(names, ending))
            if folder.startswith(prefix) and groups:
                out[folder_item], out[group_item] = str(int(folder[len(prefix):])), str(groups + 1)
    return out


def report(args, root, logs, log):
    lines = ["TK820 survey: scenario %s, time scale %g, run in %s"
             % (os.path.basename(args.scenario), args.time_scale, args.run), ""]
    lines += ["actions:"] + ["  " + x for x in log] + [""]
    expect = args.expect
    found = captures(root)
    lines.append("captures:")
    for folder, names in found.items():
        lines.append("  %s: %d band TIFF, %d JPEG, %d MP4" % (folder, sum(n.endswith(".tif") for n in names),
                                                           sum(n.endswith(".jpg") for n in names),
                                                           sum(n.endswith(".mp4") for n in names)))
    if not found:
        lines.append("  none")
    lines += ["", "outputs and their readers:"]
    read, faults, lost = tk820_outputs.read_outputs(args.run, root, expect, args.actions,
                                                    os.path.join(logs, "TK820.log"), expected_progress(root))
    lines += ["  " + x for x in read]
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
    lines.append("  transmitted: %d identical (cmp), %d different, %d not sent" % (same, differ, len(missing)))
    if expect.get("transmitted") and (missing or same == 0):
        faults.append("%d capture files not transmitted%s" % (len(missing), ": " + missing[0] if missing else ""))
    try:
        with open(os.path.join(logs, "TK820.log"), encoding="utf-8", errors="replace") as f:
            bad = [x.strip() for x in f if POOL_ERRORS.search(x)]
    except OSError:
        bad = ["no program log"]
    lines.append("  pool/drop errors in the program's log: %d" % len(bad))
    lines += ["    " + x for x in bad[:5]]
    if bad:
        faults.append("the program's log shows pool or drop errors: %s" % bad[0])
        lost.append(faults[-1])
    lines += [""] + reflectance_report(args, root, faults)
    lines.append("")
    lines.append("result: " + ("PASS" if not faults else "FAIL: " + "; ".join(faults)))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.run, "report.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    sys.stdout.write(text)
    if faults:
        sys.stderr.write("simulate: %s\n" % faults[0])
        if lost:
            sys.stderr.write("simulate: %s: %s\n" % (lost[0], keep_up(args.time_scale)))
    return 0 if not faults else 1


def reflectance_report(args, root, faults):
    """The grey capture's shot, the reflectance check and the quick looks: the report's lines."""
    expect = args.expect
    # The grey capture started from the web page: the frame set the board was found in, five bands.
    greys = [n for names in captures(root).values() for n in names if "(greyboard)" in n]
    lines = ["grey-board shot: %s" % (", ".join(greys) if greys else "none")]
    if expect.get("greyBoard") and len(greys) < 5:
        faults.append("the grey capture found no board: %d grey-board band files" % len(greys))
    if expect.get("reflectance"):
        try:
            more, wrong = tk820_reflectance.check(root, expect["reflectance"])
        except (tk820_reflectance.Missing, tk820_reflectance.band_reader.NotBand, OSError) as e:
            more, wrong = ["reflectance: %s" % e], ["reflectance: %s" % e]
        lines += more + ["  mismatch: " + x for x in wrong]
        faults += wrong[:3] + (["%d more reflectance mismatches" % (len(wrong) - 3)] if len(wrong) > 3 else [])
    more, wrong = quicklook.tk820_quicklooks(root, args.run)
    faults += wrong
    return lines + more


def run(args, Processes, run_quiet, camera_rows, build, outer_failure):
    """The whole TK820 run; the exit status."""
    import shutil
    program = os.path.join(args.build_dir, "TK820", "TK820")
    log = []
    try:
        if args.build:
            build(args.build_dir, ["TK820", "calPanel"])
        if not os.access(program, os.X_OK):
            raise Failure("no program at %s: build it (scripts/simulate --program TK820 builds it)" % program)
        root = os.path.join(args.run, "camera")
        logs = os.path.join(args.run, "logs")
        lay_out(args, root, logs, camera_rows(os.path.join(args.scenario, "camera.txt")), run_quiet)
        if os.path.isdir(os.path.join(args.scenario, "sim")):
            shutil.copytree(os.path.join(args.scenario, "sim"), os.path.join(root, "sim"), dirs_exist_ok=True)
        with open(os.path.join(args.run, "expect.json"), "w", encoding="utf-8") as f:
            json.dump(args.expect, f, indent=1)
        if args.time_scale is None:
            per_second = PICTURES_PER_CAPTURE / float(args.expect.get("captureSeconds", 1))
            args.time_scale, why = host.choose(args.time_scale_ceiling, PICTURE_BYTES, per_second, args.run)
            print("simulate: %s" % why, flush=True)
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
