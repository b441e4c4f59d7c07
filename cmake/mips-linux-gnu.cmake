# CMake toolchain file: 32-bit big-endian MIPS Linux (o32), using Debian's
# g++-mips-linux-gnu cross compiler (installed by scripts/setup). What the target is
# comes from its row in cmake/targets.txt.
#
#   cmake -S . -B build-mips -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake
#
# cmake/cross-linux-gnu.cmake says how tests run it under qemu user emulation.
# With -DQUIVER_MIPS_SYSROOT_LOADER=ON the binaries instead use the loader and
# libraries of /usr/mips-linux-gnu by absolute path (for testing on this
# machine only: such a binary does not run on the router) and need no prefix.

set(QV_TARGET mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)

option(QUIVER_MIPS_SYSROOT_LOADER
       "Link MIPS executables against ${QV_SYSROOT}/lib/ld.so.1 by absolute path (local testing only)"
       OFF)
if(QUIVER_MIPS_SYSROOT_LOADER)
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,--dynamic-linker=${QV_SYSROOT}/lib/ld.so.1 -Wl,-rpath,${QV_SYSROOT}/lib")
endif()
