# Registers one ctest smoke run per fuzz target: a fixed number of inputs from the seed
# corpus in tests/fuzz/corpus/<target>/ (and the words of tests/fuzz/<target>.dict, if
# there is one), with new inputs and findings kept in the build tree.
# Every target runs in-process: the library targets take tens of thousands of inputs a
# second, the applet targets (which put the process back after each input) about ten
# thousand, the shell, whose commands fork, several hundred.
set(QV_FUZZ_SMOKE_RUNS 30000 CACHE STRING "Inputs per applet fuzz target in the smoke runs")
set(QV_FUZZ_SMOKE_RUNS_SHELL 4000 CACHE STRING "Inputs of the shell fuzz target in the smoke runs")
set(QV_FUZZ_SMOKE_RUNS_LIB 30000 CACHE STRING "Inputs per library fuzz target in the smoke runs")

function(qv_add_fuzz_smoke target exe workdir)
  set(scratch ${workdir}/corpus/${target})
  set(artifacts ${workdir}/artifacts)
  file(MAKE_DIRECTORY ${scratch} ${artifacts})
  set(runs ${QV_FUZZ_SMOKE_RUNS_LIB})
  file(READ ${CMAKE_SOURCE_DIR}/tests/fuzz/${target}.cpp source)
  string(FIND "${source}" "qv_fuzz_run_applet" runs_applet)
  if(target STREQUAL "shell")
    set(runs ${QV_FUZZ_SMOKE_RUNS_SHELL})
  elseif(NOT runs_applet EQUAL -1)
    set(runs ${QV_FUZZ_SMOKE_RUNS})
  endif()
  set(dict)
  if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fuzz/${target}.dict)
    set(dict -dict=${CMAKE_SOURCE_DIR}/tests/fuzz/${target}.dict)
  endif()
  add_test(NAME fuzz-${target}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/guarded ${exe} -runs=${runs} -seed=1 -max_len=512 ${dict}
                   -artifact_prefix=${artifacts}/${target}- ${scratch}
                   ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${target})
  set_tests_properties(fuzz-${target} PROPERTIES
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1"
                       TIMEOUT 600)
endfunction()

# The runner's own test: fuzz_runner_probe (tests/fuzz/support/probe.cpp) makes a finding on
# its 500th input, after libFuzzer has named new functions between inputs with the
# sanitizer's symbolizer. The finding's stack must name its functions, which it cannot when
# the runner has closed the symbolizer's pipes; the probe's own checks of what each input
# meets (descriptors, children) must pass until then.
function(qv_add_fuzz_runner_test exe workdir)
  set(artifacts ${workdir}/artifacts)
  file(MAKE_DIRECTORY ${artifacts})
  add_test(NAME fuzz-runner
           COMMAND ${CMAKE_SOURCE_DIR}/tests/guarded ${exe} -runs=2000 -seed=1
                   -artifact_prefix=${artifacts}/runner_probe-)
  set_tests_properties(fuzz-runner PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=symbolize=1"
    PASS_REGULAR_EXPRESSION
      "heap-buffer-overflow.*#0 0x[0-9a-f]+ in [a-z(): ]*read_past_end[^#]*probe.cpp:[0-9]+.*#1 0x[0-9a-f]+ in [a-z(): ]*probe_main"
    FAIL_REGULAR_EXPRESSION
      "Can't write to symbolizer;Failed to use and restart external symbolizer;probe: "
    TIMEOUT 300)
endfunction()

# The shell's cut inside a fork: fuzz_runner_fork_probe (tests/fuzz/support/probe_fork.cpp)
# runs as the shell does, and every fourth of its 20 inputs forks until its cut, which lands
# inside fork. The cut must wait for the fork and leave no lock held: the other inputs' forks
# return at once (the probe makes a finding otherwise) and the process exits; with a lock
# left held the exit waits for ever, which the time limit (several times a sound run) ends.
function(qv_add_fuzz_fork_test exe)
  add_test(NAME fuzz-runner-fork
           COMMAND ${CMAKE_SOURCE_DIR}/tests/guarded ${exe} -runs=20 -seed=1)
  set_tests_properties(fuzz-runner-fork PROPERTIES FAIL_REGULAR_EXPRESSION "probe: " TIMEOUT 60)
endfunction()

# The target names: every tests/fuzz/*.cpp.
file(GLOB QV_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
set(QV_FUZZ_TARGETS)
foreach(source IN LISTS QV_FUZZ_TARGET_SOURCES)
  get_filename_component(name ${source} NAME_WE)
  list(APPEND QV_FUZZ_TARGETS ${name})
endforeach()
