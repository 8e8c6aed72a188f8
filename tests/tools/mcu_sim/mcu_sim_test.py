#!/usr/bin/python3
"""Tests of the simulated microcontrollers, driven over their pseudo-terminal as a camera would:
the answers, an image pulled frame by frame, the failures it can be asked for, and its control."""

import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import tty
import unittest

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tools", "protocol"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "mcu_sim"))

import apiframe  # noqa: E402
import mcu_sim  # noqa: E402
import standin  # noqa: E402  (on the path mcu_sim set)

SCRIPT = os.path.join(SOURCE, "tools", "mcu_sim", "mcu_sim.py")
HEAD = struct.Struct("<III")


class Checksum(unittest.TestCase):
    def test_known_answers(self):
        for data, crc in [(b"", 0xFFFFFFFF), (b"\x01\x02", 0xFFFFFDFE), (b"\x01\x02\x03", 0xFFFFFDFB),
                          (b"\xff\xff\xff\xff\x01\x00", 0xFFFEFFFE)]:
            with self.subTest(data=data.hex()):
                self.assertEqual(mcu_sim.image_checksum(data), crc)


class RefusedSettings(unittest.TestCase):
    """Settings it cannot use are refused with one line and status 2 before it makes any file: a port
    path leading out of the root would be linked, and removed again, wherever it points."""

    def test_refusals(self):
        base = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, base)
        outside = os.path.join(base, "outside")
        os.makedirs(os.path.join(outside, "dev"))
        cases = [
            ({"port": "/../outside/ttyS0"}, "'port'"),
            ({"port": "dev/ttyS0"}, "'port'"),
            ({"channel": "/sim/../../outside/lowspeed_ext"}, "'channel'"),
            ({"port": "/dev/ttyS0"}, "leads out of the camera root"),  # root/dev links to outside/dev
            ({"port": 5}, "'port'"),
            ({"deviceType": "twelve"}, "'deviceType'"),
            ({"deviceType": 300}, "'deviceType'"),
            ({"heartbeat": 1}, "'heartbeat'"),
            ({"name": "../dls"}, "'name'"),
            ({"colour": 1}, "unknown setting 'colour'"),
            ({"reports": {"gps": {"year": "x"}}}, "report gps"),
        ]
        for n, (device, expect) in enumerate(cases):
            with self.subTest(device=device):
                root = os.path.join(base, "root%d" % n)
                os.makedirs(os.path.join(root, "sim"))
                if expect == "leads out of the camera root":
                    os.symlink(os.path.join(outside, "dev"), os.path.join(root, "dev"))
                with open(os.path.join(root, "sim", "mcu_sim.json"), "w") as f:
                    json.dump({"devices": [device]}, f)
                run = subprocess.run(["/usr/bin/python3", SCRIPT, root], capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn(expect, run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                self.assertEqual(sorted(os.listdir(os.path.join(root, "sim"))), ["mcu_sim.json"])
                self.assertEqual(sorted(os.listdir(outside)), ["dev"])
                self.assertEqual(os.listdir(os.path.join(outside, "dev")), [])


def stop_sim(test, proc):
    """Ends the simulation with SIGTERM, which it must obey within 10 s with status 0. One that does
    not is killed, else it would hold the test's output open until CTest's time-out, and the failure
    says what /proc shows it waiting on."""
    proc.send_signal(signal.SIGTERM)
    try:
        status = proc.wait(10)
    except subprocess.TimeoutExpired:
        state = stuck_state(proc.pid)
        proc.kill()
        proc.wait()
        test.fail("the simulation did not end within 10 s of SIGTERM: " + state)
    test.assertEqual(status, 0)


def stuck_state(pid):
    """What /proc says a process that does not end is doing."""
    parts = []
    for name in ("wchan", "syscall", "stack"):
        try:
            with open("/proc/%d/%s" % (pid, name)) as f:
                parts.append("%s: %s" % (name, f.read().strip()))
        except OSError as e:
            parts.append("%s: %s" % (name, e.strerror))
    try:
        with open("/proc/%d/status" % pid) as f:
            parts += [line.strip() for line in f if line.startswith(("State", "Sig"))]
    except OSError:
        pass
    return "; ".join(parts)


class Camera:
    """The camera's end of one simulated link."""

    def __init__(self, path=None, fd=None):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY) if fd is None else fd
        tty.setraw(self.fd)
        self.parser = apiframe.FrameParser()
        self.frames = []

    def send(self, cmd, payload=b"", device_type=4):
        os.write(self.fd, apiframe.build_frame(cmd, payload, frame_type=0, device_type=device_type))

    def expect(self, cmd, deadline=5.0):
        end = time.monotonic() + deadline
        while True:
            for i, f in enumerate(self.frames):
                if f.cmd == cmd:
                    return self.frames.pop(i)
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no frame %#x" % cmd)
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                self.frames += self.parser.feed(os.read(self.fd, 4096))

    def quiet(self, wait=0.2):
        r, _, _ = select.select([self.fd], [], [], wait)
        if r:
            self.frames += self.parser.feed(os.read(self.fd, 4096))
        return not self.frames

    def close(self):
        os.close(self.fd)


class LiveSim(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "sim"))
        with open(os.path.join(self.root, "sim", "mcu_sim.json"), "w") as f:
            json.dump({"devices": [{"name": "dls", "port": "/dev/ttyAMA2", "deviceType": 12, "sn": "DLS12345678",
                                    "version": [3, 1, 4], "status": 8, "versionMajorFirst": False}]}, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, self.root])
        end = time.monotonic() + 10
        while self.control("ping") != "ok":
            if time.monotonic() > end or self.proc.poll() is not None:
                self.fail("the simulation did not start")
            time.sleep(0.02)
        self.cam = Camera(os.path.join(self.root, "dev", "ttyAMA2"))

    def tearDown(self):
        self.cam.close()
        stop_sim(self, self.proc)
        self.assertFalse(os.path.lexists(os.path.join(self.root, "dev", "ttyAMA2")))
        shutil.rmtree(self.root)

    def control(self, line):
        answer = standin.ask(os.path.join(self.root, "sim", "mcu_sim.sock"), line)
        return "unreachable" if answer is None else answer

    def journal(self, event):
        with open(os.path.join(self.root, "sim", "journal", "mcu_sim.jsonl")) as f:
            return [e for e in map(json.loads, f) if e["event"] == event]

    def pull(self, expect_idx):
        f = self.cam.expect(mcu_sim.CMD_UPGRADE_TRANSMIT)
        self.assertEqual(HEAD.unpack(f.payload), (mcu_sim.FRAME_REQ, expect_idx, 12))
        self.assertEqual(f.device_type, 12)

    def offer(self, image, version=b"\x03\x02\x01"):
        self.cam.send(mcu_sim.CMD_OPEN_UPGRADE, version)
        self.assertEqual(self.cam.expect(mcu_sim.CMD_OPEN_UPGRADE).payload, b"\x01")
        self.pull(0)
        total = (len(image) + 511) // 512
        self.cam.send(mcu_sim.CMD_UPGRADE_TRANSMIT,
                      struct.pack("<IIIIII32s", 0, 0, 56, mcu_sim.image_checksum(image), len(image), total,
                                  b"stm32" + b"N" * 26))
        return total

    def test_answers_heartbeat_serial_and_state(self):
        self.cam.send(mcu_sim.CMD_HEARTBEAT, b"\x01\x00\x00\x00\x00")
        self.assertEqual(self.cam.expect(mcu_sim.CMD_HEARTBEAT_ANSWER).payload, b"\x08")
        self.cam.send(mcu_sim.CMD_GET_SN, b"\xff")
        self.assertEqual(self.cam.expect(mcu_sim.CMD_GET_SN).payload, b"DLS12345678\x00\x03\x01\x04")
        self.cam.send(mcu_sim.CMD_SET_LED, struct.pack("<H", 2048))
        self.assertEqual(self.cam.expect(mcu_sim.CMD_SET_LED).payload, b"\x01")
        self.assertEqual([e["state"] for e in self.journal("led")], [2048])
        self.assertEqual(self.control("heartbeat dls off"), "ok")
        self.cam.send(mcu_sim.CMD_HEARTBEAT, b"\x01\x00\x00\x00\x00")
        self.assertTrue(self.cam.quiet())

    def test_pulls_an_image_and_takes_its_version(self):
        image = bytes((i * 7) & 0xFF for i in range(1025))
        total = self.offer(image)
        for idx in range(1, total + 1):
            self.pull(idx)
            block = image[(idx - 1) * 512:idx * 512]
            self.cam.send(mcu_sim.CMD_UPGRADE_TRANSMIT, struct.pack("<III", 2, idx, 12 + len(block)) + block)
        f = self.cam.expect(mcu_sim.CMD_UPGRADE_TRANSMIT)
        self.assertEqual(HEAD.unpack(f.payload), (mcu_sim.FRAME_SUCC, 0, 12))
        with open(os.path.join(self.root, "sim", "mcu_sim", "dls.bin"), "rb") as img:
            self.assertEqual(img.read(), image)
        done = self.journal("upgrade-done")
        self.assertEqual([(d["length"], d["version"]) for d in done], [(1025, "1.2.3")])
        # The new version is what it reports from now on.
        self.cam.send(mcu_sim.CMD_GET_SN, b"\xff")
        self.assertEqual(self.cam.expect(mcu_sim.CMD_GET_SN).payload[12:], b"\x01\x02\x03")

    def test_refusals(self):
        cases = [
            ("fail dls 2 7", 2, 7),                # injected at a data frame
            ("fail dls off", None, mcu_sim.REASON_CHECKSUM),  # a block that does not match the checksum
        ]
        for command, fail_idx, reason in cases:
            with self.subTest(command=command):
                self.assertEqual(self.control(command), "ok")
                image = bytes(range(256)) * 5
                total = self.offer(image)
                idx = 1
                while True:
                    self.pull(idx)
                    block = bytearray(image[(idx - 1) * 512:idx * 512])
                    if fail_idx is None and idx == total:
                        block[0] ^= 0xFF
                    self.cam.send(mcu_sim.CMD_UPGRADE_TRANSMIT, struct.pack("<III", 2, idx, 12 + len(block)) + block)
                    if idx == (fail_idx or total):
                        break
                    idx += 1
                f = self.cam.expect(mcu_sim.CMD_UPGRADE_TRANSMIT)
                self.assertEqual(len(f.payload), 29)
                ftype, fidx, flen, got_reason = struct.unpack_from("<IIIB", f.payload)
                self.assertEqual((ftype, fidx, flen, got_reason), (mcu_sim.FRAME_FAIL, idx, 29, reason))

    def test_open_refused_and_frames_out_of_turn(self):
        self.assertEqual(self.control("open-result dls 0"), "ok")
        self.cam.send(mcu_sim.CMD_OPEN_UPGRADE, b"\x01\x02\x03")
        self.assertEqual(self.cam.expect(mcu_sim.CMD_OPEN_UPGRADE).payload, b"\x00")
        self.assertTrue(self.cam.quiet())
        self.assertEqual(self.control("open-result dls 1"), "ok")
        image = bytes(600)
        self.offer(image)
        self.pull(1)
        # Frame 2 before frame 1 and frame zero again are left unanswered.
        self.cam.send(mcu_sim.CMD_UPGRADE_TRANSMIT, struct.pack("<III", 2, 2, 100) + bytes(88))
        self.cam.send(mcu_sim.CMD_UPGRADE_TRANSMIT, struct.pack("<IIIIII32s", 0, 0, 56, 0, 600, 2, b""))
        self.assertTrue(self.cam.quiet())
        self.assertEqual(len(self.journal("upgrade-unexpected")), 2)
        # A camera that starts over is served again once the stalled image is forgotten.
        self.cam.send(mcu_sim.CMD_OPEN_UPGRADE, b"\x01\x02\x03")
        self.cam.expect(mcu_sim.CMD_OPEN_UPGRADE)
        self.assertTrue(self.cam.quiet())
        self.assertEqual(self.control("reset dls"), "ok")
        self.offer(image)
        self.pull(1)

    def test_control_errors(self):
        for line in ["nonsense", "fail nodev 1", "send dls zz", ""]:
            with self.subTest(line=line):
                self.assertTrue(self.control(line).startswith("error "))
        self.assertEqual(self.control("send dls 0xd6 41424300"), "ok")
        self.assertEqual(self.cam.expect(0xD6).payload, b"ABC\x00")


class HyperspectralDls(unittest.TestCase):
    """The DLS as the hyperspectral camera meets it: serial port for its reports, the drone's data
    channel (a pseudo-terminal the test holds, linked where the payload SDK's stand-in puts it) for
    requests and answers."""

    SETTINGS = {"devices": [{
        "name": "dls", "port": "/dev/ttyS0", "channel": "/sim/psdk/lowspeed_ext", "reportOn": "port",
        "deviceType": 12, "sn": "DLSSIM00042", "version": [2, 3, 4], "status": 5,
        "mag": {"status": 2, "step": 6, "masks": [1, 2, 3]},
        "reports": {"baro": {"pressure": 95000.0}, "log": {"text": "hello"}},
        "script": [{"atMs": 0, "do": "period dls baro 50"}, {"atMs": 0, "do": "bogus"}],
    }]}

    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "sim", "psdk"))
        with open(os.path.join(self.root, "sim", "mcu_sim.json"), "w") as f:
            json.dump(self.SETTINGS, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, self.root])
        end = time.monotonic() + 10
        while LiveSim.control(self, "ping") != "ok":
            if time.monotonic() > end or self.proc.poll() is not None:
                self.fail("the simulation did not start")
            time.sleep(0.02)
        self.serial = Camera(os.path.join(self.root, "dev", "ttyS0"))
        # The data channel's far end appears after the simulation started: it keeps trying.
        master, slave = os.openpty()
        self.slave = slave
        os.symlink(os.ttyname(slave), os.path.join(self.root, "sim", "psdk", "lowspeed_ext"))
        self.drone = Camera(fd=master)
        end = time.monotonic() + 10
        while not self.journal("channel"):
            self.assertLess(time.monotonic(), end, "the channel was never opened")
            time.sleep(0.02)

    def tearDown(self):
        self.serial.close()
        self.drone.close()
        os.close(self.slave)
        stop_sim(self, self.proc)
        shutil.rmtree(self.root)

    control = LiveSim.control
    journal = LiveSim.journal

    def test_answers_every_request_on_the_link_it_came_from(self):
        cases = [
            (0xD0, b"\x01", 0xD0, b"\x05"),
            (0xD1, b"\xff", 0xD1, b"DLSSIM00042\x00\x02\x03\x04"),
            (0xE1, b"\x10\x01", 0xE1, b"\x01"),
            (0xE2, b"\x01", 0xE2, b"\x02\x06\x01\x02\x03"),
            (0xE3, b"\x01" + struct.pack("<f", 1.5), 0xE3, b"\x01"),
            (0xE4, b"\x02" + struct.pack("<f", 2.5), 0xE4, b"\x01"),
            (0xE5, b"\x01", 0xE5, b"\x01"),
            (0xE6, b"\x01", 0xE6, b"\x01"),
            (0xE7, b"\x01", 0xE7, b"\x01" + bytes(14)),
            (0xE8, b"\x01", 0xE8, b"\x01" + bytes(14)),
            (0xEA, struct.pack("<fff", 1, 2, 3), 0xEA, b"\x01"),
            (0xD6, b"", 0xD6, b"hello\x00"),
            (0xE0, b"NEWSERIAL01\x00\x09\x08\x07", 0xE0, b"\x01"),
            (0xD1, b"\xff", 0xD1, b"NEWSERIAL01\x00\x09\x08\x07"),
        ]
        for cmd, payload, answer, expect in cases:
            with self.subTest(cmd=hex(cmd)):
                self.drone.send(cmd, payload, device_type=14)
                f = self.drone.expect(answer)
                self.assertEqual((f.payload, f.device_type, f.frame_type), (expect, 12, 1))
        self.assertEqual(self.control("result dls 0xe6 0"), "ok")
        self.drone.send(0xE6, b"\x01", device_type=14)
        self.assertEqual(self.drone.expect(0xE6).payload, b"\x00")
        self.assertEqual({e["link"] for e in self.journal("frame")}, {"channel"})
        self.assertEqual([e["state"] for e in self.journal("led")], [0x110])

    def test_reports_go_out_on_the_serial_port(self):
        f = self.serial.expect(0xD2)
        self.assertEqual(struct.unpack("<fff", f.payload), (95000.0, 101325.0, 25.0))
        self.serial.expect(0xD2)  # periodic, from the script
        self.assertEqual([e["answer"] for e in self.journal("script")][1].split()[0], "error")
        sizes = {"attitude": (0xD3, 12), "gps": (0xD5, 40), "irradiance": (0xD4, 548), "exposure": (0xD7, 8),
                 "heartbeat": (0xD0, 1)}
        for kind, (cmd, size) in sizes.items():
            with self.subTest(kind=kind):
                self.assertEqual(self.control("report dls " + kind), "ok")
                self.assertEqual(len(self.serial.expect(cmd).payload), size)
        self.assertEqual(self.control('set dls gps {"year": 2025, "fixType": 2}'), "ok")
        self.assertEqual(self.control("report dls gps"), "ok")
        gps = struct.unpack("<iiifHHHHHHHHHHHH", self.serial.expect(0xD5).payload)
        self.assertEqual((gps[8], gps[9]), (2, 125))
        # A value of another kind is refused and leaves the report as it was.
        for bad in ['set dls gps {"year": "x"}', 'set dls gps {"nofield": 1}', "set dls gps [1]", "set dls nothing {}",
                    "report dls nothing"]:
            with self.subTest(bad=bad):
                self.assertTrue(self.control(bad).startswith("error "))
        self.assertEqual(self.control("report dls gps"), "ok")
        self.assertEqual(struct.unpack("<iiifHHHHHHHHHHHH", self.serial.expect(0xD5).payload)[9], 125)

    def test_silent_and_short(self):
        self.assertEqual(self.control("short dls 0xd4 1"), "ok")
        self.assertEqual(self.control("report dls irradiance"), "ok")
        self.assertEqual(len(self.serial.expect(0xD4).payload), 547)
        self.assertEqual(self.control("silent dls on"), "ok")
        self.drone.send(0xD0, b"\x01", device_type=14)
        self.assertTrue(self.drone.quiet(0.3))
        self.assertIn("silent", [e["reason"] for e in self.journal("drop")])
        self.assertEqual(self.control("silent dls off"), "ok")
        self.drone.send(0xD0, b"\x01", device_type=14)
        self.drone.expect(0xD0)

    def test_drops_are_journalled_with_their_reason(self):
        good = apiframe.build_frame(0xE9, b"\x01", frame_type=0, device_type=14)
        bad = bytearray(apiframe.build_frame(0xD0, b"\x01", frame_type=0, device_type=14))
        bad[-1] ^= 0xFF
        os.write(self.drone.fd, b"xyz" + bytes(bad) + good)
        end = time.monotonic() + 5
        while True:
            reasons = {e["reason"] for e in self.journal("drop")}
            if {"noise", "crc32", "unknown command"} <= reasons or time.monotonic() > end:
                break
            time.sleep(0.02)
        self.assertLessEqual({"noise", "crc32", "unknown command"}, reasons)
        self.assertTrue(all(e["link"] == "channel" for e in self.journal("drop")))

if __name__ == "__main__":
    unittest.main()
