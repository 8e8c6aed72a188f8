#!/usr/bin/python3
"""Host stand-in of the camera's command server.

It owns the FIFOs "$ZEL_ROOT/tmp/zelSystemServerR" (requests) and "$ZEL_ROOT/tmp/zelSystemServerW"
(replies), reads 1200-byte request records, journals every command and answers with reply records.
Commands are never given to a shell: file operations are modelled on paths inside ZEL_ROOT only,
mkfs empties the medium's directory under the root, sync flushes what changed under the root, and commands
that would change the host (reboot, mount, ifconfig, date, writes under /proc ...) are recorded only.
A command it does not model is answered as failed and journalled as unknown (status 127). Tests script
the answers through the control socket; tools/command_server/zel_command.py sends one command by hand.
See README.md beside this file.
"""

import glob
import json
import os
import select
import shlex
import shutil
import stat
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import standin  # noqa: E402
from standin import now_ms  # noqa: E402

NAME = "command_server"

MSG_HEAD = 0xF0E0E0D0
MSG_HEAD_BYTES = struct.pack("<I", MSG_HEAD)
PKT_HEAD = 0xF1E1E1D1
RECORD = 1200
HDR = struct.Struct("<IIII")
PKT_TEXT = 96
PKT_SIZE = 4 + PKT_TEXT
MAX_PKTS = (RECORD - HDR.size) // PKT_SIZE
FLAG_FAILED = 2
FLAG_WANT_REPLY = 4
SYNC_MARGIN_NS = 1_000_000_000

DEFAULT_SETTINGS = {
    # Storage devices and the medium directory (board paths, placed under the root) that mkfs empties.
    "media": {"/dev/sda1": "/mnt/udisk/", "/dev/nvme0n1p1": "/mnt/cf_card/"},
    # Programs that are only recorded and answered as successful.
    "recordOnly": ["reboot", "mount", "umount", "ifconfig", "route", "date", "hwclock"],
    # Take absolute paths outside the root for board paths and place them under the root (as the
    # programs' path root does), instead of refusing them. Escapes through ".." or links stay refused.
    "boardPaths": False,
    # Answer to a command that is not modelled: "fail" (flag 2) or "ok" (flag 0, no lines); either way
    # it is journalled as unknown, status 127.
    "unknown": "fail",
    # Delay of every reply, and the longest a held reply waits for "release".
    "replyDelayMs": 0,
    "holdLimitMs": 60000,
    # Script rules in force from the start (the same objects as the control command "script").
    "rules": [],
}

RESULT_FAILS = ("failed", "refused", "unknown")
# The shell's exit status each result stands for, in the journal.
RESULT_STATUS = {"ok": 0, "recorded": 0, "failed": 1, "refused": 1, "unknown": 127}


class Refused(Exception):
    """The command names something outside ZEL_ROOT."""


class Failed(Exception):
    """The modelled command failed, as the real one would."""


class Shell:
    """Runs the few commands the cameras send, as models confined to the root."""

    def __init__(self, root, settings):
        self.root = root
        self.rootreal = os.path.realpath(root)
        self.settings = settings
        self._synced_ns = 0  # start of the last sync: the first one flushes the whole root

    # ---- paths -------------------------------------------------------------------------------

    def _under_root(self, real):
        return real.startswith(self.rootreal + os.sep)

    def board_path(self, word):
        """Whether an absolute word outside the root is a board path to place under it: any with
        boardPaths, else a medium's directory and what lies in it (the cameras count its pictures
        there, as mkfs empties it)."""
        if word == self.root or word.startswith(self.root + "/"):
            return False
        if self.settings["boardPaths"]:
            return True
        media = [m.rstrip("/") for m in self.settings["media"].values()]
        return any(word == m or word.startswith(m + "/") for m in media)

    def path(self, word):
        """The path a word names, refused unless it and what it points to lie inside the root."""
        if not word.startswith("/"):
            raise Refused("not an absolute path: " + word)
        if self.board_path(word):
            word = self.root + word
        trimmed = word.rstrip("/") or "/"
        parent = os.path.realpath(os.path.dirname(trimmed))
        candidate = os.path.join(parent, os.path.basename(trimmed))
        if not self._under_root(candidate) or not self._under_root(os.path.realpath(candidate)):
            raise Refused("outside ZEL_ROOT: " + word)
        return candidate

    def expand(self, words):
        out = []
        for w in words:
            if not any(c in w for c in "*?["):
                out.append(w)
                continue
            # A board path's pattern is matched under the root, and its matches stay board paths.
            board = w.startswith("/") and self.board_path(w)
            matches = sorted(glob.glob(self.root + w if board else w))
            if board:
                matches = [m[len(self.root):] for m in matches]
            out.extend(matches if matches else [w])
        return out

    def unrooted(self, path):
        if path == self.root or path.startswith(self.root + "/"):
            return path[len(self.root):] or "/"
        return path

    # ---- whole command lines -----------------------------------------------------------------

    def run(self, text):
        """(result, output lines, note) of a command line; result is ok, recorded, unknown, failed
        or refused."""
        try:
            lex = shlex.shlex(text, posix=True, punctuation_chars=True)
            lex.whitespace_split = True
            tokens = list(lex)
        except ValueError as e:
            return "failed", [], "cannot parse: %s" % e
        if not tokens:
            return "failed", [], "empty command"
        result, lines, note = "ok", [], ""
        joiner = None
        for op, part in self._sequence(tokens):
            if joiner == "&&" and result in RESULT_FAILS:
                break
            if joiner == "||" and result not in RESULT_FAILS:
                break
            try:
                result, lines, note = self._pipeline(part)
            except Refused as e:
                return "refused", [], str(e)
            except Failed as e:
                result, lines, note = "failed", [], str(e)
            except (ValueError, IndexError, OSError) as e:
                # A malformed argument fails the command as it would on the board; the server goes on.
                result, lines, note = "failed", [], "%s: %s" % (type(e).__name__, e)
            joiner = op
        return result, lines, note

    def _sequence(self, tokens):
        part = []
        for t in tokens:
            if t in (";", "&&", "||"):
                if part:
                    yield t, part
                part = []
            else:
                part.append(t)
        if part:
            yield None, part

    def _pipeline(self, tokens):
        stages, stage = [], []
        for t in tokens:
            if t == "|":
                stages.append(stage)
                stage = []
            else:
                stage.append(t)
        stages.append(stage)
        redirect = None
        last = stages[-1]
        for i, t in enumerate(last):
            if t in (">", ">>"):
                if i + 2 != len(last):
                    raise Failed("unsupported redirection")
                redirect = (t, last[i + 1])
                stages[-1] = last[:i]
                break
        lines, result = [], "ok"
        for n, words in enumerate(stages):
            if not words or any(w in ("<", "&", ">&", "<&", "(", ")") or w.startswith(("<", ">")) for w in words):
                return self._unknown("unsupported shell syntax")
            try:
                result, lines = self._stage(words, lines)
            except Failed:
                # As in a shell, a stage that fails before the last one (grep without a match) only
                # passes nothing on: "ls | grep x | wc -l" prints 0 and the last stage's status counts.
                if n + 1 == len(stages):
                    raise
                result, lines = "failed", []
            if result == "unknown":
                return self._unknown("not modelled: " + words[0])
        if redirect is not None:
            result = self._write(redirect[0] == ">>", redirect[1], lines, result)
            lines = []
        return result, lines, ""

    def _unknown(self, note):
        return "unknown", [], note

    def _write(self, append, target, lines, result):
        text = "".join(line + "\n" for line in lines)
        if target == "/dev/null":
            return result
        if target == "/proc" or target.startswith("/proc/"):
            # The host's /proc is never written: the value is mirrored under the root for tests.
            mirror = self.root + target
            os.makedirs(os.path.dirname(mirror), exist_ok=True)
            with open(mirror, "a" if append else "w") as f:
                f.write(text)
            return "recorded"
        path = self.path(target)
        try:
            with open(path, "a" if append else "w") as f:
                f.write(text)
        except OSError as e:
            raise Failed("%s: %s" % (target, e.strerror))
        return result

    # ---- single programs ---------------------------------------------------------------------

    def _stage(self, words, stdin):
        prog, args = os.path.basename(words[0]), words[1:]
        if prog in self.settings["recordOnly"]:
            return "recorded", []
        if prog == "mkfs" or prog.startswith("mkfs."):
            return self._mkfs(args)
        handler = getattr(self, "_cmd_" + prog, None)
        if handler is None:
            return "unknown", []
        return handler(args, stdin)

    @staticmethod
    def _flags(args, allowed):
        flags, rest = set(), []
        for a in args:
            if a.startswith("-") and len(a) > 1 and not rest:
                for c in a[1:]:
                    if c not in allowed:
                        raise Failed("unsupported option -" + c)
                    flags.add(c)
            else:
                rest.append(a)
        return flags, rest

    def _cmd_sync(self, args, stdin):
        """The board's sync flushes the camera's own storage. The root shares its file system with the
        rest of the host, whose dirty data (a build, another run) held a sync of the whole file system
        for seconds on a busy disk, past the programs' one-second wait for the reply; so only what
        changed under the root since the last sync is flushed, files and the directories holding
        them."""
        started = time.time_ns()
        # Timestamps come from a coarse clock: a change just before the last sync's start may carry
        # an earlier time than the change itself, so a margin is flushed again.
        since = self._synced_ns - SYNC_MARGIN_NS
        for top, _dirs, files in os.walk(self.root):
            for path in [top] + [os.path.join(top, name) for name in files]:
                try:
                    st = os.lstat(path)
                    if st.st_ctime_ns < since or not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
                        continue
                    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
                except FileNotFoundError:
                    continue  # removed since it was listed
                except OSError as e:
                    raise Failed("sync %s: %s" % (path, e.strerror))
                try:
                    os.fsync(fd)
                except OSError as e:
                    raise Failed("sync %s: %s" % (path, e.strerror))
                finally:
                    os.close(fd)
        self._synced_ns = started
        return "ok", []

    def _mkfs(self, args):
        devices = [a for a in args if a.startswith("/")]
        if not devices:
            raise Failed("mkfs without a device")
        device = self.unrooted(devices[-1])
        medium = self.settings["media"].get(device)
        if medium is None:
            raise Failed("unknown storage device " + device)
        directory = self.root + "/" + medium.strip("/")
        os.makedirs(directory, exist_ok=True)
        for entry in os.listdir(directory):
            p = os.path.join(directory, entry)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)
        return "ok", []

    def _cmd_true(self, args, stdin):
        return "ok", []

    def _cmd_false(self, args, stdin):
        raise Failed("false")

    def _cmd_mkdir(self, args, stdin):
        flags, paths = self._flags(args, "p")
        if not paths:
            raise Failed("mkdir: missing operand")
        for w in paths:
            p = self.path(w)
            try:
                if "p" in flags:
                    os.makedirs(p, exist_ok=True)
                else:
                    os.mkdir(p)
            except OSError as e:
                raise Failed("mkdir %s: %s" % (w, e.strerror))
        return "ok", []

    def _cmd_rm(self, args, stdin):
        flags, paths = self._flags(args, "frR")
        force, recursive = "f" in flags, bool(flags & {"r", "R"})
        targets = [(w, self.path(w)) for w in self.expand(paths)]
        failed = None
        for w, p in targets:
            if not os.path.lexists(p):
                if not force:
                    failed = "rm %s: no such file or directory" % w
                continue
            if os.path.isdir(p) and not os.path.islink(p):
                if not recursive:
                    failed = "rm %s: is a directory" % w
                    continue
                shutil.rmtree(p)
            else:
                os.unlink(p)
        if failed:
            raise Failed(failed)
        return "ok", []

    def _targets(self, args, allowed, verb):
        flags, words = self._flags(args, allowed)
        if len(words) < 2:
            raise Failed(verb + ": missing operand")
        dst_word = words[-1]
        dst = self.path(dst_word)
        srcs = [(w, self.path(w)) for w in self.expand(words[:-1])]
        if len(srcs) > 1 and not os.path.isdir(dst):
            raise Failed("%s: target %s is not a directory" % (verb, dst_word))
        pairs = []
        for w, s in srcs:
            if not os.path.lexists(s):
                raise Failed("%s %s: no such file or directory" % (verb, w))
            target = os.path.join(dst, os.path.basename(s)) if os.path.isdir(dst) else dst
            pairs.append((w, s, self.path(target)))
        return flags, pairs

    def _cmd_mv(self, args, stdin):
        _, pairs = self._targets(args, "f", "mv")
        for w, s, t in pairs:
            try:
                shutil.move(s, t)
            except OSError as e:
                raise Failed("mv %s: %s" % (w, e.strerror))
        return "ok", []

    def _cmd_cp(self, args, stdin):
        flags, pairs = self._targets(args, "frRap", "cp")
        for w, s, t in pairs:
            try:
                if os.path.isdir(s) and not os.path.islink(s):
                    if not flags & {"r", "R", "a"}:
                        raise Failed("cp %s: is a directory" % w)
                    shutil.copytree(s, t, symlinks=True, dirs_exist_ok=True)
                else:
                    shutil.copyfile(s, t, follow_symlinks=True)
            except OSError as e:
                raise Failed("cp %s: %s" % (w, e.strerror))
        return "ok", []

    def _cmd_touch(self, args, stdin):
        _, paths = self._flags(args, "c")
        for w in paths:
            p = self.path(w)
            try:
                with open(p, "a"):
                    pass
                os.utime(p)
            except OSError as e:
                raise Failed("touch %s: %s" % (w, e.strerror))
        return "ok", []

    def _cmd_echo(self, args, stdin):
        if args and args[0] in ("-n", "-e"):
            args = args[1:]
        return "ok", [" ".join(args)]

    def _read(self, words):
        lines = []
        for w in words:
            p = self.path(w)
            try:
                with open(p, errors="replace") as f:
                    lines.extend(f.read().splitlines())
            except OSError as e:
                raise Failed("%s: %s" % (w, e.strerror))
        return lines

    def _cmd_cat(self, args, stdin):
        return "ok", self._read(args) if args else list(stdin)

    def _ls_line(self, path, name, long):
        if not long:
            return name
        st = os.lstat(path)
        return "%s 1 root root %8d Jan  1 00:00 %s" % (stat.filemode(st.st_mode), st.st_size, name)

    def _ls_dir(self, shown, path, flags, out, header):
        entries = sorted(e for e in os.listdir(path) if "a" in flags or not e.startswith("."))
        if header:
            out.append(shown + ":")
        if "l" in flags:
            out.append("total %d" % len(entries))
        out.extend(self._ls_line(os.path.join(path, e), e, "l" in flags) for e in entries)
        if "R" in flags:
            for e in entries:
                p = os.path.join(path, e)
                if os.path.isdir(p) and not os.path.islink(p):
                    out.append("")
                    self._ls_dir(shown.rstrip("/") + "/" + e, p, flags, out, True)

    def _cmd_ls(self, args, stdin):
        flags, words = self._flags(args, "lRa1")
        if not words:
            raise Failed("ls: no path")
        out = []
        for w in self.expand(words):
            p = self.path(w)
            if not os.path.lexists(p):
                raise Failed("ls %s: no such file or directory" % w)
            if os.path.isdir(p):
                self._ls_dir(w, p, flags, out, "R" in flags or len(words) > 1)
            else:
                out.append(self._ls_line(p, w, "l" in flags))
        return "ok", out

    def _cmd_grep(self, args, stdin):
        import re

        flags, words = self._flags(args, "vciEF")
        if not words:
            raise Failed("grep: no pattern")
        pattern = re.escape(words[0]) if "F" in flags else words[0]
        try:
            rx = re.compile(pattern, re.IGNORECASE if "i" in flags else 0)
        except re.error as e:
            raise Failed("grep: %s" % e)
        lines = self._read(words[1:]) if len(words) > 1 else stdin
        hits = [line for line in lines if bool(rx.search(line)) != ("v" in flags)]
        if "c" in flags:
            return "ok", [str(len(hits))]
        if not hits:
            raise Failed("grep: no match")
        return "ok", hits

    def _cmd_wc(self, args, stdin):
        flags, words = self._flags(args, "l")
        if "l" not in flags:
            raise Failed("wc: only -l is modelled")
        lines = self._read(words) if words else stdin
        return "ok", [str(len(lines))]

    def _head_tail(self, args, stdin, take):
        count, words, rest = 10, list(args), []
        while words:
            w = words.pop(0)
            if w == "-n" and words:
                count = int(words.pop(0))
            elif w.startswith("-n"):
                count = int(w[2:])
            else:
                rest.append(w)
        lines = self._read(rest) if rest else stdin
        return "ok", take(lines, count)

    def _cmd_head(self, args, stdin):
        return self._head_tail(args, stdin, lambda lines, n: lines[:n])

    def _cmd_tail(self, args, stdin):
        return self._head_tail(args, stdin, lambda lines, n: lines[-n:] if n else [])


class Rule:
    """One scripted answer; see README.md for the fields."""

    FIELDS = {"cmd", "prefix", "times", "run", "flag", "lines", "reply", "delayMs", "hold", "stale", "head",
              "pktHead", "pktNum"}

    def __init__(self, fields):
        if not isinstance(fields, dict):
            raise ValueError("a rule is a JSON object")
        unknown = set(fields) - self.FIELDS
        if unknown:
            raise ValueError("unknown rule fields: " + ", ".join(sorted(unknown)))
        self.fields = fields
        self.left = int(fields.get("times", 1))

    def matches(self, cmd):
        if "cmd" in self.fields and cmd != self.fields["cmd"]:
            return False
        if "prefix" in self.fields and not cmd.startswith(self.fields["prefix"]):
            return False
        return True

    def get(self, key, default=None):
        return self.fields.get(key, default)


class Pending:
    def __init__(self, records, req_id, due, held):
        self.records = records
        self.req_id = req_id
        self.due = due
        self.held = held


class Server:
    def __init__(self, root):
        self.root = root
        os.makedirs(os.path.join(root, "tmp"), exist_ok=True)
        self.settings = standin.load_settings(root, NAME, DEFAULT_SETTINGS)
        self.rules = [Rule(r) for r in self.settings["rules"]]
        self.journal = standin.Journal(root, NAME)
        self.shell = Shell(root, self.settings)
        self.req_path = os.path.join(root, "tmp", "zelSystemServerR")
        self.rep_path = os.path.join(root, "tmp", "zelSystemServerW")
        self.ctl = standin.ControlSocket(root, NAME, self.control, after_line=self.process_input)
        self.inbuf = b""
        self.pending = None
        self.owned = []

    # ---- set-up and tear-down ----------------------------------------------------------------

    def _fifo(self, path):
        if os.path.lexists(path) and not stat.S_ISFIFO(os.lstat(path).st_mode):
            raise SystemExit("%s: %s exists and is not a FIFO" % (NAME, path))
        if not os.path.lexists(path):
            os.mkfifo(path, 0o600)
        os.chmod(path, 0o600)
        self.owned.append(path)
        # Read-write, so that neither open waits for the camera and the camera's going never ends
        # a read with end-of-file.
        return os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)

    def start(self):
        self.rfd = self._fifo(self.req_path)
        self.wfd = self._fifo(self.rep_path)
        self.ctl.open()
        self.journal.write("start", pid=os.getpid())

    def cleanup(self):
        standin.remove_files(self.owned)
        self.ctl.close()
        self.journal.write("stop")

    # ---- records -----------------------------------------------------------------------------

    @staticmethod
    def record(req_id, flag, lines, head=MSG_HEAD, pkt_head=PKT_HEAD, pkt_num=None):
        lines = lines[:MAX_PKTS]
        body = bytearray(RECORD)
        HDR.pack_into(body, 0, head, req_id & 0xFFFFFFFF, flag, len(lines) if pkt_num is None else pkt_num)
        for i, line in enumerate(lines):
            off = HDR.size + i * PKT_SIZE
            struct.pack_into("<I", body, off, pkt_head)
            text = line.encode("utf-8", errors="replace")[:PKT_TEXT]
            body[off + 4:off + 4 + len(text)] = text
        return bytes(body)

    def send(self, data, **fields):
        try:
            os.write(self.wfd, data)
            self.journal.write("reply", **fields)
        except BlockingIOError:
            self.journal.write("reply-dropped", **fields)

    # ---- requests ----------------------------------------------------------------------------

    def take_rule(self, cmd):
        for rule in self.rules:
            if rule.matches(cmd):
                if rule.left == 1:
                    self.rules.remove(rule)
                elif rule.left > 1:
                    rule.left -= 1
                return rule
        return None

    def handle(self, raw):
        _, req_id, flag, _ = HDR.unpack_from(raw, 0)
        text = raw[HDR.size + 4:HDR.size + PKT_SIZE].split(b"\0", 1)[0].decode("utf-8", errors="replace")
        want = bool(flag & FLAG_WANT_REPLY)
        rule = self.take_rule(text)
        scripted = rule is not None and ("flag" in rule.fields or "lines" in rule.fields)
        run = rule.get("run", not scripted) if rule else True
        if run:
            result, lines, note = self.shell.run(text)
        else:
            result, lines, note = "scripted", [], ""
        failed = result in RESULT_FAILS and not (result == "unknown" and self.settings["unknown"] == "ok")
        reply_flag = FLAG_FAILED if failed else 0
        if rule is not None:
            reply_flag = int(rule.get("flag", reply_flag))
            lines = [str(line) for line in rule.get("lines", lines)]
        status = RESULT_STATUS.get(result, 1 if reply_flag & FLAG_FAILED else 0)
        self.journal.write("command", id=req_id, cmd=text, wantReply=want, result=result, status=status,
                           flag=reply_flag, output="\n".join(lines), note=note, scripted=rule is not None)
        if not want:
            return
        records = []
        for k in range(int(rule.get("stale", 0)) if rule else 0, 0, -1):
            records.append((self.record(req_id - k, 0, []), {"id": (req_id - k) & 0xFFFFFFFF, "stale": True}))
        if rule is None or rule.get("reply", True):
            rec = self.record(req_id, reply_flag, lines,
                              head=int(rule.get("head", MSG_HEAD)) if rule else MSG_HEAD,
                              pkt_head=int(rule.get("pktHead", PKT_HEAD)) if rule else PKT_HEAD,
                              pkt_num=rule.get("pktNum") if rule else None)
            records.append((rec, {"id": req_id, "flag": reply_flag, "lines": min(len(lines), MAX_PKTS)}))
        if not records:
            return
        delay = float(rule.get("delayMs", self.settings["replyDelayMs"])) if rule else self.settings["replyDelayMs"]
        held = bool(rule.get("hold", False)) if rule else False
        if held:
            delay = self.settings["holdLimitMs"]
        if delay <= 0:
            for rec, fields in records:
                self.send(rec, **fields)
        else:
            self.pending = Pending(records, req_id, now_ms() + delay, held)

    def deliver(self):
        for rec, fields in self.pending.records:
            self.send(rec, **fields)
        self.pending = None

    def skip(self, count, reason):
        self.journal.write("skipped", bytes=count, reason=reason)
        self.inbuf = self.inbuf[count:]

    def process_input(self):
        # One request at a time, as the real server runs them: the next waits for this one's reply.
        # Bytes that are no request record are skipped up to the next record head, so that one stray
        # write never puts the records after it out of step.
        while self.pending is None and self.inbuf:
            at = self.inbuf.find(MSG_HEAD_BYTES)
            if at != 0:
                # Without a head, the last bytes may be the start of one still arriving.
                count = at if at > 0 else len(self.inbuf) - min(len(self.inbuf), len(MSG_HEAD_BYTES) - 1)
                if count == 0:
                    return
                self.skip(count, "no request head")
                continue
            if len(self.inbuf) < RECORD:
                return
            _, req_id, _, pkt_num = HDR.unpack_from(self.inbuf, 0)
            pkt_head = struct.unpack_from("<I", self.inbuf, HDR.size)[0]
            if pkt_num < 1 or pkt_head != PKT_HEAD:
                following = self.inbuf.find(MSG_HEAD_BYTES, 1)
                self.skip(following if 0 < following < RECORD else RECORD,
                          "bad request record (id %d, pktNum %d, packet head %#x)" % (req_id, pkt_num, pkt_head))
                continue
            raw, self.inbuf = self.inbuf[:RECORD], self.inbuf[RECORD:]
            self.handle(raw)

    # ---- control -----------------------------------------------------------------------------

    def control(self, line):
        word, _, rest = line.strip().partition(" ")
        rest = rest.strip()
        if word == "ping":
            return "ok"
        if word == "script":
            self.rules.append(Rule(json.loads(rest)))
        elif word in ("fail", "silent", "stale", "hold"):
            fields = {"fail": {"flag": FLAG_FAILED}, "silent": {"reply": False}, "stale": {"stale": 1},
                    "hold": {"hold": True}}[word]
            if rest:
                fields["prefix"] = rest
            self.rules.append(Rule(fields))
        elif word == "release":
            # A release before the reply is held would be lost, and the reply would then wait its whole
            # hold: refused, so that the caller waits for the command first.
            if self.pending is None:
                raise ValueError("nothing is held")
            self.pending.due = now_ms()
        elif word == "clear":
            self.rules = []
        elif word == "inject":
            self.inject(rest.split())
        else:
            raise ValueError("unknown command: " + word)
        return "ok"

    def inject(self, words):
        kind = words[0] if words else ""
        if kind == "short":
            self.send(b"\xd0\xe0\xe0\xf0\0\0\0\0", injected="short")
        elif kind == "badhead":
            self.send(self.record(0, 0, [], head=0), injected="badhead")
        elif kind == "reply" and len(words) >= 2:
            flag = int(words[2]) if len(words) > 2 else 0
            self.send(self.record(int(words[1]), flag, words[3:]), injected="reply", id=int(words[1]), flag=flag)
        else:
            raise ValueError("inject short | badhead | reply <id> [flag [lines...]]")

    # ---- main loop ---------------------------------------------------------------------------

    def run(self):
        while True:
            timeout = None
            watch = self.ctl.sockets()
            if self.pending is not None:
                timeout = max(0.0, (self.pending.due - now_ms()) / 1000.0)
            elif len(self.inbuf) < RECORD:
                watch.append(self.rfd)
            ready, _, _ = select.select(watch, [], [], timeout)
            if self.pending is not None and now_ms() >= self.pending.due:
                self.deliver()
            for r in ready:
                if self.ctl.serve(r):
                    continue
                if r == self.rfd:
                    try:
                        self.inbuf += os.read(self.rfd, 65536)
                    except BlockingIOError:
                        pass
            self.process_input()


if __name__ == "__main__":
    sys.exit(standin.main(NAME, sys.argv[1:], Server))
