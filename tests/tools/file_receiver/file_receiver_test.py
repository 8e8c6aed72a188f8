#!/usr/bin/python3
"""Tests of the host-side file receiver: frame zero checks, file names, a whole receive against a
scripted camera (repeated frame zeros skipped, a corrupted byte caught by the file's CRC32), and a
bad command line refused before any connection is tried."""

import contextlib
import io
import os
import socket
import struct
import sys
import tempfile
import threading
import unittest
from unittest import mock

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tools", "file_receiver"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "protocol"))

import apiframe  # noqa: E402
import file_receiver as fr  # noqa: E402

BLOCK = 7  # data bytes per frame of the scripted camera


def frame_zero(data, name="IMG_SET_001/a.tif", seq=3, serial=b"SN0123456789"):
    total = (len(data) - 1) // BLOCK + 2
    body = struct.pack("<B12sBIIIII150s", 0xAB, serial, seq, 0, 186, apiframe.crc32(data), len(data), total,
                       name.encode())
    return body + struct.pack("<H", apiframe.crc16(body))


def data_frame(data, n, seq=3):
    chunk = data[(n - 1) * BLOCK:n * BLOCK]
    return struct.pack("<BBII", 0xAB, seq, n, 10 + len(chunk)) + chunk


class Camera(threading.Thread):
    """Offers one file on a socket and serves the pulls; corrupt flips one byte of frame 1."""

    def __init__(self, sock, data, zero_copies=1, corrupt=False):
        super().__init__(daemon=True)
        self.sock, self.data, self.copies, self.corrupt = sock, data, zero_copies, corrupt
        self.replies = []

    def run(self):
        zero = frame_zero(self.data)
        self.sock.sendall(zero * self.copies)
        buf = b""
        while True:
            chunk = self.sock.recv(64)
            if not chunk:
                return
            buf += chunk
            while len(buf) >= 8:
                length = struct.unpack_from("<H", buf, 2)[0]
                if len(buf) < length:
                    break
                cmd = struct.unpack_from("<I", buf, 4)[0]
                self.replies.append(cmd)
                if cmd == 0x53:
                    n = struct.unpack_from("<I", buf, 8)[0]
                    f = bytearray(data_frame(self.data, n))
                    if self.corrupt and n == 1:
                        f[12] ^= 0x01
                    self.sock.sendall(bytes(f))
                elif cmd == 0x52:
                    return
                buf = buf[length:]


def receive_from(camera_args):
    host, cam = socket.socketpair()
    camera = Camera(cam, **camera_args)
    camera.start()
    try:
        return fr.Receiver(fr.Link(host, 5.0)).receive(), camera
    finally:
        host.close()
        camera.join(5)
        cam.close()


class FrameZero(unittest.TestCase):
    def test_fields(self):
        z = fr.parse_frame_zero(frame_zero(b"0123456789abcdef"))
        self.assertEqual((z.serial, z.seq, z.file_size, z.frame_total, z.name),
                         (b"SN0123456789", 3, 16, 4, "IMG_SET_001/a.tif"))
        self.assertEqual(z.file_crc32, apiframe.crc32(b"0123456789abcdef"))

    def test_damaged_frame_zero_is_refused(self):
        good = frame_zero(b"x" * 20)
        damaged = {
            "crc16": good[:50] + bytes([good[50] ^ 1]) + good[51:],
            "head": b"\xAA" + good[1:],
            "short": good[:185],
        }
        for what, data in damaged.items():
            with self.subTest(what), self.assertRaises(fr.CheckError):
                fr.parse_frame_zero(data)


class Names(unittest.TestCase):
    def test_names_stay_below_the_output_directory(self):
        self.assertEqual(fr.safe_relative_path("IMG_SET_001/a.tif"), os.path.join("IMG_SET_001", "a.tif"))
        self.assertEqual(fr.safe_relative_path("/mnt/udisk/a.tif"), os.path.join("mnt", "udisk", "a.tif"))
        for bad in ["", "/", "../a", "a/../../b", "./.."]:
            with self.subTest(bad), self.assertRaises(fr.CheckError):
                fr.safe_relative_path(bad)


class Receiving(unittest.TestCase):
    def test_whole_file_with_repeated_frame_zero(self):
        data = bytes(range(30))
        (zero, got, facts), camera = receive_from({"data": data, "zero_copies": 3})
        self.assertEqual(got, data)
        self.assertEqual(zero.frame_total, 6)
        self.assertEqual(camera.replies, [0x54, 0x53, 0x53, 0x53, 0x53, 0x53, 0x52])
        self.assertEqual(facts["restarts"], 0)

    def test_corrupted_byte_fails_the_file_crc(self):
        with self.assertRaisesRegex(fr.CheckError, "CRC32"):
            receive_from({"data": bytes(range(30)), "corrupt": True})


class CommandLine(unittest.TestCase):
    def run_main(self, argv):
        """Exit status and standard error of main; a connection attempt fails the test (no address
        given here is ever dialled)."""
        err = io.StringIO()
        dial = mock.Mock(side_effect=OSError("dialled"))
        with mock.patch.object(fr.socket, "create_connection", dial), contextlib.redirect_stderr(err):
            try:
                status = fr.main(argv)
            except SystemExit as e:
                status = e.code
        return status, err.getvalue(), dial.called

    def test_bad_arguments_are_refused_before_connecting(self):
        with tempfile.TemporaryDirectory() as tmp:
            a_file = os.path.join(tmp, "file")
            open(a_file, "w").close()
            good = {"--port": "9", "--out": os.path.join(tmp, "new", "dir")}
            cases = {
                "--host": ["10.0.0.1", "camera.example", ""],
                "--port": ["70000", "0", "-1", "x"],
                "--timeout": ["0", "-1", "nan", "inf"],
                "--files": ["0", "-2"],
                "--bogus-pull": ["-1", str(1 << 32)],
                "--restart-after": ["-1"],
                "--out": [a_file, os.path.join(a_file, "below"), "/proc/zel-file-receiver"],
            }
            for option, values in cases.items():
                for value in values:
                    with self.subTest(option=option, value=value):
                        argv = [x for k, v in {**good, option: value}.items() for x in (k, v)]
                        status, err, dialled = self.run_main(argv)
                        self.assertEqual(status, 2)
                        self.assertFalse(dialled)
                        self.assertEqual(err.count("\n"), 1, err)
                        self.assertIn(option, err)
            # The same line with good values goes on to connect, and makes no directory before it does.
            status, err, dialled = self.run_main([x for kv in good.items() for x in kv] + ["--host", "::1"])
            self.assertEqual((status, dialled), (2, True))
            self.assertIn("connect: dialled", err)
            self.assertFalse(os.path.exists(good["--out"]))


if __name__ == "__main__":
    unittest.main()
