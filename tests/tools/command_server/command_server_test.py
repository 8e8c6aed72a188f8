#!/usr/bin/python3
"""The command-server stand-in and its hand client on bad input: command lines and settings files it
refuses with their exit codes and lines, a second instance on a live root, and request bytes that are
no record, with the journal lines they leave."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
TOOL_DIR = os.path.join(SOURCE, "tools", "command_server")
SERVER = os.path.join(TOOL_DIR, "command_server.py")
CLIENT = os.path.join(TOOL_DIR, "zel_command.py")
sys.path.insert(0, TOOL_DIR)

import command_server as cs  # noqa: E402
import standin  # noqa: E402  (on the path command_server set)


def run(script, *args, env_root=None):
    env = {k: v for k, v in os.environ.items() if k != "ZEL_ROOT"}
    if env_root is not None:
        env["ZEL_ROOT"] = env_root
    return subprocess.run(["/usr/bin/python3", script, *args], capture_output=True, text=True, env=env,
                          timeout=30)


def wait_for(pred, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


class Server:
    """A running stand-in for a fresh root."""

    def __init__(self):
        self.root = tempfile.mkdtemp()
        self.proc = subprocess.Popen(["/usr/bin/python3", SERVER, self.root])
        self.sock = os.path.join(self.root, "sim", "command_server.sock")
        if not wait_for(lambda: self.control("ping") == "ok"):
            self.stop()
            raise AssertionError("the stand-in did not start")

    def control(self, line):
        return (standin.ask(self.sock, line) or "").strip()

    def journal(self):
        path = os.path.join(self.root, "sim", "journal", "command_server.jsonl")
        with open(path) as f:
            return [json.loads(line) for line in f]

    def fifo(self, name):
        return os.path.join(self.root, "tmp", name)

    def write_requests(self, data):
        fd = os.open(self.fifo("zelSystemServerR"), os.O_RDWR | os.O_NONBLOCK)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        shutil.rmtree(self.root, ignore_errors=True)


def request(req_id, text, flag=cs.FLAG_WANT_REPLY):
    return cs.Server.record(req_id, flag, [text])


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root, True)

    def settings(self, text):
        os.makedirs(os.path.join(self.root, "sim"), exist_ok=True)
        with open(os.path.join(self.root, "sim", "command_server.json"), "w") as f:
            f.write(text)

    def test_refusals_are_one_line_with_a_status(self):
        path = os.path.join(self.root, "sim", "command_server.json")
        # (arguments, settings file text or None, exit status, what the one line on standard error says)
        cases = [
            (["--bogus"], None, 2, "command_server: unknown option --bogus (see --help)"),
            ([self.root, "/tmp"], None, 2, "command_server: one camera root only"),
            ([], None, 2, "command_server: set ZEL_ROOT (or pass it)"),
            (["relative/root"], None, 2, "command_server: set ZEL_ROOT (or pass it)"),
            ([self.root], '{"unknown": "fail",}', 2,
             "command_server: %s: line 1 column 20: Expecting property name" % path),
            ([self.root], '["fail"]', 2, "command_server: %s: not a JSON object" % path),
            ([self.root], '{"unknwn": "fail"}', 2, "command_server: %s: unknown setting 'unknwn'" % path),
            ([self.root], '{"replyDelayMs": "5"}', 2,
             "command_server: %s: setting 'replyDelayMs' must be a number" % path),
        ]
        for args, settings, status, line in cases:
            with self.subTest(args=args, settings=settings):
                if settings is not None:
                    self.settings(settings)
                r = run(SERVER, *args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(r.stderr.startswith(line), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "tmp", "zelSystemServerR")))

    def test_help_and_options_in_any_order(self):
        r = run(SERVER, "--help")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("usage: command_server.py [ROOT] [--help]"), r.stdout)
        r = run(SERVER, self.root, "--help")
        self.assertEqual(r.returncode, 0)
        r = run(CLIENT, "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--root", r.stdout)


class BoardPaths(unittest.TestCase):
    def test_patterns_of_board_paths_match_under_the_root(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        medium = os.path.join(root, "mnt", "cf_card")
        os.makedirs(medium)
        for name in ("HSI_1.bin", "HSI_2.bin", "other.bin"):
            open(os.path.join(medium, name), "w").close()
        shell = cs.Shell(root, dict(cs.DEFAULT_SETTINGS, boardPaths=True))
        self.assertEqual(shell.run("ls /mnt/cf_card/HSI_*.bin")[:2],
                         ("ok", ["/mnt/cf_card/HSI_1.bin", "/mnt/cf_card/HSI_2.bin"]))
        self.assertEqual(shell.run("rm /mnt/cf_card/HSI_*.bin")[0], "ok")
        self.assertEqual(sorted(os.listdir(medium)), ["other.bin"])

    def test_a_stage_before_the_last_that_fails_passes_nothing_on(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "mnt", "udisk", "IMG_SET_001"))
        open(os.path.join(root, "mnt", "udisk", "IMG_SET_001", "a.tif"), "w").close()
        shell = cs.Shell(root, dict(cs.DEFAULT_SETTINGS, boardPaths=True))
        for cmd, result, lines in [
            ("ls -lR /mnt/udisk/ | grep '.tif' |wc -l", "ok", ["1"]),
            ("ls -lR /mnt/udisk/ | grep '.jpg' |wc -l", "ok", ["0"]),  # grep finds nothing, wc counts 0
            ("ls -lR /mnt/udisk/ | grep '.jpg'", "failed", []),  # the last stage's status counts
            ("ls /mnt/elsewhere | wc -l", "ok", ["0"]),
        ]:
            with self.subTest(cmd=cmd):
                self.assertEqual(shell.run(cmd)[:2], (result, lines))


    def test_a_medium_directory_is_a_board_path_by_default(self):
        """The count of a camera's pictures names the medium as on the board; other board paths stay refused."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "mnt", "udisk", "IMG_SET_000"))
        for name in ("TK820_0001_450nm.tif", "TK820_0001_555nm.tif", "TK820_0001_RGB.jpg"):
            open(os.path.join(root, "mnt", "udisk", "IMG_SET_000", name), "w").close()
        shell = cs.Shell(root, dict(cs.DEFAULT_SETTINGS))
        for cmd, result, lines in [
            ("ls -lR /mnt/udisk/ | grep '.tif' | wc -l", "ok", ["2"]),
            ("ls /mnt/udisk/IMG_SET_000/TK820_0001_*.tif", "ok", ["/mnt/udisk/IMG_SET_000/TK820_0001_450nm.tif",
                                                               "/mnt/udisk/IMG_SET_000/TK820_0001_555nm.tif"]),
            ("ls /mnt/udisk/../../../etc", "refused", []),  # out of the root it was placed under
            ("ls /mnt/udiskette", "refused", []),
            ("ls -l /opt/zel", "refused", []),
        ]:
            with self.subTest(cmd=cmd):
                self.assertEqual(shell.run(cmd)[:2], (result, lines))


class Sync(unittest.TestCase):
    def test_sync_flushes_what_changed_under_the_root_and_nothing_else(self):
        """A sync of the whole file system waited on the rest of a busy host's writes, past the
        programs' one-second wait: only the root's changed files and their directories are flushed."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root, True)
        db, kept = os.path.join(root, "opt", "config.db"), os.path.join(root, "opt", "kernel.cl")
        os.makedirs(os.path.dirname(db))
        for path in (db, kept):
            open(path, "w").close()
        os.mkfifo(os.path.join(root, "fifo"))  # no regular file: opening it would wait for a writer
        os.symlink("/etc/passwd", os.path.join(root, "link"))
        flushed = []
        real_fsync = os.fsync

        def fsync(fd):
            flushed.append(os.readlink("/proc/self/fd/%d" % fd))
            real_fsync(fd)

        shell = cs.Shell(root, dict(cs.DEFAULT_SETTINGS))
        with unittest.mock.patch.object(cs.os, "fsync", fsync):
            self.assertEqual(shell.run("sync")[:2], ("ok", []))
            self.assertEqual(sorted(flushed), sorted([root, os.path.dirname(db), db, kept]))
            # A sync that finds nothing changed since the last one (past the clock's margin) flushes nothing.
            flushed.clear()
            shell._synced_ns = time.time_ns() + cs.SYNC_MARGIN_NS
            self.assertEqual(shell.run("sync")[:2], ("ok", []))
            self.assertEqual(flushed, [])


class LiveServer(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.stop)

    def client(self, *args):
        return run(CLIENT, "--root", self.server.root, *args)

    def test_second_instance_refuses_and_leaves_the_first_alone(self):
        r = run(SERVER, env_root=self.server.root)
        self.assertEqual(r.returncode, 3)
        self.assertIn("another command_server is running on %s" % self.server.root, r.stderr)
        for name in ("zelSystemServerR", "zelSystemServerW"):
            self.assertTrue(os.path.exists(self.server.fifo(name)), name)
        self.assertEqual(self.client("true").returncode, 0, "the first one still serves")

    def test_client_exit_status_follows_the_reply(self):
        os.makedirs(os.path.join(self.server.root, "mnt", "a"))
        self.assertEqual(self.server.control("silent sync"), "ok")
        # (arguments, exit status, standard output, standard error begins with)
        cases = [
            (["ls %s/mnt" % self.server.root], 0, "a\n", ""),
            (["frobnicate now"], 1, "", "zel_command: the command failed (reply flag 2)"),
            (["--wait", "0.3", "sync"], 3, "", "zel_command: no reply within 0.3 s"),
            (["x" * 97], 2, "", "zel_command: the command has 97 bytes; a request holds 96"),
            ([], 2, "", "zel_command: the following arguments are required: command"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = self.client(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stdout, out)
                self.assertTrue(r.stderr.startswith(err), r.stderr)
        r = run(CLIENT, "--root", "/nonexistent", "sync")
        self.assertEqual(r.returncode, 2)
        self.assertIn("no command server on /nonexistent", r.stderr)

    def test_release_answers_only_a_held_reply(self):
        # A release that finds nothing held is an error, never dropped: the caller released too early.
        self.assertEqual(self.server.control("release"), "error nothing is held")
        self.assertEqual(self.server.control("hold sync"), "ok")
        self.assertEqual(self.server.control("release"), "error nothing is held", "a rule alone holds nothing")
        client = subprocess.Popen(["/usr/bin/python3", CLIENT, "--root", self.server.root, "--wait", "20", "sync"])
        try:
            self.assertTrue(wait_for(lambda: any(e["event"] == "command" for e in self.server.journal())))
            self.assertEqual(self.server.control("release"), "ok")
            self.assertEqual(client.wait(20), 0)
        finally:
            client.kill()
            client.wait()
        self.assertEqual(self.server.control("release"), "error nothing is held")

    def test_bytes_that_are_no_request_are_skipped_and_journalled(self):
        bad_packet = bytearray(request(2, "sync"))
        struct.pack_into("<I", bad_packet, cs.HDR.size, 0)  # packet head wrong
        no_packets = bytearray(request(3, "sync"))
        struct.pack_into("<I", no_packets, 12, 0)  # PktNum 0
        head = struct.pack("<I", cs.MSG_HEAD)
        # (bytes written, the journal lines they leave: (event, fields that must match))
        cases = [
            ("an unknown command", request(1, "frobnicate /x"),
             [("command", {"result": "unknown", "status": 127, "flag": 2})]),
            ("noise before a record", b"noise!" + request(4, "true"),
             [("skipped", {"bytes": 6, "reason": "no request head"}), ("command", {"cmd": "true", "status": 0})]),
            ("a record whose packet head is wrong", bytes(bad_packet) + request(5, "true"),
             [("skipped", {"bytes": cs.RECORD}), ("command", {"id": 5, "status": 0})]),
            ("a record without packets", bytes(no_packets) + request(6, "true"),
             [("skipped", {"bytes": cs.RECORD}), ("command", {"id": 6})]),
            ("a head with nothing after it", head + b"\x01\x02" + request(7, "true"),
             [("skipped", {"bytes": 6}), ("command", {"id": 7})]),
            ("a malformed argument", request(8, "head -n x %s/none" % self.server.root),
             [("command", {"result": "failed", "status": 1, "flag": 2})]),
            ("no reply wanted", request(9, "true", flag=0), [("command", {"wantReply": False, "status": 0})]),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                before = len(self.server.journal())
                self.server.write_requests(data)
                kinds = ("skipped", "command")
                self.assertTrue(wait_for(lambda: sum(e["event"] == "command" for e in self.server.journal()[before:])))
                got = [e for e in self.server.journal()[before:] if e["event"] in kinds]
                self.assertEqual([e["event"] for e in got], [k for k, _ in expected], got)
                for entry, (_, fields) in zip(got, expected):
                    for key, value in fields.items():
                        self.assertEqual(entry[key], value, entry)
        self.assertIsNone(self.server.proc.poll(), "the stand-in still runs")
        self.assertEqual(self.client("true").returncode, 0, "and answers in step")


if __name__ == "__main__":
    unittest.main()
