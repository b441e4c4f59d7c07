# Registers one ctest smoke run per fuzz target: a fixed number of inputs from the seed
# corpus in tests/fuzz/corpus/<target>/ (and the words of tests/fuzz/<target>.dict, if
# there is one), with new inputs and findings kept in the build tree.
# Applet targets start a process per input (a few hundred a second), library targets call
# the routine in-process (thousands a second), as does logring (the log daemon's parser and ring).
set(QV_FUZZ_SMOKE_RUNS 600 CACHE STRING "Inputs per applet fuzz target in the smoke runs")
set(QV_FUZZ_SMOKE_RUNS_LIB 30000 CACHE STRING "Inputs per library fuzz target in the smoke runs")

function(qv_add_fuzz_smoke target exe workdir)
  set(scratch ${workdir}/corpus/${target})
  set(artifacts ${workdir}/artifacts)
  file(MAKE_DIRECTORY ${scratch} ${artifacts})
  set(runs ${QV_FUZZ_SMOKE_RUNS})
  if(target MATCHES "^lib_|^logring$")
    set(runs ${QV_FUZZ_SMOKE_RUNS_LIB})
  endif()
  set(dict)
  if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fuzz/${target}.dict)
    set(dict -dict=${CMAKE_SOURCE_DIR}/tests/fuzz/${target}.dict)
  endif()
  add_test(NAME fuzz-${target}
           COMMAND ${exe} -runs=${runs} -seed=1 -max_len=512 ${dict}
                   -artifact_prefix=${artifacts}/${target}- ${scratch}
                   ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${target})
  set_tests_properties(fuzz-${target} PROPERTIES
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1"
                       TIMEOUT 600)
endfunction()

# The target names: every tests/fuzz/*.cpp.
file(GLOB QV_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
set(QV_FUZZ_TARGETS)
foreach(source IN LISTS QV_FUZZ_TARGET_SOURCES)
  get_filename_component(name ${source} NAME_WE)
  list(APPEND QV_FUZZ_TARGETS ${name})
endforeach()
