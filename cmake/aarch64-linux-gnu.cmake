# CMake toolchain file: 64-bit ARM Linux, using Debian's g++-aarch64-linux-gnu cross
# compiler (installed by scripts/setup). What the target is comes from its row in
# cmake/targets.txt.
#
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

set(QV_TARGET aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
