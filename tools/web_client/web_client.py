#!/usr/bin/python3
"""The on-device web server's side of the cameras' web backends, for tests and by hand.

    web_client.py request --port PORT [--wait SECONDS] TEXT [TEXT ...]
    web_client.py block ROOT [--program VEX2207|TK820] [--sem-key KEY] [--proj-id N]
    web_client.py preview ROOT URL

The requests are the same for both programs (TK820's and VEX2207's web backends answer their own
sets of them); the block's layout is the program's (--program, VEX2207 by default).

request: connects to 127.0.0.1:PORT (loopback only) and sends each TEXT as one request, as it
stands (it need not be JSON), waiting for its answer before the next: one line per request on
standard output, the answer as the camera sent it, or an empty line when none came within --wait
seconds (default 1; some requests are never answered). A connection that cannot be made or is
closed by the camera is one line on standard error and exit status 1.

block: reads the camera's shared status block as the web server does: the System V block of key
ftok(ROOT, 99), read whole under semaphore 0 of the set with key --sem-key (3737), and prints its
fields as one JSON object, each field read at the block's published offset. Needs python3-sysv-ipc
(the request side uses the standard library only).

preview (TK820): fetches the live-view picture a "getVideoData" answer names, as the page does: URL
("video/rgbPhoto0.jpg") under ROOT's "/tmp/", copied whole to standard output.

A bad command line is one line on standard error and exit status 2.
"""

import argparse
import json
import os
import socket
import struct
import sys
import time

HOST = "127.0.0.1"
BLOCK_SIZE = 1520
TK820_BLOCK_SIZE = 504

# Field name -> (offset, struct format) in the shared block, little-endian as the board lays it out.
# shareDlsInfo (offset 48) is the peripheral cache with a 48-byte lock area in front: tiff_comcu at
# 96 (barometer floats, attitude floats, status byte), tiff_dls at 128 (its GPS record first: int32
# longitude and latitude x 1e7 ..., date and time ints at 92-116; serial at 148 and version at 160
# of the record), rtk_info at 1392.
BLOCK_FIELDS = {
    "signalId": (0, "<i"),
    "storageTotalMiB": (4, "<I"),
    "storageFreeMiB": (8, "<I"),
    "storageHealth": (12, "<i"),
    "storageFormatEnable": (16, "<i"),
    "storageWriteEnable": (20, "<i"),
    "cpuTemperature": (24, "<f"),
    "pcbTemperature": (28, "<f"),
    "focalTemperature1": (32, "<f"),
    "baroPressure": (96, "<f"),
    "baroTemperature": (100, "<f"),
    "baroAltitude": (104, "<f"),
    "aglAltitude": (108, "<f"),
    "imuRoll": (112, "<f"),
    "mcuStatus": (124, "<B"),
    "gpsLongitude": (128, "<i"),
    "gpsLatitude": (132, "<i"),
    "gpsYear": (128 + 92, "<i"),
    "gpsMonth": (128 + 96, "<i"),
    "gpsDay": (128 + 100, "<i"),
    "gpsHour": (128 + 104, "<i"),
    "gpsMinute": (128 + 108, "<i"),
    "gpsSecond": (128 + 112, "<i"),
    "dlsSN": (128 + 148, "12s"),
    "dlsVersion": (128 + 160, "8s"),
    "rtkInfoUpdate": (1392, "<B"),
    "rtkLongitude": (1400, "<d"),
    "dlsConnectStatus": (1496, "<B"),
    "manuExposure": (1497, "<B"),
    "viChnStatus": (1498, "<B"),
    "webConnectFlag": (1499, "<B"),
    "webTestMode": (1500, "<B"),
    "cameraStatus": (1502, "<H"),
    "reserved1": (1504, "<i"),
    "reserved2": (1508, "<i"),
    "reserved3": (1512, "<i"),
}

# TK820's block (504 bytes): shareDlsInfo at 32 is the peripheral cache with its 48-byte lock area in
# front: tiff_comcu at 80 (barometer floats, attitude floats, status byte), tiff_dls at 112 (its GPS
# record first: int32 longitude and latitude x 1e7; serial at 148 and version at 160 of the record),
# rtk_info at 384.
TK820_BLOCK_FIELDS = {
    "signalId": (0, "<i"),
    "storageTotalMiB": (4, "<I"),
    "storageFreeMiB": (8, "<I"),
    "storageHealth": (12, "<i"),
    "storageFormatEnable": (16, "<i"),
    "storageWriteEnable": (20, "<i"),
    "cpuTemperature": (24, "<f"),
    "pcbTemperature": (28, "<f"),
    "baroPressure": (80, "<f"),
    "baroTemperature": (84, "<f"),
    "baroAltitude": (88, "<f"),
    "aglAltitude": (92, "<f"),
    "imuRoll": (96, "<f"),
    "mcuStatus": (108, "<B"),
    "gpsLongitude": (112, "<i"),
    "gpsLatitude": (116, "<i"),
    "dlsSN": (112 + 148, "12s"),
    "dlsVersion": (112 + 160, "8s"),
    "rtkInfoUpdate": (384, "<B"),
    "rtkLongitude": (392, "<d"),
    "dlsConnectStatus": (488, "<B"),
    "exposureMode": (489, "<B"),
    "viChnStatus": (490, "<B"),
    "webConnectFlag": (491, "<B"),
    "cameraStatus": (492, "<H"),
    "reserved2": (496, "<i"),
    "reserved3": (500, "<i"),
}

LAYOUTS = {"VEX2207": (BLOCK_SIZE, BLOCK_FIELDS), "TK820": (TK820_BLOCK_SIZE, TK820_BLOCK_FIELDS)}


class Arguments(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"web_client: {message} (see --help)\n")


def read_answer(sock, wait):
    """The answer to the request just sent: text once it parses as JSON (or the camera stops
    sending), None when nothing came within wait seconds."""
    data = b""
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data.decode("utf-8", "replace") if data else None
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            if data:
                return data.decode("utf-8", "replace")
            raise ConnectionError("the camera closed the connection")
        data += chunk
        try:
            json.loads(data.decode("utf-8"))
            return data.decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            pass


def drain_late(sock):
    """What has come since the last answer was read: an answer that came after its wait. The answers
    carry nothing that names their request, so it is said on standard error and dropped before the
    next request goes out, rather than taken for that request's answer."""
    late = b""
    sock.setblocking(False)
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            late += chunk
    except (BlockingIOError, InterruptedError):
        pass
    finally:
        sock.setblocking(True)
    if late:
        text = " ".join(late.decode("utf-8", "replace").split())
        print(f"web_client: dropped an answer that came after its request's wait: {text}", file=sys.stderr,
              flush=True)


def run_requests(port, wait, texts):
    with socket.create_connection((HOST, port), timeout=5) as sock:
        for text in texts:
            drain_late(sock)
            sock.sendall(text.encode("utf-8"))
            answer = read_answer(sock, wait)
            print(answer if answer is not None else "", flush=True)


class NoCamera(Exception):
    """No program has made the status block and semaphore set that the root and key name."""


def read_block(root, sem_key, proj_id, program="VEX2207"):
    import sysv_ipc  # only the block reader needs it

    size, layout = LAYOUTS[program]
    key = sysv_ipc.ftok(root, proj_id, silence_warning=True)
    try:
        memory = sysv_ipc.SharedMemory(key)
        sem = sysv_ipc.Semaphore(sem_key)
    except sysv_ipc.ExistentialError:
        raise NoCamera(f"no camera runs with root {root} and semaphore key {sem_key}: its status block "
                       f"(key 0x{key & 0xFFFFFFFF:08x}) or semaphore set does not exist") from None
    sem.acquire()
    try:
        raw = memory.read(size)
    finally:
        sem.release()
        memory.detach()
    fields = {}
    for name, (offset, fmt) in layout.items():
        (value,) = struct.unpack_from(fmt, raw, offset)
        if isinstance(value, bytes):
            value = value.split(b"\0", 1)[0].decode("ascii", "replace")
        fields[name] = value
    fields["key"] = key
    fields["size"] = memory.size
    return fields


def main(argv):
    parser = Arguments(description="The web server's side of the camera's web backend (loopback only).")
    sub = parser.add_subparsers(dest="command", required=True)
    req = sub.add_parser("request", help="send requests to the web backend")
    req.error = parser.error
    req.add_argument("--port", type=int, required=True, help="the backend's port on 127.0.0.1")
    req.add_argument("--wait", type=float, default=1.0, help="seconds to wait for each answer")
    req.add_argument("texts", nargs="+", metavar="TEXT", help="one request each, sent as it stands")
    blk = sub.add_parser("block", help="read the shared status block")
    blk.error = parser.error
    blk.add_argument("root", help="the camera's root folder (ZEL_ROOT), whose ftok names the block")
    blk.add_argument("--sem-key", type=int, default=3737, help="key of the semaphore set")
    blk.add_argument("--proj-id", type=int, default=99, help="project id of the block's ftok")
    blk.add_argument("--program", type=str.upper, choices=sorted(LAYOUTS), default="VEX2207",
                     help="whose block layout (either letter case)")
    pre = sub.add_parser("preview", help="fetch a live-view picture of TK820 named by getVideoData")
    pre.error = parser.error
    pre.add_argument("root", help="the camera's root folder (ZEL_ROOT)")
    pre.add_argument("url", help='the answer\'s "url", such as video/rgbPhoto0.jpg')
    args = parser.parse_args(argv)
    try:
        if args.command == "request":
            if not 0 < args.port < 65536:
                parser.error(f"port {args.port} out of range")
            run_requests(args.port, args.wait, args.texts)
        elif args.command == "preview":
            # The page is served from /tmp: only names of the two picture families under video/.
            name = args.url
            if not name.startswith("video/") or "/" in name[6:] or not name.endswith(".jpg") or ".." in name:
                parser.error(f"not a live-view picture: {name}")
            with open(os.path.join(args.root, "tmp", name), "rb") as f:
                sys.stdout.buffer.write(f.read())
        else:
            # ftok of a missing path gives key -1, which would be reported as a block that does not exist.
            if not os.path.isdir(args.root):
                print(f"web_client: camera root {args.root} is not a directory", file=sys.stderr)
                return 1
            print(json.dumps(read_block(args.root, args.sem_key, args.proj_id, args.program)))
    except ImportError as e:
        print(f"web_client: {e}", file=sys.stderr)
        return 1
    except (OSError, ConnectionError, NoCamera) as e:
        print(f"web_client: {e}", file=sys.stderr)
        return 1
    except Exception as e:  # sysv_ipc's errors: no such block or semaphore, no permission
        print(f"web_client: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
