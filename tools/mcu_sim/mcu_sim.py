#!/usr/bin/python3
"""Host stand-in of the cameras' microcontrollers (coprocessor and DLS).

Each simulated microcontroller sits on the far end of a pseudo-terminal whose slave is linked at its
serial port's board path under ZEL_ROOT (for example "$ZEL_ROOT/dev/ttyAMA2"), speaks the command
frames of tools/protocol/apiframe.py, answers heartbeats, serial/version requests and state words,
and takes firmware images the way the microcontrollers do: after the open command (192) it pulls
frame zero and then every data frame with command 193, checks the image's length and checksum and
reports success or failure. Everything it sees and does is journalled; tests steer it through its
control socket. See README.md beside this file.
"""

import errno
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
CMD_HEARTBEAT = 0x00  # answered with CMD_HEARTBEAT_ANSWER
CMD_OPEN_UPGRADE = 0xC0
CMD_UPGRADE_TRANSMIT = 0xC1
CMD_HEARTBEAT_ANSWER = 0xD0
CMD_GET_SN = 0xD1
CMD_SET_LED = 0xE1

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

DEVICE_DEFAULTS = {
    "name": "dls",
    "port": "/dev/ttyAMA2",     # board path of the serial port the camera opens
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
}

DEFAULT_SETTINGS = {
    "devices": [
        {"name": "co", "port": "/dev/ttyAMA3", "deviceType": 11, "sn": "SIMCO000001"},
        {"name": "dls", "port": "/dev/ttyAMA2", "deviceType": 12, "sn": "SIMDLS00001"},
    ],
}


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


class Upgrade:
    """One image being pulled."""

    def __init__(self, version_bytes):
        self.version_bytes = version_bytes
        self.crc = None
        self.length = 0
        self.total = 0
        self.next = 0  # index of the frame pulled last (0: frame zero)
        self.data = bytearray()


class Device:
    """One microcontroller on its pseudo-terminal."""

    def __init__(self, sim, fields):
        self.sim = sim
        self.cfg = dict(DEVICE_DEFAULTS)
        self.cfg.update(fields)
        self.name = self.cfg["name"]
        self.parser = apiframe.FrameParser(max_buffer=65536)
        self.seq = 0
        self.out = bytearray()
        self.upgrade = None
        self.master = -1
        self.slave = -1
        self.link = None

    # ---- set-up ------------------------------------------------------------------------------

    def open(self):
        self.master, self.slave = os.openpty()
        # Raw from the start, so that nothing the stand-in writes is echoed back before the camera
        # sets the line up; the slave stays open here so the master never reads end-of-file.
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        os.set_inheritable(self.master, False)
        os.set_inheritable(self.slave, False)
        self.link = self.sim.root + self.cfg["port"]
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(os.ttyname(self.slave), self.link)
        self.sim.owned.append(self.link)

    def close(self):
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)

    # ---- frames ------------------------------------------------------------------------------

    def send(self, cmd, payload, note=None):
        frame = apiframe.build_frame(cmd, payload, seq=self.seq, frame_type=1,
                                     device_type=self.cfg["deviceType"])
        self.seq = (self.seq + 1) & 0xFF
        delay = float(self.cfg["replyDelayMs"])
        self.sim.schedule(now_ms() + delay, self, frame)
        fields = {"device": self.name, "cmd": cmd, "payload": payload.hex()}
        if note:
            fields["note"] = note
        self.sim.journal.write("sent", **fields)

    def read(self):
        try:
            data = os.read(self.master, 4096)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno == errno.EIO:
                return
            raise
        for frame in self.parser.feed(data):
            self.handle(frame)

    def flush(self):
        if not self.out:
            return
        try:
            n = os.write(self.master, self.out)
            del self.out[:n]
        except BlockingIOError:
            pass

    def handle(self, f):
        if f.cmd == CMD_UPGRADE_TRANSMIT:
            # Data frames are journalled as upgrade events rather than byte for byte.
            self.sim.journal.write("frame", device=self.name, cmd=f.cmd, len=len(f.payload),
                                   frameType=f.frame_type, deviceType=f.device_type)
        else:
            self.sim.journal.write("frame", device=self.name, cmd=f.cmd, payload=f.payload.hex(),
                                   frameType=f.frame_type, deviceType=f.device_type)
        handler = {
            CMD_HEARTBEAT: self.on_heartbeat,
            CMD_GET_SN: self.on_get_sn,
            CMD_SET_LED: self.on_set_led,
            CMD_OPEN_UPGRADE: self.on_open,
            CMD_UPGRADE_TRANSMIT: self.on_transmit,
        }.get(f.cmd)
        if handler is not None:
            handler(f.payload)

    def on_heartbeat(self, payload):
        if self.cfg["heartbeat"]:
            self.send(CMD_HEARTBEAT_ANSWER, bytes([self.cfg["status"] & 0xFF]))

    def on_get_sn(self, payload):
        sn = self.cfg["sn"].encode()[:11].ljust(12, b"\0")
        self.send(CMD_GET_SN, sn + bytes(v & 0xFF for v in self.cfg["version"]))

    def on_set_led(self, payload):
        if len(payload) == 2:
            self.sim.journal.write("led", device=self.name, state=payload[0] | payload[1] << 8)
        self.send(CMD_SET_LED, b"\x01")

    # ---- upgrade -----------------------------------------------------------------------------

    def on_open(self, payload):
        result = int(self.cfg["openResult"]) & 0xFF
        self.sim.journal.write("upgrade-open", device=self.name, version=payload.hex(), result=result)
        self.send(CMD_OPEN_UPGRADE, bytes([result]))
        # A repeated open while an image is being pulled changes nothing: the pulls go on.
        if result == 1 and self.upgrade is None and len(payload) == 3:
            self.upgrade = Upgrade(bytes(payload))
            self.pull(0)

    def pull(self, idx):
        self.upgrade.next = idx
        self.send(CMD_UPGRADE_TRANSMIT, UPGRADE_HEAD.pack(FRAME_REQ, idx, UPGRADE_HEAD.size), note="pull")

    def refuse(self, reason, values):
        values = [v & 0xFFFFFFFF for v in (list(values) + [0, 0, 0, 0])[:4]]
        self.sim.journal.write("upgrade-fail", device=self.name, reason=reason, values=values)
        self.send(CMD_UPGRADE_TRANSMIT, FAIL_FMT.pack(FRAME_FAIL, self.upgrade.next, FAIL_FMT.size, reason,
                                                      *values), note="fail")
        self.upgrade = None

    def on_transmit(self, payload):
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
        self.send(CMD_UPGRADE_TRANSMIT, UPGRADE_HEAD.pack(FRAME_SUCC, 0, UPGRADE_HEAD.size), note="success")
        self.upgrade = None


class Sim:
    def __init__(self, root, name):
        self.root = root
        self.name = name
        self.settings = standin.load_settings(root, name, DEFAULT_SETTINGS)
        self.journal = standin.Journal(root, name)
        self.ctl = standin.ControlSocket(root, name, self.control)
        self.image_dir = standin.sim_path(root, name, "")
        self.owned = []
        self.devices = {}
        self.pending = []  # (due, device, bytes)
        for d in self.settings["devices"]:
            dev = Device(self, d)
            if dev.name in self.devices:
                raise SystemExit("%s: device %s named twice" % (NAME, dev.name))
            self.devices[dev.name] = dev

    def schedule(self, due, device, data):
        self.pending.append((due, device, data))
        self.pending.sort(key=lambda p: p[0])

    def start(self):
        for dev in self.devices.values():
            dev.open()
            self.journal.write("port", device=dev.name, port=dev.cfg["port"], pty=os.ttyname(dev.slave))
        self.ctl.open()
        self.journal.write("start", pid=os.getpid())

    def cleanup(self):
        standin.remove_files(self.owned)
        self.ctl.close()
        for dev in self.devices.values():
            dev.close()
        self.journal.write("stop")

    # ---- control -----------------------------------------------------------------------------

    def device(self, name):
        dev = self.devices.get(name)
        if dev is None:
            raise ValueError("no device " + name)
        return dev

    def control(self, line):
        words = line.split()
        if not words:
            raise ValueError("empty command")
        word, args = words[0], words[1:]
        if word == "ping":
            return "ok"
        if word == "fail" and len(args) in (2, 3):
            dev = self.device(args[0])
            dev.cfg["failAt"] = None if args[1] == "off" else int(args[1])
            if len(args) == 3:
                dev.cfg["failReason"] = int(args[2])
        elif word == "open-result" and len(args) == 2:
            self.device(args[0]).cfg["openResult"] = int(args[1])
        elif word == "heartbeat" and len(args) == 2 and args[1] in ("on", "off"):
            self.device(args[0]).cfg["heartbeat"] = args[1] == "on"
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
            self.device(args[0]).send(int(args[1], 0), bytes.fromhex(args[2]) if len(args) == 3 else b"",
                                      note="injected")
        else:
            raise ValueError("fail <dev> <idx|off> [reason] | open-result <dev> <n> | heartbeat <dev> on|off"
                             " | status <dev> <n> | reset <dev> | delay <dev> <ms> | send <dev> <cmd> [hex]")
        return "ok"

    # ---- main loop ---------------------------------------------------------------------------

    def run(self):
        by_fd = {dev.master: dev for dev in self.devices.values()}
        while True:
            now = now_ms()
            while self.pending and self.pending[0][0] <= now:
                _, dev, data = self.pending.pop(0)
                dev.out += data
            for dev in self.devices.values():
                dev.flush()
            timeout = None
            if self.pending:
                timeout = max(0.0, (self.pending[0][0] - now) / 1000.0)
            watch = self.ctl.sockets() + list(by_fd)
            writers = [dev.master for dev in self.devices.values() if dev.out]
            ready, writable, _ = select.select(watch, writers, [], timeout)
            for w in writable:
                by_fd[w].flush()
            for r in ready:
                if not self.ctl.serve(r) and r in by_fd:
                    by_fd[r].read()


def main():
    return standin.main(NAME, sys.argv[1:], Sim)


if __name__ == "__main__":
    sys.exit(main())
