#!/usr/bin/python3
"""Host stand-in of the camera's LED service: the reader of the FIFO "$ZEL_ROOT/tmp/ledSystemServer".

The hyperspectral camera writes its status word to that FIFO as 2 bytes, little-endian, one write per
word (the status monitor every second, the firmware upgrade its states). The stand-in makes the FIFO,
reads it and journals every word in the order it arrived, with the status bits it carries; it drives
no LED. Control lines: "ping", "pause" (stop reading, so the FIFO fills up as behind a service that
hangs), "resume". Settings (sim/led_service.json): {"paused": false} starts paused. See README.md
beside this file.
"""

import os
import select
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import standin  # noqa: E402

NAME = "led_service"
FIFO = "/tmp/ledSystemServer"
WORD = 2

DEFAULT_SETTINGS = {
    # Start without reading: the camera's words stay in the FIFO until "resume".
    "paused": False,
}


class LedService:
    def __init__(self, root):
        self.root = root
        self.settings = standin.load_settings(root, NAME, DEFAULT_SETTINGS)
        self.paused = self.settings["paused"]
        self.path = root + FIFO
        self.journal = standin.Journal(root, NAME)
        self.ctl = standin.ControlSocket(root, NAME, self.control)
        self.fd = None
        self.pending = b""  # a first byte whose second has not come yet
        self.words = 0

    def start(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.lexists(self.path) and not stat.S_ISFIFO(os.lstat(self.path).st_mode):
            raise SystemExit("%s: %s exists and is not a FIFO" % (NAME, self.path))
        if not os.path.lexists(self.path):
            os.mkfifo(self.path, 0o600)
        # Read-write, so that the open does not wait for the camera and its going never reads as
        # end-of-file.
        self.fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        self.ctl.open()
        self.journal.write("start", pid=os.getpid(), fifo=FIFO, paused=self.paused)

    def cleanup(self):
        if self.fd is not None:
            standin.remove_files([self.path])
        self.ctl.close()
        if self.pending:
            self.journal.write("partial", bytes=self.pending.hex())
        self.journal.write("stop", words=self.words)

    def control(self, line):
        words = line.split()
        if words == ["ping"]:
            return "ok"
        if words == ["pause"]:
            self.paused = True
            self.journal.write("pause")
            return "ok"
        if words == ["resume"]:
            self.paused = False
            self.journal.write("resume")
            return "ok"
        raise ValueError("unknown command %r (ping, pause, resume)" % line.strip())

    def take(self, data):
        data = self.pending + data
        whole = len(data) - len(data) % WORD
        for at in range(0, whole, WORD):
            value = int.from_bytes(data[at:at + WORD], "little")
            self.words += 1
            self.journal.write("word", value=value, hex="0x%04x" % value,
                               bits=[b for b in range(16) if value >> b & 1])
        self.pending = data[whole:]

    def run(self):
        while True:
            watch = self.ctl.sockets() + ([] if self.paused else [self.fd])
            ready, _, _ = select.select(watch, [], [])
            for r in ready:
                if self.ctl.serve(r):
                    continue
                if r == self.fd and not self.paused:
                    try:
                        self.take(os.read(self.fd, 4096))
                    except BlockingIOError:
                        pass


if __name__ == "__main__":
    sys.exit(standin.main(NAME, sys.argv[1:], LedService))
