#!/usr/bin/python3
"""The user server stand-in as a new user meets it (help, bad arguments and settings), and as the
camera meets it: commands both ways on TCP and on the serial pseudo-terminal, the line settings read
from the far end, refused connections, and a file pushed on the media connection."""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
SERVER = os.path.join(SOURCE, "tools", "user_server", "user_server.py")
sys.path.insert(0, os.path.join(SOURCE, "tools", "standin"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "protocol"))

import apiframe  # noqa: E402
import standin  # noqa: E402


def wait_for(pred, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def run(*args, root=None):
    env = {k: v for k, v in os.environ.items() if k != "ZEL_ROOT"}
    return subprocess.run(["/usr/bin/python3", SERVER, *args] + ([root] if root else []), capture_output=True,
                          text=True, env=env, timeout=30)


class Server:
    def __init__(self, settings):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "sim"))
        with open(os.path.join(self.root, "sim", "user_server.json"), "w") as f:
            json.dump(settings, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", SERVER, self.root])
        self.sock = os.path.join(self.root, "sim", "user_server.sock")
        if not wait_for(lambda: self.control("ping") == "ok"):
            self.stop()
            raise AssertionError("the user server did not start")

    def control(self, line):
        return (standin.ask(self.sock, line) or "").strip()

    def journal(self, event=None):
        try:
            with open(os.path.join(self.root, "sim", "journal", "user_server.jsonl")) as f:
                entries = [json.loads(line) for line in f]
        except OSError:
            return []
        return [e for e in entries if event is None or e["event"] == event]

    def port(self, link):
        return next(e["port"] for e in self.journal("listening") if e["link"] == link)

    def stop(self):
        self.proc.terminate()
        self.assert_status = self.proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


def camera_frame(cmd, payload, seq=0):
    return apiframe.build_frame(cmd, payload, seq=seq, device_type=4)


def read_frames(read, count):
    parser = apiframe.FrameParser()
    frames = []
    assert wait_for(lambda: frames.extend(parser.feed(read())) or len(frames) >= count)
    return frames


class CommandLine(unittest.TestCase):
    def test_help_and_refusals(self):
        out = run("--help")
        self.assertEqual(out.returncode, 0)
        self.assertIn("usage: user_server.py", out.stdout)
        self.assertIn("send CMD [HEX]", out.stdout)

        bad = run("--port", "5")
        self.assertEqual(bad.returncode, 2)
        self.assertEqual(bad.stderr.count("\n"), 1, bad.stderr)

        root = tempfile.mkdtemp()
        try:
            os.makedirs(os.path.join(root, "sim"))
            for settings, word in (({"cmdPort": "x"}, "cmdPort"), ({"serial": "ttyAMA1"}, "serial"),
                                   ({"cmdPort": 70000}, "cmdPort"), ({"bogus": 1}, "bogus"),
                                   ({"streamPort": "x"}, "streamPort"), ({"streamPort": 0, "streamTransport": "rtsp"},
                                                                         "streamTransport"),
                                   ({"script": [{"cmd": 999}]}, "cmd out of range"),
                                   ({"deviceType": 256}, "device_type out of range")):
                with open(os.path.join(root, "sim", "user_server.json"), "w") as f:
                    json.dump(settings, f)
                out = run(root=root)
                self.assertEqual(out.returncode, 2, settings)
                self.assertIn(word, out.stderr)
                self.assertEqual(out.stderr.count("\n"), 1, out.stderr)
        finally:
            shutil.rmtree(root)


class OverTcp(unittest.TestCase):
    def setUp(self):
        self.server = Server({"cmdPort": 0, "mediaPort": 0, "script": [{"cmd": 2, "payload": "aa"}]})

    def tearDown(self):
        self.server.stop()

    def test_commands_both_ways(self):
        s = self.server
        self.assertEqual(s.control("send 1 0102"), "error nothing sent: no command link")
        cam = socket.create_connection(("127.0.0.1", s.port("cmd")))
        cam.settimeout(0.05)

        def read():
            try:
                return cam.recv(4096)
            except socket.timeout:
                return b""

        self.assertEqual(read_frames(read, 1)[0].cmd, 2)  # the script
        self.assertEqual(s.control("send 1 0102"), "ok")
        self.assertEqual(s.control("repeat"), "ok")
        got = read_frames(read, 2)
        self.assertEqual([(f.cmd, f.payload, f.device_type) for f in got], [(1, b"\x01\x02", 0)] * 2)
        self.assertEqual(got[0].seq, got[1].seq)
        self.assertEqual(got[0].seq, 1)  # fresh after the script's 0
        # Hex in groups, as a scenario's actions write it.
        self.assertEqual(s.control("send 0x21 02000000 00000000 0000c03f"), "ok")
        self.assertEqual(read_frames(read, 1)[0].payload, bytes.fromhex("02000000 00000000 0000c03f"))
        self.assertEqual(s.control("send 0x21 0200 00x0"), "error not hexadecimal: 020000x0")

        # What the camera sends, a bad candidate and a split frame included, is journalled.
        beat = camera_frame(0, b"\x07\x00\x00\x00", seq=9)
        bad = bytearray(camera_frame(1, b"x"))
        bad[-1] ^= 1
        cam.sendall(beat + bytes(bad) + beat[:5])
        time.sleep(0.05)
        cam.sendall(beat[5:])
        self.assertTrue(wait_for(lambda: len(s.journal("frame")) == 2))
        self.assertEqual(s.journal("frame")[0]["payload"], "07000000")
        self.assertEqual(s.journal("bad")[0]["reason"], "crc32")

        self.assertEqual(s.control("close cmd"), "ok")
        cam.settimeout(10)
        self.assertEqual(cam.recv(10), b"")  # closed from the server's end
        cam.close()

        self.assertEqual(s.control("refuse on"), "ok")
        again = socket.create_connection(("127.0.0.1", s.port("cmd")))
        self.assertTrue(wait_for(lambda: len(s.journal("refused")) == 1))
        again.close()
        self.assertEqual(s.control("listen off"), "ok")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", s.port("cmd")))
        self.assertEqual(s.control("bogus"), "error unknown command bogus (see --help)")


class OverSerial(unittest.TestCase):
    def test_serial_link_and_line_settings(self):
        s = Server({"serial": "/dev/ttyAMA1", "mediaPort": 0})
        try:
            path = os.path.join(s.root, "dev", "ttyAMA1")
            self.assertTrue(os.path.islink(path))
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            attrs = termios.tcgetattr(fd)
            tty.setraw(fd)
            attrs = termios.tcgetattr(fd)
            attrs[4] = attrs[5] = termios.B460800
            attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CRTSCTS)) | termios.CS8
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            self.assertEqual(s.control("line"), "ok")
            line = s.journal("line")[0]
            self.assertEqual((line["baud"], line["bits"], line["parity"], line["stop"], line["rtscts"]),
                             (460800, 8, "none", 1, False))

            os.write(fd, camera_frame(1, b"\x05"))
            self.assertTrue(wait_for(lambda: len(s.journal("frame")) == 1))
            self.assertEqual(s.control("send 1 ff"), "ok")

            def read():
                try:
                    return os.read(fd, 4096)
                except BlockingIOError:
                    return b""

            self.assertEqual(read_frames(read, 1)[0].payload, b"\xff")
            self.assertEqual(s.control("close cmd"), "error the command link is the serial port")
            os.close(fd)
        finally:
            s.stop()
        self.assertFalse(os.path.lexists(path))


class MediaFile(unittest.TestCase):
    def test_pushed_file_is_saved(self):
        s = Server({"cmdPort": 0, "mediaPort": 0, "coalesceAck": True})
        try:
            data = bytes(range(256)) * 3 + b"end"
            block = 300
            total = (len(data) - 1) // block + 2
            body = struct.pack("<B12sBIIIII150s", 0xAB, b"SN0123456789", 5, 0, 186, apiframe.crc32(data),
                               len(data), total, b"IMG_SET_001/x.tif")
            cam = socket.create_connection(("127.0.0.1", s.port("media")))
            cam.sendall(body + struct.pack("<H", apiframe.crc16(body)))
            cam.settimeout(10)
            buf = b""
            # The answer to frame zero and the first pull arrive together (coalesceAck).
            while len(buf) < 20:
                buf += cam.recv(64)
            self.assertEqual(struct.unpack_from("<BBHI", buf), (0xAB, 5, 8, 0x54))
            self.assertEqual(struct.unpack_from("<BBHII", buf, 8), (0xAB, 5, 12, 0x53, 1))
            buf = buf[20:]
            for n in range(1, total):
                if n > 1:
                    while len(buf) < 12:
                        buf += cam.recv(64)
                    self.assertEqual(struct.unpack_from("<II", buf, 4), (0x53, n))
                    buf = buf[12:]
                chunk = data[(n - 1) * block:n * block]
                cam.sendall(struct.pack("<BBII", 0xAB, 5, n, 10 + len(chunk)) + chunk)
            while len(buf) < 8:
                buf += cam.recv(64)
            self.assertEqual(struct.unpack_from("<I", buf, 4)[0], 0x52)
            self.assertTrue(wait_for(lambda: len(s.journal("file")) == 1))
            entry = s.journal("file")[0]
            with open(entry["saved"], "rb") as f:
                self.assertEqual(f.read(), data)
            cam.close()
            self.assertTrue(wait_for(lambda: any(e["link"] == "media" for e in s.journal("closed"))))
        finally:
            s.stop()


def rtp(seq, payload, marker=False, version=2, pt=96):
    return bytes([version << 6, (0x80 if marker else 0) | pt]) + struct.pack(">HII", seq, 1000, 10) + payload


def framed(packet, magic=b"\x01\x02\x03\x04", length=None):
    return magic + struct.pack("<I", len(packet) + 8 if length is None else length) + packet


# A unit of 1501 bytes as the camera cuts it: bytes 1-1399, then 100 from byte 1400, then the last one.
UNIT = bytes([0x65, 0x88]) + bytes(range(256)) * 5 + bytes(219)
assert len(UNIT) == 1501
FRAGMENTS = [bytes([0x7C, 0x85]) + UNIT[1:1400], bytes([0x7C, 0x05]) + UNIT[1400:1500],
             bytes([0x7C, 0x45]) + UNIT[1500:]]
SPS = bytes([0x67, 0x42, 0xC0, 0x0A])


class StreamSink(unittest.TestCase):
    """The live stream as the camera sends it, with the faults the sink must survive."""

    def check(self, server, transport, deliver):
        s = server
        port = next(e["port"] for e in s.journal("listening") if e["link"] == "stream")
        with open(os.path.join(s.root, "sim", "user_server", "stream.sdp")) as f:
            sdp = f.read()
        self.assertIn("m=video %d RTP/AVP 96" % port, sdp)
        self.assertIn("a=rtpmap:96 H264/90000", sdp)
        packets = [rtp(65533, SPS)] + [rtp(seq, f, marker=i == 2) for i, seq, f in
                                       zip(range(3), (65534, 0, 0), FRAGMENTS)]
        packets += [rtp(1, bytes([0x41, 0x9A])),
                    rtp(2, FRAGMENTS[1]),                    # a fragment without its start
                    rtp(3, SPS, version=1), rtp(4, SPS, pt=97),
                    rtp(7, bytes([0x41, 0x9B]))]             # 3 to 6 missing: 3 and 4 were no packets
        deliver(port, packets)
        self.assertTrue(wait_for(lambda: "units=4" in s.control("stream")), s.control("stream"))
        self.assertEqual(s.control("stream"), "ok packets=7 units=4 frames=3 gaps=1 lost=4 repeats=1 bad=%d"
                         % (3 + (2 if transport == "tcp" else 0)))
        reasons = [e["reason"] for e in s.journal("stream-bad")]
        for r in ("fragment without its start", "rtp version", "payload type"):
            self.assertIn(r, reasons)
        self.assertEqual([(e["expected"], e["seq"], e["lost"]) for e in s.journal("stream-gap")], [(3, 7, 4)])
        with open(os.path.join(s.root, "sim", "user_server", "stream.h264"), "rb") as f:
            self.assertEqual(f.read(), b"".join(b"\0\0\0\1" + u for u in (SPS, UNIT, bytes([0x41, 0x9A]),
                                                                           bytes([0x41, 0x9B]))))
        return reasons

    def test_udp(self):
        s = Server({"cmdPort": 0, "mediaPort": 0, "streamPort": 0})
        try:
            def deliver(port, packets):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    for p in packets:
                        u.sendto(p, ("127.0.0.1", port))
            self.check(s, "udp", deliver)
        finally:
            s.stop()

    def test_tcp_with_bad_headers(self):
        s = Server({"cmdPort": 0, "mediaPort": 0, "streamPort": 0, "streamTransport": "tcp"})
        try:
            def deliver(port, packets):
                with socket.create_connection(("127.0.0.1", port)) as c:
                    data = b"".join(framed(p) for p in packets[:3])
                    data += framed(rtp(9, SPS), magic=b"\x01\x02\x03\x05")       # skipped up to the next header
                    data += framed(rtp(9, SPS), length=5000)                     # a length that cannot be
                    data += b"".join(framed(p) for p in packets[3:])
                    for i in range(0, len(data), 700):                          # in pieces, as TCP may deliver
                        c.sendall(data[i:i + 700])
                        time.sleep(0.005)
                    self.assertTrue(wait_for(lambda: "units=4" in s.control("stream")))
            reasons = self.check(s, "tcp", deliver)
            self.assertIn("tcp header without 01 02 03 04", reasons)
            self.assertIn("tcp length does not fit", reasons)
        finally:
            s.stop()


if __name__ == "__main__":
    unittest.main()
