# CMake toolchain file: 32-bit little-endian MIPS Linux (o32), using Debian's
# g++-mipsel-linux-gnu cross compiler (installed by scripts/setup).
#
#   cmake -S . -B build-mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake

set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(QV_TRIPLE mipsel-linux-gnu)
set(QV_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
