#!/usr/bin/python3
"""Tests of the host-side frame codec: the known answers, and the stream parser over split,
noisy and corrupted input."""

import os
import random
import subprocess
import sys
import unittest

SOURCE = os.environ.get("ZEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
CODEC_DIR = os.path.join(SOURCE, "tools", "protocol")
sys.path.insert(0, CODEC_DIR)

import apiframe  # noqa: E402

EXAMPLE = bytes.fromhex("AA 10 00 00 03 08 01 00 00 FF 97 01 45 6F 39 78")


class KnownAnswers(unittest.TestCase):
    def test_checksums(self):
        for data, c16, c32 in [(b"", 0x3AA3, 0x3AA3), (b"abc", 0x15DA, 0x34F2A590)]:
            with self.subTest(data=data):
                self.assertEqual(apiframe.crc16(data), c16)
                self.assertEqual(apiframe.crc32(data), c32)

    def test_checksums_continue_from_a_running_value(self):
        self.assertEqual(apiframe.crc32(b"c", apiframe.crc32(b"ab")), 0x34F2A590)
        self.assertEqual(apiframe.crc16(b"bc", apiframe.crc16(b"a")), 0x15DA)

    def test_crc32_matches_the_byte_by_byte_register(self):
        # The table register crc32 used to run, kept as the reference for the zlib form.
        table = []
        for byte in range(256):
            value = byte
            for _ in range(8):
                value = (value >> 1) ^ 0xEDB88320 if value & 1 else value >> 1
            table.append(value)

        def reference(data, crc=0x3AA3):
            crc &= 0xFFFFFFFF
            for b in bytes(data):
                crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
            return crc

        rng = random.Random(20240611)
        lengths = [0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 64, 255, 256, 1000, 1023, 4096, 4099]
        lengths += [rng.randrange(1, 5000) for _ in range(8)]
        # 0 and all ones sit where zlib inverts; -1 and values past 32 bits check the masking.
        starts = [0x3AA3, 0, 0xFFFFFFFF, 0x80000000, 0xDEADBEEF, rng.getrandbits(32), -1, (1 << 32) | 0x3AA3]
        for n in lengths:
            data = rng.randbytes(n)
            self.assertEqual(apiframe.crc32(data), reference(data), n)
            self.assertEqual(apiframe.crc32(bytearray(data)), reference(data), n)
            for start in starts:
                with self.subTest(length=n, start=start):
                    self.assertEqual(apiframe.crc32(data, start), reference(data, start))
                    cut = n // 3
                    self.assertEqual(apiframe.crc32(data[cut:], apiframe.crc32(data[:cut], start)),
                                     reference(data, start))

    def test_example_frame(self):
        self.assertEqual(apiframe.build_frame(1, b"\x01", seq=0, frame_type=1, device_type=8), EXAMPLE)
        f = apiframe.parse_frame(EXAMPLE)
        self.assertEqual((f.seq, f.frame_type, f.frame_ver, f.device_type, f.cmd, f.rev, f.payload),
                         (0, 1, 1, 8, 1, 0, b"\x01"))

    def test_request_frames_carry_type_byte_2(self):
        frame = apiframe.build_frame(0x20, b"\x00\x01", seq=255, frame_type=0, device_type=4)
        self.assertEqual(frame[1:7], bytes([17, 0, 255, 0x02, 4, 0x20]))


class Building(unittest.TestCase):
    def test_out_of_range_fields_are_refused(self):
        for kwargs in [{"seq": 256}, {"frame_type": 2}, {"frame_ver": 128}, {"device_type": -1}]:
            with self.subTest(**kwargs):
                with self.assertRaises(ValueError):
                    apiframe.build_frame(1, b"\x01", **kwargs)
        with self.assertRaises(ValueError):
            apiframe.build_frame(1, bytes(apiframe.MAX_FRAME - 14))

    def test_parse_frame_refuses_anything_but_one_whole_frame(self):
        for data in [b"", EXAMPLE[:-1], EXAMPLE + b"\x00", b"\x00" + EXAMPLE,
                     EXAMPLE[:12] + b"\x02" + EXAMPLE[13:]]:
            with self.subTest(data=data.hex()):
                with self.assertRaises(ValueError):
                    apiframe.parse_frame(data)


def frame(cmd, payload, seq=0):
    return apiframe.build_frame(cmd, payload, seq=seq, device_type=8)


class StreamParser(unittest.TestCase):
    def test_stream_cases(self):
        a, b = frame(1, b"\x01", 0), frame(2, b"\x02\x03", 1)
        corrupted = bytearray(a)
        corrupted[11] ^= 0xFF
        short_len = bytearray(a[:9])
        short_len[1] = 12  # a header that passes its CRC16 but describes a frame shorter than 15
        short_len += apiframe.crc16(short_len).to_bytes(2, "little")
        # (pieces fed one after the other, frames found per piece, errors, bytes held at the end)
        cases = [
            ("two frames in one piece", [a + b], [2], {}, 0),
            ("one frame over three pieces", [a[:3], a[3:12], a[12:]], [0, 0, 1], {}, 0),
            ("noise before a frame", [b"\x01\x02\x03" + a], [1], {}, 0),
            ("false head in noise", [b"\x00\xaa" + bytes(11) + a], [1], {"crc16": 1}, 0),
            ("corrupted payload then a good frame", [bytes(corrupted) + b], [1], {"crc32": 1}, 0),
            ("short len is refused", [bytes(short_len) + bytes(4) + b], [1], {"len": 1}, 0),
            ("head cut off at the end", [a + a[:5]], [1], {}, 5),
            ("empty piece", [b""], [0], {}, 0),
        ]
        for name, pieces, counts, errors, held in cases:
            with self.subTest(name):
                p = apiframe.FrameParser()
                got = [len(p.feed(piece)) for piece in pieces]
                self.assertEqual(got, counts)
                self.assertEqual({k: v for k, v in p.errors.items() if v}, errors)
                self.assertEqual(len(p.pending), held)

    def test_frames_come_out_in_order_with_their_fields(self):
        p = apiframe.FrameParser()
        frames = p.feed(frame(5, b"abc", 7) + frame(6, b"", 8))
        self.assertEqual([(f.cmd, f.seq, f.payload) for f in frames], [(5, 7, b"abc"), (6, 8, b"")])

    def test_overflow_discards_what_is_held(self):
        p = apiframe.FrameParser(max_buffer=32)
        a = frame(1, b"\x01")
        self.assertEqual(p.feed(a[:10]), [])
        self.assertEqual(len(p.feed(bytes(30))), 0)
        self.assertEqual(p.pending, b"")
        self.assertEqual(len(p.feed(a)), 1)


class CommandLine(unittest.TestCase):
    def run_cli(self, *args, stdin="", check=True):
        r = subprocess.run(["/usr/bin/python3", os.path.join(CODEC_DIR, "apiframe.py"), *args],
                           input=stdin, capture_output=True, text=True, check=check)
        return r if not check else r.stdout

    def test_bad_input(self):
        good = EXAMPLE.hex()
        corrupted = bytearray(EXAMPLE)
        corrupted[11] ^= 0xFF
        bad_header = bytearray(EXAMPLE)
        bad_header[3] ^= 0x01
        # (arguments, standard input, exit status, frames printed, the lines on standard error)
        cases = [
            (["parse", good + good], "", 0, 2, []),
            (["parse"], "00 11 " + good, 0, 1, []),  # noise without a head is skipped silently
            (["parse", good + corrupted.hex()], "", 1, 1, ["apiframe: bad CRC32 in the frame at byte 16"]),
            (["parse", bad_header.hex() + good], "", 1, 1, ["apiframe: bad header CRC16 in the frame at byte 0"]),
            (["parse", good + good[:10]], "", 1, 1, ["apiframe: frame cut off at byte 16: 5 of 16 bytes"]),
            (["parse", "aa"], "", 1, 0, ["apiframe: frame cut off at byte 0: 1 bytes"]),
            (["parse", "zz"], "", 2, 0, ["apiframe: argument HEX: not hexadecimal: 'zz' (see --help)"]),
            (["parse"], "abc", 2, 0, ["apiframe: an odd number of hex digits (3)"]),
            (["crc32", "1"], "", 2, 0, ["apiframe: argument HEX: an odd number of hex digits (1) (see --help)"]),
            (["build", "--cmd", "x"], "", 2, 0, ["apiframe: argument --cmd: not a number: 'x' (see --help)"]),
            (["build", "--cmd", "300"], "", 2, 0, ["apiframe: cmd out of range: 300"]),
            (["build"], "", 2, 0, ["apiframe: the following arguments are required: --cmd (see --help)"]),
            ([], "", 2, 0, ["apiframe: the following arguments are required: COMMAND (see --help)"]),
            (["frob"], "", 2, 0, ["apiframe: argument COMMAND: invalid choice: 'frob' "
                                  "(choose from 'build', 'parse', 'crc16', 'crc32') (see --help)"]),
        ]
        for args, stdin, status, frames, errors in cases:
            with self.subTest(args=args, stdin=stdin):
                r = self.run_cli(*args, stdin=stdin, check=False)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(len(r.stdout.splitlines()), frames, r.stdout)
                self.assertEqual(r.stderr.splitlines(), errors)

    def test_build_and_parse(self):
        self.assertEqual(self.run_cli("build", "--cmd", "1", "--device", "8", "--payload", "01").strip(),
                         EXAMPLE.hex())
        out = self.run_cli("parse", "--stats", stdin="00 " + EXAMPLE.hex()).splitlines()
        self.assertEqual(len(out), 2)
        self.assertIn('"payload": "01"', out[0])
        self.assertIn('"frames": 1', out[1])
        self.assertEqual(self.run_cli("crc32", "616263").strip(), "0x34f2a590")


if __name__ == "__main__":
    unittest.main()
