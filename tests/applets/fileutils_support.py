"""Running applets as an unprivileged user, for the failures that root never meets."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import EXE, require_applets

NOBODY = 65534


class Unprivileged:
    """Links to a copy of the executable that any user can run, and a work directory
    that any user can write; run() starts an applet there as user and group 65534."""

    def __init__(self, env):
        self.root = Path(tempfile.mkdtemp(prefix="qv-nobody-"))
        os.chmod(self.root, 0o755)
        self.bin = self.root / "bin"
        self.bin.mkdir(mode=0o755)
        shutil.copy2(EXE, self.bin / "quiver")
        os.chmod(self.bin / "quiver", 0o755)
        for name in ["cat", "wc", "cp", "rm", "mkdir", "ln", "chmod", "ls"]:
            os.symlink("quiver", self.bin / name)
        self.work = self.root / "work"
        self.work.mkdir()
        os.chmod(self.work, 0o777)
        self.env = env

    def run(self, name, *args, input=None):
        require_applets(name)
        cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
               str(self.bin / name), *map(str, args)]
        return subprocess.run(cmd, cwd=self.work, env=self.env, input=input, capture_output=True,
                              text=True, timeout=60)

    def close(self):
        shutil.rmtree(self.root)


@pytest.fixture
def nobody(qv):
    if os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    u = Unprivileged(qv.env({"TZ": "UTC0"}))
    yield u
    u.close()
