#!/usr/bin/python3
"""Host stand-in of the API user server: the host that the multispectral camera's API port talks to.

The camera connects to it: on loopback to the command port (setting cmdPort, the camera's default
23001) and the media port (mediaPort, 23002); or, with the setting serial ("/dev/ttyAMA1"), the
command link is a pseudo-terminal linked at that board path under the root, and only the media port
is served over TCP. A port of 0 takes a free one; the journal's "listening" entry gives it.

On the command link it decodes every frame the camera sends (answers, heartbeats with their payload)
and journals it, reports bad candidates, and sends commands, each with a fresh seq, from its script
(sent on every new connection) or its control socket. On the media connection it receives the
files the camera pushes with the receiving logic of tools/file_receiver and saves them under
sim/user_server/files/ in the root. With the setting streamPort it also receives the camera's live
H.264 stream (stream_sink.py): RTP over UDP, or over TCP (streamTransport "tcp") with the camera's
8-byte header per packet, into sim/user_server/stream.h264, with sim/user_server/stream.sdp for the
port; streamTransport "sdp" only writes that file and leaves the port to a player.

Control lines (answered "ok" or "error <text>"):
    ping                 answers ok
    send CMD [HEX]       one frame, code CMD, payload HEX, with a fresh seq (HEX, here and below, may
                         come in groups: "send 0x21 02000000 00000000 0000c03f")
    repeat               the last frame sent again, with the same seq
    raw HEX              bytes as they are (bad frames, noise)
    split N CMD [HEX]    one frame as send makes it, written in pieces of N bytes with short pauses
    flood MS | flood off a frame of code floodCmd every MS milliseconds, or no more
    silent on|off        send nothing at all (script, commands, flood) while on
    close cmd|media      close the connection from this end
    refuse on|off        accept new connections and close them at once (journal "refused")
    listen on|off        stop listening (connections are then refused by the system), or listen again
    line                 journal the serial line's settings as the camera set them ("line")
    coalesce on|off      answer frame zero in one segment with the first pull
    stream               the live stream's counts: ok packets= units= frames= gaps= lost= repeats= bad=
"""

import os
import select
import socket
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
sys.path.insert(0, os.path.join(HERE, "..", "protocol"))
sys.path.insert(0, os.path.join(HERE, "..", "file_receiver"))

import apiframe  # noqa: E402
import file_receiver  # noqa: E402
import standin  # noqa: E402
import stream_sink  # noqa: E402


def now_ms():
    """The system's monotonic clock in whole milliseconds, as tests read it (CLOCK_MONOTONIC)."""
    return int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000)

NAME = "user_server"
DEFAULTS = {
    "host": "127.0.0.1",
    "cmdPort": 23001,
    "mediaPort": 23002,
    "serial": None,       # board path of the API serial port; null: commands over TCP
    "deviceType": 0,      # byte 5 of the frames sent: the host application
    "script": [],         # [{"cmd": 1, "payload": "hex"}], sent on every new command link
    "floodCmd": 1,
    "coalesceAck": False,
    "fileTimeout": 30.0,  # seconds any one wait inside a file may take
    "streamPort": None,   # the live stream's port (the camera's default 23008); null: no stream sink
    "streamTransport": "udp",
}
PARSER_MAX = 65536
SPLIT_PAUSE_S = 0.03
BAUDS = {getattr(termios, n): int(n[1:]) for n in dir(termios) if n.startswith("B") and n[1:].isdigit()}


class LockedJournal(standin.Journal):
    """The media threads journal too: one entry at a time."""

    def __init__(self, root, name):
        super().__init__(root, name)
        self.lock = threading.Lock()

    def write(self, event, **fields):
        with self.lock:
            super().write(event, **fields)


class Listener:
    def __init__(self, server, link, port):
        self.server = server
        self.link = link
        self.port = port
        self.sock = None

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.server.cfg["host"], self.port))
        s.listen(4)
        s.set_inheritable(False)
        self.sock = s
        self.port = s.getsockname()[1]  # a port of 0 keeps the one it got
        self.server.journal.write("listening", link=self.link, port=self.port)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
            self.server.journal.write("not-listening", link=self.link, port=self.port)


class MediaConnection:
    """One media connection, received on its own thread: file after file until it closes."""

    def __init__(self, server, conn, peer):
        self.server = server
        self.conn = conn
        self.thread = threading.Thread(target=self.run, args=(peer,), daemon=True)

    def run(self, peer):
        server = self.server
        link = file_receiver.Link(self.conn, None)
        out = os.path.join(server.root, "sim", NAME, "files")
        try:
            while True:
                receiver = file_receiver.Receiver(link, coalesce_ack=server.coalesce)
                link.timeout = None  # waiting for the next file has no deadline
                link.fill(1)
                link.timeout = server.cfg["fileTimeout"]
                try:
                    zero, data, facts = receiver.receive()
                except file_receiver.CheckError as e:
                    server.journal.write("file-error", error=str(e))
                    continue
                path = file_receiver.save(out, zero, data)
                server.journal.write("file", name=zero.name, serial=zero.serial.decode("ascii", "replace"),
                                     seq=zero.seq, size=zero.file_size, crc32=zero.file_crc32,
                                     frames=zero.frame_total, saved=path, restarts=facts["restarts"])
        except file_receiver.LinkError as e:
            server.journal.write("closed", link="media", reason=str(e))
        finally:
            try:
                self.conn.close()
            except OSError:
                pass
            server.media_gone(self)

    def close(self):
        try:
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class UserServer:
    def __init__(self, root):
        self.root = root
        self.cfg = standin.load_settings(root, NAME, DEFAULTS)
        if self.cfg["serial"] is not None and not str(self.cfg["serial"]).startswith("/"):
            raise ValueError("serial must be an absolute board path such as /dev/ttyAMA1")
        for key in ("cmdPort", "mediaPort"):
            if not 0 <= self.cfg[key] <= 65535:
                raise ValueError("%s must be a port number" % key)
        self.script = [(int(e["cmd"]), bytes.fromhex(e.get("payload", ""))) for e in self.cfg["script"]]
        # Built once here, so that a code, payload or device type no frame can carry is refused at start
        # and not when the camera connects.
        apiframe.build_frame(0, device_type=self.cfg["deviceType"])
        for cmd, payload in self.script:
            apiframe.build_frame(cmd, payload, device_type=self.cfg["deviceType"])
        self.journal = LockedJournal(root, NAME)
        self.control = standin.ControlSocket(root, NAME, self.command)
        self.cmd_listener = None if self.cfg["serial"] else Listener(self, "cmd", self.cfg["cmdPort"])
        self.media_listener = Listener(self, "media", self.cfg["mediaPort"])
        self.stream = None
        if self.cfg["streamPort"] is not None:
            if not isinstance(self.cfg["streamPort"], int):
                raise ValueError("streamPort must be a port number")
            self.stream = stream_sink.StreamSink(root, self.journal, self.cfg["host"], self.cfg["streamPort"],
                                                 self.cfg["streamTransport"])
        self.cmd_conn = None
        self.pty = None  # (master, slave) on the serial port
        self.owned = []
        self.parser = apiframe.FrameParser(max_buffer=PARSER_MAX, on_bad=self.bad)
        self.seq = 0
        self.last = None
        self.silent = False
        self.refuse = False
        self.flood_ms = None
        self.flood_due = 0.0
        self.coalesce = bool(self.cfg["coalesceAck"])
        self.media = set()
        self.media_lock = threading.Lock()

    # ---- life -----------------------------------------------------------------------------------

    def start(self):
        if self.cfg["serial"]:
            master, slave, link = standin.link_pty(self.root, self.cfg["serial"])
            self.pty = (master, slave)
            self.owned.append(link)
            self.journal.write("serial", port=self.cfg["serial"], pty=os.ttyname(slave))
            self.send_script()
        else:
            self.cmd_listener.open()
        self.media_listener.open()
        if self.stream is not None:
            self.stream.open()
        self.control.open()

    def cleanup(self):
        if self.stream is not None:
            self.stream.close()
        self.control.close()
        standin.remove_files(self.owned)

    def run(self):
        while True:
            waits = self.control.sockets()
            for lst in (self.cmd_listener, self.media_listener):
                if lst is not None and lst.sock is not None:
                    waits.append(lst.sock)
            link = self.link_fd()
            if link is not None:
                waits.append(link)
            if self.stream is not None:
                waits += self.stream.sockets()
            timeout = None
            if self.flood_ms is not None:
                timeout = max(0.0, self.flood_due - time.monotonic())
            ready, _, _ = select.select(waits, [], [], timeout)
            for r in ready:
                if self.control.serve(r):
                    continue
                if self.stream is not None and self.stream.serve(r):
                    continue
                if self.cmd_listener is not None and r is self.cmd_listener.sock:
                    self.accept_cmd()
                elif r is self.media_listener.sock:
                    self.accept_media()
                elif r is link and r is self.link_fd():  # a control line may have closed it meanwhile
                    self.read_cmd()
            if self.flood_ms is not None and time.monotonic() >= self.flood_due:
                self.flood_due = time.monotonic() + self.flood_ms / 1000.0
                self.send_frame(self.cfg["floodCmd"], b"flood")

    # ---- command link ---------------------------------------------------------------------------

    def link_fd(self):
        if self.pty is not None:
            return self.pty[0]
        return self.cmd_conn

    def accept_cmd(self):
        conn, peer = self.cmd_listener.sock.accept()
        if self.refuse:
            conn.close()
            self.journal.write("refused", link="cmd", t=now_ms())
            return
        if self.cmd_conn is not None:
            self.close_cmd("replaced")
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.cmd_conn = conn
        self.parser = apiframe.FrameParser(max_buffer=PARSER_MAX, on_bad=self.bad)
        self.journal.write("connected", link="cmd", peer="%s:%d" % peer, t=now_ms())
        self.send_script()

    def close_cmd(self, why):
        if self.cmd_conn is not None:
            self.cmd_conn.close()
            self.cmd_conn = None
            self.journal.write("closed", link="cmd", reason=why, t=now_ms())

    def read_cmd(self):
        try:
            if self.pty is not None:
                data = os.read(self.pty[0], 65536)
            else:
                data = self.cmd_conn.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            if self.pty is not None:
                return  # no process has the port open just now
            self.close_cmd("error: %s" % e)
            return
        if not data:
            if self.pty is None:
                self.close_cmd("peer")
            return
        for f in self.parser.feed(data):
            self.journal.write("frame", seq=f.seq, cmd=f.cmd, device=f.device_type, frame_type=f.frame_type,
                               len=len(f.payload) + apiframe.OVERHEAD, payload=f.payload.hex(), t=now_ms())

    def bad(self, offset, reason):
        self.journal.write("bad", offset=offset, reason=reason)

    def write_link(self, data):
        """Writes bytes on the command link; False without one."""
        if self.pty is not None:
            fd = self.pty[0]
            view = memoryview(data)
            while view:
                try:
                    n = os.write(fd, view)
                except BlockingIOError:
                    select.select([], [fd], [], 1.0)
                    continue
                view = view[n:]
            return True
        if self.cmd_conn is None:
            return False
        try:
            self.cmd_conn.sendall(data)
        except OSError as e:
            self.close_cmd("error: %s" % e)
            return False
        return True

    def send_frame(self, cmd, payload, seq=None):
        if self.silent:
            return False
        fresh = seq is None
        if fresh:
            seq = self.seq
        frame = apiframe.build_frame(cmd, payload, seq=seq, frame_type=0, device_type=self.cfg["deviceType"])
        if not self.write_link(frame):
            return False
        if fresh:  # a frame that never went out uses up no seq
            self.seq = (self.seq + 1) & 0xFF
        self.last = (cmd, payload, seq)
        self.journal.write("sent", seq=seq, cmd=cmd, len=len(frame))
        return True

    def send_script(self):
        for cmd, payload in self.script:
            self.send_frame(cmd, payload)

    # ---- media ----------------------------------------------------------------------------------

    def accept_media(self):
        conn, peer = self.media_listener.sock.accept()
        if self.refuse:
            conn.close()
            self.journal.write("refused", link="media")
            return
        self.journal.write("connected", link="media", peer="%s:%d" % peer)
        m = MediaConnection(self, conn, peer)
        with self.media_lock:
            self.media.add(m)
        m.thread.start()

    def media_gone(self, m):
        with self.media_lock:
            self.media.discard(m)

    # ---- control --------------------------------------------------------------------------------

    def command(self, line):
        words = line.split()
        if not words:
            raise ValueError("empty command (see --help)")
        what, args = words[0], words[1:]

        def onoff():
            if len(args) != 1 or args[0] not in ("on", "off"):
                raise ValueError("%s takes on or off" % what)
            return args[0] == "on"

        def data(groups):
            """The payload of the hex words, which may come in groups ("0x21 02000000 0000c03f")."""
            text = "".join(groups)
            try:
                return bytes.fromhex(text)
            except ValueError:
                raise ValueError("not hexadecimal: %s" % text[:40]) from None

        if what == "ping":
            pass
        elif what == "send":
            if not args:
                raise ValueError("send CMD [HEX]")
            cmd = int(args[0], 0)
            if not 0 <= cmd <= 255:
                raise ValueError("CMD is a byte")
            if not self.send_frame(cmd, data(args[1:])):
                raise ValueError("nothing sent: %s" % ("silent" if self.silent else "no command link"))
        elif what == "repeat":
            if self.last is None:
                raise ValueError("nothing sent yet")
            if not self.send_frame(*self.last):
                raise ValueError("nothing sent")
        elif what == "raw":
            if not args or self.silent or not self.write_link(data(args)):
                raise ValueError("raw HEX, with a command link and not silent")
            self.journal.write("sent-raw", len=len(data(args)))
        elif what == "split":
            if len(args) < 2 or int(args[0]) < 1:
                raise ValueError("split N CMD [HEX]")
            n, cmd = int(args[0]), int(args[1], 0)
            if not 0 <= cmd <= 255:
                raise ValueError("CMD is a byte")
            if self.silent or self.link_fd() is None:
                raise ValueError("nothing sent")
            frame = apiframe.build_frame(cmd, data(args[2:]), seq=self.seq,
                                         frame_type=0, device_type=self.cfg["deviceType"])
            for at in range(0, len(frame), n):
                if not self.write_link(frame[at:at + n]):
                    raise ValueError("the link went away after %d bytes" % at)
                time.sleep(SPLIT_PAUSE_S)
            self.journal.write("sent-split", seq=self.seq, cmd=cmd, len=len(frame), pieces=(len(frame) + n - 1) // n)
            self.seq = (self.seq + 1) & 0xFF
        elif what == "flood":
            if len(args) != 1:
                raise ValueError("flood MS or flood off")
            if args[0] == "off":
                self.flood_ms = None
            else:
                ms = int(args[0])
                if ms < 1:
                    raise ValueError("flood needs a period of at least 1 ms")
                self.flood_ms = ms
                self.flood_due = time.monotonic()
        elif what == "silent":
            self.silent = onoff()
        elif what == "close":
            if args == ["cmd"]:
                if self.pty is not None:
                    raise ValueError("the command link is the serial port")
                self.close_cmd("server")
            elif args == ["media"]:
                with self.media_lock:
                    for m in list(self.media):
                        m.close()
            else:
                raise ValueError("close cmd or close media")
        elif what == "refuse":
            self.refuse = onoff()
        elif what == "listen":
            on = onoff()
            for lst in (self.cmd_listener, self.media_listener):
                if lst is None:
                    continue
                if on and lst.sock is None:
                    lst.open()
                elif not on:
                    lst.close()
        elif what == "line":
            if self.pty is None:
                raise ValueError("no serial port")
            iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(self.pty[0])
            bits = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
            parity = "none" if not cflag & termios.PARENB else ("odd" if cflag & termios.PARODD else "even")
            self.journal.write("line", baud=BAUDS.get(ospeed, -1), ibaud=BAUDS.get(ispeed, -1), bits=bits,
                               parity=parity, stop=2 if cflag & termios.CSTOPB else 1,
                               rtscts=bool(cflag & termios.CRTSCTS), ixon=bool(iflag & termios.IXON))
        elif what == "coalesce":
            self.coalesce = onoff()
        elif what == "stream":
            if self.stream is None:
                raise ValueError("no stream sink: set streamPort")
            return "ok " + self.stream.stats()
        else:
            raise ValueError("unknown command %s (see --help)" % what)
        return "ok"


def main(args):
    return standin.main(NAME, args, UserServer)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
