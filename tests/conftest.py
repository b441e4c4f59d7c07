"""Shared fixtures for the black-box suite.

The suite runs the built executable the way users reach it: through links named after
its applets, in a directory of its own. QUIVER names the executable, QUIVER_TARGET says
which build it is: "native", or one of the router targets of cmake/targets.txt, whose
executable runs under qemu user emulation: through the kernel's binfmt handler for qemu
when one is registered, else through qemu directly; tests that need the executable to
re-execute itself say so with the `reexec` marker.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# The tools' modules the tests share: firmware images, roots, the table of targets.
sys.path.insert(0, str(ROOT / "scripts"))
import roots  # noqa: E402
import targets  # noqa: E402
EXE = Path(os.environ.get("QUIVER", ROOT / "build" / "native" / "quiver")).resolve()
TARGET = os.environ.get("QUIVER_TARGET", "native")

# The targets are the rows of cmake/targets.txt: name, Debian's triplet (the C library qemu
# loads it with is in /usr/TRIPLET), qemu, ELF class, byte order and machine, PIE default.

TARGETS = targets.read()
assert TARGET in TARGETS, f"QUIVER_TARGET={TARGET}: no such target in {targets.TABLE}"
BUILD_TARGET = TARGETS[TARGET]
EMULATED = BUILD_TARGET.emulated
# The MIPS targets have signal numbers, ioctl numbers and structure layouts of their own.
IS_MIPS = BUILD_TARGET.machine == targets.EM_MIPS
# The byte order of the executable's machine, for struct.
BYTE_ORDER = ">" if BUILD_TARGET.order == "big" else "<"
WORD_BITS = BUILD_TARGET.bits
QEMU = (shutil.which(BUILD_TARGET.qemu_program) or f"/usr/bin/{BUILD_TARGET.qemu_program}") if EMULATED else None
LD_PREFIX = BUILD_TARGET.ld_prefix if EMULATED else "/usr/mips-linux-gnu"
# Programs the tests start (helpers, re-executions, a shell's children) find the guest's
# loader and C library the same way.
os.environ["QEMU_LD_PREFIX"] = LD_PREFIX
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def all_applet_names():
    text = (ROOT / "core" / "applets.def").read_text()
    return re.findall(r'^APPLET\("([^"]+)"', text, re.M)


def applet_names():
    """The applets of this build, in table order."""
    return [n for n in all_applet_names() if n in BUILT]


def binfmt_handler():
    """The text of the enabled binfmt handler for this build's target, or None."""
    return roots.binfmt_handler(EXE) if EMULATED else None


DIRECT = not EMULATED or binfmt_handler() is not None


def root_libraries():
    """What the executable needs in a root of its own, as (source, path inside) pairs: for an
    emulated build the cross C library in the router's place (the binfmt handler opened qemu
    at registration, so qemu runs in there too), else what ldd lists."""
    return roots.libraries(EXE, BUILD_TARGET.triplet if EMULATED else None)


def pytest_configure(config):
    config.addinivalue_line("markers", "reexec: needs the executable to re-execute itself")
    config.addinivalue_line("markers", "native_only: cannot run under user emulation")
    config.addinivalue_line("markers", "root: needs root (namespaces, mounts)")


# Every boot and lab removes the cgroups a killed one left (scripts/limits.py): the modules
# that start them share a worker, so that none removes what another's test left on purpose.
WORKER_GROUPS = {"test_boot": "boots", "test_lab": "boots"}


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    for item in items:
        # Under xdist's loadgroup, a module whose tests share module-wide state (a booted
        # lab, a set of users, roots) runs on one worker, in order; other tests spread.
        defs = getattr(item, "_fixtureinfo", None)
        name = item.module.__name__
        if name in WORKER_GROUPS or defs and any(
                d.scope in ("module", "class", "package") for ds in defs.name2fixturedefs.values() for d in ds):
            item.add_marker(pytest.mark.xdist_group(WORKER_GROUPS.get(name, name)))
        if "reexec" in item.keywords and not DIRECT:
            item.add_marker(pytest.mark.skip(
                reason=f"no binfmt handler for {TARGET}: the executable cannot re-execute itself under qemu"))
        mark = item.get_closest_marker("native_only")
        if mark and EMULATED:
            item.add_marker(pytest.mark.skip(reason=mark.args[0] if mark.args else "not under emulation"))
        if "root" in item.keywords and os.geteuid() != 0:
            item.add_marker(pytest.mark.skip(reason="needs root"))


@pytest.fixture(scope="session")
def bindir(tmp_path_factory):
    """A directory with the executable and one link per applet."""
    d = tmp_path_factory.mktemp("bin")
    shutil.copy2(EXE, d / "quiver")
    for name in applet_names():
        if name != "quiver":
            os.symlink("quiver", d / name)
    return d


def _built_applets():
    """The applets of this build, from its own listing: a build may leave some out."""
    cmd = [str(EXE)] if DIRECT else [QEMU, "-L", LD_PREFIX, str(EXE)]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60,
                           env={"QEMU_LD_PREFIX": LD_PREFIX, "PATH": "/usr/bin:/bin"})
        listing = r.stderr.split("Currently defined functions:\n", 1)[1]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return set(all_applet_names())
    return {n.strip() for n in listing.replace("\n", " ").split(",") if n.strip()}


BUILT = _built_applets()


def require_applets(*names):
    """Skips the calling test when this build leaves out one of the applets it needs."""
    missing = [n for n in names if n not in BUILT]
    if missing:
        pytest.skip(f"applet {', '.join(missing)} not in this build")


def applet_words(script):
    """Applet names a shell script may run: words not part of a path. Shell tests that need
    an applet left out of the build are skipped by require_applets(*applet_words(script))."""
    words = set(re.findall(r"(?<![\w/.$-])([a-z\[][a-z0-9]*)(?![\w/.=-])", script))
    return sorted(w for w in words if w in USAGES and w not in ("sh", "msh"))


def command(bindir, name, args, argv0=None):
    """The command line that starts applet `name` (or argv0) with args."""
    base = os.path.basename(argv0 or name).lstrip("-")
    if base in USAGES:
        require_applets(base)
    if base == "quiver" or base not in USAGES:
        # quiver APPLET, quiver --help APPLET, or a name not in the table
        named = args[1:2] if args[:1] == ["--help"] else args[:1]
        require_applets(*[a for a in named if a in USAGES])
    if base in ("sh", "msh"):
        require_applets(*applet_words(" ".join(args)))
    path = str(bindir / name) if "/" not in name else name
    if DIRECT:
        return [path, *args], argv0
    return [QEMU, "-L", LD_PREFIX, "-0", argv0 or path, str(bindir / "quiver"), *args], None


class Runner:
    def __init__(self, bindir):
        self.bindir = bindir

    def env(self, extra=None):
        env = {"PATH": f"{self.bindir}:/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C",
               "HOME": os.environ.get("HOME", "/root"), "QEMU_LD_PREFIX": LD_PREFIX}
        # Runs against a sanitizer build keep their settings.
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS})
        if extra:
            env.update(extra)
        return env

    def __call__(self, name, *args, input=None, env=None, cwd=None, timeout=60, argv0=None,
                 text=True, check=None):
        if os.path.basename(argv0 or name).lstrip("-") in ("sh", "msh") and isinstance(input, str):
            require_applets(*applet_words(input))
        cmd, exe_argv0 = command(self.bindir, name, [str(a) for a in args], argv0)
        kwargs = {}
        if exe_argv0 is not None or (argv0 is not None and DIRECT):
            kwargs["executable"] = cmd[0]
            cmd = [argv0, *cmd[1:]]
        if isinstance(input, str) and not text:
            input = input.encode()
        r = subprocess.run(cmd, input=input, capture_output=True, env=self.env(env), cwd=cwd,
                           timeout=timeout, text=text, **kwargs)
        if check is not None:
            assert r.returncode == check, (r.returncode, r.stdout, r.stderr)
        return r

    def popen(self, name, *args, env=None, argv0=None, **kw):
        cmd, exe_argv0 = command(self.bindir, name, [str(a) for a in args], argv0)
        if exe_argv0 is not None or (argv0 is not None and DIRECT):
            kw["executable"] = cmd[0]
            cmd = [argv0, *cmd[1:]]
        return subprocess.Popen(cmd, env=self.env(env), **kw)


@pytest.fixture(scope="session")
def qv(bindir):
    """Runs an applet through its link: qv("ls", "-l", input=...)."""
    return Runner(bindir)


def usage_of(name):
    """The usage text an applet prints, as the dispatcher builds it from applets.def."""
    return USAGES[name]


def _load_usages():
    text = (ROOT / "core" / "applets.def").read_text()
    out = {}
    for m in re.finditer(r'^APPLET\("([^"]+)",\s*\w+,\s*\d,\s*\d,\s*(.*?)\)\s*$(?=\n(?:APPLET|\Z))',
                         text + "\n", re.M | re.S):
        name, body = m.group(1), m.group(2)
        if body.strip() == "NO_HELP":
            out[name] = None
            continue
        parts = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
        out[name] = "".join(parts).encode().decode("unicode_escape")
    return out


USAGES = _load_usages()
BANNER = "Quiver v1.00 (2010.04.07-11:35+0000) multi-call binary"


def usage_text(name):
    """What `name --help` prints on standard error."""
    body = USAGES[name]
    if body is None:
        return f"{BANNER}\n\nNo help available.\n\n"
    return f"{BANNER}\n\nUsage: {name} {body}\n\n"


@pytest.fixture(scope="session")
def hog(tmp_path_factory):
    """tests/hog.c, linked statically for this machine, so that it runs in a router's
    root of any target; readable by every user."""
    cc = shutil.which("cc")
    if not cc:
        pytest.skip("no C compiler for tests/hog.c")
    d = tmp_path_factory.mktemp("hog")
    out = d / "hog"
    r = subprocess.run([cc, "-static", "-Os", "-o", str(out), str(ROOT / "tests" / "hog.c")],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"tests/hog.c could not be linked statically: {r.stderr.strip()}")
    d.chmod(0o755)
    return out


def cgroup_limits(text):
    """The memory and pids cgroups on this machine that a /proc/PID/cgroup text names:
    {"memory": (directory, limit in bytes), "pids": (directory, limit)}, where one is set."""
    mounts = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        left, _, right = line.partition(" - ")
        fs = right.split()
        if fs and fs[0] in ("cgroup", "cgroup2"):
            mounts.append((left.split()[4], fs[0], fs[2].split(",")))
    found = {}
    for line in text.splitlines():
        _, names, path = line.split(":", 2)
        for point, fstype, options in mounts:
            if (fstype == "cgroup2") != (names == ""):
                continue
            for name, v1, v2 in (("memory", "memory.limit_in_bytes", "memory.max"), ("pids", "pids.max", "pids.max")):
                if fstype == "cgroup" and name not in options + names.split(","):
                    continue
                file = Path(point + path) / (v2 if fstype == "cgroup2" else v1)
                value = file.read_text().strip() if file.exists() else "max"
                if value.isdigit() and int(value) < 1 << 60:  # v1 writes "no limit" as a huge number
                    found.setdefault(name, (file.parent, int(value)))
    return found
