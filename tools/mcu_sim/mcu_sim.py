#!/usr/bin/python3
"""Host stand-in of the cameras' microcontrollers (coprocessor and DLS).

Each simulated microcontroller sits on the far end of a pseudo-terminal whose slave is linked at its
serial port's board path under ZEL_ROOT (for example "$ZEL_ROOT/dev/ttyAMA2"), and can also open the
far end of the drone's data channel (a link another stand-in made, such as
"$ZEL_ROOT/sim/psdk/lowspeed_ext"). It speaks the command frames of tools/protocol/apiframe.py:
it answers every request the cameras send (heartbeat, serial and version, LED word, magnetometer
calibration, sync and trigger settings, subscriptions, power mode, temperatures), sends heartbeats
and reports (pressure, attitude, position, irradiance, exposure, log text) on its own from a
settable script, can go silent or answer short, and takes firmware images the way the
microcontrollers do: after the open command (192) it pulls frame zero and then every data frame
with command 193, checks the image's length and checksum and reports success or failure.
Everything it sees, does and drops is journalled; tests steer it through its control socket.
See README.md beside this file.
"""

import argparse
import errno
import json
import os
import select
import struct
import sys
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "protocol"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import apiframe  # noqa: E402
import standin  # noqa: E402
from standin import now_ms  # noqa: E402

NAME = "mcu_sim"

# Commands (camera to microcontroller, answered with the same code unless noted).
CMD_HEARTBEAT = 0x00  # the multispectral camera's heartbeat, answered with CMD_HEARTBEAT_ANSWER
CMD_OPEN_UPGRADE = 0xC0
CMD_UPGRADE_TRANSMIT = 0xC1
CMD_HEARTBEAT_ANSWER = 0xD0  # also the hyperspectral camera's heartbeat request
CMD_GET_SN = 0xD1
CMD_BARO = 0xD2
CMD_IMU = 0xD3
CMD_IRRADIANCE = 0xD4
CMD_GPS = 0xD5
CMD_LOG = 0xD6
CMD_EXPOSURE = 0xD7
CMD_SET_SN = 0xE0
CMD_SET_LED = 0xE1
CMD_MAG_CALIBRATION = 0xE2
CMD_SET_SYNC = 0xE3
CMD_SET_TRIGGER_TYPE = 0xE4
CMD_PREVIEW_TRIGGER = 0xE5
CMD_DLS_SUBSCRIPTION = 0xE6
CMD_CO_SUBSCRIPTION = 0xE7
CMD_SET_LPM = 0xE8
CMD_SEND_TEMP = 0xEA

# Settings answered with one result byte; the subscription of the coprocessor and the power mode
# answer 15 bytes with the result first.
ONE_BYTE_RESULTS = (CMD_SET_SN, CMD_SET_LED, CMD_SET_SYNC, CMD_SET_TRIGGER_TYPE, CMD_PREVIEW_TRIGGER,
                    CMD_DLS_SUBSCRIPTION, CMD_SEND_TEMP)
LONG_RESULTS = (CMD_CO_SUBSCRIPTION, CMD_SET_LPM)
LONG_RESULT_LEN = 15

# Upgrade frames inside command 193 payloads.
FRAME_ZERO, FRAME_REQ, FRAME_DATA, FRAME_SUCC, FRAME_FAIL = range(5)
UPGRADE_HEAD = struct.Struct("<III")
FRAME_ZERO_FMT = struct.Struct("<IIIIII32s")
FAIL_FMT = struct.Struct("<IIIBIIII")
DATA_MAX = 512
IMAGE_MAX = 491520  # frame zero announcing more is refused

# Failure reasons the stand-in reports.
REASON_INJECTED = 1
REASON_CHECKSUM = 2
REASON_LENGTH = 3
REASON_FRAME = 4

IRRADIANCE_BANDS = 135
TK820_IRRADIANCE_CHANNELS = 18  # the multispectral camera's DLS: 18 floats, nothing else
LAYOUTS = ("vex2207", "tk820")

# Reports a device sends on its own: their command and default fields.
REPORT_DEFAULTS = {
    "heartbeat": {},  # the heartbeat answer with the status byte
    "baro": {"pressure": 100000.0, "reference": 101325.0, "temperature": 25.0},
    "attitude": {"roll": 1.5, "pitch": -2.5, "yaw": 90.0},
    "gps": {"longitude": 1139876543, "latitude": 225432100, "altitude": 1234, "velocity": 3.5,
            "satellites": 12, "pdop": 150, "vdop": 120, "hdop": 90, "fixType": 3, "year": 2024,
            "month": 5, "day": 17, "hour": 8, "minute": 30, "second": 15, "millisecond": 250},
    # bands: one number for every band, or a list of 135 (18 in the tk820 layout)
    "irradiance": {"exptime": 100, "isFull": 0, "bandNum": IRRADIANCE_BANDS, "bands": 0.5},
    "exposure": {"exposureTime": 12.5, "gain": 4},
    "log": {"text": "sim log"},
}
REPORT_CMDS = {"heartbeat": CMD_HEARTBEAT_ANSWER, "baro": CMD_BARO, "attitude": CMD_IMU, "gps": CMD_GPS,
               "irradiance": CMD_IRRADIANCE, "exposure": CMD_EXPOSURE, "log": CMD_LOG}

DEVICE_DEFAULTS = {
    "name": "dls",
    "port": "/dev/ttyAMA2",     # board path of the serial port the camera opens; null: none
    "channel": None,            # link to the far end of the drone's data channel to open; null: none
    "reportOn": None,           # "port" or "channel" for the reports; null: the port when there is one
    "deviceType": 12,           # byte 5 of the frames it sends (11 coprocessor, 12 DLS)
    "sn": "SIMDLS00001",        # 11 characters
    "version": [1, 0, 0],       # major, minor, patch
    "versionMajorFirst": True,  # order of the open command's version bytes (False: patch first)
    "status": 0,                # byte of the heartbeat answer
    "heartbeat": True,          # answer heartbeats
    "openResult": 1,            # byte of the answer to the open command
    "failAt": None,             # refuse the image when this data frame arrives (0: at frame zero)
    "failReason": REASON_INJECTED,
    "replyDelayMs": 0,          # delay of every answer
    "results": {},              # command ("0xe3") -> result byte of its answer (default 1)
    "mag": {"status": 1, "step": 1, "masks": [0, 0, 0]},  # the magnetometer calibration answer
    "magScript": [],            # [[status, step, m1, m2, m3], ...]: successive 0xE2 answers, the last kept
    "layout": "vex2207",        # payload layouts of the camera it serves ("tk820": 0xD4 of 18 floats)
    "subscription": None,       # command ("0xe6") after whose answer 1 it reports; null: from the start
    "long": {},                 # command ("0xe3") -> zero bytes added to the end of its answers' payloads
    "twice": [],                # commands (["0xe7"]) whose answers go out twice
    "asDevice": {},             # command ("0xd0") -> device type its frames carry instead of deviceType
    "silent": False,            # sends nothing at all; what it receives is dropped
    "short": {},                # command ("0xd4") -> bytes cut off the end of its frames' payloads
    "reports": {},              # kind -> fields over REPORT_DEFAULTS, "periodMs" to send it periodically
    "script": [],               # [{"atMs": t, "do": "control line"}], run t ms after start
}

DEFAULT_SETTINGS = {
    "devices": [
        {"name": "co", "port": "/dev/ttyAMA3", "deviceType": 11, "sn": "SIMCO000001"},
        {"name": "dls", "port": "/dev/ttyAMA2", "deviceType": 12, "sn": "SIMDLS00001"},
    ],
    "console": None,  # board path of the camera's serial console ("/dev/ttyAMA0"), or none
}

CHANNEL_RETRY_MS = 100
CONSOLE_IDLE_MS = 100  # a console line without its line end is journalled after this quiet time
CONSOLE_MAX = 4096     # characters a console line is journalled with at most
PARSER_MAX = 65536  # bytes a link holds while looking for the end of a frame


def _int(v, lo=0, hi=None):
    return isinstance(v, int) and not isinstance(v, bool) and v >= lo and (hi is None or v <= hi)


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v >= 0


def _board_path(v):
    """An absolute board path that names something under the root: no '.' or '..' component."""
    if not isinstance(v, str) or not v.startswith("/") or "\0" in v:
        return False
    parts = [p for p in v.split("/") if p]
    return bool(parts) and not any(p in (".", "..") for p in parts)


def _table(v, value_ok):
    """An object of commands ("0xe6") to values."""
    if not isinstance(v, dict):
        return False
    for key, value in v.items():
        try:
            cmd = int(key, 0)
        except ValueError:
            return False
        if not (0 <= cmd <= 255 and value_ok(value)):
            return False
    return True


def _command(v):
    """The command a text such as "0xe6" names, or None."""
    if not isinstance(v, str):
        return None
    try:
        cmd = int(v, 0)
    except ValueError:
        return None
    return cmd if 0 <= cmd <= 255 else None


def _script(v):
    return isinstance(v, list) and all(
        isinstance(s, dict) and set(s) == {"atMs", "do"} and _number(s["atMs"]) and isinstance(s["do"], str)
        for s in v)


def _mag(v):
    return isinstance(v, dict) and set(v) <= {"status", "step", "masks"} and \
        all(_int(v[k], 0, 255) for k in ("status", "step") if k in v) and \
        (isinstance(v.get("masks", []), list) and all(_int(m, 0, 255) for m in v.get("masks", [])))


BYTE = (lambda v: _int(v, 0, 255), "a whole number 0-255")
PATH_OR_NULL = (lambda v: v is None or _board_path(v),
                "null or an absolute board path under the camera root, without '.' or '..'")
# What each device setting takes; the names of devices become file names under sim/.
DEVICE_CHECKS = {
    "name": (lambda v: isinstance(v, str) and v.replace("_", "").replace("-", "").isalnum() and v.isascii(),
             "a name of letters, digits, '_' or '-'"),
    "port": PATH_OR_NULL,
    "channel": PATH_OR_NULL,
    "reportOn": (lambda v: v in (None, "port", "channel"), 'null, "port" or "channel"'),
    "deviceType": BYTE,
    "sn": (lambda v: isinstance(v, str), "a text"),
    "version": (lambda v: isinstance(v, list) and len(v) == 3 and all(_int(x, 0, 255) for x in v),
                "a list of three whole numbers 0-255"),
    "versionMajorFirst": (lambda v: isinstance(v, bool), "true or false"),
    "status": BYTE,
    "heartbeat": (lambda v: isinstance(v, bool), "true or false"),
    "openResult": BYTE,
    "failAt": (lambda v: v is None or _int(v), "null or a whole number from 0"),
    "failReason": BYTE,
    "replyDelayMs": (_number, "a number from 0"),
    "results": (lambda v: _table(v, BYTE[0]), 'an object of commands ("0xe6") to whole numbers 0-255'),
    "mag": (_mag, 'an object of "status", "step" (0-255) and "masks" (a list of numbers 0-255)'),
    "silent": (lambda v: isinstance(v, bool), "true or false"),
    "short": (lambda v: _table(v, _int), 'an object of commands ("0xd4") to whole numbers from 0'),
    "reports": (lambda v: isinstance(v, dict) and all(isinstance(f, dict) for f in v.values()),
                "an object of report kinds to objects of fields"),
    "script": (_script, 'a list of {"atMs": number, "do": "control line"}'),
    "magScript": (lambda v: isinstance(v, list) and all(
        isinstance(a, list) and len(a) == 5 and all(_int(x, 0, 255) for x in a) for a in v),
        "a list of answers, each a list of five whole numbers 0-255 (status, step, three masks)"),
    "layout": (lambda v: v in LAYOUTS, " or ".join('"%s"' % x for x in LAYOUTS)),
    "subscription": (lambda v: v is None or (_command(v) is not None),
                     'null or a command ("0xe6")'),
    "long": (lambda v: _table(v, lambda n: _int(n, 0, 1024)),
             'an object of commands ("0xe3") to whole numbers 0-1024'),
    "twice": (lambda v: isinstance(v, list) and all(_command(c) is not None for c in v),
              'a list of commands (["0xe7"])'),
    "asDevice": (lambda v: _table(v, BYTE[0]), 'an object of commands ("0xd0") to whole numbers 0-255'),
}


def check_device(path, index, fields):
    """Raises SettingsError, naming the settings file, the device and the setting, for a device
    entry the stand-in cannot use."""
    where = "%s: devices[%d]" % (path, index)
    if not isinstance(fields, dict):
        raise standin.SettingsError("%s must be an object" % where)
    for key, value in fields.items():
        if key not in DEVICE_CHECKS:
            raise standin.SettingsError("%s: unknown setting %r (known: %s)" % (where, key, ", ".join(DEVICE_CHECKS)))
        ok, want = DEVICE_CHECKS[key]
        if not ok(value):
            raise standin.SettingsError("%s: setting %r must be %s, not %s" % (where, key, want, json.dumps(value)))


def inside_root(root, board_path):
    """True when the directory that will hold root + board_path lies inside the root, links
    followed as far as the path exists."""
    real_root = os.path.realpath(root)
    parent = os.path.dirname(root + board_path)
    while not os.path.lexists(parent):
        parent = os.path.dirname(parent)
    real = os.path.realpath(parent)
    return real == real_root or real.startswith(real_root.rstrip("/") + "/")


def image_checksum(data):
    """The image checksum the camera announces in frame zero (written from the frame layout)."""
    total = 0
    for i in range(0, len(data) - 1, 2):
        total += data[i] | data[i + 1] << 8
    total &= 0xFFFFFFFF
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    if len(data) % 2:
        total += data[-1]
    return ~total & 0xFFFFFFFF


def report_payload(kind, fields, layout="vex2207"):
    """The payload of a report from its fields (REPORT_DEFAULTS names them), in the layout of the
    camera served."""
    f = fields
    if kind == "baro":
        return struct.pack("<fff", f["pressure"], f["reference"], f["temperature"])
    if kind == "attitude":
        return struct.pack("<fff", f["roll"], f["pitch"], f["yaw"])
    if kind == "gps":
        return struct.pack("<iiifHHHHHHHHHHHH", f["longitude"], f["latitude"], f["altitude"], f["velocity"],
                           f["satellites"], f["pdop"], f["vdop"], f["hdop"], f["fixType"], f["year"] - 1900,
                           f["month"], f["day"], f["hour"], f["minute"], f["second"], f["millisecond"])
    if kind == "irradiance":
        count = TK820_IRRADIANCE_CHANNELS if layout == "tk820" else IRRADIANCE_BANDS
        bands = f["bands"]
        if not isinstance(bands, list):
            bands = [bands] * count
        if len(bands) != count:
            raise ValueError("irradiance needs %d bands" % count)
        if layout == "tk820":
            return struct.pack("<%df" % count, *bands)
        return struct.pack("<HBBI%df" % IRRADIANCE_BANDS, f["exptime"], f["isFull"], 0, f["bandNum"], *bands)
    if kind == "exposure":
        return struct.pack("<fi", f["exposureTime"], f["gain"])
    if kind == "log":
        return f["text"].encode() + b"\0"
    raise ValueError("no report " + kind)


def cmd_key(cmd):
    return "0x%02x" % cmd


class Upgrade:
    """One image being pulled."""

    def __init__(self, version_bytes):
        self.version_bytes = version_bytes
        self.crc = None
        self.length = 0
        self.total = 0
        self.next = 0  # index of the frame pulled last (0: frame zero)
        self.data = bytearray()


class Link:
    """One byte stream of a device: its serial port or the data channel's far end."""

    def __init__(self, device, kind):
        self.device = device
        self.kind = kind  # "port" or "channel"
        self.fd = -1
        self.slave = -1  # the port's slave, kept open so the master never reads end-of-file
        self.parser = apiframe.FrameParser(max_buffer=PARSER_MAX)
        self.out = bytearray()

    @property
    def journal(self):
        return self.device.sim.journal

    def feed(self, data):
        """Frames the bytes complete; every frame dropped on the way is journalled with its reason."""
        parser = self.parser
        name = self.device.name
        held = len(parser.pending)
        if held + len(data) > PARSER_MAX:
            self.journal.write("drop", device=name, link=self.kind, reason="overflow", bytes=held)
            held = 0
        held += len(data)
        errors = dict(parser.errors)
        frames = parser.feed(data)
        for reason, count in parser.errors.items():
            if count > errors[reason]:
                self.journal.write("drop", device=name, link=self.kind, reason=reason, count=count - errors[reason])
        used = sum(apiframe.OVERHEAD + len(f.payload) for f in frames) + \
            sum(parser.errors[r] - errors[r] for r in errors)
        noise = held - len(parser.pending) - used
        if noise > 0:
            self.journal.write("drop", device=name, link=self.kind, reason="noise", bytes=noise)
        return frames

    def read(self):
        try:
            data = os.read(self.fd, 4096)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            data = b""
        if not data:
            if self.kind == "channel":
                self.device.lose_channel()
            return
        for frame in self.feed(data):
            self.device.handle(frame, self)

    def flush(self):
        if not self.out or self.fd < 0:
            return
        try:
            n = os.write(self.fd, self.out)
            del self.out[:n]
        except BlockingIOError:
            pass
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            self.journal.write("drop", device=self.device.name, link=self.kind, reason="far end gone",
                               bytes=len(self.out))
            self.out.clear()

    def close(self):
        # Forgotten before they are closed, so that an ending signal in between cannot close them twice.
        fds, self.fd, self.slave = (self.fd, self.slave), -1, -1
        for fd in fds:
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass


class Console:
    """The camera's serial console: a pseudo-terminal whose far end is drained, each line journalled."""

    def __init__(self, sim, port):
        self.sim = sim
        self.port = port
        self.fd = -1
        self.slave = -1  # kept open, so the master never reads end-of-file between the camera's opens
        self.pending = bytearray()
        self.due = None

    def open(self):
        master, slave, link = standin.link_pty(self.sim.root, self.port)
        self.fd, self.slave = master, slave
        self.sim.owned.append(link)
        self.sim.journal.write("console-port", port=self.port, pty=os.ttyname(slave))

    def emit(self, data):
        self.sim.journal.write("console", port=self.port, line=bytes(data[:CONSOLE_MAX]).decode("utf-8", "replace"))

    def read(self):
        try:
            data = os.read(self.fd, 4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            return
        self.pending += data
        while True:
            end = self.pending.find(b"\n")
            if end < 0:
                break
            self.emit(self.pending[:end].rstrip(b"\r"))
            del self.pending[:end + 1]
        self.due = now_ms() + CONSOLE_IDLE_MS if self.pending else None

    def tick(self, now):
        if self.due is not None and now >= self.due:
            self.emit(self.pending)
            self.pending.clear()
            self.due = None
        return self.due

    def close(self):
        fds, self.fd, self.slave = (self.fd, self.slave), -1, -1
        for fd in fds:
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass


class Device:
    """One microcontroller on its pseudo-terminal and, optionally, behind the data channel."""

    def __init__(self, sim, fields):
        self.sim = sim
        self.cfg = dict(DEVICE_DEFAULTS)
        self.cfg.update(fields)
        self.name = self.cfg["name"]
        self.seq = 0
        self.upgrade = None
        self.upgrade_link = None
        self.port = Link(self, "port") if self.cfg["port"] else None
        self.channel = Link(self, "channel") if self.cfg["channel"] else None
        self.channel_retry = 0.0
        self.reports = {kind: dict(REPORT_DEFAULTS[kind]) for kind in REPORT_DEFAULTS}
        self.periods = {}
        self.due = {}
        for kind, fields in self.cfg["reports"].items():
            self.set_report(kind, fields)
        self.results = {int(k, 0): int(v) for k, v in self.cfg["results"].items()}
        self.short = {int(k, 0): int(v) for k, v in self.cfg["short"].items()}
        self.long = {int(k, 0): int(v) for k, v in self.cfg["long"].items()}
        self.twice = {int(k, 0) for k in self.cfg["twice"]}
        self.as_device = {int(k, 0): int(v) for k, v in self.cfg["asDevice"].items()}
        self.subscription = None if self.cfg["subscription"] is None else int(self.cfg["subscription"], 0)
        self.subscribed = self.subscription is None
        self.mag_step = 0  # the next answer of magScript

    # ---- set-up ------------------------------------------------------------------------------

    def open(self):
        if self.port is not None:
            master, slave, link = standin.link_pty(self.sim.root, self.cfg["port"])
            self.port.fd, self.port.slave = master, slave
            self.sim.owned.append(link)
            self.sim.journal.write("port", device=self.name, port=self.cfg["port"], pty=os.ttyname(slave))
        self.open_channel()

    def open_channel(self):
        """Opens the data channel's far end once its link exists; tried again until it does."""
        if self.channel is None or self.channel.fd >= 0:
            return
        path = self.sim.root + self.cfg["channel"]
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            self.channel_retry = now_ms() + CHANNEL_RETRY_MS
            return
        if os.isatty(fd):
            tty.setraw(fd)
        self.channel.fd = fd
        self.sim.journal.write("channel", device=self.name, path=self.cfg["channel"])

    def lose_channel(self):
        self.sim.journal.write("channel-lost", device=self.name, path=self.cfg["channel"])
        self.channel.close()
        self.channel.parser = apiframe.FrameParser(max_buffer=PARSER_MAX)
        self.channel_retry = now_ms() + CHANNEL_RETRY_MS

    def links(self):
        return [link for link in (self.port, self.channel) if link is not None and link.fd >= 0]

    def report_link(self):
        want = self.cfg["reportOn"] or ("port" if self.port is not None else "channel")
        return self.port if want == "port" else self.channel

    def close(self):
        for link in (self.port, self.channel):
            if link is not None:
                link.close()

    # ---- frames ------------------------------------------------------------------------------

    def send(self, cmd, payload, link=None, note=None):
        if link is None:
            link = self.report_link()
        cut = self.short.get(cmd, 0)
        if cut:
            payload = payload[:max(0, len(payload) - cut)]
        payload = bytes(payload) + bytes(self.long.get(cmd, 0))
        fields = {"device": self.name, "cmd": cmd, "payload": payload.hex(),
                  "link": link.kind if link is not None else None}
        if note:
            fields["note"] = note
        if self.cfg["silent"] or link is None or link.fd < 0:
            fields["reason"] = "silent" if self.cfg["silent"] else "no link"
            self.sim.journal.write("drop-send", **fields)
            return
        device_type = self.as_device.get(cmd, self.cfg["deviceType"])
        if device_type != self.cfg["deviceType"]:
            fields["deviceType"] = device_type
        delay = float(self.cfg["replyDelayMs"])
        for _ in range(2 if cmd in self.twice else 1):
            frame = apiframe.build_frame(cmd, payload, seq=self.seq, frame_type=1, device_type=device_type)
            self.seq = (self.seq + 1) & 0xFF
            self.sim.schedule(now_ms() + delay, link, frame)
            self.sim.journal.write("sent", **fields)

    def handle(self, f, link):
        if f.cmd == CMD_UPGRADE_TRANSMIT:
            # Data frames are journalled as upgrade events rather than byte for byte.
            self.sim.journal.write("frame", device=self.name, link=link.kind, cmd=f.cmd, len=len(f.payload),
                                   frameType=f.frame_type, deviceType=f.device_type)
        else:
            self.sim.journal.write("frame", device=self.name, link=link.kind, cmd=f.cmd, payload=f.payload.hex(),
                                   frameType=f.frame_type, deviceType=f.device_type)
        if self.cfg["silent"]:
            self.sim.journal.write("drop", device=self.name, link=link.kind, cmd=f.cmd, reason="silent")
            return
        handler = {
            CMD_HEARTBEAT: self.on_heartbeat,
            CMD_HEARTBEAT_ANSWER: self.on_heartbeat,
            CMD_GET_SN: self.on_get_sn,
            CMD_SET_SN: self.on_set_sn,
            CMD_SET_LED: self.on_set_led,
            CMD_MAG_CALIBRATION: self.on_mag,
            CMD_OPEN_UPGRADE: self.on_open,
            CMD_UPGRADE_TRANSMIT: self.on_transmit,
        }.get(f.cmd)
        if f.cmd == self.subscription and self.result(f.cmd) == 1:
            # Reports start with a subscription it accepts (a first byte not 0) and stop with 0.
            self.subscribed = f.payload[:1] not in (b"", b"\0")
            self.sim.journal.write("subscribed" if self.subscribed else "unsubscribed", device=self.name)
        if handler is not None:
            handler(f.payload, link)
        elif f.cmd in ONE_BYTE_RESULTS:
            self.send(f.cmd, bytes([self.result(f.cmd)]), link)
        elif f.cmd in LONG_RESULTS:
            self.send(f.cmd, bytes([self.result(f.cmd)]).ljust(LONG_RESULT_LEN, b"\0"), link)
        elif f.cmd in REPORT_CMDS.values() and f.cmd != CMD_HEARTBEAT_ANSWER:
            kind = next(k for k, c in REPORT_CMDS.items() if c == f.cmd)
            self.send(f.cmd, report_payload(kind, self.reports[kind], self.cfg["layout"]), link)
        else:
            self.sim.journal.write("drop", device=self.name, link=link.kind, cmd=f.cmd, reason="unknown command")

    def result(self, cmd):
        return self.results.get(cmd, 1) & 0xFF

    def on_heartbeat(self, payload, link):
        if self.cfg["heartbeat"]:
            self.send(CMD_HEARTBEAT_ANSWER, bytes([self.cfg["status"] & 0xFF]), link)
        else:
            self.sim.journal.write("drop", device=self.name, link=link.kind, cmd=CMD_HEARTBEAT_ANSWER,
                                   reason="heartbeat off")

    def on_get_sn(self, payload, link):
        sn = self.cfg["sn"].encode()[:11].ljust(12, b"\0")
        self.send(CMD_GET_SN, sn + bytes(v & 0xFF for v in self.cfg["version"]), link)

    def on_set_sn(self, payload, link):
        if len(payload) == 15:
            self.cfg["sn"] = payload[:11].split(b"\0", 1)[0].decode("ascii", "replace")
            self.cfg["version"] = list(payload[12:15])
            self.sim.journal.write("set-sn", device=self.name, sn=self.cfg["sn"], version=self.cfg["version"])
        self.send(CMD_SET_SN, bytes([self.result(CMD_SET_SN)]), link)

    def on_set_led(self, payload, link):
        if len(payload) == 2:
            self.sim.journal.write("led", device=self.name, state=payload[0] | payload[1] << 8)
        self.send(CMD_SET_LED, bytes([self.result(CMD_SET_LED)]), link)

    def on_mag(self, payload, link):
        script = self.cfg["magScript"]
        if script:
            # A calibration runs as a script: each request takes the next answer, the last one stays.
            answer = script[min(self.mag_step, len(script) - 1)]
            self.mag_step += 1
            self.send(CMD_MAG_CALIBRATION, bytes(v & 0xFF for v in answer), link)
            return
        mag = self.cfg["mag"]
        masks = (list(mag["masks"]) + [0, 0, 0])[:3]
        self.send(CMD_MAG_CALIBRATION, bytes([mag["status"] & 0xFF, mag["step"] & 0xFF] + [m & 0xFF for m in masks]),
                  link)

    # ---- reports -----------------------------------------------------------------------------

    def set_report(self, kind, fields):
        if kind not in REPORT_DEFAULTS:
            raise ValueError("no report " + kind)
        fields = dict(fields)
        period = fields.pop("periodMs", None)
        unknown = set(fields) - set(REPORT_DEFAULTS[kind])
        if unknown:
            raise ValueError("report %s has no field %s" % (kind, sorted(unknown)[0]))
        merged = dict(self.reports[kind], **fields)
        try:
            report_payload(kind, merged, self.cfg["layout"])  # refuses fields that do not pack
        except (struct.error, TypeError) as e:
            raise ValueError("report %s: a field of another kind: %s" % (kind, e))
        self.reports[kind] = merged
        if period is not None:
            self.set_period(kind, period)

    def set_period(self, kind, period):
        if not period:
            self.periods.pop(kind, None)
            self.due.pop(kind, None)
        else:
            self.periods[kind] = float(period)
            self.due[kind] = now_ms()

    def report(self, kind):
        if kind == "heartbeat":
            self.send(CMD_HEARTBEAT_ANSWER, bytes([self.cfg["status"] & 0xFF]), note="report")
        elif not self.subscribed:
            self.sim.journal.write("drop-send", device=self.name, cmd=REPORT_CMDS[kind], reason="not subscribed")
        else:
            self.send(REPORT_CMDS[kind], report_payload(kind, self.reports[kind], self.cfg["layout"]), note="report")

    def tick(self, now):
        """Sends the reports that are due; the time of the next one (None without periodic reports)."""
        for kind in list(self.due):
            if self.due[kind] <= now:
                self.report(kind)
                self.due[kind] = max(self.due[kind] + self.periods[kind], now)
        if self.channel is not None and self.channel.fd < 0 and self.channel_retry <= now:
            self.open_channel()
        dues = list(self.due.values())
        if self.channel is not None and self.channel.fd < 0:
            dues.append(self.channel_retry)
        return min(dues) if dues else None

    # ---- upgrade -----------------------------------------------------------------------------

    def on_open(self, payload, link):
        result = int(self.cfg["openResult"]) & 0xFF
        self.sim.journal.write("upgrade-open", device=self.name, version=payload.hex(), result=result)
        self.send(CMD_OPEN_UPGRADE, bytes([result]), link)
        # A repeated open while an image is being pulled changes nothing: the pulls go on.
        if result == 1 and self.upgrade is None and len(payload) == 3:
            self.upgrade = Upgrade(bytes(payload))
            self.upgrade_link = link
            self.pull(0)

    def pull(self, idx):
        self.upgrade.next = idx
        self.send(CMD_UPGRADE_TRANSMIT, UPGRADE_HEAD.pack(FRAME_REQ, idx, UPGRADE_HEAD.size), self.upgrade_link,
                  note="pull")

    def refuse(self, reason, values):
        values = [v & 0xFFFFFFFF for v in (list(values) + [0, 0, 0, 0])[:4]]
        self.sim.journal.write("upgrade-fail", device=self.name, reason=reason, values=values)
        self.send(CMD_UPGRADE_TRANSMIT, FAIL_FMT.pack(FRAME_FAIL, self.upgrade.next, FAIL_FMT.size, reason, *values),
                  self.upgrade_link, note="fail")
        self.upgrade = None

    def on_transmit(self, payload, link):
        up = self.upgrade
        if up is None or len(payload) < UPGRADE_HEAD.size:
            self.sim.journal.write("upgrade-unexpected", device=self.name, len=len(payload))
            return
        ftype, idx, flen = UPGRADE_HEAD.unpack_from(payload)
        fail_at = self.cfg["failAt"]
        if ftype == FRAME_ZERO and up.next == 0 and up.crc is None:
            if flen != len(payload) or len(payload) != FRAME_ZERO_FMT.size or idx != 0:
                self.refuse(REASON_FRAME, [len(payload), flen])
                return
            _, _, _, crc, length, total, name = FRAME_ZERO_FMT.unpack(payload)
            self.sim.journal.write("upgrade-zero", device=self.name, crc=crc, length=length, total=total,
                                   name=name.split(b"\0", 1)[0].decode("ascii", "replace"))
            if fail_at == 0:
                self.refuse(int(self.cfg["failReason"]), [0, crc, length, total])
                return
            if length == 0 or length > IMAGE_MAX or total != (length + DATA_MAX - 1) // DATA_MAX:
                self.refuse(REASON_LENGTH, [length, total])
                return
            up.crc, up.length, up.total = crc, length, total
            self.pull(1)
        elif ftype == FRAME_DATA and up.crc is not None and idx == up.next:
            expect = min(DATA_MAX, up.length - (idx - 1) * DATA_MAX)
            if flen != len(payload) or len(payload) != UPGRADE_HEAD.size + expect:
                self.refuse(REASON_FRAME, [idx, len(payload), flen, expect])
                return
            if fail_at is not None and idx == fail_at:
                self.refuse(int(self.cfg["failReason"]), [idx, up.crc, up.length, up.total])
                return
            up.data += payload[UPGRADE_HEAD.size:]
            if idx < up.total:
                self.pull(idx + 1)
            else:
                self.finish()
        else:
            # Duplicates and frames out of turn are left unanswered, as the pulls drive the transfer.
            self.sim.journal.write("upgrade-unexpected", device=self.name, frameType=ftype, idx=idx,
                                   expected=up.next)

    def finish(self):
        up = self.upgrade
        got = image_checksum(bytes(up.data))
        if got != up.crc:
            self.refuse(REASON_CHECKSUM, [up.crc, got, len(up.data), up.length])
            return
        path = os.path.join(self.sim.image_dir, self.name + ".bin")
        os.makedirs(self.sim.image_dir, exist_ok=True)
        with open(path, "wb") as f:
            f.write(up.data)
        v = list(up.version_bytes)
        self.cfg["version"] = v if self.cfg["versionMajorFirst"] else v[::-1]
        self.sim.journal.write("upgrade-done", device=self.name, length=len(up.data), crc=got, image=path,
                               version="%d.%d.%d" % tuple(self.cfg["version"]))
        self.send(CMD_UPGRADE_TRANSMIT, UPGRADE_HEAD.pack(FRAME_SUCC, 0, UPGRADE_HEAD.size), self.upgrade_link,
                  note="success")
        self.upgrade = None


CONTROL_HELP = ("fail <dev> <idx|off> [reason] | open-result <dev> <n> | heartbeat <dev> on|off"
                " | status <dev> <n> | reset <dev> | delay <dev> <ms> | send <dev> <cmd> [hex]"
                " | silent <dev> on|off | short <dev> <cmd> <n>|off | result <dev> <cmd> <n>"
                " | report <dev> <kind> | period <dev> <kind> <ms>|off | set <dev> <kind> <json>")


class Sim:
    def __init__(self, root, name):
        self.root = root
        self.name = name
        self.settings = standin.load_settings(root, name, DEFAULT_SETTINGS)
        self.ctl = standin.ControlSocket(root, name, self.control)
        self.image_dir = standin.sim_path(root, name, "")
        self.owned = []
        self.devices = {}
        self.pending = []  # (due, link, bytes)
        self.script = []   # (due, line)
        path = standin.sim_path(root, name, ".json")
        for i, d in enumerate(self.settings["devices"]):
            check_device(path, i, d)
            try:
                dev = Device(self, d)
            except ValueError as e:  # a report kind or field it does not have
                raise standin.SettingsError("%s: devices[%d]: %s" % (path, i, e))
            if dev.name in self.devices:
                raise standin.SettingsError("%s: devices[%d]: device %s named twice" % (path, i, dev.name))
            for key in ("port", "channel"):
                # As root a link through the root to elsewhere would make the stand-in create and
                # remove files outside the camera.
                if dev.cfg[key] and not inside_root(root, dev.cfg[key]):
                    raise standin.SettingsError("%s: devices[%d]: setting %r (%s) leads out of the camera root"
                                                % (path, i, key, dev.cfg[key]))
            self.devices[dev.name] = dev
        port = self.settings["console"]
        if port is not None and (not _board_path(port) or not inside_root(root, port)):
            raise standin.SettingsError("%s: setting 'console' must be null or an absolute board path inside "
                                        "the camera root, not %s" % (path, json.dumps(port)))
        self.console = Console(self, port) if port is not None else None
        self.journal = standin.Journal(root, name)

    def schedule(self, due, link, data):
        self.pending.append((due, link, data))
        self.pending.sort(key=lambda p: p[0])

    def start(self):
        for dev in self.devices.values():
            dev.open()
        if self.console is not None:
            self.console.open()
        self.ctl.open()
        start = now_ms()
        for dev in self.devices.values():
            for step in dev.cfg["script"]:
                self.script.append((start + float(step["atMs"]), step["do"]))
        self.script.sort(key=lambda s: s[0])
        self.journal.write("start", pid=os.getpid())

    def cleanup(self):
        standin.remove_files(self.owned)
        self.ctl.close()
        for dev in self.devices.values():
            dev.close()
        if self.console is not None:
            self.console.close()
        self.journal.write("stop")

    # ---- control -----------------------------------------------------------------------------

    def device(self, name):
        dev = self.devices.get(name)
        if dev is None:
            raise ValueError("no device " + name)
        return dev

    def control(self, line):
        words = line.split(None, 3)
        if not words:
            raise ValueError("empty command")
        word, args = words[0], words[1:]
        if word == "ping":
            return "ok"
        if word == "set" and len(args) == 3:
            try:
                fields = json.loads(args[2])
            except json.JSONDecodeError as e:
                raise ValueError("bad json: %s" % e)
            if not isinstance(fields, dict):
                raise ValueError("set wants a JSON object")
            self.device(args[0]).set_report(args[1], fields)
            return "ok"
        args = line.split()[1:]
        if word == "fail" and len(args) in (2, 3):
            dev = self.device(args[0])
            dev.cfg["failAt"] = None if args[1] == "off" else int(args[1])
            if len(args) == 3:
                dev.cfg["failReason"] = int(args[2])
        elif word == "open-result" and len(args) == 2:
            self.device(args[0]).cfg["openResult"] = int(args[1])
        elif word in ("heartbeat", "silent") and len(args) == 2 and args[1] in ("on", "off"):
            self.device(args[0]).cfg[word] = args[1] == "on"
        elif word == "status" and len(args) == 2:
            self.device(args[0]).cfg["status"] = int(args[1])
        elif word == "reset" and len(args) == 1:
            dev = self.device(args[0])
            if dev.upgrade is not None:
                self.journal.write("upgrade-reset", device=dev.name, next=dev.upgrade.next)
            dev.upgrade = None
        elif word == "delay" and len(args) == 2:
            self.device(args[0]).cfg["replyDelayMs"] = float(args[1])
        elif word == "send" and len(args) in (2, 3):
            dev = self.device(args[0])
            dev.send(int(args[1], 0), bytes.fromhex(args[2]) if len(args) == 3 else b"", note="injected")
        elif word == "short" and len(args) == 3:
            dev = self.device(args[0])
            cmd = int(args[1], 0)
            if args[2] == "off":
                dev.short.pop(cmd, None)
            else:
                dev.short[cmd] = int(args[2])
        elif word == "result" and len(args) == 3:
            self.device(args[0]).results[int(args[1], 0)] = int(args[2])
        elif word == "report" and len(args) == 2 and args[1] in REPORT_DEFAULTS:
            self.device(args[0]).report(args[1])
        elif word == "period" and len(args) == 3 and args[1] in REPORT_DEFAULTS:
            self.device(args[0]).set_period(args[1], 0 if args[2] == "off" else float(args[2]))
        else:
            raise ValueError(CONTROL_HELP)
        return "ok"

    def run_script(self, now):
        while self.script and self.script[0][0] <= now:
            _, line = self.script.pop(0)
            try:
                answer = self.control(line)
            except (ValueError, TypeError, KeyError) as e:
                answer = "error " + str(e)
            self.journal.write("script", line=line, answer=answer)

    # ---- main loop ---------------------------------------------------------------------------

    def run(self):
        while True:
            now = now_ms()
            self.run_script(now)
            dues = [self.script[0][0]] if self.script else []
            for dev in self.devices.values():
                due = dev.tick(now)
                if due is not None:
                    dues.append(due)
            while self.pending and self.pending[0][0] <= now:
                _, link, data = self.pending.pop(0)
                link.out += data
            links = [link for dev in self.devices.values() for link in dev.links()]
            for link in links:
                link.flush()
            if self.pending:
                dues.append(self.pending[0][0])
            if self.console is not None:
                due = self.console.tick(now)
                if due is not None:
                    dues.append(due)
            timeout = max(0.0, (min(dues) - now) / 1000.0) if dues else None
            by_fd = {link.fd: link for link in links}
            watch = self.ctl.sockets() + list(by_fd)
            writers = [link.fd for link in links if link.out]
            if self.console is not None:
                watch.append(self.console.fd)
            ready, writable, _ = select.select(watch, writers, [], timeout)
            for w in writable:
                by_fd[w].flush()
            for r in ready:
                if self.console is not None and r == self.console.fd:
                    self.console.read()
                    continue
                if not self.ctl.serve(r) and r in by_fd and by_fd[r].fd == r:
                    by_fd[r].read()


class Arguments(argparse.ArgumentParser):
    """Bad arguments give one line and exit status 2."""

    def error(self, message):
        self.exit(2, "mcu_sim: %s (see --help)\n" % message)


def main(argv=None):
    ap = Arguments(
        description="Simulated microcontrollers (coprocessor and DLS) on pseudo-terminals for a camera root; "
                    "see tools/mcu_sim/README.md.")
    ap.add_argument("root", nargs="?", help="the camera root (default: $ZEL_ROOT)")
    ap.add_argument("--name", default=NAME, help="name of its settings, journal and control socket")
    args = ap.parse_args(argv)
    return standin.main(NAME, ([args.root] if args.root else []) + ["--name", args.name], Sim)


if __name__ == "__main__":
    sys.exit(main())
