"""The shell where it meets the system, inside mount namespaces of the tests' own: the login
shell's profile files (/etc/profile is replaced by a bind mount), and applets started
without /proc."""
import os
import shutil
import subprocess

import pytest

from conftest import DIRECT, command, require_applets

pytestmark = pytest.mark.root


@pytest.mark.skipif(not shutil.which("unshare"), reason="needs unshare")
def test_login_shell_reads_profiles_in_order(bindir, tmp_path):
    profile = tmp_path / "etc_profile"
    profile.write_text("/bin/echo from-etc-profile\nX=etc\n")
    (tmp_path / ".profile").write_text("/bin/echo from-dot-profile $X\n")
    if not DIRECT:
        pytest.skip("needs the binfmt handler to start a login shell by name")
    cmd, _ = command(bindir, "sh", [])
    # script(1) gives the shell a terminal; the outer shell binds the test's profile.
    inner = (f"/bin/mount --bind {profile} /etc/profile && cd {tmp_path} && "
             f"exec /usr/bin/python3 -c 'import os,sys; os.execv(sys.argv[1], [\"-sh\"])' {cmd[0]}")
    env = {"PATH": f"{bindir}:/usr/bin:/bin", "HOME": "/", "TERM": "dumb",
           "QEMU_LD_PREFIX": os.environ.get("QEMU_LD_PREFIX", "/usr/mips-linux-gnu")}
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "script", "-qec", inner,
                        "/dev/null"], input="/bin/echo typed\nexit 4\n", capture_output=True,
                       text=True, env=env, timeout=60)
    out = r.stdout.replace("\r\n", "\n")
    assert "Built-in shell" in out, (r.stdout, r.stderr)
    banner = out.index("Built-in shell (msh)")
    first = out.index("from-etc-profile")
    second = out.index("from-dot-profile etc")
    prompt = out.index("# " if os.geteuid() == 0 else "$ ", second)
    assert banner < first < second < prompt
    assert "typed" in out[prompt:]
    assert r.returncode == 4


@pytest.mark.native_only("qemu itself needs /proc to run the executable")
@pytest.mark.skipif(not shutil.which("unshare"), reason="needs unshare")
def test_applets_without_proc_use_path_not_current_directory(bindir, tmp_path):
    require_applets("true", "false")
    fake = tmp_path / "quiver"
    fake.write_text("#!/bin/sh\necho planted\n")
    fake.chmod(0o755)
    sh = bindir / "sh"
    script = "true && /bin/echo applet ran; false || /bin/echo false ran"
    inner = (f"/bin/mount -t tmpfs none /proc && cd {tmp_path} && "
             f"PATH={bindir} {sh} -c '{script}'; cd {tmp_path} && PATH=/nonexistent {sh} -c true; "
             "echo status $?")
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", inner],
                       capture_output=True, text=True, timeout=60)
    assert "planted" not in r.stdout
    assert r.stdout.startswith("applet ran\nfalse ran\n"), (r.stdout, r.stderr)
    assert r.stdout.endswith("status 255\n")
    assert "true: not found" in r.stderr
