"""cmake --install of the build tree under test: the executable and one link per applet
in the directory of its install class."""
import os
import re
import shutil
import stat
import subprocess

import pytest

from conftest import EXE, ROOT

CLASS_DIRS = ["", "bin", "sbin", "usr/bin"]


def install_classes():
    text = (ROOT / "core" / "applets.def").read_text()
    return dict(re.findall(r'^APPLET\("([^"]+)",\s*\w+,\s*([0-3]),', text, re.M))


def test_install_links_every_applet(tmp_path):
    if not (EXE.parent / "cmake_install.cmake").exists():
        pytest.skip(f"{EXE.parent} is not a build tree")
    subprocess.run(["cmake", "--install", str(EXE.parent), "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    assert (tmp_path / "bin" / "quiver").read_bytes() == EXE.read_bytes()
    cache = (EXE.parent / "CMakeCache.txt").read_text()
    mode = 0o4755 if re.search(r"^QV_SUID:BOOL=(ON|1|TRUE|YES)$", cache, re.M | re.I) else 0o755
    assert stat.S_IMODE((tmp_path / "bin" / "quiver").stat().st_mode) == mode
    expected = {os.path.join(CLASS_DIRS[int(c)], name) for name, c in install_classes().items()
                if name != "quiver"}
    links = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_symlink()}
    assert links == expected
    for link in links:
        assert (tmp_path / link).resolve() == (tmp_path / "bin" / "quiver").resolve(), link


def test_install_set_user_id_root(tmp_path):
    """QV_SUID: the executable under test, put where a build configured with the option
    makes it, is installed set-user-ID; without the option (above) it is not."""
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        pytest.skip("needs cmake and ninja")
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DQV_SUID=ON",
                    "-DQV_UNIT_TESTS=OFF"], check=True, capture_output=True, timeout=300)
    shutil.copy2(EXE, build / "quiver")
    root = tmp_path / "root"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(root)], check=True,
                   capture_output=True, timeout=300)
    st = (root / "bin" / "quiver").stat()
    assert stat.S_IMODE(st.st_mode) == 0o4755
    assert st.st_uid == os.geteuid()  # root when installed by root or under fakeroot
    assert (root / "bin" / "ping").resolve() == (root / "bin" / "quiver").resolve()
