#!/usr/bin/python3
"""The LED service stand-in: words written to its FIFO reach the journal in order, little-endian, also
when a word arrives in two pieces; pause leaves them in the FIFO until resume; what it refuses at start."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
SERVICE = os.path.join(SOURCE, "tools", "led_service", "led_service.py")
sys.path.insert(0, os.path.join(SOURCE, "tools", "standin"))

import standin  # noqa: E402


def wait_for(pred, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def run(*args):
    env = {k: v for k, v in os.environ.items() if k != "ZEL_ROOT"}
    return subprocess.run(["/usr/bin/python3", SERVICE, *args], capture_output=True, text=True, env=env,
                          timeout=30)


class Service:
    """A running stand-in for a fresh root, with a writer on its FIFO as the camera has one."""

    def __init__(self, settings=None):
        self.root = tempfile.mkdtemp()
        if settings is not None:
            os.makedirs(os.path.join(self.root, "sim"))
            with open(os.path.join(self.root, "sim", "led_service.json"), "w") as f:
                json.dump(settings, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", SERVICE, self.root])
        self.sock = os.path.join(self.root, "sim", "led_service.sock")
        if not wait_for(lambda: self.control("ping") == "ok"):
            self.stop()
            raise AssertionError("the stand-in did not start")
        self.fd = os.open(os.path.join(self.root, "tmp", "ledSystemServer"), os.O_WRONLY | os.O_NONBLOCK)

    def control(self, line):
        return (standin.ask(self.sock, line) or "").strip()

    def journal(self, event=None):
        path = os.path.join(self.root, "sim", "journal", "led_service.jsonl")
        try:
            with open(path) as f:
                entries = [json.loads(line) for line in f]
        except OSError:
            return []
        return [e for e in entries if event is None or e["event"] == event]

    def values(self):
        return [e["value"] for e in self.journal("word")]

    def stop(self):
        if getattr(self, "fd", None) is not None:
            os.close(self.fd)
            self.fd = None
        self.proc.terminate()
        status = self.proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)
        return status


class Words(unittest.TestCase):
    def setUp(self):
        self.s = Service()

    def tearDown(self):
        self.s.stop()

    def test_words_in_order_little_endian_with_their_bits(self):
        sent = [16, 256, 0x0080, 0x0400, 0x0102, 0xFFFF, 0]
        for v in sent:
            os.write(self.s.fd, v.to_bytes(2, "little"))
        self.assertTrue(wait_for(lambda: len(self.s.values()) == len(sent)), self.s.journal())
        self.assertEqual(self.s.values(), sent)
        first = self.s.journal("word")[2]
        self.assertEqual((first["hex"], first["bits"]), ("0x0080", [7]))

    def test_a_word_in_two_pieces_is_one_word(self):
        os.write(self.s.fd, b"\x80")
        time.sleep(0.2)  # the first byte is read alone before the second is written
        os.write(self.s.fd, b"\x00\x00\x04")
        self.assertTrue(wait_for(lambda: len(self.s.values()) == 2))
        self.assertEqual(self.s.values(), [0x0080, 0x0400])

    def test_pause_keeps_words_in_the_fifo_until_resume(self):
        self.assertEqual(self.s.control("pause"), "ok")
        os.write(self.s.fd, (8).to_bytes(2, "little") + (256).to_bytes(2, "little"))
        time.sleep(0.2)  # nothing may be read while paused
        self.assertEqual(self.s.values(), [])
        self.assertEqual(self.s.control("resume"), "ok")
        self.assertTrue(wait_for(lambda: self.s.values() == [8, 256]))

    def test_unknown_control_line(self):
        self.assertTrue(self.s.control("blink").startswith("error unknown command"))


class Lifecycle(unittest.TestCase):
    def test_starts_paused_from_settings_and_leaves_no_fifo(self):
        s = Service({"paused": True})
        os.write(s.fd, (1).to_bytes(2, "little"))
        time.sleep(0.2)  # a paused service reads nothing
        self.assertEqual(s.values(), [])
        fifo = os.path.join(s.root, "tmp", "ledSystemServer")
        os.close(s.fd)
        s.fd = None
        s.proc.terminate()
        self.assertEqual(s.proc.wait(timeout=10), 0)
        self.assertFalse(os.path.lexists(fifo))
        self.assertEqual(s.journal("stop")[0]["words"], 0)
        shutil.rmtree(s.root, ignore_errors=True)

    def test_refusals(self):
        root = tempfile.mkdtemp()
        try:
            os.makedirs(os.path.join(root, "tmp"))
            with open(os.path.join(root, "tmp", "ledSystemServer"), "w") as f:
                f.write("not a fifo")
            r = run(root)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("is not a FIFO", r.stderr)
            os.makedirs(os.path.join(root, "sim"), exist_ok=True)
            with open(os.path.join(root, "sim", "led_service.json"), "w") as f:
                f.write('{"paused": 1}')
            r = run(root)
            self.assertEqual(r.returncode, 2)
            self.assertIn("'paused' must be true or false", r.stderr)
            self.assertEqual(len(r.stderr.strip().splitlines()), 1)
        finally:
            shutil.rmtree(root)
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("ledSystemServer", r.stdout)


if __name__ == "__main__":
    unittest.main()
