# Tests: GoogleTest unit tests of the library, and the black-box pytest suite run through
# links named after the applets, against this build and, with QV_WITH_MIPS, the MIPS build.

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

function(qv_add_pytest label exe)
  add_test(NAME applets-${label}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/guarded ${QV_PYTHON} -m pytest -q -rs -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests)
  set_tests_properties(applets-${label} PROPERTIES
                       ENVIRONMENT "QUIVER=${exe};QUIVER_TARGET=${label};QEMU_LD_PREFIX=/usr/mips-linux-gnu"
                       TIMEOUT 2400)
endfunction()

if(NOT CMAKE_CROSSCOMPILING)
  qv_add_pytest(native $<TARGET_FILE:quiver>)
endif()

if(QV_WITH_MIPS)
  include(ExternalProject)
  ExternalProject_Add(quiver_mips
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/mips
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mips-linux-gnu.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DQV_WERROR=${QV_WERROR}
               -DQV_UNIT_TESTS=OFF -DQV_WITH_MIPS=OFF
    CMAKE_CACHE_ARGS -DQV_APPLETS:STRING=${QV_APPLETS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    TEST_COMMAND "")
  qv_add_pytest(mips ${CMAKE_BINARY_DIR}/mips/quiver)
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
endif()
