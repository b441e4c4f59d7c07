# CMake toolchain file: 64-bit ARM Linux, using Debian's g++-aarch64-linux-gnu cross
# compiler (installed by scripts/setup).
#
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QV_TRIPLE aarch64-linux-gnu)
set(QV_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)

# Segments aligned to 4 KiB, the page size of the arm64 kernels routers run, instead of
# the linker's 64 KiB: at 64 KiB the read-only part after relocation (RELRO) is padded to
# a 64 KiB boundary in the file, which takes the executable over its size limit. A
# kernel with 16 or 64 KiB pages needs -DQV_MAX_PAGE_SIZE=65536.
set(QV_MAX_PAGE_SIZE 4096 CACHE STRING "Largest page size of the kernels the executable runs on")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,max-page-size=${QV_MAX_PAGE_SIZE}")
