#!/usr/bin/python3
"""Sends one command to the command server of a camera root by hand, the way the programs' client
does: one 1200-byte request record on "$ROOT/tmp/zelSystemServerR", then the reply record with the
same id from "$ROOT/tmp/zelSystemServerW". Prints the reply's output lines, one per line.

Exit status: 0 when the reply reports success, 1 when it carries the failure flag, 2 for a bad
command line or a root without the FIFOs, 3 when no reply comes within the wait. Run it while no
camera program uses the FIFOs: the programs' client would otherwise take the reply, or this one its.
"""

import argparse
import os
import select
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import command_server as cs  # noqa: E402


class Usage(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, "zel_command: %s (see --help)\n" % message)


def exchange(root, command, want_reply, wait):
    """(status, output lines, reply flag) of one command."""
    paths = [os.path.join(root, "tmp", name) for name in ("zelSystemServerR", "zelSystemServerW")]
    for path in paths:
        if not os.path.exists(path):
            raise FileNotFoundError("no command server on %s (%s is missing)" % (root, path))
    # Read-write, as the programs open them: neither open waits for the other end.
    req = os.open(paths[0], os.O_RDWR | os.O_NONBLOCK)
    rep = os.open(paths[1], os.O_RDWR | os.O_NONBLOCK)
    try:
        req_id = os.getpid() & 0x7FFFFFFF
        record = cs.Server.record(req_id, cs.FLAG_WANT_REPLY if want_reply else 0, [command])
        os.write(req, record)
        if not want_reply:
            return 0, [], 0
        end = time.monotonic() + wait
        buf = b""
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([rep], [], [], left)[0]:
                return 3, [], None
            buf += os.read(rep, cs.RECORD)
            while len(buf) >= cs.RECORD:
                reply, buf = buf[:cs.RECORD], buf[cs.RECORD:]
                head, got_id, flag, pkt_num = cs.HDR.unpack_from(reply, 0)
                if head != cs.MSG_HEAD or got_id != req_id:
                    continue
                lines = []
                for i in range(min(pkt_num, cs.MAX_PKTS)):
                    off = cs.HDR.size + i * cs.PKT_SIZE
                    text = reply[off + 4:off + cs.PKT_SIZE].split(b"\0", 1)[0]
                    lines.append(text.decode("utf-8", errors="replace"))
                return (1 if flag & cs.FLAG_FAILED else 0), lines, flag
    finally:
        os.close(req)
        os.close(rep)


def main(argv=None):
    ap = Usage(description=__doc__.split("\n\n")[0], epilog="Example: zel_command.py --root /tmp/cam 'ls /tmp/cam/mnt'")
    ap.add_argument("command", help="the command text (at most 96 characters)")
    ap.add_argument("--root", default=os.environ.get("ZEL_ROOT", ""),
                    help="the camera root (default $ZEL_ROOT)")
    ap.add_argument("--no-reply", action="store_true", help="send without asking for a reply")
    ap.add_argument("--wait", type=float, default=5.0, metavar="SECONDS", help="how long to wait for the reply")
    args = ap.parse_args(argv)
    if not args.root:
        ap.error("no camera root: set ZEL_ROOT or pass --root")
    if len(args.command.encode()) > cs.PKT_TEXT:
        ap.error("the command has %d bytes; a request holds 96" % len(args.command.encode()))
    try:
        status, lines, flag = exchange(args.root, args.command, not args.no_reply, args.wait)
    except OSError as e:
        sys.stderr.write("zel_command: %s\n" % e)
        return 2
    for line in lines:
        print(line)
    if status == 1:
        sys.stderr.write("zel_command: the command failed (reply flag %d)\n" % flag)
    elif status == 3:
        sys.stderr.write("zel_command: no reply within %g s\n" % args.wait)
    return status


if __name__ == "__main__":
    sys.exit(main())
