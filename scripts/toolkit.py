"""What the tools of scripts/ share: their one error path, the build step, and the relay
between the user's terminal and a console."""
import os
import select
import subprocess
import sys
import termios
import tty

import targets

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Failure(Exception):
    """What ends a tool: reported once, as "TOOL: text", never as a traceback."""


def fail(text):
    raise Failure(text)


def run(tool, main, *args):
    """Calls main(*args) and exits with its status; a Failure is the tool's message and 1."""
    try:
        status = main(*args)
    except Failure as e:
        sys.stderr.write(f"{tool}: {e}\n")
        status = 1
    sys.exit(status)


def build_tree(name):
    """Configures and builds build/NAME as the presets do, with the toolchain file of the
    target's row (cmake/TRIPLET.cmake), so a target needs no preset; returns the directory."""
    try:
        rows = targets.read()
    except targets.TableError as e:
        fail(str(e))
    if name not in rows:
        fail(f"no target {name} in {targets.TABLE}")
    target = rows[name]
    build = f"{ROOT}/build/{name}"
    configure = ["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=MinSizeRel"]
    if target.emulated:
        configure += [f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/{target.triplet}.cmake", "-DQV_UNIT_TESTS=OFF"]
    for step in (configure, ["cmake", "--build", build]):
        r = subprocess.run(step, cwd=ROOT, capture_output=True, text=True)
        if r.returncode != 0:
            sys.stderr.write(r.stdout + r.stderr)
            fail(f"{' '.join(step)} failed")
    return build


class RawTerminal:
    """The user's terminal in raw mode while the block runs (when it is one), as it was after."""

    def __init__(self, fd=0):
        self.fd = fd
        self.saved = termios.tcgetattr(fd) if os.isatty(fd) else None

    def raw(self):
        if self.saved is not None:
            tty.setraw(self.fd)

    def restore(self):
        if self.saved is not None:
            termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)

    def __enter__(self):
        self.raw()
        return self

    def __exit__(self, *exc):
        self.restore()


def relay_console(master, key, on_key, running=None, errors=None, hangup=None, end_of_input_ends=False):
    """Copies the user's keys (standard input) to a console's master and its output to
    standard output until running() is false, the console fails, or hangup becomes
    readable. The key is never typed: on_key() is called for it, and when that returns
    true the relay ends after what came before the key. errors: a descriptor whose output
    goes to the terminal too, its lines ended for a raw one. At the end of input the relay
    ends (end_of_input_ends) or the console runs on without it."""
    stdin, stdout = sys.stdin.fileno(), sys.stdout.fileno()
    sources = [master, stdin] + [fd for fd in (errors, hangup) if fd is not None]
    while running is None or running():
        try:
            ready, _, _ = select.select(sources, [], [], 0.2)
        except InterruptedError:
            continue
        if hangup is not None and hangup in ready:
            return
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                if fd == master:
                    return
                data = b""
            if fd == stdin:
                if not data:
                    if end_of_input_ends:
                        return
                    sources.remove(stdin)
                    continue
                if key in data:
                    if on_key():
                        os.write(master, data.split(key)[0])
                        return
                    data = data.replace(key, b"")
                if data:
                    os.write(master, data)
            elif fd == errors:
                if data:
                    os.write(stdout, data.replace(b"\n", b"\r\n"))
                else:
                    sources.remove(errors)
            elif data:
                os.write(stdout, data)
