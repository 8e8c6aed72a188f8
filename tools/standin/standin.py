"""What every host stand-in shares: its files under the camera root and its life as a process.

For a stand-in called NAME under the root ZEL_ROOT:

- settings: "$ZEL_ROOT/sim/NAME.json", read once at start over the stand-in's defaults (top-level
  keys replace them; a missing file means the defaults);
- journal: "$ZEL_ROOT/sim/journal/NAME.jsonl", one JSON object per line, each written whole, so that
  a killed stand-in never leaves half a line;
- control: the Unix stream socket "$ZEL_ROOT/sim/NAME.sock", one text command per line, each
  answered with "ok" or "error <text>";
- it runs until SIGTERM (or SIGINT) and cleans up on the way out.

Standard library only. A stand-in imports it by a path relative to its own file:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
    import standin
"""

import json
import os
import signal
import socket
import sys
import time


def now_ms():
    return time.monotonic() * 1000.0


def sim_path(root, name, ending):
    """The path $root/sim/<name><ending>."""
    return os.path.join(root, "sim", name + ending)


def remove_files(paths):
    """Removes the files a stand-in made (FIFOs, links, its socket); one already gone is no error."""
    for path in paths:
        try:
            os.unlink(path)
        except OSError:
            pass


def load_settings(root, name, defaults):
    """A copy of defaults with the top-level keys of sim/<name>.json, when that file exists."""
    settings = dict(defaults)
    path = sim_path(root, name, ".json")
    if os.path.exists(path):
        with open(path) as f:
            settings.update(json.load(f))
    return settings


class Journal:
    """sim/journal/<name>.jsonl; every entry carries its event and a sequence number from 1."""

    def __init__(self, root, name):
        self.path = os.path.join(root, "sim", "journal", name + ".jsonl")
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        self.seq = 0

    def write(self, event, **fields):
        self.seq += 1
        entry = {"event": event, "seq": self.seq}
        entry.update(fields)
        # One write per entry, so a killed stand-in never leaves half a line.
        os.write(self.fd, (json.dumps(entry, ensure_ascii=True, separators=(",", ":")) + "\n").encode())


class ControlSocket:
    """sim/<name>.sock. handler(line) returns the answer ("ok"); a ValueError, TypeError or KeyError
    it raises is answered "error <text>". after_line, when given, runs once each answer is sent."""

    def __init__(self, root, name, handler, after_line=None):
        self.path = sim_path(root, name, ".sock")
        self.handler = handler
        self.after_line = after_line
        self.listener = None
        self.conns = {}  # connection -> bytes of an unfinished line

    def open(self):
        if os.path.lexists(self.path):
            os.unlink(self.path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.path)
        self.listener = listener
        listener.listen(8)

    def close(self):
        """Removes the socket's file, when open() made it."""
        if self.listener is not None:
            remove_files([self.path])

    def sockets(self):
        """What the stand-in's select() watches for the control socket."""
        return ([self.listener] if self.listener is not None else []) + list(self.conns)

    def serve(self, ready):
        """Takes one readable object of sockets(); False when ready is not one of them."""
        if ready is self.listener:
            conn, _ = self.listener.accept()
            self.conns[conn] = b""
            return True
        if ready in self.conns:
            self._read(ready)
            return True
        return False

    def _read(self, conn):
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            del self.conns[conn]
            conn.close()
            return
        buf = self.conns[conn] + data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            try:
                answer = self.handler(line.decode("utf-8", errors="replace"))
            except (ValueError, TypeError, KeyError) as e:
                answer = "error " + str(e).replace("\n", " ")
            conn.sendall((answer + "\n").encode())
            if self.after_line is not None:
                self.after_line()
        self.conns[conn] = buf


def main(name, args, make):
    """Runs a stand-in for the root args[0] (else $ZEL_ROOT): make(root) builds it, then its start()
    and run() are called, and its cleanup() however they end; SIGTERM and SIGINT end it with status
    0. The exit status (2 without a usable root)."""
    root = args[0] if args else os.environ.get("ZEL_ROOT", "")
    root = root.rstrip("/")
    if not root.startswith("/") or not os.path.isdir(root):
        sys.stderr.write("%s: set ZEL_ROOT (or pass it) to the camera root directory\n" % name)
        return 2

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    standin = make(root)
    try:
        standin.start()
        standin.run()
    finally:
        standin.cleanup()
    return 0
