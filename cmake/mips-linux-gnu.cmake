# CMake toolchain file: 32-bit big-endian MIPS Linux (o32), using Debian's
# g++-mips-linux-gnu cross compiler (installed by scripts/setup).
#
#   cmake -S . -B build-mips -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake
#
# Test binaries are run by ctest through qemu user emulation
# (CMAKE_CROSSCOMPILING_EMULATOR). QEMU_LD_PREFIX is put in the emulator's
# environment as well as -L, so that MIPS programs started by the program
# under test (re-exec through /proc/self/exe, via binfmt_misc) also find the
# guest loader and C library. Anything else that runs a MIPS binary directly
# needs QEMU_LD_PREFIX=/usr/mips-linux-gnu in its environment.
#
# Caveat of QEMU_LD_PREFIX / -L: qemu redirects open() of any absolute path
# that also exists under the prefix, "/" included. Under emulation, opening
# "/", "/bin" or "/lib" therefore shows the contents of /usr/mips-linux-gnu,
# /usr/mips-linux-gnu/bin or /usr/mips-linux-gnu/lib (stat() is not
# redirected). Tests should work in their own directories.
# With -DQUIVER_MIPS_SYSROOT_LOADER=ON the binaries instead use the loader and
# libraries of /usr/mips-linux-gnu by absolute path (for testing on this
# machine only: such a binary does not run on the router) and need no prefix.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(MIPS_TRIPLE mips-linux-gnu)
set(MIPS_SYSROOT /usr/${MIPS_TRIPLE})

find_program(CMAKE_C_COMPILER NAMES ${MIPS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${MIPS_TRIPLE}-g++ REQUIRED)

# 64-bit off_t/ino_t and time_t on this 32-bit target. Without
# _FILE_OFFSET_BITS=64, readdir() fails with EOVERFLOW on filesystems with
# 64-bit inode numbers or directory offsets (ext4 on the build machine, seen
# through qemu), and stat() can fail the same way.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Debian's cross compiler is configured with /usr/mips-linux-gnu as its
# target directory; it needs no --sysroot. Only search that tree for target
# libraries and headers, and the host for programs.
set(CMAKE_FIND_ROOT_PATH ${MIPS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

option(QUIVER_MIPS_SYSROOT_LOADER
       "Link MIPS executables against ${MIPS_SYSROOT}/lib/ld.so.1 by absolute path (local testing only)"
       OFF)
if(QUIVER_MIPS_SYSROOT_LOADER)
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,--dynamic-linker=${MIPS_SYSROOT}/lib/ld.so.1 -Wl,-rpath,${MIPS_SYSROOT}/lib")
endif()

find_program(QEMU_MIPS NAMES qemu-mips-static qemu-mips)
if(QEMU_MIPS)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env QEMU_LD_PREFIX=${MIPS_SYSROOT} ${QEMU_MIPS} -L ${MIPS_SYSROOT})
endif()
