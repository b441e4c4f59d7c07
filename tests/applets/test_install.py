"""cmake --install of the build tree under test: the executable and one link per applet
in the directory of its install class."""
import os
import re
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
    expected = {os.path.join(CLASS_DIRS[int(c)], name) for name, c in install_classes().items()
                if name != "quiver"}
    links = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_symlink()}
    assert links == expected
    for link in links:
        assert (tmp_path / link).resolve() == (tmp_path / "bin" / "quiver").resolve(), link
