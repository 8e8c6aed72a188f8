#!/usr/bin/python3
"""The stand-ins' control-socket command line (standin.py ask), against a socket served the way every
stand-in serves its own."""

import contextlib
import io
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
SCRIPT = os.path.join(SOURCE, "tools", "standin", "standin.py")
sys.path.insert(0, os.path.dirname(SCRIPT))

import standin  # noqa: E402


def handler(line):
    if line == "ping":
        return "ok"
    if line == "get temp":
        return "ok 25.0"
    raise ValueError("unknown command " + line)


class Ask(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "sim"))
        self.ctl = standin.ControlSocket(self.root, "demo", handler)
        self.ctl.open()
        self.stop = False
        self.server = threading.Thread(target=self.serve)
        self.server.start()
        self.addCleanup(self.end)
        # A socket that takes the connection and never answers.
        self.mute = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.mute.bind(os.path.join(self.root, "sim", "mute.sock"))
        self.mute.listen(1)
        self.addCleanup(self.mute.close)

    def serve(self):
        while not self.stop:
            ready, _, _ = select.select(self.ctl.sockets(), [], [], 0.05)
            for r in ready:
                self.ctl.serve(r)

    def end(self):
        self.stop = True
        self.server.join()
        self.ctl.close()

    def run_ask(self, *args):
        return subprocess.run(["/usr/bin/python3", SCRIPT] + list(args), capture_output=True, text=True, timeout=30)

    def test_answers_and_exit_status(self):
        sock = os.path.join(self.root, "sim", "demo.sock")
        cases = [
            (["ask", sock, "ping"], 0, "ok\n", ""),
            (["ask", sock, "get", "temp"], 0, "ok 25.0\n", ""),  # words joined into one line
            (["ask", "--wait", "5", sock, "get temp"], 0, "ok 25.0\n", ""),
            (["ask", sock, "reboot", "--now"], 1, "error unknown command reboot --now\n", ""),
            (["ask", "--wait", "0.3", os.path.join(self.root, "sim", "none.sock"), "ping"], 3, "", "no such socket"),
            (["ask", "--wait", "0.3", os.path.join(self.root, "sim", "mute.sock"), "ping"], 3, "", "nothing answers"),
            (["ask", sock], 2, "", "needs a SOCKET and a LINE"),
            (["ask", "--wait", "-1", sock, "ping"], 2, "", "--wait"),
            (["ask", "--bogus", sock, "ping"], 2, "", "unknown option --bogus"),
            (["tell", sock, "ping"], 2, "", "the command is ask"),
            ([], 2, "", "the command is ask"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args[1:]):
                run = self.run_ask(*args)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(run.stdout, out)
                if err:
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertIn(err, run.stderr)
                else:
                    self.assertEqual(run.stderr, "")

    def test_waits_for_a_socket_that_appears(self):
        # The stand-in of a recipe pasted whole starts beside the ask: its socket comes after the ask's
        # first try, made here in the ask's first pause.
        path = os.path.join(self.root, "sim", "late.sock")
        late = []

        def answer_once(listener):
            conn, _ = listener.accept()
            with conn:
                line = conn.makefile().readline()
                conn.sendall(b"ok late\n" if line == "ping\n" else b"error\n")

        def appear(seconds):
            if not late:
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                listener.bind(path)
                listener.listen(1)
                late.append(threading.Thread(target=answer_once, args=(listener,)))
                late[0].start()
                self.addCleanup(listener.close)

        out = io.StringIO()
        with mock.patch.object(standin.time, "sleep", appear), contextlib.redirect_stdout(out):
            status = standin.ask_main(["ask", path, "ping"])
        late[0].join()
        self.assertEqual((status, out.getvalue()), (0, "ok late\n"))

    def test_help(self):
        for args in (["--help"], ["ask", "--help"]):
            with self.subTest(args=args):
                run = self.run_ask(*args)
                self.assertEqual(run.returncode, 0)
                self.assertTrue(run.stdout.startswith("usage: standin.py ask"))


class EndOnSignals(unittest.TestCase):
    def test_a_signal_wakes_the_select_loop(self):
        # A signal that lands between the interpreter's last check and select() does not interrupt
        # the sleep; nor does one another thread takes, which is how this test makes that case.
        saved = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
        self.addCleanup(lambda: [signal.signal(s, h) for s, h in saved.items()])
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "sim"))
        ctl = standin.ControlSocket(root, "demo", handler)
        ctl.open()
        self.addCleanup(ctl.close)
        standin.end_on_signals()
        go = threading.Event()
        sender = threading.Thread(target=lambda: go.wait() and os.kill(os.getpid(), signal.SIGTERM))
        sender.start()
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        self.addCleanup(signal.pthread_sigmask, signal.SIG_UNBLOCK, {signal.SIGTERM})
        go.set()
        start = time.monotonic()
        with self.assertRaises(SystemExit):
            while time.monotonic() - start < 30:
                for r in select.select(ctl.sockets(), [], [], 30)[0]:
                    ctl.serve(r)
        sender.join()
        self.assertLess(time.monotonic() - start, 30, "select() slept through SIGTERM until its time-out")


if __name__ == "__main__":
    unittest.main()
