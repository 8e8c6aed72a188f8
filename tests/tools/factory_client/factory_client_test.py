#!/usr/bin/python3
"""The factory client against a scripted camera on loopback: the frames it sends, the result and
report layouts it decodes, answers of the wrong size, and its refusals of bad command lines."""

import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
CLIENT = os.path.join(SOURCE, "tools", "factory_client", "factory_client.py")
sys.path.insert(0, os.path.join(SOURCE, "tools", "protocol"))

import apiframe  # noqa: E402


class FakeCamera:
    """Accepts one client and answers each command frame with the frames answer(frame) gives."""

    def __init__(self, answer):
        self.answer = answer
        self.received = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        parser = apiframe.FrameParser()
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                for f in parser.feed(data):
                    self.received.append(f)
                    for cmd, payload in self.answer(f):
                        conn.sendall(apiframe.build_frame(cmd, payload, device_type=8))

    def close(self):
        self.sock.close()
        self.thread.join(5)


def run(*args):
    return subprocess.run(["/usr/bin/python3", CLIENT, *args], capture_output=True, text=True, timeout=30)


def calib_result(ret, files, size=85):
    body = struct.pack("<12s8f8fiIb", b"VEXSIM0001", *([4.9932] + [0.0] * 7), *([1.9953] + [0.0] * 7), ret,
                       files, 0)
    return body[:size]


def aging_report(number):
    return struct.pack("<11sIIff8fIH5f11s5f18f", b"VEXSIM00012", number, 7, 46.5, 31.25, *([0.0] * 8), 512000,
                       0x0101, 101325, 120.5, 1.5, -2.5, 90, b"DLS12345678", 100000, 119.5, 0.5, 0.25, 180,
                       *[i + 0.5 for i in range(18)])


class Exchanges(unittest.TestCase):
    def camera(self, answer):
        cam = FakeCamera(answer)
        self.addCleanup(cam.close)
        return cam

    def test_calibration_packet_and_result(self):
        cam = self.camera(lambda f: [(0x64, calib_result(-1, 3))])
        r = run("--port", str(cam.port), "--seq", "7", "calib", "0", "--manual", "--time", "5", "--gain", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        (frame,) = cam.received
        self.assertEqual((frame.cmd, frame.seq, len(frame.payload)), (0x64, 7, 76))
        self.assertEqual(struct.unpack_from("<IIf", frame.payload, 0), (0, 1, 5.0))
        self.assertEqual(struct.unpack_from("<f", frame.payload, 40), (2.0,))
        line = json.loads(r.stdout)
        self.assertEqual((line["event"], line["sn"], line["iCmdRet"], line["iFileCount"]), ("calib", "VEXSIM0001", -1, 3))
        self.assertAlmostEqual(line["fExposureTime"][0], 4.9932, places=4)

    def test_answers_of_the_wrong_size_are_refused(self):
        for args, answer, message in [
            (["calib", "2"], (0x64, calib_result(0, 0, size=84)), "calibration result of 84 bytes, expected 85"),
            (["calib", "2"], (0x64, b"\x00"), "calibration step 2 refused by the camera (answer 0)"),
            (["send", "0x65"], (0x65, aging_report(1)[:187]), "aging report of 187 bytes, expected 188"),
            (["start-mode"], (0x63, b"\x01\x00"), "start-mode answer of 2 bytes, expected 1"),
        ]:
            with self.subTest(args=args):
                cam = self.camera(lambda f, a=answer: [a])
                r = run("--port", str(cam.port), *args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"factory_client: {message}\n")

    def test_aging_reports_and_the_steps_around_them(self):
        numbers = iter(range(1, 10))

        def answer(f):
            out = [(0x64, calib_result(0, 0))]
            if struct.unpack_from("<I", f.payload)[0] in (6, 2):
                out.append((0x65, aging_report(next(numbers))))
            return out

        cam = self.camera(answer)
        r = run("--port", str(cam.port), "--seq", "250", "aging", "--reports", "2", "--start", "--stop", "--nudge", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [json.loads(x) for x in r.stdout.splitlines()]
        self.assertEqual([(x["event"], x.get("step", x.get("send_number"))) for x in lines],
                         [("calib", 6), ("aging", 1), ("calib", 2), ("aging", 2), ("calib", 7)])
        self.assertEqual([f.seq for f in cam.received], [250, 251, 252])
        report = lines[1]
        self.assertEqual((report["camera_sn"], report["sd_free_capacity"], report["camera_status"], report["dls_sn"]),
                         ("VEXSIM00012", 512000, 0x0101, "DLS12345678"))
        self.assertEqual((report["mcu_imu_height"], report["dls_imu_yaw"], report["dls_irradiance"][17]),
                         (120.5, 180.0, 17.5))

    def test_setters_by_name_send_their_payloads(self):
        cases = [
            (["sn", "ZC8201234567"], 0x60, b"ZC8201234567"),
            (["sn", "AB"], 0x60, b"AB" + b"\0" * 10),
            (["ip", "192.168.8.251"], 0x61, bytes([192, 168, 8, 251])),
            (["mac", "0a:1b:00:ff:05:c0"], 0x62, bytes([0x0A, 0x1B, 0x00, 0xFF, 0x05, 0xC0])),
            (["version", "1.2.3"], 0x66, bytes([1, 2, 3])),
            (["bands", "450", "555", "660", "720", "840", "1"], 0x67, struct.pack("<6H", 450, 555, 660, 720, 840, 1)),
            (["hdmi", "5"], 0x68, b"\x05"),
            (["write-config"], 0x69, b""),
            (["module-sn"], 0x6A, b""),
            (["net-test", "1"], 0x6B, b"\x01"),
        ]
        for args, code, payload in cases:
            with self.subTest(args=args):
                cam = self.camera(lambda f: [(f.cmd, b"\x01")])
                r = run("--port", str(cam.port), "set", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                (frame,) = cam.received
                self.assertEqual((frame.cmd, frame.payload), (code, payload))
                line = json.loads(r.stdout)
                self.assertEqual((line["event"], line["name"], line["cmd"], line["reply"]), ("set", args[0], code, 1))

    def test_per_pipe_exposures_and_the_aging_interval(self):
        cam = self.camera(lambda f: [(0x64, calib_result(0, 0))])
        r = run("--port", str(cam.port), "calib", "6", "--times", "1,2,3", "--gains", "4,5", "--interval", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        (frame,) = cam.received
        v = struct.unpack("<II8f8fI", frame.payload)
        self.assertEqual(v[0], 6)
        self.assertEqual(v[2:10], (1.0, 2.0, 3.0, 0, 0, 0, 0, 0))
        self.assertEqual(v[10:18], (4.0, 5.0, 0, 0, 0, 0, 0, 0))
        self.assertEqual(v[18], 2)

    def test_answers_of_another_camera_are_refused(self):
        cam = self.camera(lambda f: [(0x63, b"\x01")])  # the fake camera sends device type 8
        r = run("--camera", "tk820", "--port", str(cam.port), "start-mode")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "factory_client: answer 0x63 with device type 8, expected 4\n"))
        cam = self.camera(lambda f: [(0x63, b"\x01")])
        self.assertEqual(run("--camera", "vex2207", "--port", str(cam.port), "start-mode").returncode, 0)
        cam = self.camera(lambda f: [(0x63, b"\x01")])
        self.assertEqual(run("--camera", "VEX2207", "--port", str(cam.port), "start-mode").returncode, 0,
                         "the camera named in capitals")

    def test_a_calibration_step_is_waited_for_while_it_takes_its_shot(self):
        def answer(f):
            time.sleep(6.0)  # TK820's shot before it answers
            return [(0x64, calib_result(0, 1))]
        # Both clients wait at once: each has a camera of its own.
        clients = {}
        for args in (["calib", "1"], ["send", "0x64", "00" * 76]):
            cam = self.camera(answer)
            clients[tuple(args)] = subprocess.Popen(["/usr/bin/python3", CLIENT, "--port", str(cam.port), *args],
                                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for args, client in clients.items():
            with self.subTest(args=args):
                _, err = client.communicate(timeout=30)
                self.assertEqual(client.returncode, 0, err)

    def test_no_answer_is_a_failure(self):
        cam = self.camera(lambda f: [])
        r = run("--port", str(cam.port), "--timeout", "0.3", "sn")
        self.assertEqual((r.returncode, r.stderr), (1, "factory_client: no answer with command 0x01\n"))


class CommandLine(unittest.TestCase):
    def test_refusals_are_one_line_with_status_2(self):
        for args, text in [
            (["--host", "192.168.1.54", "sn"], "not a loopback address"),
            (["--host", "camera.local", "sn"], "not an address"),
            (["--port", "70000", "sn"], "port out of range"),
            (["send", "0x1ff"], "not a byte"),
            (["send", "1", "abc"], "not hexadecimal bytes"),
            (["--seq", "x", "sn"], "not a number"),
            (["aging"], "required: --reports"),
            (["frobnicate"], "invalid choice"),
            ([], "required: COMMAND"),
            (["set", "ip", "1.2.3"], "not a dotted address"),
            (["set", "mac", "1:2:3:4:5:300"], "set mac"),
            (["set", "bands", "1", "2"], "bands takes 6 value(s)"),
            (["set", "sn", "ABCDEFGHIJKLM"], "at most 12 characters"),
            (["set", "colour", "1"], "unknown setter"),
            (["calib", "0", "--times", "1,x"], "not a list of numbers"),
            (["--camera", "tk821", "sn"], "invalid choice"),
            (["--timeout", "-1", "sn"], "not a time in seconds"),
            (["--timeout", "nan", "sn"], "not a time in seconds"),
            (["--timeout", "0", "sn"], "not a time in seconds"),
            (["aging", "--reports", "1", "--report-timeout", "inf"], "not a time in seconds"),
            (["aging", "--reports", "1", "--nudge-delay", "-1"], "not a time in seconds"),
            (["aging", "--reports", "-1"], "reports below 0"),
            (["calib", "0", "--time", "1e300"], "not a 32-bit float"),
            (["calib", "0", "--gains", "1,nan"], "not a 32-bit float"),
        ]:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn(text, r.stderr)

    def test_help(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("aging --reports N", r.stdout)

    def test_nothing_listening(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        r = run("--port", str(port), "sn")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(f"factory_client: cannot connect to port {port}"), r.stderr)


if __name__ == "__main__":
    unittest.main()
