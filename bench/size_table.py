#!/usr/bin/python3
"""Bytes per applet and per shared part, from a link map of quiver (the linker's -Map).

Counts the input sections the link kept in the loaded image (code, read-only data, data,
constructors, unwind tables); the rest of the stripped file (ELF and program headers,
dynamic symbol and relocation tables, section alignment) is one line of its own.
Usage: size_table.py MAP STRIPPED_SIZE [SOURCE_ROOT]
"""
import re
import sys
from collections import defaultdict
from pathlib import Path

KEPT = re.compile(r"^\.(text|rodata|data|sdata|lit[48]|init_array|fini_array|ctors|dtors|"
                  r"eh_frame|gcc_except_table|got|tdata|ARM\.ex)")
ONE_LINE = re.compile(r"^ (\.\S+)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")
NAME_ONLY = re.compile(r"^ (\.\S+)$")
ADDR_LINE = re.compile(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")


def applets_by_file(root):
    """Source file (subsystem/name.cpp) -> names of the applets whose entries it defines."""
    table = re.findall(r'^APPLET\("([^"]+)", *(\w+),', (root / "core/applets.def").read_text(), re.M)
    by_entry = defaultdict(list)
    for name, entry in table:
        by_entry[entry].append(name)
    files = {}
    for source in root.glob("*/*.cpp"):
        if source.parent.name in ("core", "lib", "tests"):
            continue
        entries = re.findall(r"^int (\w+_main)\(", source.read_text(), re.M)
        names = [n for e in entries for n in by_entry.get(e, [])]
        if names:
            files[f"{source.parent.name}/{source.name}"] = ", ".join(names)
    # The shell is msh's, all of it.
    for source in root.glob("shell/*.cpp"):
        files.setdefault(f"shell/{source.name}", "msh, sh")
    return files


def part_of(obj, files):
    m = re.search(r"quiver\.dir/(\w+/\w+\.cpp)\.o$", obj)
    if m:
        source = m.group(1)
        return files.get(source, f"shared: {source}")
    m = re.search(r"libqvlib\.a\((\w+)\.cpp\.o\)$", obj)
    if m:
        return f"shared: lib/{m.group(1)}.cpp"
    if re.search(r"lib(stdc\+\+|supc\+\+|gcc|gcc_eh)\.a\(", obj):
        return "shared: C++ and compiler runtime (static)"
    if re.search(r"crt\w*\.o$", obj):
        return "shared: C start-up files"
    return "shared: linker"


def main():
    map_path, stripped = Path(sys.argv[1]), int(sys.argv[2])
    root = Path(sys.argv[3]) if len(sys.argv) > 3 else Path(__file__).resolve().parent.parent
    files = applets_by_file(root)
    text = map_path.read_text(errors="replace")
    text = text[text.index("Linker script and memory map"):]
    sizes = defaultdict(int)
    pending = None
    for line in text.splitlines():
        m = ONE_LINE.match(line)
        if m:
            section, size, obj = m.groups()
        elif pending and ADDR_LINE.match(line):
            section = pending
            size, obj = ADDR_LINE.match(line).groups()
        else:
            m = NAME_ONLY.match(line)
            pending = m.group(1) if m else None
            continue
        pending = None
        if KEPT.match(section) and int(size, 16):
            sizes[part_of(obj.strip(), files)] += int(size, 16)
    total = sum(sizes.values())
    sizes["other: ELF headers, dynamic linking tables, alignment"] = stripped - total
    applets = sorted(((b, p) for p, b in sizes.items() if not p.startswith(("shared", "other"))), reverse=True)
    shared = sorted(((b, p) for p, b in sizes.items() if p.startswith(("shared", "other"))), reverse=True)
    print(f"{'bytes':>8}  part")
    for b, p in applets:
        print(f"{b:8d}  {p}")
    print(f"{sum(b for b, _ in applets):8d}  = all applets")
    for b, p in shared:
        print(f"{b:8d}  {p}")
    print(f"{stripped:8d}  = stripped executable")


main()
