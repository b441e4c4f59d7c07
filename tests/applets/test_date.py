"""date, through its link, with fixed date strings, reference files and time zones.

The zones are POSIX TZ strings, so no time-zone files are needed. Every case that could set
the clock (a -s string, or an operand that is not a +FORMAT) runs as an ordinary user with
no capabilities, where setting fails with "cannot set date".
"""
import calendar
import os
import re
import shutil
import tempfile
import time

import pytest

from conftest import usage_text
from unprivileged import as_user, shared_bin  # noqa: F401 (fixture)

UTC = "UTC0"
CET = "CET-1CEST,M3.5.0,M10.5.0/3"
EST = "EST5"
D = ["-d", "2010.04.07-11:35"]  # Wednesday, 2010-04-07 11:35:00
REF_TIME = calendar.timegm((2009, 11, 23, 8, 9, 10))  # Monday


@pytest.fixture(scope="module")
def refdir():
    """A directory every user can read, holding `ref` with a known modification time."""
    d = tempfile.mkdtemp(prefix="qv-date-", dir="/tmp")
    os.chmod(d, 0o755)
    ref = os.path.join(d, "ref")
    open(ref, "w").close()
    os.chmod(ref, 0o644)
    os.utime(ref, (REF_TIME, REF_TIME))
    yield d
    shutil.rmtree(d)


# (TZ, arguments, standard output)
PRINT_CASES = [
    (UTC, D, "Wed Apr  7 11:35:00 UTC 2010"),
    (UTC, ["-d", "2010.04.17-11:35"], "Sat Apr 17 11:35:00 UTC 2010"),
    (CET, D, "Wed Apr  7 11:35:00 CEST 2010"),
    (CET, ["-d", "2010.01.07-11:35"], "Thu Jan  7 11:35:00 CET 2010"),
    (CET, ["-u", *D], "Wed Apr  7 11:35:00 UTC 2010"),  # -u also reads the string as UTC
    # ISO-8601, by precision
    (UTC, ["-u", "-I", *D], "2010-04-07"),
    (UTC, ["-Iseconds", *D], "2010-04-07T11:35:00+0000"),
    (UTC, ["-u", "-Ih", *D], "2010-04-07T11Z"),
    (UTC, ["-u", "-Im", *D], "2010-04-07T11:35Z"),
    (UTC, ["-u", "-Is", *D], "2010-04-07T11:35:00Z"),
    (CET, ["-I", *D], "2010-04-07"),
    (CET, ["-Id", *D], "2010-04-07"),
    (CET, ["-Ida", *D], "2010-04-07"),
    (CET, ["-Idate", *D], "2010-04-07"),
    (CET, ["-Ih", *D], "2010-04-07T11+0200"),
    (CET, ["-Ihours", *D], "2010-04-07T11+0200"),
    (CET, ["-Imin", *D], "2010-04-07T11:35+0200"),
    (CET, ["-Iminutes", *D], "2010-04-07T11:35+0200"),
    (CET, ["-Isec", *D], "2010-04-07T11:35:00+0200"),
    (CET, ["-Iseconds", *D], "2010-04-07T11:35:00+0200"),
    (EST, ["-Iseconds", *D], "2010-04-07T11:35:00-0500"),
    (CET, ["-R", "-I", *D], "2010-04-07"),  # ISO wins over RFC-822
    # RFC-822
    (UTC, ["-R", "-u", *D], "Wed, 07 Apr 2010 11:35:00 GMT"),
    (CET, ["-R", *D], "Wed, 07 Apr 2010 11:35:00 +0200"),
    (EST, ["-R", *D], "Wed, 07 Apr 2010 11:35:00 -0500"),
    # +FORMAT
    (UTC, [*D, "+%s"], "1270640100"),
    (CET, [*D, "+%s"], "1270632900"),
    (UTC, [*D, "+"], ""),
    (UTC, [*D, "+%H:%M"], "11:35"),
    (UTC, [*D, "+%fX"], "2010.04.07-11:35:00"),  # a leading %f replaces the whole format
    (UTC, [*D, "+%f"], "2010.04.07-11:35:00"),
    (UTC, [*D, "+x%f"], "x%f"),
    (UTC, [*D, "-Iseconds", "+%H"], "11"),  # a format operand wins over the options
    (UTC, [*D, "+%Y", "extra"], "2010"),
    (UTC, [*D, "+" + "x" * 250], "x" * 250),  # longer than the 200-byte buffer
    (UTC, [*D, "+" + "%Y" * 100], "2010" * 100),
    (UTC, [*D, "+" + "%Y" * 30000], "2010" * 30000),
    # date-string forms; fields a form does not name come from the base time
    (UTC, ["-d", "2010.04.07-11:35:20"], "Wed Apr  7 11:35:20 UTC 2010"),
    (UTC, ["-d", "0407113599"], "Wed Apr  7 11:35:00 UTC 1999"),
    (UTC, ["-d", "040711352010"], "Wed Apr  7 11:35:00 UTC 2010"),
    (UTC, ["-d", "040711352010.20"], "Wed Apr  7 11:35:20 UTC 2010"),
    (UTC, ["-d", "04071135100"], "Fri Apr  7 11:35:00 UTC 2000"),  # 100 years after 1900
    (UTC, ["-d", "1970.01.01-00:00"], "Thu Jan  1 00:00:00 UTC 1970"),
    (UTC, ["-d", "2010.04.07-11:35 and more"], "Wed Apr  7 11:35:00 UTC 2010"),
    (UTC, ["-d", "2037.12.31-23:59:59"], "Thu Dec 31 23:59:59 UTC 2037"),
    (UTC, ["-d", "2010.02.29-00:00"], "Mon Mar  1 00:00:00 UTC 2010"),  # normalised
    (UTC, ["-d", "2010.04.07-11:35", "+%H"], "11"),
]


def run_date(qv, tz, args, cwd=None):
    return qv("date", *args, env={"TZ": tz}, cwd=cwd)


@pytest.mark.parametrize("tz,args,out", PRINT_CASES, ids=lambda c: str(c)[:60])
def test_print(qv, tz, args, out):
    r = run_date(qv, tz, args)
    assert (r.returncode, r.stderr, r.stdout) == (0, "", out + "\n")


# Relative to the reference file's time: Monday 2009-11-23 08:09:10 UTC.
REF_CASES = [
    ([], "Mon Nov 23 08:09:10 UTC 2009"),
    (["-d", "10:30"], "Mon Nov 23 10:30:00 UTC 2009"),
    (["-d", "10:30:15"], "Mon Nov 23 10:30:15 UTC 2009"),
    (["-d", "10:30xyz"], "Mon Nov 23 10:30:00 UTC 2009"),
    (["-d", "4.7-10:30"], "Tue Apr  7 10:30:00 UTC 2009"),
    (["-d", "4.7-10:30:05"], "Tue Apr  7 10:30:05 UTC 2009"),
    (["-d", "04071135"], "Tue Apr  7 11:35:00 UTC 2009"),
    (["-d", "04071135.30"], "Tue Apr  7 11:35:30 UTC 2009"),
    (["-d", "25:00"], "Tue Nov 24 01:00:00 UTC 2009"),
    (["-d", "2.30-00:00"], "Mon Mar  2 00:00:00 UTC 2009"),
    (["-d", "10:30", "+%H"], "10"),
    (["+%d.%m.%Y"], "23.11.2009"),
    (["-d", D[1]], "Wed Apr  7 11:35:00 UTC 2010"),
]


@pytest.mark.parametrize("args,out", REF_CASES, ids=lambda c: str(c))
def test_reference_file(qv, refdir, args, out):
    r = run_date(qv, UTC, ["-r", "ref", *args], cwd=refdir)
    assert (r.returncode, r.stderr, r.stdout) == (0, "", out + "\n")


INVALID = "date: invalid date `%s'\n"
ERROR_CASES = [
    (["-d", "0407113510"], INVALID % "0407113510"),  # 1910: before 1970
    (["-d", "junk"], INVALID % "junk"),
    (["-d", ""], INVALID % ""),
    (["-d", "04071135."], INVALID % "04071135."),  # a dot, but no seconds
    (["-d", "0407"], INVALID % "0407"),
    (["-d", ":"], INVALID % ":"),
    (["-d", "1.2.3.4"], INVALID % "1.2.3.4"),
    (["-d", "1969.12.31-23:59"], INVALID % "1969.12.31-23:59"),
    # Fields too large for the conversion: refused alike on every build.
    (["-d", "99999999999:00"], INVALID % "99999999999:00"),
    (["-d", "2010.99999999999.1-0:0"], INVALID % "2010.99999999999.1-0:0"),
    (["-d", "-99999999999999999999.1.1-0:0"], INVALID % "-99999999999999999999.1.1-0:0"),
    (["-d", "0407113599999999999999"], INVALID % "0407113599999999999999"),
    (["-r", "nosuch"], "date: File 'nosuch' not found.\n: No such file or directory\n"),
]


@pytest.mark.parametrize("args,err", ERROR_CASES, ids=lambda c: str(c)[:50])
def test_errors(qv, refdir, args, err):
    r = run_date(qv, UTC, args, cwd=refdir)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)


def test_invalid_date_before_epoch_in_zone(qv):
    # 00:30 on 1 January 1970 in CET is still 1969 in universal time.
    r = run_date(qv, CET, ["-d", "1970.01.01-00:30"])
    assert (r.returncode, r.stderr) == (1, INVALID % "1970.01.01-00:30")
    r = run_date(qv, CET, ["-d", "1970.01.01-01:00", "+%s"])
    assert (r.returncode, r.stdout) == (0, "0\n")


USAGE_CASES = [
    ["-Ix"], ["-Idates"], ["-Ihoursx"], ["-Iminutesx"], ["-Iq"], ["-Ims"],
    ["-q"], ["-r"], ["-d"],
    ["-d", "x", "-s", "y"], ["-s", "y", "-d", "x"], ["-d", "x", "-d", "y"], ["-s", "x", "-s", "y"],
]


@pytest.mark.parametrize("args", USAGE_CASES, ids=lambda c: " ".join(c))
def test_usage(shared_bin, args):
    r = as_user(shared_bin, "date", args, env={"TZ": UTC})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith(usage_text("date")) and "cannot set" not in r.stderr


def test_now(qv):
    before = int(time.time())
    r = run_date(qv, UTC, ["+%s"])
    after = int(time.time())
    assert r.returncode == 0 and before <= int(r.stdout) <= after + 1
    r = run_date(qv, UTC, [])
    assert re.fullmatch(r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d UTC \d{4}\n", r.stdout)


def test_time_today(qv):
    """A form without a date takes today's date in the zone."""
    before = time.gmtime()
    r = run_date(qv, UTC, ["-d", "10:30"])
    after = time.gmtime()
    assert r.returncode == 0
    assert r.stdout in {time.strftime("%a %b %e 10:30:00 UTC %Y\n", t) for t in (before, after)}


# Setting the clock: always as an ordinary user, where it must fail and go on.
NOT_SET = "date: cannot set date: Operation not permitted\n"
SET_CASES = [
    (["-r", "ref", "04071135"], "Tue Apr  7 11:35:00 UTC 2009", NOT_SET),
    (["-s", "2010.04.07-11:35"], "Wed Apr  7 11:35:00 UTC 2010", NOT_SET),
    (["-u", "-s", "2010.04.07-11:35", "+%s"], "1270640100", NOT_SET),
    (["-r", "ref", "10:30", "+%H"], "Mon Nov 23 10:30:00 UTC 2009", NOT_SET),  # 2nd ignored
    (["-r", "ref", "-s", "10:30", "-Iseconds"], "2009-11-23T10:30:00+0000", NOT_SET),
    # No clock setting: a format operand, or a -d string with a further operand.
    (["-r", "ref", "+%H", "10:30"], "08", ""),
    (["-r", "ref", "-d", "10:30", "11:00"], "Mon Nov 23 10:30:00 UTC 2009", ""),
]


@pytest.mark.parametrize("args,out,err", SET_CASES, ids=lambda c: " ".join(c) if isinstance(c, list) else c[:20])
def test_set_clock_unprivileged(shared_bin, refdir, args, out, err):
    r = as_user(shared_bin, "date", args, cwd=refdir, env={"TZ": UTC})
    assert (r.returncode, r.stdout, r.stderr) == (0, out + "\n", err)


@pytest.mark.parametrize("args,err", [
    (["-I", "dates"], INVALID % "dates"),  # the optional argument must be attached
    (["-s", "junk"], INVALID % "junk"),
    (["0407113510"], INVALID % "0407113510"),
])
def test_set_clock_invalid(shared_bin, args, err):
    r = as_user(shared_bin, "date", args, env={"TZ": UTC})
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)
