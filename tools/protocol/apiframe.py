#!/usr/bin/python3
"""Host side of the cameras' command frames (head byte 0xAA).

A frame is an 11-byte header, the payload and a CRC32; every number is little-endian:

    0 head 0xAA | 1-2 len (whole frame) | 3 seq | 4 frameType (bit 0) and frameVer (bits 1-7)
    5 deviceType | 6 cmdID | 7-8 rev | 9-10 CRC16 of bytes 0-8 | payload | CRC32 of all bytes before it

Both checksums are reflected table CRCs (CRC16 polynomial 0xA001, CRC32 0xEDB88320) started from
0x3AA3 and never inverted at the end.

Use it as a module (crc16, crc32, build_frame, parse_frame, FrameParser) or from the command line:

    apiframe.py build --cmd 1 [--seq 0] [--type 1] [--device 8] [--ver 1] [--payload 01ff]
    apiframe.py parse [--stats] [HEX]     one JSON line per frame; hex from HEX or standard input
    apiframe.py crc16 HEX
    apiframe.py crc32 HEX

parse prints every good frame; each bad candidate (a checksum that does not match, a length below 15)
and a frame cut off at the end get a line on standard error, and the exit status is then 1. A bad
command line is one line on standard error and exit status 2.
"""

import argparse
import json
import struct
import sys
import zlib
from dataclasses import dataclass

HEAD = 0xAA
HEADER_LEN = 11
OVERHEAD = 15  # header and CRC32
CRC_SEED = 0x3AA3
MAX_FRAME = 0xFFFF

_HEADER = struct.Struct("<BHBBBBHH")


def _reflected_table(poly):
    table = []
    for byte in range(256):
        value = byte
        for _ in range(8):
            value = (value >> 1) ^ poly if value & 1 else value >> 1
        table.append(value)
    return tuple(table)


_TAB16 = _reflected_table(0xA001)


def _crc(table, data, crc):
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def crc16(data, crc=CRC_SEED):
    """CRC16 of data (bytes-like), continuing from crc."""
    return _crc(_TAB16, bytes(data), crc & 0xFFFF)


def crc32(data, crc=CRC_SEED):
    """CRC32 of data (bytes-like), continuing from crc."""
    # zlib runs the same reflected 0xEDB88320 register but inverts it on entry and exit; undoing
    # both inversions leaves the bare register started from crc.
    return zlib.crc32(bytes(data), (crc & 0xFFFFFFFF) ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


@dataclass(frozen=True)
class Frame:
    """One command frame with good checksums."""

    seq: int
    frame_type: int
    frame_ver: int
    device_type: int
    cmd: int
    rev: int
    payload: bytes

    def to_json(self):
        return {
            "seq": self.seq,
            "frame_type": self.frame_type,
            "frame_ver": self.frame_ver,
            "device_type": self.device_type,
            "cmd": self.cmd,
            "rev": self.rev,
            "payload": self.payload.hex(),
        }


def _byte(name, value, bits=8):
    if not 0 <= value < (1 << bits):
        raise ValueError(f"{name} out of range: {value}")
    return value


def build_frame(cmd, payload=b"", *, seq=0, frame_type=1, device_type=0, frame_ver=1, rev=0):
    """The bytes of one sealed frame."""
    payload = bytes(payload)
    length = OVERHEAD + len(payload)
    if length > MAX_FRAME:
        raise ValueError(f"payload too long: {len(payload)}")
    type_byte = _byte("frame_type", frame_type, 1) | (_byte("frame_ver", frame_ver, 7) << 1)
    head = struct.pack(
        "<BHBBBBH",
        HEAD,
        length,
        _byte("seq", seq),
        type_byte,
        _byte("device_type", device_type),
        _byte("cmd", cmd),
        _byte("rev", rev, 16),
    )
    head += struct.pack("<H", crc16(head))
    body = head + payload
    return body + struct.pack("<I", crc32(body))


def _check(buf, at):
    """Examines a candidate frame at buf[at] (a 0xAA byte).

    Returns ("frame", Frame, length), ("short", None, 0) when more bytes are needed, or
    (reason, None, 0) for a bad candidate: "crc16", "len" or "crc32".
    """
    if len(buf) - at < HEADER_LEN:
        return "short", None, 0
    head, length, seq, type_byte, device, cmd, rev, got16 = _HEADER.unpack_from(buf, at)
    if crc16(buf[at:at + 9]) != got16:
        return "crc16", None, 0
    if length < OVERHEAD:
        return "len", None, 0
    if len(buf) - at < length:
        return "short", None, 0
    (got32,) = struct.unpack_from("<I", buf, at + length - 4)
    if crc32(buf[at:at + length - 4]) != got32:
        return "crc32", None, 0
    payload = bytes(buf[at + HEADER_LEN:at + length - 4])
    return "frame", Frame(seq, type_byte & 1, type_byte >> 1, device, cmd, rev, payload), length


def parse_frame(data):
    """The Frame that data holds exactly; ValueError for anything else."""
    data = bytes(data)
    if not data or data[0] != HEAD:
        raise ValueError("no frame head")
    kind, frame, length = _check(data, 0)
    if kind == "short":
        raise ValueError("incomplete frame")
    if kind != "frame":
        raise ValueError(f"bad frame: {kind}")
    if length != len(data):
        raise ValueError(f"{len(data) - length} bytes after the frame")
    return frame


class FrameParser:
    """Cuts frames out of a byte stream fed in arbitrary pieces.

    A bad candidate (CRC16, CRC32 or a length below 15) costs one byte: the search resumes at the
    next byte, so a good frame behind it is still found. errors counts bad candidates by reason;
    on_bad(offset, reason), when given, hears of each with its offset in the whole stream.
    max_buffer, when given, bounds the bytes held: a piece that would exceed it discards what is held.
    """

    def __init__(self, max_buffer=None, on_bad=None):
        self.max_buffer = max_buffer
        self.on_bad = on_bad
        self._buf = bytearray()
        self._dropped = 0  # stream bytes before _buf
        self.errors = {"crc16": 0, "crc32": 0, "len": 0}
        self.frames = 0

    @property
    def offset(self):
        """Stream offset of the first byte held."""
        return self._dropped

    @property
    def pending(self):
        """Bytes held for the next feed."""
        return bytes(self._buf)

    def feed(self, data):
        """Adds received bytes; returns the frames they complete, in order."""
        if self.max_buffer is not None and len(self._buf) + len(data) > self.max_buffer:
            self._dropped += len(self._buf)
            self._buf.clear()
        self._buf += data
        found = []
        at = 0
        while True:
            at = self._buf.find(HEAD, at)
            if at < 0:
                at = len(self._buf)
                break
            kind, frame, length = _check(self._buf, at)
            if kind == "short":
                break
            if kind == "frame":
                found.append(frame)
                at += length
            else:
                self.errors[kind] += 1
                if self.on_bad is not None:
                    self.on_bad(self._dropped + at, kind)
                at += 1
        del self._buf[:at]
        self._dropped += at
        self.frames += len(found)
        return found


BAD_REASONS = {"crc16": "bad header CRC16", "crc32": "bad CRC32", "len": "a length below 15"}


class _Arguments(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"apiframe: {message} (see --help)\n")


def _hex_arg(text):
    digits = "".join(text.split())
    if any(c not in "0123456789abcdefABCDEF" for c in digits):
        raise argparse.ArgumentTypeError(f"not hexadecimal: {text.strip()[:40]!r}")
    if len(digits) % 2:
        raise argparse.ArgumentTypeError(f"an odd number of hex digits ({len(digits)})")
    return bytes.fromhex(digits)


def _number(text):
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _parse(data, stats):
    """Prints the frames of data, reports bad candidates and a cut frame; 1 when there were any."""
    problems = []
    parser = FrameParser(on_bad=lambda at, kind: problems.append(f"{BAD_REASONS[kind]} in the frame at byte {at}"))
    for frame in parser.feed(data):
        print(json.dumps(frame.to_json(), sort_keys=True))
    held = parser.pending
    if held:
        want = f" of {held[1] | held[2] << 8}" if len(held) >= 3 else ""
        problems.append(f"frame cut off at byte {parser.offset}: {len(held)}{want} bytes")
    if stats:
        counts = dict(parser.errors, frames=parser.frames, pending=len(held))
        print(json.dumps({"stats": counts}, sort_keys=True))
    for line in problems:
        print(f"apiframe: {line}", file=sys.stderr)
    return 1 if problems else 0


def main(argv=None):
    ap = _Arguments(description="Build and parse command frames (head byte 0xAA).")
    sub = ap.add_subparsers(dest="what", required=True, metavar="COMMAND", parser_class=_Arguments)
    b = sub.add_parser("build", help="print one frame as hex")
    b.add_argument("--cmd", type=_number, required=True)
    b.add_argument("--seq", type=_number, default=0)
    b.add_argument("--type", type=_number, default=1)
    b.add_argument("--device", type=_number, default=0)
    b.add_argument("--ver", type=_number, default=1)
    b.add_argument("--payload", type=_hex_arg, default=b"")
    p = sub.add_parser("parse", help="print the frames of a hex stream as JSON lines")
    p.add_argument("--stats", action="store_true", help="end with a line of counts")
    p.add_argument("hex", nargs="?", type=_hex_arg, metavar="HEX", help="the bytes (default: standard input)")
    for name in ("crc16", "crc32"):
        c = sub.add_parser(name, help=f"print the {name.upper()} of hex bytes")
        c.add_argument("hex", type=_hex_arg, metavar="HEX")
    args = ap.parse_args(argv)

    try:
        if args.what == "build":
            frame = build_frame(args.cmd, args.payload, seq=args.seq, frame_type=args.type,
                                device_type=args.device, frame_ver=args.ver)
            print(frame.hex())
        elif args.what == "parse":
            data = args.hex if args.hex is not None else _hex_arg(sys.stdin.read())
            return _parse(data, args.stats)
        elif args.what == "crc16":
            print(f"0x{crc16(args.hex):04x}")
        else:
            print(f"0x{crc32(args.hex):08x}")
    except (ValueError, argparse.ArgumentTypeError) as e:
        print(f"apiframe: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
