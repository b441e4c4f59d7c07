"""What the lab's modules share: its error, its processes, a namespace entered for a call."""
import os
import signal
import subprocess
import sys

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(SCRIPTS)
if SCRIPTS not in sys.path:
    sys.path.insert(0, SCRIPTS)
import rootboot  # noqa: E402
from toolkit import Failure  # noqa: E402

libc = rootboot.libc
CLONE_NEWUSER, CLONE_NEWNET = 0x10000000, 0x40000000


class LabError(Failure):
    """What stops a lab from being made; its text is the message."""


def spawn(command, then=None, **kw):
    """A process that dies with the lab; then() runs in it before the command."""
    def prepare():
        libc.prctl(rootboot.PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if then:
            then()
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(command, preexec_fn=prepare, **kw)


def in_netns(pid, make):
    """Calls make() in the network namespace of process pid."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    theirs = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        rootboot.check(libc.setns(theirs, CLONE_NEWNET), "setns")
        try:
            return make()
        finally:
            rootboot.check(libc.setns(own, CLONE_NEWNET), "setns")
    finally:
        os.close(own)
        os.close(theirs)


def columns(rows):
    """Rows of words as left-aligned columns."""
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "".join("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() + "\n" for r in rows)
