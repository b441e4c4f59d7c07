# QV_MIPS16: the MIPS builds as MIPS16e code, the compressed instruction set that MIPS
# routers' user space commonly uses to save flash (the 24K, 74K and 1004K cores run it, and
# so do qemu's CPU models). It takes a quarter off the executable for about 2 % more
# instructions in the shell (bench/mips16.sh). Functions marked QV_HOT (lib/hot.h) stay
# MIPS32 code: byte loops take some 1.7 times the instructions as MIPS16e.
# Interlinking lets the two kinds of code, and the C library's MIPS32 code, call each other.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  option(QV_MIPS16 "Compile as MIPS16e code, hot loops as MIPS32 (see lib/hot.h)" ON)
  if(QV_MIPS16)
    list(APPEND QV_COMPILE_OPTIONS -mips16 -minterlink-compressed)
  endif()
endif()
