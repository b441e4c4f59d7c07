"""The targets Quiver is built for: the rows of cmake/targets.txt, the one table of them.

read() gives every row as a Target, in the table's order; of_elf() names the target an
executable was built for from its ELF header.
"""
import os
from collections import namedtuple

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "cmake", "targets.txt")
COLUMNS = ("name", "triplet", "qemu", "loader", "bits", "order", "machine", "abiv", "eflags",
           "limit", "pie", "page")
EM_MIPS = 8


class TableError(Exception):
    pass


class Target(namedtuple("Target", COLUMNS)):
    """A row, its numbers as numbers; eflags is (value, mask) or None."""

    @property
    def emulated(self):
        """Whether it runs here under qemu user emulation: every target but the native one."""
        return self.triplet is not None

    @property
    def ld_prefix(self):
        """Where qemu finds the target's loader and C library (QEMU_LD_PREFIX)."""
        return f"/usr/{self.triplet}" if self.emulated else None

    @property
    def qemu_program(self):
        return f"qemu-{self.qemu}-static" if self.emulated else None

    @property
    def ident(self):
        """The first 7 bytes of its ELF header (magic, class, byte order, version), as hex."""
        return "7f454c46%02x%02x01" % (self.bits // 32, 2 if self.order == "big" else 1)

    @property
    def machine_hex(self):
        """e_machine as its executables store it (bytes 18-19), as hex."""
        return self.machine.to_bytes(2, self.order).hex()

    def binfmt(self):
        """The magic and mask of a binfmt_misc handler for its executables and position-
        independent ones (e_type 2 or 3), as bytes; as Debian's qemu-user-static has them."""
        magic = bytearray.fromhex(self.ident + "00" * 9) + (2).to_bytes(2, self.order) + \
            bytes.fromhex(self.machine_hex)
        mask = bytearray(b"\xff" * 7 + b"\x00" + (b"\xfe" if self.abiv else b"\xff") + b"\xff" * 7) + \
            (0xfffe).to_bytes(2, self.order) + b"\xff\xff"
        if self.eflags:
            at = 36 if self.bits == 32 else 48
            magic += bytes(at - len(magic)) + self.eflags[0].to_bytes(4, self.order)
            mask += bytes(at - len(mask)) + self.eflags[1].to_bytes(4, self.order)
            while not mask[-1]:
                del mask[-1], magic[-1]
        return bytes(magic), bytes(mask)


def _row(words, where):
    if len(words) != len(COLUMNS):
        raise TableError(f"{where}: {len(words)} columns, not {len(COLUMNS)}")
    row = dict(zip(COLUMNS, words))
    try:
        for key in ("bits", "machine", "abiv", "limit", "page"):
            row[key] = int(row[key])
        if row["eflags"] == "-":
            row["eflags"] = None
        else:
            value, mask = row["eflags"].split("/")
            row["eflags"] = (int(value, 0), int(mask, 0))
    except ValueError:
        raise TableError(f"{where}: not a number where the table needs one") from None
    if row["bits"] not in (32, 64) or row["order"] not in ("big", "little") or row["pie"] not in ("yes", "no"):
        raise TableError(f"{where}: bits must be 32 or 64, order big or little, pie yes or no")
    row["pie"] = row["pie"] == "yes"
    for key in ("triplet", "qemu"):
        row[key] = None if row[key] == "-" else row[key]
    if (row["triplet"] is None) != (row["qemu"] is None):
        raise TableError(f"{where}: a target without a triplet is the native one and has no qemu")
    return Target(**row)


def read(path=TABLE):
    """{name: Target} of every row, in the table's order."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise TableError(f"{path}: {e.strerror}") from None
    rows = {}
    for n, line in enumerate(lines, 1):
        words = line.split()
        if words and not words[0].startswith("#"):
            target = _row(words, f"{path}:{n}")
            if target.name in rows:
                raise TableError(f"{path}:{n}: {target.name} is in the table twice")
            rows[target.name] = target
    return rows


def of_elf(head, rows):
    """The target of rows whose executables start with the ELF header head (20 bytes or
    more), or None."""
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[5] not in (1, 2):
        return None
    order = "big" if head[5] == 2 else "little"
    machine = int.from_bytes(head[18:20], order)
    for target in rows.values():
        if (head[4], order, machine) == (target.bits // 32, target.order, target.machine):
            return target
    return None
