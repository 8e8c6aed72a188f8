#!/usr/bin/python3
"""The web client against a scripted loopback server: one answer line per request in order, an empty
line for a request left unanswered, the bytes of each request sent as they stand, and one-line
refusals of bad command lines, refused connections and missing blocks."""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
CLIENT = os.path.join(SOURCE, "tools", "web_client", "web_client.py")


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
