#!/usr/bin/python3
"""Host side of the cameras' file push: connects to a camera's media port and receives files.

The camera offers each file with a frame zero and then sends the data frames the host pulls. Every
number is little-endian.

Frame zero (186 bytes):
    0 head 0xAB | 1-12 serial number | 13 seq | 14-17 frame (0) | 18-21 frameLen (186)
    22-25 CRC32 of the file | 26-29 file size | 30-33 frameTotle (frame zero included)
    34-183 file name, zero-padded | 184-185 CRC16 of bytes 0-183
Data frame n (1 to frameTotle - 1):
    0 head 0xAB | 1 seq | 2-5 frame n | 6-9 frameLen (10 + data) | the file's bytes, no checksum
Host replies:
    0 head 0xAB | 1 seq | 2-3 frameLen | 4-7 command, and for a pull 8-11 the frame number
    0x51 start over, 0x52 done, 0x53 pull frame (12 bytes), 0x54 frame zero accepted (8 bytes)

The checksums are those of the command frames (tools/protocol/apiframe.py): reflected CRCs started
from 0x3AA3, never inverted.

    file_receiver.py --port PORT --out DIR [--host 127.0.0.1] [--files 1] [--timeout 30]
                     [--bogus-pull N] [--restart-after K] [--coalesce-ack]

--host is loopback only. A bad command line (and an --out it cannot write in) is one line on standard
error and exit status 2, before anything connects. Prints one JSON line per file received and saved; exits 0 when every file arrived whole, 1 when a
file failed its checks, 2 when the camera could not be reached or went silent.
"""

import argparse
import json
import os
import socket
import struct
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "protocol"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "factory_client"))

import apiframe  # noqa: E402
from factory_client import _loopback, _seconds  # noqa: E402

HEAD = 0xAB
ZERO_LEN = 186
DATA_HEADER_LEN = 10
RESTART = 0x51
DONE = 0x52
PULL = 0x53
ZERO_ACK = 0x54

_ZERO = struct.Struct("<B12sBIIIII150sH")
_DATA = struct.Struct("<BBII")
assert _ZERO.size == ZERO_LEN and _DATA.size == DATA_HEADER_LEN


class CheckError(Exception):
    """The camera sent something that is not what the file push promises."""


class LinkError(Exception):
    """The camera cannot be reached, went away or went silent."""


@dataclass(frozen=True)
class FrameZero:
    serial: bytes
    seq: int
    file_crc32: int
    file_size: int
    frame_total: int
    name: str
    raw: bytes


def parse_frame_zero(data):
    """The FrameZero that the 186 bytes hold; CheckError when they are none."""
    data = bytes(data)
    if len(data) != ZERO_LEN:
        raise CheckError(f"frame zero of {len(data)} bytes")
    head, serial, seq, frame, frame_len, crc, size, total, name, got16 = _ZERO.unpack(data)
    if head != HEAD:
        raise CheckError(f"frame zero head 0x{head:02x}")
    if apiframe.crc16(data[:184]) != got16:
        raise CheckError("frame zero CRC16")
    if frame != 0 or frame_len != ZERO_LEN:
        raise CheckError(f"frame zero with frame {frame}, frameLen {frame_len}")
    if total < 2 or size == 0:
        raise CheckError(f"frame zero with {total} frames for {size} bytes")
    text = name.split(b"\0", 1)[0].decode("utf-8", errors="replace")
    return FrameZero(serial.rstrip(b"\0"), seq, crc, size, total, text, data)


def reply(cmd, seq=0):
    """An 8-byte reply (restart, done, frame zero accepted)."""
    return struct.pack("<BBHI", HEAD, seq, 8, cmd)


def pull(frame_id, seq=0):
    """A 12-byte pull of one frame."""
    return struct.pack("<BBHII", HEAD, seq, 12, PULL, frame_id)


def safe_relative_path(name):
    """The camera's file name as a path below the output directory; CheckError for a name that
    would leave it or is empty."""
    parts = [p for p in name.replace("\\", "/").split("/") if p not in ("", ".")]
    if not parts or any(p == ".." for p in parts):
        raise CheckError(f"unusable file name {name!r}")
    return os.path.join(*parts)


class Link:
    """Bytes from the camera with a deadline on each wait (timeout None: no deadline)."""

    def __init__(self, sock, timeout):
        self.sock = sock
        self.timeout = timeout
        self.buf = bytearray()

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise LinkError(f"send: {e}") from e

    def fill(self, n):
        """Reads until at least n bytes are held."""
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        while len(self.buf) < n:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise LinkError(f"silent camera: {len(self.buf)} of {n} bytes")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout as e:
                raise LinkError(f"silent camera: {len(self.buf)} of {n} bytes") from e
            except OSError as e:
                raise LinkError(f"receive: {e}") from e
            if not chunk:
                raise LinkError("camera closed the media connection")
            self.buf += chunk

    def take(self, n):
        self.fill(n)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


class Receiver:
    """Receives files the way a host does: frame zero, then a pull for each data frame. Used by this
    program, which connects to the camera's media port, and by tools/user_server, to which the
    camera connects. With coalesce_ack the answer to frame zero goes out in one segment with the
    first pull (or the restart), so the camera must take two replies from one read."""

    def __init__(self, link, bogus_pull=None, restart_after=None, coalesce_ack=False):
        self.link = link
        self.bogus_pull = bogus_pull
        self.restart_after = restart_after
        self.coalesce_ack = coalesce_ack
        self.held = b""

    def send(self, data):
        self.link.send(self.held + data)
        self.held = b""

    def wait_frame_zero(self):
        """Skips bytes up to a good frame zero and returns it."""
        while True:
            self.link.fill(1)
            at = self.link.buf.find(HEAD)
            if at < 0:
                self.link.buf.clear()
                continue
            del self.link.buf[:at]
            self.link.fill(ZERO_LEN)
            try:
                zero = parse_frame_zero(self.link.buf[:ZERO_LEN])
            except CheckError:
                del self.link.buf[:1]
                continue
            del self.link.buf[:ZERO_LEN]
            return zero

    def skip_repeated_zeros(self, zero, frame_id):
        """Frame zero keeps coming until the camera has seen the answer; drops such copies in front
        of the data frame asked for."""
        while True:
            self.link.fill(DATA_HEADER_LEN)
            head, seq, frame, _ = _DATA.unpack_from(self.link.buf)
            if head == HEAD and seq == zero.seq and frame == frame_id:
                return
            if bytes(self.link.buf[:DATA_HEADER_LEN]) != zero.raw[:DATA_HEADER_LEN]:
                return  # neither: data_frame reports it
            self.link.fill(ZERO_LEN)
            if bytes(self.link.buf[:ZERO_LEN]) != zero.raw:
                return
            del self.link.buf[:ZERO_LEN]

    def data_frame(self, zero, frame_id, left):
        """The data of frame frame_id; at most left bytes may remain of the file."""
        self.skip_repeated_zeros(zero, frame_id)
        head, seq, frame, frame_len = _DATA.unpack(self.link.take(DATA_HEADER_LEN))
        if head != HEAD or seq != zero.seq or frame != frame_id:
            raise CheckError(f"asked for frame {frame_id}, got head 0x{head:02x} seq {seq} frame {frame}")
        if not DATA_HEADER_LEN < frame_len <= DATA_HEADER_LEN + left:
            raise CheckError(f"frame {frame_id} with frameLen {frame_len}, {left} bytes left")
        return self.link.take(frame_len - DATA_HEADER_LEN)

    def receive(self):
        """One file: (FrameZero, bytes, facts). CheckError when it fails the checks."""
        facts = {"restarts": 0, "bogus_pull": None}
        restart_pending = self.restart_after
        while True:
            zero = self.wait_frame_zero()
            if self.coalesce_ack:
                self.held = reply(ZERO_ACK, zero.seq)
            else:
                self.send(reply(ZERO_ACK, zero.seq))
            if self.bogus_pull is not None and facts["bogus_pull"] is None:
                # A frame number past the end: the camera must ignore it and send nothing.
                self.send(pull(self.bogus_pull, zero.seq))
                facts["bogus_pull"] = self.bogus_pull
            data = bytearray()
            restarted = False
            for frame_id in range(1, zero.frame_total):
                if restart_pending is not None and frame_id - 1 == restart_pending:
                    restart_pending = None
                    facts["restarts"] += 1
                    self.send(reply(RESTART, zero.seq))
                    restarted = True
                    break
                self.send(pull(frame_id, zero.seq))
                data += self.data_frame(zero, frame_id, zero.file_size - len(data))
            if restarted:
                continue
            if len(data) != zero.file_size:
                raise CheckError(f"{len(data)} bytes received, frame zero says {zero.file_size}")
            crc = apiframe.crc32(data)
            if crc != zero.file_crc32:
                raise CheckError(f"file CRC32 0x{crc:08x}, frame zero says 0x{zero.file_crc32:08x}")
            self.send(reply(DONE, zero.seq))
            return zero, bytes(data), facts


def save(out_dir, zero, data):
    path = os.path.join(out_dir, safe_relative_path(zero.name))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def _bounded(low, high, what):
    """An argument type: a whole number from low to high (high None: no upper bound)."""
    def parse(text):
        try:
            v = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if v < low or (high is not None and v > high):
            span = f"{low} or more" if high is None else f"{low} to {high}"
            raise argparse.ArgumentTypeError(f"not {what} ({span}): {text!r}")
        return v
    return parse


def writable_dir(path):
    """None when files can be saved under path (made if missing), else why not. Tries a file in the
    nearest directory that exists: as root, access() says yes to /proc and to read-only mounts."""
    probe = os.path.abspath(path)
    while not os.path.lexists(probe):
        probe = os.path.dirname(probe)
    if not os.path.isdir(probe):
        return f"{probe} is not a directory"
    try:
        with tempfile.NamedTemporaryFile(dir=probe, prefix=".file_receiver-"):
            pass
    except OSError as e:
        return f"cannot write in {probe}: {e.strerror}"
    return None


class Arguments(argparse.ArgumentParser):
    """Bad arguments give one line and exit status 2."""

    def error(self, message):
        self.exit(2, "file_receiver: %s (see --help)\n" % message)


def main(argv=None):
    ap = Arguments(description="Receive files pushed by a camera on its media port.")
    ap.add_argument("--host", type=_loopback, default="127.0.0.1", help="loopback only (default 127.0.0.1)")
    ap.add_argument("--port", type=_bounded(1, 65535, "a TCP port"), required=True)
    ap.add_argument("--out", required=True, help="directory the files are saved in, under their names")
    ap.add_argument("--files", type=_bounded(1, None, "a count of files"), default=1,
                    help="files to receive before leaving")
    ap.add_argument("--timeout", type=_seconds, default=30.0, help="seconds any one wait may take")
    ap.add_argument("--bogus-pull", type=_bounded(0, 0xFFFFFFFF, "a frame number"),
                    help="first pull this frame number (past the end)")
    ap.add_argument("--restart-after", type=_bounded(0, None, "a count of frames"),
                    help="ask for a restart after this many data frames, once")
    ap.add_argument("--coalesce-ack", action="store_true",
                    help="send the answer to frame zero in one segment with the next reply")
    args = ap.parse_args(argv)
    why = writable_dir(args.out)
    if why:
        ap.error(f"--out: {why}")

    try:
        sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    except OSError as e:
        print(f"file_receiver: connect: {e}", file=sys.stderr)
        return 2
    with sock:
        receiver = Receiver(Link(sock, args.timeout), args.bogus_pull, args.restart_after, args.coalesce_ack)
        try:
            for _ in range(args.files):
                zero, data, facts = receiver.receive()
                path = save(args.out, zero, data)
                line = {
                    "name": zero.name,
                    "serial": zero.serial.decode("ascii", errors="replace"),
                    "seq": zero.seq,
                    "size": zero.file_size,
                    "crc32": zero.file_crc32,
                    "frames": zero.frame_total,
                    "saved": path,
                }
                line.update(facts)
                print(json.dumps(line, sort_keys=True), flush=True)
        except CheckError as e:
            print(f"file_receiver: {e}", file=sys.stderr)
            return 1
        except LinkError as e:
            print(f"file_receiver: {e}", file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
