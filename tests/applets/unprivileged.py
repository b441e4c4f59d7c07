"""Running the executable as an ordinary user, without any capability.

Tests that could change the host if the applet ran as the superuser (setting the clock)
run it this way, and the fixture first proves that the credentials really were dropped.
pytest's own temporary directories are private to root, so the executable is copied into
a directory that every user can reach.
"""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import EXE, SANITIZER_OPTIONS, applet_names, command

NOBODY = 65534
DROP_ALL = ["--inh-caps=-all", "--bounding-set=-all"]


def as_user(shared_bin, name, args, uid=NOBODY, gid=NOBODY, groups=None, cwd=None, env=None):
    """Runs applet `name` with the given credentials and no capabilities at all."""
    cmd, _ = command(pathlib.Path(shared_bin), name, [str(a) for a in args])
    creds = ["setpriv", f"--reuid={uid}", f"--regid={gid}",
             f"--groups={groups}" if groups else "--clear-groups", *DROP_ALL]
    full_env = {"LC_ALL": "C", "PATH": "/usr/bin:/bin",
                "QEMU_LD_PREFIX": os.environ.get("QEMU_LD_PREFIX", "/usr/mips-linux-gnu")}
    full_env.update({k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS})
    full_env.update(env or {})
    return subprocess.run(creds + cmd, capture_output=True, text=True, cwd=cwd, env=full_env)


@pytest.fixture(scope="module")
def shared_bin():
    if os.geteuid() != 0:
        pytest.skip("needs root to run as another user")
    d = tempfile.mkdtemp(prefix="qv-shared-", dir="/tmp")
    os.chmod(d, 0o755)
    shutil.copy2(EXE, os.path.join(d, "quiver"))
    os.chmod(os.path.join(d, "quiver"), 0o755)
    for name in applet_names():
        if name != "quiver":
            os.symlink("quiver", os.path.join(d, name))
    probe = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                            "--clear-groups", *DROP_ALL, "sh", "-c",
                            "id -u; grep CapEff /proc/self/status"],
                           capture_output=True, text=True)
    assert probe.stdout.split() == [str(NOBODY), "CapEff:", "0" * 16], probe
    yield d
    shutil.rmtree(d)
