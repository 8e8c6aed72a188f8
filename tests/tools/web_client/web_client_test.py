#!/usr/bin/python3
"""The web client against a scripted loopback server: one answer line per request in order, an empty
line for a request left unanswered, the bytes of each request sent as they stand, and one-line
refusals of bad command lines, refused connections and missing blocks."""

import contextlib
import io
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
CLIENT = os.path.join(SOURCE, "tools", "web_client", "web_client.py")
sys.path.insert(0, os.path.dirname(CLIENT))

import web_client  # noqa: E402


def run(*args):
    return subprocess.run(["/usr/bin/python3", CLIENT, *args], capture_output=True, text=True, timeout=30)


class ScriptedServer:
    """Answers each request it receives with the next entry of answers (None: no answer)."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.received = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            for answer in self.answers:
                data = conn.recv(2048)
                if not data:
                    return
                self.received.append(data)
                if answer is not None:
                    conn.sendall(answer.encode())

    def close(self):
        self.thread.join(timeout=10)
        self.listener.close()


class WebClientTest(unittest.TestCase):
    def test_answers_in_order_with_an_empty_line_for_none(self):
        server = ScriptedServer(['{"ack":"openNucOK"}', None, '{"videoType":"1"}'])
        r = run("request", "--port", str(server.port), "--wait", "0.3",
                '{"cmd":"startNuc"}', '{"cmd":"getDLSTimeSynStatus"}', "not json at all")
        server.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split("\n"), ['{"ack":"openNucOK"}', "", '{"videoType":"1"}', ""])
        self.assertEqual(server.received, [b'{"cmd":"startNuc"}', b'{"cmd":"getDLSTimeSynStatus"}',
                                           b"not json at all"])

    def test_refusals_are_one_line(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            free_port = s.getsockname()[1]
        cases = [
            (("request", "--port", str(free_port), "{}"), 1),
            (("request", "--port", "70000", "{}"), 2),
            (("request", "{}"), 2),
            (("shout",), 2),
            (("block", tempfile.mkdtemp()), 1),
            (("block", "/nonexistent/camera-root"), 1),
            (("block", tempfile.mkdtemp(), "--program", "TK999"), 2),
            (("preview", tempfile.mkdtemp(), "video/rgbPhoto0.jpg"), 1),
            (("preview", tempfile.mkdtemp(), "video/../../etc/passwd.jpg"), 2),
            (("preview", tempfile.mkdtemp(), "rgbPhoto0.jpg"), 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("web_client: "), r.stderr)
        r = run("block", "/nonexistent/camera-root")
        self.assertEqual(r.stderr, "web_client: camera root /nonexistent/camera-root is not a directory\n")
        root = tempfile.mkdtemp()
        r = run("block", root, "--sem-key", "373737")
        self.assertTrue(r.stderr.startswith("web_client: no camera runs with root %s and semaphore key 373737: "
                                            % root), r.stderr)

    def test_an_answer_after_its_wait_is_not_taken_for_the_next_ones(self):
        # The backend's answers name no request. Here the first answer comes once the client has
        # given up on it, before the second request goes out.
        client, backend = socket.socketpair()
        self.addCleanup(backend.close)
        real_read = web_client.read_answer
        received = []

        def read_then_answer_late(sock, wait):
            answer = real_read(sock, wait)
            received.append(backend.recv(64))
            if len(received) == 1:
                backend.sendall(b'{"ack":"openVideoOK"}')
            return answer

        out, err = io.StringIO(), io.StringIO()
        with mock.patch.object(web_client.socket, "create_connection", return_value=client), \
                mock.patch.object(web_client, "read_answer", read_then_answer_late), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            web_client.run_requests(9, 0.01, ['{"cmd":"openVideo"}', '{"cmd":"closeVideo"}'])
        self.assertEqual(received, [b'{"cmd":"openVideo"}', b'{"cmd":"closeVideo"}'])
        self.assertEqual(out.getvalue(), "\n\n")
        self.assertEqual(err.getvalue(), 'web_client: dropped an answer that came after its request\'s wait: '
                                         '{"ack":"openVideoOK"}\n')

    def test_preview_copies_the_named_picture(self):
        root = tempfile.mkdtemp()
        os.makedirs(os.path.join(root, "tmp", "video"))
        with open(os.path.join(root, "tmp", "video", "indexPhoto1.jpg"), "wb") as f:
            f.write(b"\xff\xd8picture\xff\xd9")
        r = subprocess.run(["/usr/bin/python3", CLIENT, "preview", root, "video/indexPhoto1.jpg"], capture_output=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"\xff\xd8picture\xff\xd9")

    def test_help(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("request", r.stdout)
        self.assertIn("block", r.stdout)
        self.assertIn("preview", r.stdout)
        r = run("block", "--help")
        self.assertIn("TK820", r.stdout)


if __name__ == "__main__":
    unittest.main()
