#!/usr/bin/python3
"""Factory client of the cameras: drives the production port (TCP, default 9333) of the hyperspectral
(VEX2207) or the multispectral (TK820) camera with command frames and prints the answers as JSON lines.

    factory_client.py [--camera vex2207|tk820] [--port 9333] [--seq N] [--timeout S] COMMAND ...

--camera takes either letter case. --timeout is 5 s, 20 s for a calibration step (0x64, by calib or
send), which answers once its shot is taken.

Commands:
    send CMD [HEX]        one command with a payload in hex; prints the answer of the same code
    sn                    0x01, the camera serial
    start-mode [VALUE]    0x63: no VALUE reads the start mode (payload 0xFF), a VALUE 0-254 writes it
    calib STEP [--manual --time MS --gain G] [--times T0,T1,.. --gains G0,G1,..] [--interval S]
                          0x64, one calibration step; prints the 85-byte result. --time/--gain fill
                          entry 0, --times/--gains up to 8 entries (TK820: entry i is pipe i);
                          --interval is the aging interval of step 6
    set NAME VALUE...     a factory setter by name, prints its one-byte answer:
                          sn TEXT (0x60, 12 bytes, zero-padded), ip A.B.C.D (0x61),
                          mac XX:XX:XX:XX:XX:XX (0x62), version MAJOR.MINOR.PATCH (0x66),
                          bands B1 B2 B3 B4 B5 HP (0x67, six uint16), hdmi N (0x68),
                          write-config (0x69), module-sn (0x6A), net-test N (0x6B)
    aging --reports N [--start] [--stop] [--nudge K --nudge-delay S]
                          collects N aging reports (0x65, 188 bytes); --start sends step 6 first and
                          --stop step 7 at the end; --nudge sends a no-op calibration step (2) S
                          seconds after the K-th report

--camera names the camera on the far side: the answers must carry its device type (8 for VEX2207's
production channel, 4 for TK820); a frame of another device type is a malformed answer.

Each printed line carries "t", seconds since the client connected (monotonic). The camera drops a
frame that repeats the sequence number of the last one it took: consecutive runs should give --seq
values that differ (the default is random). Only loopback addresses are accepted. A bad command line
is one line on standard error and exit status 2; a missing or malformed answer exit status 1.
"""

import argparse
import ipaddress
import json
import math
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "protocol"))

import apiframe  # noqa: E402

CMD_GET_SN = 0x01
CMD_START_MODE = 0x63
CMD_CALIB = 0x64
CMD_AGING = 0x65
HOST_DEVICE = 0  # the host application
ANSWER_TIMEOUT_S = 5.0
# A calibration step takes its shot before it answers: about 6 s on TK820, more on a busy host.
SHOT_TIMEOUT_S = 20.0
CAMERA_DEVICE = {"vex2207": 8, "tk820": 4}  # device type of each camera's production answers

# Calibration packet (76 bytes), result (85) and aging report (188), little-endian and packed.
CALIB_PACKET = struct.Struct("<II8f8fI")
CALIB_RESULT = struct.Struct("<12s8f8fiIb")
AGING_REPORT = struct.Struct("<11sIIff8fIH5f11s5f18f")
assert (CALIB_PACKET.size, CALIB_RESULT.size, AGING_REPORT.size) == (76, 85, 188)


class Failure(Exception):
    """An answer that is missing or does not have its layout."""


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("ascii", "replace")


def decode_calib_result(payload):
    if len(payload) != CALIB_RESULT.size:
        raise Failure(f"calibration result of {len(payload)} bytes, expected {CALIB_RESULT.size}")
    v = CALIB_RESULT.unpack(payload)
    return {"sn": _text(v[0]), "fExposureTime": list(v[1:9]), "fGain": list(v[9:17]),
            "iCmdRet": v[17], "iFileCount": v[18], "chDefaultConfig": v[19]}


def decode_aging(payload):
    if len(payload) != AGING_REPORT.size:
        raise Failure(f"aging report of {len(payload)} bytes, expected {AGING_REPORT.size}")
    v = AGING_REPORT.unpack(payload)
    return {"camera_sn": _text(v[0]), "send_number": v[1], "trigger_number": v[2], "cpu_temp": v[3],
            "board_temp": v[4], "fpga_temp": list(v[5:13]), "sd_free_capacity": v[13],
            "camera_status": v[14], "mcu_imu_pa": v[15], "mcu_imu_height": v[16],
            "mcu_imu_roll": v[17], "mcu_imu_pitch": v[18], "mcu_imu_yaw": v[19],
            "dls_sn": _text(v[20]), "dls_imu_pa": v[21], "dls_imu_height": v[22],
            "dls_imu_roll": v[23], "dls_imu_pitch": v[24], "dls_imu_yaw": v[25],
            "dls_irradiance": list(v[26:44])}


def calib_packet(step, manual=False, exposure_ms=0.0, gain=0.0, times=None, gains=None, interval=0):
    times = list(times) if times else [exposure_ms]
    gains = list(gains) if gains else [gain]
    times += [0.0] * (8 - len(times))
    gains += [0.0] * (8 - len(gains))
    return CALIB_PACKET.pack(step, 1 if manual else 0, *times, *gains, interval)


class Link:
    """One connection to the production port."""

    def __init__(self, host, port, seq, timeout, device_type=None):
        self.device_type = device_type
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(None)
        self.parser = apiframe.FrameParser()
        self.pending = []
        self.seq = seq & 0xFF
        self.timeout = timeout
        self.start = time.monotonic()

    def close(self):
        self.sock.close()

    def now(self):
        return round(time.monotonic() - self.start, 4)

    def send(self, cmd, payload=b""):
        frame = apiframe.build_frame(cmd, payload, seq=self.seq, frame_type=1, device_type=HOST_DEVICE)
        self.seq = (self.seq + 1) & 0xFF
        self.sock.sendall(frame)
        return self.now()

    def receive(self, cmd, timeout=None):
        """The next frame of code cmd (frames of other codes are kept for later)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            for i, f in enumerate(self.pending):
                if f.cmd == cmd:
                    if self.device_type is not None and f.device_type != self.device_type:
                        raise Failure(f"answer 0x{cmd:02x} with device type {f.device_type}, "
                                      f"expected {self.device_type}")
                    return self.pending.pop(i), self.now()
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"no answer with command 0x{cmd:02x}")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise Failure("the camera closed the connection")
            self.pending.extend(self.parser.feed(data))


def emit(event, t, **fields):
    print(json.dumps(dict(event=event, t=t, **fields), sort_keys=True), flush=True)


def run_calib(link, step, **kwargs):
    sent = link.send(CMD_CALIB, calib_packet(step, **kwargs))
    frame, t = link.receive(CMD_CALIB)
    # A packet the camera cannot take is answered at once with one byte, 0.
    if len(frame.payload) == 1:
        raise Failure(f"calibration step {step} refused by the camera (answer {frame.payload[0]})")
    emit("calib", t, step=step, sent=sent, **decode_calib_result(frame.payload))


def cmd_send(link, args):
    link.send(args.cmd, args.payload)
    frame, t = link.receive(args.cmd)
    fields = {"cmd": frame.cmd, "payload": frame.payload.hex(), "device_type": frame.device_type}
    # A calibration packet the camera cannot take (on TK820 also one of the wrong length) is answered
    # with one byte, 0.
    if frame.cmd == CMD_CALIB and len(frame.payload) != 1:
        fields["decoded"] = decode_calib_result(frame.payload)
    elif frame.cmd == CMD_AGING:
        fields["decoded"] = decode_aging(frame.payload)
    emit("reply", t, **fields)


def cmd_sn(link, args):
    link.send(CMD_GET_SN)
    frame, t = link.receive(CMD_GET_SN)
    emit("sn", t, serial=_text(frame.payload), length=len(frame.payload))


def cmd_start_mode(link, args):
    link.send(CMD_START_MODE, bytes([0xFF if args.value is None else args.value]))
    frame, t = link.receive(CMD_START_MODE)
    if len(frame.payload) != 1:
        raise Failure(f"start-mode answer of {len(frame.payload)} bytes, expected 1")
    emit("start-mode", t, request="read" if args.value is None else args.value, reply=frame.payload[0])


def cmd_calib(link, args):
    run_calib(link, args.step, manual=args.manual, exposure_ms=args.time, gain=args.gain, times=args.times,
              gains=args.gains, interval=args.interval)


def _setter_payload(name, values):
    """Code and payload of a setter named on the command line; raises ValueError on a bad value."""
    def count(n):
        if len(values) != n:
            raise ValueError(f"{name} takes {n} value(s)")
    if name == "sn":
        count(1)
        raw = values[0].encode("ascii")
        if len(raw) > 12:
            raise ValueError("a serial has at most 12 characters")
        return 0x60, raw.ljust(12, b"\0")
    if name == "ip":
        count(1)
        parts = values[0].split(".")
        if len(parts) != 4:
            raise ValueError(f"not a dotted address: {values[0]!r}")
        return 0x61, bytes(int(p, 10) for p in parts)
    if name == "mac":
        count(1)
        parts = values[0].split(":")
        if len(parts) != 6:
            raise ValueError(f"not a MAC address: {values[0]!r}")
        return 0x62, bytes(int(p, 16) for p in parts)
    if name == "version":
        count(1)
        parts = values[0].lstrip("Vv").split(".")
        if len(parts) != 3:
            raise ValueError(f"not MAJOR.MINOR.PATCH: {values[0]!r}")
        return 0x66, bytes(int(p, 10) for p in parts)
    if name == "bands":
        count(6)
        return 0x67, struct.pack("<6H", *(int(v, 0) for v in values))
    if name in ("hdmi", "net-test"):
        count(1)
        return (0x68 if name == "hdmi" else 0x6B), bytes([int(values[0], 0)])
    if name in ("write-config", "module-sn"):
        count(0)
        return (0x69 if name == "write-config" else 0x6A), b""
    raise ValueError(f"unknown setter: {name!r}")


def cmd_set(link, args):
    link.send(args.code, args.payload)
    frame, t = link.receive(args.code)
    if len(frame.payload) != 1:
        raise Failure(f"{args.name} answer of {len(frame.payload)} bytes, expected 1")
    emit("set", t, name=args.name, cmd=args.code, reply=frame.payload[0])


def cmd_aging(link, args):
    if args.start:
        run_calib(link, 6, interval=args.interval)
    for n in range(1, args.reports + 1):
        frame, t = link.receive(CMD_AGING, timeout=args.report_timeout)
        emit("aging", t, **decode_aging(frame.payload))
        if args.nudge == n:
            time.sleep(args.nudge_delay)
            run_calib(link, 2)
    if args.stop:
        run_calib(link, 7)


class _Arguments(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"factory_client: {message} (see --help)\n")


def _number(text):
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _byte(text):
    v = _number(text)
    if not 0 <= v <= 255:
        raise argparse.ArgumentTypeError(f"not a byte: {text!r}")
    return v


def _hex(text):
    digits = "".join(text.split())
    try:
        return bytes.fromhex(digits)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not hexadecimal bytes: {text[:40]!r}") from None


def _loopback(text):
    """A literal loopback address, or "localhost"; names are never looked up."""
    if text == "localhost":
        return "127.0.0.1"
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an address (give 127.0.0.1, ::1 or localhost): {text!r}") from None
    if not address.is_loopback:
        raise argparse.ArgumentTypeError(f"not a loopback address: {text!r}")
    return text


def _seconds(text, allow_zero=False):
    """Seconds above 0 (or 0 as well) up to a day: the socket calls and sleep refuse negative, infinite
    and huge times."""
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (0 <= v <= 86400) or (v == 0 and not allow_zero):
        span = "0 to 86400" if allow_zero else "above 0, at most 86400"
        raise argparse.ArgumentTypeError(f"not a time in seconds ({span}): {text!r}")
    return v


def _delay(text):
    return _seconds(text, allow_zero=True)


def _float32(text):
    """A number the packet's 32-bit floats can carry."""
    try:
        v = float(text)
        struct.pack("<f", v)
    except (ValueError, OverflowError):
        raise argparse.ArgumentTypeError(f"not a 32-bit float: {text!r}") from None
    if not math.isfinite(v):  # nan and inf pack, but are no exposure or gain
        raise argparse.ArgumentTypeError(f"not a 32-bit float: {text!r}")
    return v


def _floats(text):
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of numbers: {text!r}") from None
    if len(values) > 8:
        raise argparse.ArgumentTypeError("at most 8 values")
    return [_float32(v) for v in values]


def main(argv=None):
    ap = _Arguments(description=__doc__.split("\n\n")[0],
                    formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--host", type=_loopback, default="127.0.0.1", help="loopback only (default 127.0.0.1)")
    ap.add_argument("--camera", type=str.lower, choices=sorted(CAMERA_DEVICE), default=None,
                    help="check the answers' device type against this camera's (either letter case)")
    ap.add_argument("--port", type=_number, default=9333)
    ap.add_argument("--seq", type=_byte, default=None, help="sequence number of the first frame")
    ap.add_argument("--timeout", type=_seconds, default=None,
                    help="seconds to wait for an answer (default 5; 20 for a calibration step, which takes a "
                         "shot: about 6 s on TK820)")
    sub = ap.add_subparsers(dest="what", required=True, metavar="COMMAND", parser_class=_Arguments)
    s = sub.add_parser("send", help="one command, its answer")
    s.add_argument("cmd", type=_byte)
    s.add_argument("payload", type=_hex, nargs="?", default=b"")
    s.set_defaults(run=cmd_send)
    sub.add_parser("sn", help="the camera serial").set_defaults(run=cmd_sn)
    m = sub.add_parser("start-mode", help="read or write the start mode")
    m.add_argument("value", type=_byte, nargs="?")
    m.set_defaults(run=cmd_start_mode)
    c = sub.add_parser("calib", help="one calibration step")
    c.add_argument("step", type=_number)
    c.add_argument("--manual", action="store_true", help="manual exposure (capture step)")
    c.add_argument("--time", type=_float32, default=0.0, help="exposure time in ms")
    c.add_argument("--gain", type=_float32, default=0.0)
    c.add_argument("--times", type=_floats, default=None, help="exposure times of entries 0-7, comma-separated")
    c.add_argument("--gains", type=_floats, default=None, help="gains of entries 0-7, comma-separated")
    c.add_argument("--interval", type=_number, default=0, help="aging interval in s (step 6)")
    c.set_defaults(run=cmd_calib)
    st = sub.add_parser("set", help="a factory setter by name")
    st.add_argument("name")
    st.add_argument("values", nargs="*")
    st.set_defaults(run=cmd_set)
    a = sub.add_parser("aging", help="collect aging reports")
    a.add_argument("--reports", type=_number, required=True)
    a.add_argument("--start", action="store_true")
    a.add_argument("--stop", action="store_true")
    a.add_argument("--interval", type=_number, default=0, help="aging interval in s sent with --start")
    a.add_argument("--nudge", type=_number, default=0, help="after report K send calibration step 2")
    a.add_argument("--nudge-delay", type=_delay, default=0.0)
    a.add_argument("--report-timeout", type=_seconds, default=10.0, help="seconds to wait for each report")
    a.set_defaults(run=cmd_aging)
    args = ap.parse_args(argv)
    if not 0 < args.port < 65536:
        ap.error(f"port out of range: {args.port}")
    if args.what == "calib" and not 0 <= args.step <= 0xFFFFFFFF:
        ap.error(f"step out of range: {args.step}")
    if args.what == "aging" and args.reports < 0:
        ap.error(f"reports below 0: {args.reports}")
    if args.what in ("calib", "aging") and not 0 <= args.interval <= 0xFFFFFFFF:
        ap.error(f"interval out of range: {args.interval}")
    if args.what == "set":
        try:
            args.code, args.payload = _setter_payload(args.name, args.values)
        except (ValueError, struct.error) as e:
            ap.error(f"set {args.name}: {e}")
    if args.timeout is None:
        shot = args.what == "calib" or (args.what == "send" and args.cmd == CMD_CALIB)
        args.timeout = SHOT_TIMEOUT_S if shot else ANSWER_TIMEOUT_S
    seq = args.seq if args.seq is not None else int.from_bytes(os.urandom(1), "little")
    try:
        link = Link(args.host, args.port, seq, args.timeout, CAMERA_DEVICE.get(args.camera))
    except OSError as e:
        print(f"factory_client: cannot connect to port {args.port}: {e.strerror or e}", file=sys.stderr)
        return 1
    try:
        args.run(link, args)
    except Failure as e:
        print(f"factory_client: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"factory_client: connection failed: {e.strerror or e}", file=sys.stderr)
        return 1
    finally:
        link.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
