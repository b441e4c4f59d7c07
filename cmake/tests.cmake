# Tests: GoogleTest unit tests of the library, and the black-box pytest suite run through
# links named after the applets, against this build and, with QV_WITH_MIPS, the build of
# every router target (the rows of cmake/targets.txt) under qemu user emulation; and the
# size limit of each target's row, for builds with every applet.

find_program(QV_PYTHON /usr/bin/python3 NAMES python3 NO_DEFAULT_PATH PATHS /usr/bin)

if(QV_UNIT_TESTS AND NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  file(GLOB QV_UNIT_SOURCES CONFIGURE_DEPENDS tests/unit/*.cpp)
  # The shell's arena and the management stand-in are tested on their own, beside the library.
  file(GLOB QV_HUB_SOURCES CONFIGURE_DEPENDS hub/*.cpp)
  add_executable(unit_tests ${QV_UNIT_SOURCES} ${CMAKE_SOURCE_DIR}/shell/arena.cpp ${QV_HUB_SOURCES})
  target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(unit_tests PRIVATE qvlib GTest::gtest GTest::gtest_main)
  target_link_options(unit_tests PRIVATE -no-pie)
  add_test(NAME unit COMMAND ${CMAKE_SOURCE_DIR}/tests/guarded $<TARGET_FILE:unit_tests>)
endif()

# The router targets: name (QUIVER_TARGET of the suite, build directory) and Debian's
# triplet, which names the toolchain file and the C library qemu loads in /usr/TRIPLET.
qv_router_targets(QV_TARGETS)

function(qv_add_pytest label exe ld_prefix)
  # Most of a suite's time is waiting (timeouts, boots, ping's interval): its tests run side
  # by side on xdist workers; a module whose tests share module-wide state stays on one
  # worker, in order (tests/conftest.py).
  add_test(NAME applets-${label}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/guarded ${QV_PYTHON} -m pytest -q -rs -p no:cacheprovider
                   -n 4 --dist loadgroup
                   --ignore=${CMAKE_SOURCE_DIR}/tests/board
                   --ignore=${CMAKE_SOURCE_DIR}/tests/lab/test_board_lab.py ${CMAKE_SOURCE_DIR}/tests)
  set_tests_properties(applets-${label} PROPERTIES
                       ENVIRONMENT "QUIVER=${exe};QUIVER_TARGET=${label};QEMU_LD_PREFIX=${ld_prefix}"
                       TIMEOUT 2400)
endfunction()

# The stripped executable within its target's limit; the limits hold with every applet.
function(qv_add_size_test name exe)
  if(QV_APPLETS STREQUAL "all")
    add_test(NAME size-${name} COMMAND ${QV_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/size-check ${name} ${exe})
  endif()
endfunction()

if(NOT CMAKE_CROSSCOMPILING)
  qv_add_pytest(native $<TARGET_FILE:quiver> /usr/mips-linux-gnu)
  qv_add_size_test(${QV_TARGET} $<TARGET_FILE:quiver>)
endif()

if(QV_WITH_MIPS)
  include(ExternalProject)
  foreach(name IN LISTS QV_TARGETS)
    qv_target(${name} row)
    set(triplet ${row_TRIPLET})
    ExternalProject_Add(quiver_${name}
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/${name}
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/${triplet}.cmake
                 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DQV_WERROR=${QV_WERROR}
                 -DQV_UNIT_TESTS=OFF -DQV_WITH_MIPS=OFF
      CMAKE_CACHE_ARGS -DQV_APPLETS:STRING=${QV_APPLETS}
      BUILD_ALWAYS ON
      INSTALL_COMMAND ""
      TEST_COMMAND "")
    qv_add_pytest(${name} ${CMAKE_BINARY_DIR}/${name}/quiver /usr/${triplet})
    qv_add_size_test(${name} ${CMAKE_BINARY_DIR}/${name}/quiver)
  endforeach()

  # The board: the MIPS build as the whole user space of qemu's Malta machine with our own
  # kernel, built once per configuration. Where the kernel cannot be built, the kernel
  # step writes why into board/unavailable, and the board test skips with that reason.
  set(QV_BOARD_DIR ${CMAKE_BINARY_DIR}/board)
  # The router's rootfs/ with the board's kernel mounts, as scripts/board-rootfs writes it.
  set(QV_BOARD_ROOTFS ${QV_BOARD_DIR}/rootfs)
  add_custom_target(board ALL
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/board-kernel ${QV_BOARD_DIR}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/board-rootfs ${QV_BOARD_DIR}/rootfs
    COMMAND sh -c "test -e \"$1/unavailable\" || \"$2\" --build \"$3\" --rootfs \"$4\" --kernel \"$1/current\" -o \"$1/root.cpio\""
            image ${QV_BOARD_DIR} ${CMAKE_SOURCE_DIR}/scripts/board-image ${CMAKE_BINARY_DIR}/mips ${QV_BOARD_ROOTFS}
    DEPENDS quiver_mips
    USES_TERMINAL VERBATIM)
  # The lab's boards (tests/lab/test_board_lab.py) need the same kernel and MIPS build.
  add_test(NAME board
           COMMAND ${CMAKE_SOURCE_DIR}/tests/guarded ${QV_PYTHON} -m pytest -q -rs -p no:cacheprovider
                   ${CMAKE_SOURCE_DIR}/tests/board ${CMAKE_SOURCE_DIR}/tests/lab/test_board_lab.py)
  set_tests_properties(board PROPERTIES
                       ENVIRONMENT "QUIVER=${CMAKE_BINARY_DIR}/mips/quiver;QUIVER_TARGET=mips;QEMU_LD_PREFIX=/usr/mips-linux-gnu;QV_BOARD=${QV_BOARD_DIR};QV_BOARD_ROOTFS=${QV_BOARD_ROOTFS}"
                       TIMEOUT 900)
endif()

# The fuzz targets, built with clang in their own tree, each run briefly from its seeds.
if(QV_WITH_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  find_program(QV_CLANGXX NAMES clang++ REQUIRED)
  include(ExternalProject)
  ExternalProject_Add(quiver_fuzz
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${QV_CLANGXX} -DCMAKE_BUILD_TYPE=Debug
               -DQV_WERROR=${QV_WERROR} -DQV_FUZZ=ON
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    TEST_COMMAND "")
  include(cmake/fuzz-smoke.cmake)
  foreach(target IN LISTS QV_FUZZ_TARGETS)
    qv_add_fuzz_smoke(${target} ${CMAKE_BINARY_DIR}/fuzz/fuzz_${target}
                      ${CMAKE_BINARY_DIR}/fuzz/fuzz-work)
  endforeach()
  qv_add_fuzz_runner_test(${CMAKE_BINARY_DIR}/fuzz/fuzz_runner_probe
                          ${CMAKE_BINARY_DIR}/fuzz/fuzz-work)
endif()
