# CMake toolchain file: 32-bit little-endian MIPS Linux (o32), using Debian's
# g++-mipsel-linux-gnu cross compiler (installed by scripts/setup). What the target is
# comes from its row in cmake/targets.txt.
#
#   cmake -S . -B build-mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake

set(QV_TARGET mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
