#!/usr/bin/python3
"""Times scripts/boot on a pseudo-terminal: from the command to the shell's prompt (Enter
pressed as soon as the console asks for it) and from `reboot` to the command's return.
Prints the medians of RUNS boots: "prompt SECONDS reboot SECONDS". --user boots as uid
and gid 65534 (setpriv) instead of the caller.
Usage: boot_time.py BUILD_DIR RUNS [--dash] [--user]
"""
import os
import select
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def boot_once(build, dash, user):
    master, slave = os.openpty()
    command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if user else []
    command += ["/usr/bin/python3", f"{ROOT}/scripts/boot", "--build", build] + (["--dash"] if dash else [])
    start = time.monotonic()
    proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    seen = b""
    times = {}
    steps = [(b"Please press Enter to activate this console.", b"\r", "ask"),
             (b"router# ", b"reboot\r", "prompt")]
    try:
        while proc.poll() is None:
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                seen += os.read(master, 65536)
            if steps and steps[0][0] in seen:
                _, keys, name = steps.pop(0)
                times[name] = time.monotonic()
                seen = b""
                os.write(master, keys)
        ended = time.monotonic()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        os.close(master)
        os.close(slave)
    if steps:
        raise SystemExit(f"boot did not reach {steps[0][0]!r}")
    return times["prompt"] - start, ended - times["prompt"]


def main():
    build, runs = sys.argv[1], int(sys.argv[2])
    dash, user = "--dash" in sys.argv[3:], "--user" in sys.argv[3:]
    results = [boot_once(build, dash, user) for _ in range(runs)]
    print(f"prompt {statistics.median(r[0] for r in results):.3f} "
          f"reboot {statistics.median(r[1] for r in results):.3f}")


main()
