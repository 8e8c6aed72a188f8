#!/usr/bin/python3
"""Tests of the simulated microcontrollers as the multispectral camera uses them: the 18-float
irradiance layout, reports that wait for the camera's subscription, a magnetometer calibration played
as a script, and answers that come long, twice or from another device type."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcu_sim_test import SCRIPT, Camera, stop_sim  # noqa: E402
import mcu_sim  # noqa: E402  (on the path mcu_sim_test set)
import standin  # noqa: E402


class RefusedTk820Settings(unittest.TestCase):
    """The settings added for the multispectral camera are checked like the others: one line, status 2,
    no file made."""

    def test_refusals(self):
        base = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, base)
        cases = [
            ({"layout": "tk830"}, "'layout'"),
            ({"subscription": "0x1e6"}, "'subscription'"),
            ({"subscription": 230}, "'subscription'"),
            ({"magScript": [[0, 1, 2, 3]]}, "'magScript'"),
            ({"magScript": [[0, 1, 2, 3, 256]]}, "'magScript'"),
            ({"long": {"0xe3": -1}}, "'long'"),
            ({"long": {"e3": 1}}, "'long'"),
            ({"twice": "0xe7"}, "'twice'"),
            ({"asDevice": {"0xd0": 300}}, "'asDevice'"),
            ({"layout": "tk820", "reports": {"irradiance": {"bands": [1.0] * 135}}}, "irradiance needs 18"),
        ]
        for n, (device, expect) in enumerate(cases):
            with self.subTest(device=device):
                root = os.path.join(base, "root%d" % n)
                os.makedirs(os.path.join(root, "sim"))
                with open(os.path.join(root, "sim", "mcu_sim.json"), "w") as f:
                    json.dump({"devices": [device]}, f)
                run = subprocess.run(["/usr/bin/python3", SCRIPT, root], capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn(expect, run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                self.assertEqual(sorted(os.listdir(os.path.join(root, "sim"))), ["mcu_sim.json"])


class Tk820Sim(unittest.TestCase):
    DEVICES = [
        {"name": "co", "port": "/dev/ttyAMA3", "deviceType": 11, "subscription": "0xe7",
         "long": {"0xe3": 4}, "twice": ["0xe7"], "asDevice": {"0xd0": 13},
         "reports": {"baro": {"periodMs": 40}}},
        {"name": "dls", "port": "/dev/ttyAMA2", "deviceType": 12, "layout": "tk820", "subscription": "0xe6",
         "magScript": [[0, 1, 1, 0, 0], [0, 2, 3, 1, 0], [2, 2, 255, 255, 255]],
         "reports": {"irradiance": {"periodMs": 40, "bands": list(range(1, 19))}, "gps": {"periodMs": 40}}},
    ]

    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "sim"))
        with open(os.path.join(self.root, "sim", "mcu_sim.json"), "w") as f:
            json.dump({"devices": self.DEVICES}, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", SCRIPT, self.root])
        end = time.monotonic() + 10
        while self.control("ping") != "ok":
            if time.monotonic() > end or self.proc.poll() is not None:
                self.fail("the simulation did not start")
            time.sleep(0.02)
        self.co = Camera(os.path.join(self.root, "dev", "ttyAMA3"))
        self.dls = Camera(os.path.join(self.root, "dev", "ttyAMA2"))

    def tearDown(self):
        self.co.close()
        self.dls.close()
        stop_sim(self, self.proc)
        shutil.rmtree(self.root)

    def control(self, line):
        answer = standin.ask(os.path.join(self.root, "sim", "mcu_sim.sock"), line)
        return "unreachable" if answer is None else answer

    def journal(self, event):
        with open(os.path.join(self.root, "sim", "journal", "mcu_sim.jsonl")) as f:
            return [e for e in map(json.loads, f) if e["event"] == event]

    def test_reports_wait_for_the_subscription(self):
        self.assertTrue(self.dls.quiet(0.3))
        self.assertTrue(self.co.quiet(0.1))
        self.assertIn("not subscribed", {e["reason"] for e in self.journal("drop-send")})
        # A subscription of another device's code changes nothing.
        self.dls.send(mcu_sim.CMD_CO_SUBSCRIPTION, b"\x01")
        self.dls.expect(mcu_sim.CMD_CO_SUBSCRIPTION)
        self.assertTrue(self.dls.quiet(0.2))
        self.dls.send(mcu_sim.CMD_DLS_SUBSCRIPTION, b"\x01")
        self.assertEqual(self.dls.expect(mcu_sim.CMD_DLS_SUBSCRIPTION).payload, b"\x01")
        irr = self.dls.expect(mcu_sim.CMD_IRRADIANCE).payload
        self.assertEqual(struct.unpack("<18f", irr), tuple(float(i) for i in range(1, 19)))
        self.assertEqual(len(self.dls.expect(mcu_sim.CMD_GPS).payload), 40)
        self.assertEqual([e["device"] for e in self.journal("subscribed")], ["dls"])
        # 0 ends it.
        self.dls.send(mcu_sim.CMD_DLS_SUBSCRIPTION, b"\x00")
        self.dls.expect(mcu_sim.CMD_DLS_SUBSCRIPTION)
        end = time.monotonic() + 5
        self.dls.frames.clear()
        while not self.dls.quiet(0.2):
            self.dls.frames.clear()
            self.assertLess(time.monotonic(), end, "reports go on after the subscription ended")

    def test_long_twice_and_other_device_answers(self):
        self.co.send(mcu_sim.CMD_SET_SYNC, b"\x02\x00\x00\xc0\x3f")
        self.assertEqual(self.co.expect(mcu_sim.CMD_SET_SYNC).payload, b"\x01\x00\x00\x00\x00")
        self.co.send(mcu_sim.CMD_CO_SUBSCRIPTION, b"\x01")
        first = self.co.expect(mcu_sim.CMD_CO_SUBSCRIPTION)
        second = self.co.expect(mcu_sim.CMD_CO_SUBSCRIPTION)
        self.assertEqual(first.payload, second.payload)
        self.assertEqual(len(first.payload), 15)
        self.assertEqual(self.co.expect(mcu_sim.CMD_BARO).device_type, 11)
        self.co.send(mcu_sim.CMD_HEARTBEAT, b"\x01\x00\x00\x00\x00")
        self.assertEqual(self.co.expect(mcu_sim.CMD_HEARTBEAT_ANSWER).device_type, 13)

    def test_magnetometer_calibration_script(self):
        answers = []
        for _ in range(4):
            self.dls.send(mcu_sim.CMD_MAG_CALIBRATION, b"\x01")
            answers.append(self.dls.expect(mcu_sim.CMD_MAG_CALIBRATION).payload)
        self.assertEqual(answers, [bytes([0, 1, 1, 0, 0]), bytes([0, 2, 3, 1, 0]), bytes([2, 2, 255, 255, 255]),
                                   bytes([2, 2, 255, 255, 255])])


if __name__ == "__main__":
    unittest.main()
