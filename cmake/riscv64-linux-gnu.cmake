# CMake toolchain file: 64-bit RISC-V Linux (RV64GC, lp64d), using Debian's
# g++-riscv64-linux-gnu cross compiler (installed by scripts/setup). What the target is
# comes from its row in cmake/targets.txt.
#
#   cmake -S . -B build/riscv64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake

set(QV_TARGET riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
