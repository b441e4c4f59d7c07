"""The commands of scripts/lab: `up' checks the topology and the machine, stages the
state directory and starts the lab's process; the others reach that process over its
control socket."""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import limits
import rootboot
from toolkit import RawTerminal, build_tree, fail, relay_console, run

from .control import answer, connect, relay
from .engines import KINDS, board
from .state import chown_tree, lab_command, reachable, stage, state_dir, supervisor_alive
from .supervisor import supervise
from .topology import engines_of, graph, load, table
from .util import ROOT, SCRIPTS

SCRIPT = os.path.join(SCRIPTS, "lab")
DETACH_KEY = b"\x1d"  # Ctrl-]


def cmd_up(args):
    state = state_dir(args)
    topo = load(args.file, args.set or [])
    if os.path.exists(state):
        if supervisor_alive(state):
            fail(f"a lab runs in {state} already ({lab_command(args, 'down')} ends it)")
        fail(f"{state} exists: a lab that ended without `down' left it ({lab_command(args, 'down')} removes it)")
    kinds = engines_of(topo)
    for engine in kinds:
        engine.before_build(topo, args)
    build = os.path.abspath(args.build) if args.build else build_tree("mips" if args.mips else "native")
    exe = f"{build}/quiver"
    if not os.path.exists(exe) or not os.path.isdir(f"{build}/rootfs"):
        fail(f"no {exe} or {build}/rootfs: build first (cmake --build --preset native)")
    for engine in kinds:
        engine.after_build(topo, args, build)
    for tool in ("nsenter", "unshare", "ip") + (("in.tftpd",) if any("tftp" in h for h in topo["hosts"].values()) else ()) + \
            (("rsyslogd",) if any(h.get("syslog") for h in topo["hosts"].values()) else ()) + \
            tuple(tool for engine in kinds for tool in engine.TOOLS):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
            fail(f"`{tool}' is missing (scripts/setup installs it)")
    # Routers in namespaces: the limits the topology leaves open are the options', and
    # each gets a slice of ids of its own where the caller's ids allow.
    keys = limits.from_options(args, rootboot.emulated_target(exe) is not None)
    spaced = [name for name, r in topo["routers"].items() if KINDS[r["kind"]].LIMITED]
    for name in spaced:
        for key in limits.KEYS:
            topo["routers"][name].setdefault(key, keys[key])
    uids, gids, helpers = rootboot.id_maps(len(spaced))
    slices = rootboot.sliced(uids, gids, len(spaced))
    for n, name in enumerate(spaced if slices else [], 1):
        topo["routers"][name]["slice"] = n
    if os.getuid() != 0 and not helpers:
        for name, h in topo["hosts"].items():
            if "tftp" in h:
                sys.stderr.write(f"lab: warning: {name}'s tftpd-hpa cannot serve: it sets its groups, which "
                                 "the lab's user namespace may not without subordinate ids for this user "
                                 "(/etc/subuid, /etc/subgid)\n")
    os.mkdir(state, 0o711)
    try:
        build = stage(state, build, topo)
        # The lab's root is this uid outside.
        chown_tree(state, uids[0][1], gids[0][1])
    except OSError as e:
        shutil.rmtree(state, ignore_errors=True)
        fail(f"the lab's files could not be copied into {state}: {e}")
    if not reachable(state, uids[0][1], gids[0][1]):
        shutil.rmtree(state, ignore_errors=True)
        fail(f"{state}: the lab's process, uid {uids[0][1]} outside, may not enter it: a directory above it "
             "is closed to that uid (--state DIR under /tmp, say)")
    group = None
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    env = dict(os.environ, PATH=os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin")
    proc = subprocess.Popen([sys.executable, SCRIPT, "--supervise", state, build,
                             str(theirs.fileno())], stdin=subprocess.PIPE, pass_fds=[theirs.fileno()],
                            start_new_session=True, env=env)
    theirs.close()

    def give_up(*_):
        proc.terminate()
        proc.wait()
        if group is not None:
            group.remove()
        shutil.rmtree(state, ignore_errors=True)
        fail("interrupted; the lab was stopped")

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, give_up)
    try:
        # The routers' cgroups, made here with the caller's rights; the lab's root may
        # move processes into them, not change their limits. The lab's process goes into
        # one of the group too (on cgroup v2 a move needs the common ancestor's consent).
        group = limits.Group(proc.pid)
        with open(f"{state}/cgroups", "w") as f:
            f.write("".join(d + "\n" for d in group.dirs))
        for name in spaced:
            r = topo["routers"][name]
            r["cgroup"] = group.router(name, r["memory"], r["pids"])
            group.delegate(r["cgroup"], uids[0][1], gids[0][1])
        limits.join(group.router("_lab"), proc.pid)
        if ours.recv(16) != b"map":
            raise OSError("the lab's user namespace could not be made")
        rootboot.write_maps(proc.pid, uids, gids, helpers)
        ours.sendall(b"go")
        proc.stdin.write(json.dumps(topo).encode())
        proc.stdin.close()
        answer = ours.recv(4096).decode(errors="replace")
    except OSError as e:
        answer = f"error {e}"
    if answer != "ready":
        ours.close()
        proc.wait()
        if group is not None:
            group.remove()
        shutil.rmtree(state, ignore_errors=True)
        fail(answer.removeprefix("error ") or "the lab's process ended")
    ids = "a range of 65536 ids of its own" if slices else "the lab's ids (too few for a range each)"
    bounds = f"memory and pids by {group.describe()}" if group.controllers else \
        f"{group.describe()}: memory unlimited, processes by RLIMIT_NPROC per id"
    sys.stdout.write(table(topo) + (f"\nEach router in namespaces: {bounds}; {ids}." if spaced else "") +
                     f"\nThe lab runs; its state is in {state}. {lab_command(args, 'down')} ends it.\n")
    return 0


def cmd_exec(args):
    if not args.command:
        fail("exec NAME -- CMD...")
    # A closed standard descriptor reads as empty input and discards output, and no other
    # descriptor takes its number.
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    line = " ".join(args.command)
    conn = connect(state_dir(args), {"command": "exec", "name": args.name, "line": line})
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))  # closing the connection ends CMD
    # In the background of a terminal's shell, reading the terminal is an error (EIO), not
    # a stop: such an exec has no input.
    signal.signal(signal.SIGTTIN, signal.SIG_IGN)
    try:
        data, fds, _, _ = socket.recv_fds(conn, 4096, 3)
    except OSError:
        data, fds = b"", []
    header, _, rest = data.partition(b"\n")
    names = header.decode(errors="replace").split()
    if not fds or names[:1] != ["exec"] or len(names) != len(fds) + 1:
        for fd in fds:
            os.close(fd)
        reply = answer(conn, data)
    else:
        reply = relay(conn, dict(zip(names[1:], fds)), rest)
    if "error" in reply:
        fail(reply["error"])
    status = reply["status"]
    return 128 - status if status < 0 else status


def cmd_console(args):
    conn = connect(state_dir(args), {"command": "console", "name": args.name})
    try:
        data, fds, _, _ = socket.recv_fds(conn, 4096, 1)
    except OSError:
        data, fds = b"", []
    if not fds:
        conn.settimeout(5)
        fail(answer(conn, data).get("error", "the console could not be had"))
    master = fds[0]
    sys.stderr.write(f"lab: the console of {args.name}; Ctrl-] detaches (the router keeps running)\r\n")
    try:
        with RawTerminal(sys.stdin.fileno()):
            # Until the key, the end of input, or the lab going down.
            relay_console(master, DETACH_KEY, lambda: True, hangup=conn.fileno(), end_of_input_ends=True)
    finally:
        os.close(master)
        conn.close()
    sys.stderr.write(f"\nlab: detached from {args.name}\n")
    return 0


def cmd_loss(args):
    node, _, ifname = args.end.partition(":")
    if not 0 <= args.percent <= 100:
        fail("loss NODE:IF PERCENT: a percentage from 0 to 100")
    reply = answer(connect(state_dir(args), {"command": "loss", "name": node, "ifname": ifname,
                                             "percent": args.percent}))
    if "error" in reply:
        fail(reply["error"])
    return 0


def cmd_list(args):
    reply = answer(connect(state_dir(args), {"command": "list"}))
    sys.stdout.write(reply.get("text", ""))
    return 0


def cmd_down(args):
    state = state_dir(args)
    pid = supervisor_alive(state)
    if pid and os.path.exists(f"{state}/control"):
        sys.stdout.write(answer(connect(state, {"command": "down"})).get("text", ""))
        for _ in range(300):
            if not os.path.exists(f"/proc/{pid}"):
                break
            time.sleep(0.1)
        else:
            os.kill(pid, signal.SIGKILL)
    elif not os.path.isdir(state):
        fail(f"no lab in {state}")
    try:
        with open(f"{state}/cgroups") as f:
            cgroups = f.read().split()
    except OSError:
        cgroups = []
    # Written by `up' into a directory the lab's root owns: only a group is removed.
    for path in filter(None, map(limits.group_path, cgroups)):
        limits.remove(path)  # once the routers' processes are gone
    shutil.rmtree(state, ignore_errors=True)
    return 0


def cmd_graph(args):
    topo = load(args.file, args.set or [])
    out = args.output or os.path.splitext(os.path.basename(args.file))[0] + ".svg"
    r = subprocess.run(["dot", "-Tsvg", "-o", out], input=graph(topo), text=True, capture_output=True)
    if r.returncode != 0:
        fail(f"dot: {r.stderr.strip()}")
    print(out)
    return 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--supervise":
        supervise(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    p = argparse.ArgumentParser(prog="lab", description="A lab of Quiver routers in namespaces.")
    p.add_argument("--state", help="the lab's state directory (default $QUIVER_LAB_STATE, /tmp/quiver-lab-UID)")
    sub = p.add_subparsers(dest="what", required=True)
    up = sub.add_parser("up", help="boot a topology")
    up.add_argument("file")
    up.add_argument("--set", action="append", metavar="KEY=VALUE", help="a key of the topology's [chain]")
    up.add_argument("--mips", action="store_true", help="the MIPS build under qemu user emulation")
    up.add_argument("--build", help="build directory with quiver and rootfs/ (no build step)")
    up.add_argument("--board-build", help="the MIPS build tree the boards run (default: --build if it is "
                                          "one, else the mips preset's)")
    up.add_argument("--board", help=f"the board's kernel for routers of kind board (scripts/board-kernel "
                                    f"DIR; default {os.path.relpath(board.DEFAULT_DIR, ROOT)})")
    limits.add_options(up)  # for the routers in namespaces that their topology leaves open
    c = sub.add_parser("console", help="attach to a router's console")
    c.add_argument("name")
    e = sub.add_parser("exec", help="run a command in a router or host")
    e.add_argument("name")
    e.add_argument("command", nargs=argparse.REMAINDER)
    lo = sub.add_parser("loss", help="random loss on a link")
    lo.add_argument("end", metavar="NODE:IF")
    lo.add_argument("percent", type=int)
    sub.add_parser("list", help="what runs")
    sub.add_parser("down", help="end the lab")
    g = sub.add_parser("graph", help="draw a topology as SVG")
    g.add_argument("file")
    g.add_argument("-o", "--output")
    g.add_argument("--set", action="append", metavar="KEY=VALUE")
    args = p.parse_args()
    if args.what == "exec" and args.command[:1] == ["--"]:
        args.command = args.command[1:]
    handlers = {"up": cmd_up, "console": cmd_console, "exec": cmd_exec, "loss": cmd_loss, "list": cmd_list,
                "down": cmd_down, "graph": cmd_graph}
    run("lab", handlers[args.what], args)
