# CMake toolchain file: 32-bit ARM Linux (ARMv7-A, hard-float EABI, Thumb-2 code), using
# Debian's g++-arm-linux-gnueabihf cross compiler (installed by scripts/setup). What the
# target is comes from its row in cmake/targets.txt.
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake

set(QV_TARGET armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
