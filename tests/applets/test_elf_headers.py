"""The executable's security-relevant ELF headers, read from the file itself.

A stack that the program headers ask to be executable is what the kernel then maps, for
every applet; text relocations would make code pages writable at start-up; RELRO makes
the relocated tables read-only once the loader is done with them.
"""
import struct

import pytest

from conftest import EXE, IS_MIPS

PT_DYNAMIC, PT_GNU_STACK, PT_GNU_RELRO = 2, 0x6474E551, 0x6474E552
PF_X = 1
DT_TEXTREL, DT_FLAGS, DF_TEXTREL = 22, 30, 4


def program_headers(data):
    """(type, flags, offset, file size) of each program header."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
    out = []
    for i in range(phnum):
        at = phoff + i * phentsize
        if wide:
            kind, flags, offset, _, _, size = struct.unpack_from(order + "IIQQQQ", data, at)
        else:
            kind, offset, _, _, size, _, flags = struct.unpack_from(order + "IIIIIII", data, at)
        out.append((kind, flags, offset, size))
    return out, wide, order


def dynamic_entries(data):
    headers, wide, order = program_headers(data)
    entry = order + ("qQ" if wide else "iI")
    step = struct.calcsize(entry)
    out = []
    for kind, _, offset, size in headers:
        if kind == PT_DYNAMIC:
            out += [struct.unpack_from(entry, data, at) for at in range(offset, offset + size, step)]
    return out


@pytest.fixture(scope="module")
def image():
    return EXE.read_bytes()


def test_stack_is_not_executable(image):
    stacks = [flags for kind, flags, _, _ in program_headers(image)[0] if kind == PT_GNU_STACK]
    # Without the header the kernel would choose an executable stack as well.
    assert len(stacks) == 1, "no GNU_STACK header"
    assert not stacks[0] & PF_X, "GNU_STACK asks for an executable stack"


def test_no_text_relocations(image):
    entries = dynamic_entries(image)
    assert entries, "no dynamic section"
    assert not any(tag == DT_TEXTREL for tag, _ in entries)
    assert not any(tag == DT_FLAGS and value & DF_TEXTREL for tag, value in entries)


def test_relocated_data_read_only_after_start(image):
    if IS_MIPS:
        pytest.skip("the MIPS build has no RELRO segment: the MIPS linker makes none by default, "
                    "and -z relro pads the file to a 64 KiB page boundary (about 46 KB more)")
    assert any(kind == PT_GNU_RELRO for kind, _, _, _ in program_headers(image)[0])
