"""A set-user-ID root copy of the executable, run by an ordinary user.

The copy is also set-group-ID root, so that the group ids are seen to drop as well. Every
applet but ping and ping6 (and quiver, which runs another) must give the privilege up
before it starts: it reads and creates files as the user. ping and ping6 take it back
only for their raw socket; they run in network and mount namespaces of the test's own,
with a private /var that any user may write (ping's pid file and its bus socket go
there), and their ids are read from /proc while they run.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from conftest import DIRECT, EMULATED, EXE, LD_PREFIX, applet_names, command, require_applets

pytestmark = pytest.mark.root

USER, GROUP = 65534, 65534
GROUPS = "4,100"  # supplementary groups of the caller, kept as they are
IDS = {"Uid": f"{USER}\t{USER}\t{USER}\t{USER}", "Gid": f"{GROUP}\t{GROUP}\t{GROUP}\t{GROUP}",
       "Groups": "4 100"}
CALLER = [f"--reuid={USER}", f"--regid={GROUP}", f"--groups={GROUPS}"]
# A loopback of its own, and a /var of its own that any user may write.
NAMESPACE = 'ip link set lo up && mount -t tmpfs -o mode=1777 suid-var /var && exec "$@"'


def status_ids(text):
    fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
    return {key: fields[key].strip() for key in IDS}


class SetUidCopy:
    def __init__(self, mode=0o6755):
        self.dir = tempfile.mkdtemp(prefix="qv-suid-", dir="/tmp")
        os.chmod(self.dir, 0o755)
        exe = os.path.join(self.dir, "quiver")
        shutil.copy2(EXE, exe)
        os.chown(exe, 0, 0)
        os.chmod(exe, mode)
        for name in applet_names():
            if name != "quiver":
                os.symlink("quiver", os.path.join(self.dir, name))
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        os.chmod(self.work, 0o777)

    def cmd(self, name, args, in_namespace=False, creds=None, script=NAMESPACE, tracer=()):
        """The command line; `creds` are setpriv's options for the caller's ids, `script`
        sets the namespace up and `tracer` runs the caller's setpriv (as root)."""
        argv, _ = command(Path(self.dir), name, [str(a) for a in args])
        creds = ["setpriv", *(creds or CALLER), *argv]
        if not in_namespace:
            return creds
        return ["unshare", "--net", "--mount", "/bin/sh", "-c", script, "suid", *tracer, *creds]

    def env(self, extra=None):
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C",
               "QEMU_LD_PREFIX": LD_PREFIX}
        env.update(extra or {})
        return env

    def run(self, name, *args, in_namespace=False, env=None, **kw):
        return subprocess.run(self.cmd(name, args, in_namespace, **kw), capture_output=True,
                              text=True, cwd=self.work, env=self.env(env), timeout=60)

    def popen(self, name, *args, env=None, creds=None):
        return subprocess.Popen(self.cmd(name, args, True, creds), stdout=subprocess.PIPE,
                                text=True, cwd=self.work, env=self.env(env))


@pytest.fixture(scope="module")
def copy():
    if not DIRECT:
        pytest.skip("qemu user emulation started directly, not through binfmt: "
                    "the set-user-ID bit never applies")
    for tool in ("setpriv", "unshare", "ip"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is missing")
    c = SetUidCopy()
    try:
        if os.statvfs(c.dir).f_flag & os.ST_NOSUID:
            pytest.skip(f"{c.dir} is on a file system mounted nosuid")
        require_applets("ping", "cat")
        probe = c.run("ping", "-c", "1", "127.0.0.1", in_namespace=True)
        if EMULATED and "permission denied" in probe.stderr:
            pytest.skip("qemu user emulation through binfmt does not apply the set-user-ID bit here")
        assert probe.returncode == 0, probe
        yield c
    finally:
        shutil.rmtree(c.dir)


# ------------------------------------------------------------------ class 0: privilege gone

CAT_REFUSED = "cat: /etc/shadow: Permission denied\n"


@pytest.mark.parametrize("name,args,status,message", [
    ("cat", ["/etc/shadow"], 1, CAT_REFUSED),
    ("quiver", ["cat", "/etc/shadow"], 1, CAT_REFUSED),
    ("sh", ["-c", "cat /etc/shadow"], 1, CAT_REFUSED),
    ("sh", ["-c", "while read l; do echo \"$l\"; done < /etc/shadow"], 255,
     "/etc/shadow: cannot open\n"),
    ("cp", ["/etc/shadow", "stolen"], 1, "cp: unable to open `/etc/shadow': Permission denied\n"),
])
def test_root_only_file_is_refused(copy, name, args, status, message):
    assert os.stat("/etc/shadow").st_mode & 0o004 == 0
    r = copy.run(name, *args)
    assert (r.returncode, r.stdout, r.stderr) == (status, "", message)
    assert not os.path.exists(os.path.join(copy.work, "stolen"))


@pytest.mark.parametrize("name,args", [
    ("cat", ["/proc/self/status"]),
    ("quiver", ["cat", "/proc/self/status"]),
    ("sh", ["-c", "cat /proc/self/status"]),
    # The shell's own ids: it is an applet of class 0 as well.
    ("sh", ["-c", "while read l; do echo \"$l\"; done < /proc/$$/status"]),
])
def test_class0_applet_runs_with_the_real_ids(copy, name, args):
    r = copy.run(name, *args)
    assert r.returncode == 0, r
    assert status_ids(r.stdout) == IDS


@pytest.mark.parametrize("name,args,made", [
    ("mkdir", ["dir"], "dir"),
    ("cp", ["/etc/passwd", "copied"], "copied"),
    ("sh", ["-c", "echo x > redirected"], "redirected"),
])
def test_created_file_belongs_to_the_user(copy, name, args, made):
    r = copy.run(name, *args)
    assert r.returncode == 0, r
    st = os.stat(os.path.join(copy.work, made))
    assert (st.st_uid, st.st_gid) == (USER, GROUP)


# ------------------------------------------------------------------ class 1: ping and ping6

def first_reply(p):
    # Should no reply come, the run is ended rather than waited for without end.
    watchdog = threading.Timer(60, p.kill)
    watchdog.start()
    try:
        return next((line for line in p.stdout if " bytes from " in line), None)
    finally:
        watchdog.cancel()


@pytest.mark.parametrize("name,args", [
    ("ping", ["-l", "-c", "0", "127.0.0.1"]),
    ("ping6", ["-c", "0", "::1"]),
])
def test_ping_holds_the_privilege_only_for_its_socket(copy, name, args):
    require_applets(name)
    p = copy.popen(name, *args, env={"HUB_DIR": "/var"})
    try:
        assert first_reply(p), "no reply"
        with open(f"/proc/{p.pid}/status") as f:
            assert status_ids(f.read()) == IDS
        if name == "ping":
            # The pid file and the bus socket came before the socket: made as the user.
            var = f"/proc/{p.pid}/root/var"
            for made in ("pingPid", "40"):
                st = os.stat(os.path.join(var, made))
                assert (st.st_uid, st.st_gid) == (USER, GROUP), made
    finally:
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=60)
    assert p.returncode == 0 and "packet loss" in out


def test_shell_restarts_ping_with_the_privilege(copy):
    # The shell gave the privilege up; the program it starts gets it again from the file.
    r = copy.run("sh", "-c", "ping -c 1 127.0.0.1 && ping6 -c 1 ::1", in_namespace=True)
    assert r.returncode == 0, r
    assert r.stdout.count("1 packets received") == 2


# ------------------------------------------------------------------ ping's pid file

OTHER = 4242
# A /var of mode $VAR_MODE; there, before ping starts, a pid file of $PID_OWNER's if one is
# named. After the run the last line says what is left at the name: "left: OWNER TEXT" or
# "left: none"; the status is the run's.
PID_FILE_NAMESPACE = (
    'ip link set lo up && mount -t tmpfs -o "mode=$VAR_MODE" suid-var /var && '
    '{ [ -z "$PID_OWNER" ] || { echo other >/var/pingPid && chown "$PID_OWNER" /var/pingPid; }; }'
    ' && "$@"; status=$?; if [ -e /var/pingPid ]; then '
    'echo "left: $(stat -c %u /var/pingPid) $(cat /var/pingPid)"; else echo "left: none"; fi; '
    'exit $status')
PING_L = ["-l", "-c", "1", "127.0.0.1"]


@pytest.fixture(scope="module")
def raw_socket_call(copy, tmp_path_factory):
    """Which of the run's socket calls, counted by strace, is ping's raw socket: a signal
    injected there arrives while the privilege is held for it."""
    if not shutil.which("strace"):
        pytest.skip("strace is missing")
    log = tmp_path_factory.mktemp("strace") / "socket.log"
    r = copy.run("ping", *PING_L, in_namespace=True, script=PID_FILE_NAMESPACE,
                 env={"VAR_MODE": "1777"}, tracer=["strace", "-o", str(log), "-e", "trace=socket"])
    assert r.returncode == 0, r
    calls = [line for line in log.read_text().splitlines() if line.startswith("socket(")]
    return next(n for n, line in enumerate(calls, 1) if "SOCK_RAW" in line)


@pytest.mark.parametrize("var_mode,owner,hangup,status,left", [
    # Another's pid file that the user cannot write, in a /var where any user may remove
    # any file: ping wrote nothing, so it removes nothing.
    ("0777", OTHER, False, 0, f"{OTHER} other"),
    # None before, or the user's own: ping's own pid file, written and removed at the end.
    ("1777", None, False, 0, "none"),
    ("1777", USER, False, 0, "none"),
    # A hangup that arrives while the raw socket is made with root's user id waits until the
    # privilege is gone: root never removes another's file, and the run's own still goes.
    ("1777", OTHER, True, 128 + signal.SIGHUP, f"{OTHER} other"),
    ("1777", None, True, 128 + signal.SIGHUP, "none"),
])
def test_ping_removes_only_the_pid_file_it_wrote(copy, request, var_mode, owner, hangup, status,
                                                 left):
    tracer = []
    if hangup:
        n = request.getfixturevalue("raw_socket_call")
        tracer = ["strace", "-o", "/dev/null", "-e", "trace=socket",
                  "-e", f"inject=socket:signal=HUP:when={n}"]
    env = {"VAR_MODE": var_mode, "PID_OWNER": str(owner or "")}
    r = copy.run("ping", *PING_L, in_namespace=True, script=PID_FILE_NAMESPACE, env=env,
                 tracer=tracer)
    assert (r.returncode, r.stdout.splitlines()[-1]) == (status, f"left: {left}"), r
    if not hangup:
        assert "1 packets received" in r.stdout and r.stderr == "", r


# ------------------------------------------------------------------ what the set-ID bits gave

# Callers whose effective id differs from the real one, without any set-ID program: a real
# group 4243 beside the effective group 65534, or a real user 4242 beside the effective user.
CALLERS = {"group": ["--reuid=65534", "--rgid=4243", "--egid=65534", "--clear-groups"],
           "user": ["--ruid=4242", "--euid=65534", "--regid=65534", "--clear-groups"]}


def status_of(uids, gids):
    """The Uid and Gid lines of /proc/PID/status for (real, effective) pairs: the saved and
    file system ids follow the effective one."""
    return {key: "\t".join(str(i) for i in (real, eff, eff, eff))
            for key, (real, eff) in (("Uid", uids), ("Gid", gids))}


@pytest.fixture(scope="module")
def copies(copy):
    """Copies of the executable, root's, by mode; beside them a file of group 65534 that
    only the group may read (mode 040) and a file of user 65534's (mode 0400)."""
    made = {mode: SetUidCopy(mode) for mode in (0o755, 0o2755, 0o4755)}
    made[0o6755] = copy
    files = tempfile.mkdtemp(prefix="qv-ids-", dir="/tmp")
    os.chmod(files, 0o755)
    for name, owner, mode in (("group", (0, GROUP), 0o040), ("user", (USER, 0), 0o400)):
        path = os.path.join(files, name)
        with open(path, "w") as f:
            f.write("x\n")
        os.chown(path, *owner)
        os.chmod(path, mode)
    try:
        yield made, files
    finally:
        shutil.rmtree(files)
        for mode in (0o755, 0o2755, 0o4755):
            shutil.rmtree(made[mode].dir)


# The copy's mode, the caller, and the (real, effective) user and group ids that the applet
# runs with.
GIVEN_UP = [
    # Not set-ID: the caller's ids stay as they were.
    (0o755, "group", (USER, USER), (4243, GROUP)),
    (0o755, "user", (4242, USER), (GROUP, GROUP)),
    # Set-group-ID root: the group goes back to the real one; the user ids stay.
    (0o2755, "group", (USER, USER), (4243, 4243)),
    (0o2755, "user", (4242, USER), (GROUP, GROUP)),
    # Set-user-ID root: the user id goes back to the real one; the group ids stay.
    (0o4755, "group", (USER, USER), (4243, GROUP)),
    (0o4755, "user", (4242, 4242), (GROUP, GROUP)),
    # Both: the real ones everywhere.
    (0o6755, "group", (USER, USER), (4243, 4243)),
    (0o6755, "user", (4242, 4242), (GROUP, GROUP)),
]


@pytest.mark.parametrize("mode,caller,uids,gids", GIVEN_UP,
                         ids=[f"{mode:04o}-{caller}-caller" for mode, caller, *_ in GIVEN_UP])
def test_only_what_the_set_id_bits_gave_is_given_up(copies, mode, caller, uids, gids):
    made, files = copies
    c, creds = made[mode], CALLERS[caller]
    r = c.run("cat", "/proc/self/status", creds=creds)
    assert r.returncode == 0, r
    assert {k: v for k, v in status_ids(r.stdout).items() if k != "Groups"} == status_of(uids, gids)
    # test answers with the effective ids: the group's file is readable through the group.
    group, user = os.path.join(files, "group"), os.path.join(files, "user")
    for args, holds in ((["-r", group], gids[1] == GROUP), (["-G", group], gids[1] == GROUP),
                        (["-O", user], uids[1] == USER)):
        r = c.run("test", *args, creds=creds)
        assert (r.returncode, r.stderr) == (0 if holds else 1, ""), (args, r)


def test_ping_sets_aside_only_the_user_id_the_bit_gave(copies):
    # Set-user-ID alone: ping holds root's user id only for its socket, and the caller's
    # effective group all along.
    made, _ = copies
    p = made[0o4755].popen("ping", "-c", "0", "127.0.0.1", creds=CALLERS["group"])
    try:
        assert first_reply(p), "no reply"
        with open(f"/proc/{p.pid}/status") as f:
            found = status_ids(f.read())
        assert {k: v for k, v in found.items() if k != "Groups"} == status_of((USER, USER),
                                                                              (4243, GROUP))
    finally:
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=60)
    assert p.returncode == 0 and "packet loss" in out
