#!/usr/bin/python3
"""What every host stand-in shares: its files under the camera root and its life as a process.

For a stand-in called NAME under the root ZEL_ROOT:

- settings: "$ZEL_ROOT/sim/NAME.json", read once at start over the stand-in's defaults (top-level
  keys replace them; a missing file means the defaults);
- journal: "$ZEL_ROOT/sim/journal/NAME.jsonl", one JSON object per line, each written whole, so that
  a killed stand-in never leaves half a line;
- control: the Unix stream socket "$ZEL_ROOT/sim/NAME.sock", one text command per line, each
  answered with "ok" or "error <text>";
- it runs until SIGTERM (or SIGINT) and cleans up on the way out.

Its command line, options in any order: [ROOT] [--name NAME] [--help]. A malformed settings file, a
bad option or a root that is no directory is answered with one line on standard error and exit status
2; a second instance on a root whose control socket answers refuses to start with status 3 and touches
nothing of the first one's.

Standard library only. A stand-in imports it by a path relative to its own file:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
    import standin

Run as a program, it sends control lines by hand to any stand-in's socket (the simulated aircraft's
sim/psdk.sock among them):

    standin.py ask SOCKET LINE...

prints the answer, waiting up to --wait seconds (10) for a socket that is not there yet; the exit
status is 0 for an answer other than "error ...", 1 for "error ...", 2 for a bad command line and 3
when nothing answers on SOCKET within the wait.
"""

import inspect
import json
import os
import signal
import socket
import sys
import time
import tty


class SettingsError(Exception):
    """A settings file the stand-in cannot use; its text names the file and the fault."""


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


def _kind(value):
    if isinstance(value, bool):
        return "true or false"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a text"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, dict):
        return "an object"
    return None


def load_settings(root, name, defaults):
    """A copy of defaults with the top-level keys of sim/<name>.json, when that file exists. Raises
    SettingsError when the file is no JSON object, names a setting the stand-in does not have, or gives
    a setting another kind of value than its default (null defaults take anything)."""
    settings = dict(defaults)
    path = sim_path(root, name, ".json")
    if not os.path.exists(path):
        return settings
    try:
        with open(path, encoding="utf-8") as f:
            given = json.load(f)
    except json.JSONDecodeError as e:
        raise SettingsError("%s: line %d column %d: %s" % (path, e.lineno, e.colno, e.msg))
    except (OSError, UnicodeDecodeError) as e:
        raise SettingsError("%s: %s" % (path, e))
    if not isinstance(given, dict):
        raise SettingsError("%s: not a JSON object" % path)
    for key, value in given.items():
        if key not in defaults:
            raise SettingsError("%s: unknown setting %r (known: %s)" % (path, key, ", ".join(sorted(defaults))))
        want = _kind(defaults[key])
        if want is not None and _kind(value) != want:
            raise SettingsError("%s: setting %r must be %s" % (path, key, want))
    settings.update(given)
    return settings


def link_pty(root, port):
    """A serial port of the camera played by a pseudo-terminal: opens a pair, sets it raw (no echo,
    no line-end translation, so nothing the stand-in writes comes back before the camera sets the line
    up), and links the board path port ("/dev/ttyAMA1") under root to the slave. Returns (master,
    slave, link): the master non-blocking, both kept from child processes. The caller keeps the slave
    open, so that the master never reads end-of-file between the camera's opens, and removes the link
    when it ends (remove_files). OSError when the link cannot be made."""
    master, slave = os.openpty()
    try:
        tty.setraw(slave)
        os.set_blocking(master, False)
        os.set_inheritable(master, False)
        os.set_inheritable(slave, False)
        link = root + port
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(slave), link)
    except OSError:
        os.close(master)
        os.close(slave)
        raise
    return master, slave, link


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


# Read end of the pipe the signal module writes a byte to when SIGTERM or SIGINT arrives (main() makes
# it). Every stand-in's select() watches it through ControlSocket.sockets(): a signal that lands after
# the interpreter's last check and before select() blocks would otherwise wait for the next event, for
# good when none is due.
_signal_wakeup = None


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
        return ([self.listener] if self.listener is not None else []) + list(self.conns) + \
            ([_signal_wakeup] if _signal_wakeup is not None else [])

    def serve(self, ready):
        """Takes one readable object of sockets(); False when ready is not one of them."""
        if ready is self.listener:
            conn, _ = self.listener.accept()
            self.conns[conn] = b""
            return True
        if ready in self.conns:
            self._read(ready)
            return True
        if _signal_wakeup is not None and ready == _signal_wakeup:
            try:
                os.read(_signal_wakeup, 64)  # the handler itself runs at the interpreter's next check
            except BlockingIOError:
                pass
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


def _usage(name, named):
    doc = (sys.modules["__main__"].__doc__ or "").strip()
    line = "usage: %s [ROOT]%s [--help]" % (os.path.basename(sys.argv[0]) or name, " [--name NAME]" if named else "")
    return line + "\n\nROOT defaults to $ZEL_ROOT.\n" + ("\n" + doc + "\n" if doc else "")


def ask(path, line, timeout=10.0, appear_within=0.0):
    """Sends one command to the control socket at path and returns its answer without the line end;
    None when nothing answers there. With appear_within, a socket that is not there yet or refuses
    (its stand-in still starting) is tried again until that many seconds have passed; the line is
    sent once."""
    deadline = time.monotonic() + appear_within
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.settimeout(timeout)
            s.connect(path)
            break
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.05)
        except OSError:
            s.close()
            return None
    try:
        with s:
            s.sendall((line + "\n").encode())
            return s.makefile().readline().rstrip("\n")
    except OSError:
        return None


def _answers(path):
    """True when a process accepts connections on the Unix socket path."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def end_on_signals():
    """SIGTERM and SIGINT end the stand-in: SystemExit(0), raised in the main thread wherever it is,
    so that its cleanup() runs; its select() wakes for them through ControlSocket.sockets()."""
    global _signal_wakeup

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if _signal_wakeup is None:
        _signal_wakeup, wakeup_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(wakeup_write, warn_on_full_buffer=False)


def main(name, args, make):
    """Runs a stand-in from its command line args: make(root), or make(root, instance) when it takes
    an instance name (--name, default name), builds it; then its start() and run() are called, and its
    cleanup() however they end; SIGTERM and SIGINT end it with status 0. The exit status: 2 for a bad
    command line, root or settings file (one line on standard error), 3 when another instance answers
    on the control socket."""
    named = len(inspect.signature(make).parameters) >= 2
    root, instance = None, name

    def fail(text, status=2):
        sys.stderr.write("%s: %s\n" % (name, text))
        return status

    rest = list(args)
    while rest:
        word = rest.pop(0)
        if word in ("-h", "--help"):
            sys.stdout.write(_usage(name, named))
            return 0
        if word == "--name" and named:
            if not rest or not rest[0] or rest[0].startswith("-") or "/" in rest[0]:
                return fail("--name needs a name (letters, digits, '_' or '-')")
            instance = rest.pop(0)
        elif word.startswith("-"):
            return fail("unknown option %s (see --help)" % word)
        elif root is None:
            root = word
        else:
            return fail("one camera root only, got %s and %s (see --help)" % (root, word))
    if root is None:
        root = os.environ.get("ZEL_ROOT", "")
    root = root.rstrip("/")
    if not root.startswith("/"):
        return fail("set ZEL_ROOT (or pass it) to the camera root directory, an absolute path")
    if not os.path.isdir(root):
        return fail("camera root %s is not a directory" % root)
    sock = sim_path(root, instance, ".sock")
    if _answers(sock):
        return fail("another %s is running on %s (%s answers)" % (instance, root, sock), 3)

    end_on_signals()
    try:
        standin = make(root, instance) if named else make(root)
    except SettingsError as e:
        return fail(str(e))
    except (KeyError, TypeError, ValueError) as e:
        return fail("%s: cannot use these settings: %s: %s" % (sim_path(root, instance, ".json"),
                                                              type(e).__name__, e))
    try:
        try:
            standin.start()
        except OSError as e:  # a file it must make under the root (a link, a FIFO, its socket)
            return fail("cannot start: %s" % e, 1)
        standin.run()
    finally:
        standin.cleanup()
    return 0


ASK_USAGE = """usage: standin.py ask [--wait SECONDS] SOCKET LINE...   (or --help)

Sends LINE (its words joined by single spaces) to the control socket SOCKET of a stand-in, a Unix
stream socket such as $ZEL_ROOT/sim/psdk.sock, and prints the answer. Exit status: 0 for an answer
other than "error ...", 1 for "error ...", 2 for a bad command line, 3 when nothing answers on SOCKET
within the wait.

  --wait SECONDS   how long to wait for the socket to appear and for the answer (default 10)
"""


def ask_main(args):
    """The command line of ask; returns the exit status."""
    def bad(text):
        sys.stderr.write("standin: %s (see --help)\n" % text)
        return 2

    if args and args[0] in ("-h", "--help"):
        sys.stdout.write(ASK_USAGE)
        return 0
    if not args or args[0] != "ask":
        return bad("the command is ask SOCKET LINE" + (", not %s" % args[0] if args else ""))
    rest, wait = list(args[1:]), 10.0
    # Options come before SOCKET; every word after it belongs to the line.
    while rest and rest[0].startswith("-"):
        word = rest.pop(0)
        if word in ("-h", "--help"):
            sys.stdout.write(ASK_USAGE)
            return 0
        if word != "--wait":
            return bad("unknown option %s" % word)
        try:
            wait = float(rest.pop(0))
        except (IndexError, ValueError):
            wait = 0.0
        if not 0 < wait < 1e6:
            return bad("--wait needs a number of seconds above 0")
    if len(rest) < 2:
        return bad("ask needs a SOCKET and a LINE")
    path, line = rest[0], " ".join(rest[1:])
    if "\n" in line:
        return bad("one line only")
    # A stand-in started just before (a recipe pasted whole) makes its socket within the wait.
    answer = ask(path, line, wait, appear_within=wait)
    if not answer:
        sys.stderr.write("standin: nothing answers on %s%s\n"
                         % (path, "" if os.path.exists(path) else " (no such socket: is the stand-in running?)"))
        return 3
    print(answer)
    return 1 if answer.split(" ", 1)[0] == "error" else 0


if __name__ == "__main__":
    sys.exit(ask_main(sys.argv[1:]))
