# Hardening, as Debian builds its own programs. Appends to QV_COMPILE_OPTIONS and
# QV_LINK_OPTIONS.
#
# Both builds: a stack protector on every function with a local array or a local whose
# address is taken, and the checked (_chk) forms of the C library's copying, formatting and
# reading calls wherever the compiler knows the size of the destination.
list(APPEND QV_COMPILE_OPTIONS -fstack-protector-strong -D_FORTIFY_SOURCE=2)

# QV_PIE: a position-independent executable (loaded at a random address) whose relocated
# tables are made read-only once the loader is done with them (RELRO). Binding stays lazy:
# immediate binding would look up every C library function the executable names at each
# start, where an applet calls a few of them.
# The default is the target's (the pie column of cmake/targets.txt): off on MIPS (big- and
# little-endian), where the read-only part is padded to the 64 KiB page a MIPS kernel may
# use, which takes the executable over its size limit (bench/size.sh shows it).
if(QV_ROW_PIE STREQUAL "yes")
  set(qv_pie_default ON)
else()
  set(qv_pie_default OFF)
endif()
option(QV_PIE "Position-independent executable with read-only relocations (RELRO)"
       ${qv_pie_default})

if(QV_PIE)
  list(APPEND QV_COMPILE_OPTIONS -fPIE)
  list(APPEND QV_LINK_OPTIONS -pie -Wl,-z,relro)
  # Every pointer in a static table needs a relative relocation at each start; packed as
  # bitmaps (DT_RELR) they take a few hundred bytes instead of 24 each, and the loader
  # applies them in a tight loop. x86 linkers have it since binutils 2.38, the loader
  # since glibc 2.36 (Debian 12); the MIPS and ARM linkers have none yet (binutils 2.40).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
    list(APPEND QV_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
  endif()
else()
  list(APPEND QV_COMPILE_OPTIONS -fno-pie)
  list(APPEND QV_LINK_OPTIONS -no-pie)
endif()
