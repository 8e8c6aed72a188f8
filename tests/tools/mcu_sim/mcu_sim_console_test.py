#!/usr/bin/python3
"""The camera's serial console in the simulated microcontrollers: a pseudo-terminal that is drained,
each line journalled, a line without its end after a quiet time; a bad console path is refused."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcu_sim_test import SCRIPT, stop_sim  # noqa: E402
import standin  # noqa: E402


def start(root, settings):
    os.makedirs(os.path.join(root, "sim"), exist_ok=True)
    with open(os.path.join(root, "sim", "mcu_sim.json"), "w") as f:
        json.dump(settings, f)
    return subprocess.Popen(["/usr/bin/python3", SCRIPT, root], stderr=subprocess.PIPE, text=True)


class Console(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.proc = start(self.root, {"devices": [], "console": "/dev/ttyAMA0"})
        end = time.monotonic() + 10
        while standin.ask(os.path.join(self.root, "sim", "mcu_sim.sock"), "ping") != "ok":
            if time.monotonic() > end or self.proc.poll() is not None:
                self.fail("the simulation did not start")
            time.sleep(0.02)

    def lines(self):
        with open(os.path.join(self.root, "sim", "journal", "mcu_sim.jsonl")) as f:
            return [e["line"] for e in map(json.loads, f) if e["event"] == "console"]

    def wait_lines(self, n):
        end = time.monotonic() + 10
        while len(self.lines()) < n and time.monotonic() < end:
            time.sleep(0.02)
        return self.lines()

    def test_lines_are_journalled_and_the_link_removed_at_the_end(self):
        port = os.path.join(self.root, "dev", "ttyAMA0")
        # Opened and closed for every line, as the camera does.
        for text in (b"first line\n", b"second\r\nthird\n", b"no line end"):
            fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
            os.write(fd, text)
            os.close(fd)
        self.assertEqual(self.wait_lines(4), ["first line", "second", "third", "no line end"])
        stop_sim(self, self.proc)
        self.assertFalse(os.path.lexists(port))


class RefusedConsole(unittest.TestCase):
    def test_refusals(self):
        for n, port in enumerate(["dev/ttyAMA0", "/dev/../../etc/x", 7]):
            with self.subTest(port=port):
                root = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, root)
                proc = start(root, {"console": port})
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("'console'", err)


if __name__ == "__main__":
    unittest.main()
