"""The executable's security-relevant ELF headers, read from the file itself.

A stack that the program headers ask to be executable is what the kernel then maps, for
every applet; text relocations would make code pages writable at start-up; RELRO makes
the relocated tables read-only once the loader is done with them. Every build carries the
stack protector and the checked (_chk) C library calls; the builds of the targets whose row
of cmake/targets.txt says pie are position-independent executables with RELRO (the native
one also with packed relative relocations), the MIPS builds only when configured with
QV_PIE (their 64 KiB page alignment costs too much room). Binding stays lazy in all: immediate binding would look up
every imported function at each start.
"""
import shutil
import struct
import subprocess

import pytest

from conftest import BUILD_TARGET, EMULATED, EXE, TARGET

PT_DYNAMIC, PT_GNU_STACK, PT_GNU_RELRO = 2, 0x6474E551, 0x6474E552
PF_X = 1
ET_EXEC, ET_DYN = 2, 3
SHT_DYNSYM = 11
DT_BIND_NOW, DT_TEXTREL, DT_FLAGS, DT_RELR, DT_FLAGS_1 = 24, 22, 30, 36, 0x6FFFFFFB
DF_TEXTREL, DF_BIND_NOW = 4, 8
DF_1_NOW, DF_1_PIE = 1, 0x08000000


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


def elf_type(data):
    order = "<" if data[5] == 1 else ">"
    return struct.unpack_from(order + "H", data, 16)[0]


def dynamic_flags(data):
    """(DT_FLAGS, DT_FLAGS_1, whether DT_BIND_NOW is present)."""
    entries = dynamic_entries(data)
    flags = sum(value for tag, value in entries if tag == DT_FLAGS)
    flags_1 = sum(value for tag, value in entries if tag == DT_FLAGS_1)
    return flags, flags_1, any(tag == DT_BIND_NOW for tag, _ in entries)


def is_pie(data):
    return elf_type(data) == ET_DYN and dynamic_flags(data)[1] & DF_1_PIE != 0


def undefined_dynamic_symbols(data, copied=False):
    """Names of the functions and objects the executable takes from shared libraries; with
    copied, every dynamic symbol, so also the data objects copied into the executable."""
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 40)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 58)
        header, symbol = order + "IIQQQQIIQQ", order + "IBBHQQ"
    else:
        shoff, = struct.unpack_from(order + "I", data, 32)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 46)
        header, symbol = order + "IIIIIIIIII", order + "IIIBBH"
    sections = [struct.unpack_from(header, data, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != SHT_DYNSYM:
            continue
        strtab_offset = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):
            fields = struct.unpack_from(symbol, data, at)
            name, shndx = fields[0], fields[3] if wide else fields[5]
            if shndx == 0 or copied:
                end = data.index(b"\0", strtab_offset + name)
                names.add(data[strtab_offset + name:end].decode())
    return names


@pytest.fixture(scope="module")
def image():
    return EXE.read_bytes()


def pie_promised(image):
    """A build is position-independent where its target's row says so (all but MIPS), and
    elsewhere when configured with QV_PIE."""
    if BUILD_TARGET.pie:
        return True
    assert elf_type(image) in (ET_EXEC, ET_DYN)
    if not is_pie(image):
        pytest.skip(f"this {TARGET} build is not position-independent: QV_PIE is off, the default "
                    "there (its 64 KiB page alignment takes it over its size limit)")
    return True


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


def test_position_independent(image):
    pie_promised(image)
    assert elf_type(image) == ET_DYN, "not a position-independent executable"
    assert dynamic_flags(image)[1] & DF_1_PIE, "shared object, not an executable: no DF_1_PIE"


def test_relocated_data_read_only_after_start(image):
    pie_promised(image)
    assert any(kind == PT_GNU_RELRO for kind, _, _, _ in program_headers(image)[0])


def test_relative_relocations_packed(image):
    if EMULATED:
        pytest.skip(f"the {TARGET} linker cannot pack relative relocations (binutils 2.40)")
    assert any(tag == DT_RELR for tag, _ in dynamic_entries(image)), "no DT_RELR"


def test_binding_stays_lazy(image):
    flags, flags_1, bind_now = dynamic_flags(image)
    assert not bind_now and not flags & DF_BIND_NOW and not flags_1 & DF_1_NOW


def test_stack_protector_and_checked_calls_bound(image):
    imported = undefined_dynamic_symbols(image)
    assert "__stack_chk_fail" in imported
    # A few of the checked calls that fortified string, formatting and reading code turns
    # into; without the fortify level none of them is bound.
    checked = {"__memcpy_chk", "__snprintf_chk", "__printf_chk", "__fprintf_chk",
               "__vsnprintf_chk", "__strcpy_chk", "__realpath_chk"}
    assert len(checked & imported) >= 5, sorted(name for name in imported if name.endswith("_chk"))


def test_few_c_library_data_objects_named(image):
    """Each data object of the C library the executable names is looked up at every start:
    the option parser's state and the standard input stream are the executable's own or
    found on first use."""
    objects = {"stdin", "optind", "optarg", "opterr", "optopt", "environ", "__environ",
               "re_syntax_options", "program_invocation_name", "timezone", "daylight", "tzname"}
    assert not objects & undefined_dynamic_symbols(image, copied=True)


def test_start_files_weak_names_defined_inside(image):
    """The start files name these weakly for profiling and transactional memory; left
    undefined, each is a failed search through every loaded object at each start."""
    weak = {"__gmon_start__", "_ITM_registerTMCloneTable", "_ITM_deregisterTMCloneTable"}
    assert not weak & undefined_dynamic_symbols(image)


def test_hardening_check_passes_as_for_debian_programs():
    """Debian's own check: every line that /usr/bin/true passes; like it, lazy binding and no
    control-flow protection (the start files and libstdc++ carry no IBT/SHSTK marks)."""
    if EMULATED:
        pytest.skip("hardening-check reads x86 code only")
    tool = shutil.which("hardening-check")
    if tool is None:
        pytest.skip("hardening-check (devscripts) not installed")
    run = subprocess.run([tool, "--nobindnow", "--nocfprotection", str(EXE)],
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    for line in ("Position Independent Executable: yes", "Stack protected: yes",
                 "Fortify Source functions: yes", "Read-only relocations: yes"):
        assert line in run.stdout, run.stdout
