"""Applets chosen at build time: a build of a few applets, made from this tree."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import ROOT, TARGET

pytestmark = pytest.mark.native_only("builds the tree natively with the host's compiler")

CHOSEN = ["cat", "echo", "["]


def configure(build, applets):
    return subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                           "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DQV_UNIT_TESTS=OFF",
                           f"-DQV_APPLETS={';'.join(applets)}"],
                          capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        pytest.skip("needs cmake and ninja")
    base = tmp_path_factory.mktemp("choice")
    build = base / "build"
    r = configure(build, CHOSEN)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(["cmake", "--build", str(build), "--target", "quiver"], capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(["cmake", "--install", str(build), "--prefix", str(base / "root")],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return build, base / "root"


def run(exe, *args, argv0=None):
    return subprocess.run([argv0 or str(exe), *args], executable=str(exe), capture_output=True,
                          text=True, timeout=30)


def test_table_listing_and_help_hold_only_the_chosen(small):
    build, _ = small
    exe = build / "quiver"
    listing = run(exe).stderr
    assert listing.endswith("Currently defined functions:\n\t[, cat, echo, quiver\n\n")
    assert run(exe, "echo", "hi").stdout == "hi\n"
    r = run(exe, "ls")
    assert (r.returncode, r.stderr) == (1, "ls: applet not found\n")
    # --help for a left-out applet is the listing, as for any name not in the table.
    r = run(exe, "--help", "ls")
    assert r.returncode == 0 and r.stderr == listing
    r = run(exe, "--help", "cat")
    assert r.returncode == 1 and "Usage: cat [-u] [FILE]..." in r.stderr


def test_left_out_code_is_not_linked(small):
    build, _ = small
    symbols = subprocess.run(["nm", "-C", str(build / "quiver")], capture_output=True, text=True).stdout
    assert re.search(r" T cat_main\(", symbols) and re.search(r" T test_main\(", symbols)
    for entry in ("ls_main", "msh_main", "init_main", "mount_main", "procps_scan", "copy_file"):
        assert entry not in symbols
    sources = (build / "build.ninja").read_text()
    assert "fileutils/cat.cpp" in sources and "fileutils/ls.cpp" not in sources
    assert "shell/" not in sources.replace("shell/arena", "")


def test_installed_links_are_the_chosen(small):
    _, root = small
    links = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_symlink())
    assert links == ["bin/cat", "bin/echo", "usr/bin/["]
    assert os.readlink(root / "usr/bin/[") == "../../bin/quiver"


def test_unknown_name_is_refused(tmp_path):
    if shutil.which("cmake") is None:
        pytest.skip("needs cmake")
    r = configure(tmp_path / "b", ["cat", "nosuch"])
    assert r.returncode != 0
    assert "QV_APPLETS: no applet named 'nosuch' in core/applets.def" in r.stderr
