"""What this host sustains now, measured just before a flight, and the time scale chosen from it.

The programs' line source, capture and picture writers run in real time at the time scale: on a host
slower or busier than the one a fixed table was measured on they fall behind and lose data. So the
simulation measures, in the run directory and on the cores this process may use, how fast synced
writes of the camera's own blocks (a line, a band picture) go and how much of its cores a busy loop
gets, and scales the program's clock to what is left, with a margin.
"""

import os
import resource
import subprocess
import sys
import time

# Use half of what the host showed: the program's own threads, the stand-ins and the readers share it.
MARGIN = 0.5
# The time scales offered, fastest first; a chosen scale is rounded down to one of them.
SCALES = [5, 4, 3, 2, 1.5, 1, 0.8, 0.6, 0.5, 0.4, 0.3, 0.25, 0.2, 0.15, 0.1, 0.08, 0.06, 0.05]
# A busy loop's share of its cores at which the host counts as idle (interrupts and the odd daemon).
FULL_SHARE = 0.9
# Bytes written at most while measuring, so that a fast disk is not filled for the sake of a number.
WRITE_CAP = 256 << 20
SPIN = "import time\nend = time.monotonic() + %f\nwhile time.monotonic() < end:\n    pass\n"


def cores():
    """The cores this process may run on (taskset, cgroups), not the machine's count."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def synced_writes(directory, block, seconds=2.0):
    """Blocks of block bytes a second that this host writes into directory, each synced to the disk
    (fdatasync) as the camera's writers sync theirs."""
    path = os.path.join(directory, ".host-measure")
    data = b"\x55" * block
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    written = 0
    start = time.monotonic()
    try:
        while True:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fdatasync(fd)
            written += block
            elapsed = time.monotonic() - start
            if elapsed >= seconds or written >= WRITE_CAP:
                return written / block / elapsed
    finally:
        os.close(fd)
        os.unlink(path)


def cpu_share(seconds=1.0):
    """The share (0 to 1) of its cores that busy loops, one a core, got: what the host's other work
    leaves."""
    n = cores()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    loops = [subprocess.Popen([sys.executable, "-c", SPIN % seconds]) for _ in range(n)]
    for p in loops:
        p.wait()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return max(0.01, min(1.0, used / (n * wall)))


def round_down(scale):
    return next((x for x in SCALES if x <= scale), SCALES[-1])


def choose(default, block, per_second, directory):
    """(time scale, the line that says why) for a program that writes per_second blocks of block bytes
    a second at time scale 1 and keeps up at the default on idle cores."""
    writes = synced_writes(directory, block)
    share = cpu_share()
    by_writes = writes * MARGIN / per_second
    by_cpu = default * min(1.0, share / FULL_SHARE)
    scale = round_down(min(default, by_writes, by_cpu))
    why = ("this host wrote %.0f synced blocks of %.1f MB a second into the run directory (the survey needs "
           "up to %g a second at time scale 1) and left %.0f%% of its %d core%s to a busy loop: time scale %g "
           "(default %g)" % (writes, block / 1e6, per_second, share * 100, cores(), "" if cores() == 1 else "s",
                             scale, default))
    return scale, why
