# The part every cross toolchain file shares; each sets QV_TARGET, the target's name in
# cmake/targets.txt, then includes this file, which takes the rest from the target's row:
# QV_TRIPLE (Debian's triplet, whose g++-TRIPLE package puts its C library in /usr/TRIPLE),
# QV_QEMU (qemu-user's program for it) and CMAKE_SYSTEM_PROCESSOR (the triplet's first part,
# unless the toolchain file set it).
#
# Test binaries are run by ctest through qemu user emulation
# (CMAKE_CROSSCOMPILING_EMULATOR). QEMU_LD_PREFIX is put in the emulator's environment as
# well as -L, so that programs started by the program under test (re-exec through
# /proc/self/exe, via binfmt_misc) also find the guest loader and C library. Anything else
# that runs a target binary directly needs QEMU_LD_PREFIX=/usr/TRIPLE in its environment.
#
# Caveat of QEMU_LD_PREFIX / -L: qemu redirects open() of any absolute path that also
# exists under the prefix, "/" included. Under emulation, opening "/", "/bin" or "/lib"
# therefore shows the contents of /usr/TRIPLE, /usr/TRIPLE/bin or /usr/TRIPLE/lib (stat()
# is not redirected). Tests should work in their own directories.

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
qv_target(${QV_TARGET} QV_ROW)
set(QV_TRIPLE ${QV_ROW_TRIPLET})
set(QV_QEMU qemu-${QV_ROW_QEMU})
if(NOT CMAKE_SYSTEM_PROCESSOR)
  string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${QV_TRIPLE})
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(QV_SYSROOT /usr/${QV_TRIPLE})

find_program(CMAKE_C_COMPILER NAMES ${QV_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QV_TRIPLE}-g++ REQUIRED)

# On a 32-bit target: 64-bit off_t/ino_t and time_t. Without _FILE_OFFSET_BITS=64,
# readdir() fails with EOVERFLOW on filesystems with 64-bit inode numbers or directory
# offsets (ext4 on the build machine, seen through qemu), and stat() can fail the same way.
if(QV_ROW_BITS EQUAL 32)
  set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()

# Debian's cross compilers are configured with /usr/TRIPLE as their target directory; they
# need no --sysroot. Only search that tree for target libraries and headers, and the host
# for programs.
set(CMAKE_FIND_ROOT_PATH ${QV_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QV_QEMU_PROGRAM NAMES ${QV_QEMU}-static ${QV_QEMU})
if(QV_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env QEMU_LD_PREFIX=${QV_SYSROOT} ${QV_QEMU_PROGRAM} -L ${QV_SYSROOT})
endif()
