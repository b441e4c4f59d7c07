# Fuzz build: every tests/fuzz/<target>.cpp becomes the libFuzzer executable fuzz_<target>,
# with the library and all applets compiled for coverage under the address and
# undefined-behaviour sanitizers. Nothing else is built in this configuration.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QV_FUZZ needs clang: configure with the fuzz preset "
                      "or -DCMAKE_CXX_COMPILER=clang++")
endif()

set(QV_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
set(QV_FUZZ_COMPILE_OPTIONS ${QV_FUZZ_SANITIZERS} -fno-omit-frame-pointer -g -O1
    -fno-exceptions -fno-rtti -Wall -Wextra -Wno-char-subscripts)
if(QV_WERROR)
  list(APPEND QV_FUZZ_COMPILE_OPTIONS -Werror)
endif()

# The code under test: the library, the dispatcher and every applet; the process entry is
# libFuzzer's.
file(GLOB QV_LIB_SOURCES CONFIGURE_DEPENDS lib/*.cpp)
set(QV_FUZZ_CODE_SOURCES ${QV_LIB_SOURCES})
foreach(dir IN ITEMS core fileutils shell system logging network transfer hub)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(APPEND QV_FUZZ_CODE_SOURCES ${sources})
endforeach()
# The harness brings its own process entry and usage handler.
list(REMOVE_ITEM QV_FUZZ_CODE_SOURCES ${CMAKE_SOURCE_DIR}/core/main.cpp
     ${CMAKE_SOURCE_DIR}/core/usage.cpp)
add_library(qvfuzz_code STATIC ${QV_FUZZ_CODE_SOURCES})
target_include_directories(qvfuzz_code PUBLIC ${CMAKE_SOURCE_DIR} ${QV_GENERATED_DIR})
# Its writable globals go into one block that the applet runner can put back after each input.
target_compile_options(qvfuzz_code PRIVATE ${QV_FUZZ_COMPILE_OPTIONS} -fsanitize=fuzzer-no-link
                       -include ${CMAKE_SOURCE_DIR}/tests/fuzz/support/state_section.h)

# The harness itself is not fuzzed: no coverage, only the sanitizers.
add_library(qvfuzz_harness OBJECT tests/fuzz/support/harness.cpp)
target_include_directories(qvfuzz_harness PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(qvfuzz_harness PRIVATE ${QV_FUZZ_COMPILE_OPTIONS})
# The applet runner (runner.cpp describes its parts) and the wrappers it is linked with.
set(QV_FUZZ_RUNNER_SOURCES runner filter reports resources state wraps_files wraps_memory
    wraps_processes wraps_signals wraps_system wraps_time)
list(TRANSFORM QV_FUZZ_RUNNER_SOURCES PREPEND tests/fuzz/support/)
list(TRANSFORM QV_FUZZ_RUNNER_SOURCES APPEND .cpp)
add_library(qvfuzz_applet_runner OBJECT ${QV_FUZZ_RUNNER_SOURCES})
target_include_directories(qvfuzz_applet_runner PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(qvfuzz_applet_runner PRIVATE ${QV_FUZZ_COMPILE_OPTIONS})

# The libFuzzer executable fuzz_<target> of one source.
function(qv_add_fuzz_target target source)
  add_executable(fuzz_${target} ${source} $<TARGET_OBJECTS:qvfuzz_harness>)
  target_compile_options(fuzz_${target} PRIVATE ${QV_FUZZ_COMPILE_OPTIONS}
                         -fsanitize=fuzzer-no-link)
  target_link_libraries(fuzz_${target} PRIVATE qvfuzz_code)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer ${QV_FUZZ_SANITIZERS})
  # Applet targets run the applet in-process (tests/fuzz/support/runner.cpp): these calls
  # of the code under test, and of libFuzzer, go through the runner, which records what an
  # input made, serves the files it provides and refuses what would change the machine.
  file(READ ${CMAKE_SOURCE_DIR}/${source} text)
  string(FIND "${text}" "qv_fuzz_run_applet" starts_applet)
  if(NOT starts_applet EQUAL -1)
    target_sources(fuzz_${target} PRIVATE $<TARGET_OBJECTS:qvfuzz_applet_runner>)
    target_link_options(fuzz_${target} PRIVATE
      -Wl,-T,${CMAKE_SOURCE_DIR}/tests/fuzz/support/state.ld
      -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free,--wrap=strdup
      -Wl,--wrap=vasprintf,--wrap=__getdelim,--wrap=realpath,--wrap=re_compile_pattern
      -Wl,--wrap=mmap,--wrap=munmap
      -Wl,--wrap=fopen,--wrap=fclose,--wrap=setmntent,--wrap=endmntent,--wrap=opendir
      -Wl,--wrap=closedir,--wrap=klogctl,--wrap=open,--wrap=openat,--wrap=close,--wrap=dup2
      -Wl,--wrap=fork,--wrap=wait,--wrap=waitpid,--wrap=exit,--wrap=_exit
      -Wl,--wrap=__sanitizer_set_death_callback,--wrap=sigaction,--wrap=signal
      -Wl,--wrap=unlink,--wrap=rmdir,--wrap=mkdir,--wrap=rename,--wrap=link,--wrap=symlink
      -Wl,--wrap=mkfifo,--wrap=mknod,--wrap=mkstemp,--wrap=chmod,--wrap=chown,--wrap=lchown
      -Wl,--wrap=utimes,--wrap=chroot,--wrap=mount,--wrap=umount,--wrap=umount2
      -Wl,--wrap=reboot,--wrap=clock_settime,--wrap=kill,--wrap=setuid,--wrap=setsid
      -Wl,--wrap=daemon,--wrap=execve,--wrap=execv,--wrap=execl,--wrap=socket,--wrap=ioctl
      -Wl,--wrap=syscall,--wrap=alarm,--wrap=pause,--wrap=sleep,--wrap=usleep,--wrap=sync
      -Wl,--wrap=atexit)
    set_property(TARGET fuzz_${target} APPEND PROPERTY LINK_DEPENDS
                 ${CMAKE_SOURCE_DIR}/tests/fuzz/support/state.ld)
  endif()
  # The TFTP targets run the applet in-process with its sockets, its exit and the
  # management component behind the seam of tests/fuzz/support/udp_seam.h.
  if(target MATCHES "^tftpd?$")
    target_link_options(fuzz_${target} PRIVATE
      -Wl,--wrap=socket,--wrap=bind,--wrap=connect,--wrap=chroot,--wrap=setsockopt
      -Wl,--wrap=select,--wrap=pselect,--wrap=poll,--wrap=recv,--wrap=recvfrom,--wrap=recvmsg
      -Wl,--wrap=send,--wrap=sendto,--wrap=ioctl,--wrap=exit
      # hubLog_init, log_log, hubMsg_init, hubMsg_cleanup, hubMsg_send, hubMsg_receive,
      # hubMsg_connect, hubImg_sendLoadStartingMsg, hubImg_sendLoadDoneMsg,
      # hubImg_writeImage, hubImg_openFlashDir, hubNet_isInAccessControlList and
      # hubNet_loadAccessControlList by their C++ names
      -Wl,--wrap=_Z11hubLog_initj,--wrap=_Z7log_logiPKciS0_z
      -Wl,--wrap=_Z11hubMsg_initjPP13HubMsgChannel,--wrap=_Z14hubMsg_cleanupPP13HubMsgChannel
      -Wl,--wrap=_Z11hubMsg_sendP13HubMsgChannelPK12HubMsgHeader
      -Wl,--wrap=_Z14hubMsg_receiveP13HubMsgChannelPP12HubMsgHeader
      -Wl,--wrap=_Z14hubMsg_connectP13HubMsgChannelj
      -Wl,--wrap=_Z26hubImg_sendLoadStartingMsgP13HubMsgChannel
      -Wl,--wrap=_Z22hubImg_sendLoadDoneMsgP13HubMsgChannel
      -Wl,--wrap=_Z17hubImg_writeImagePKcmP13HubMsgChannel,--wrap=_Z19hubImg_openFlashDirv
      -Wl,--wrap=_Z28hubNet_isInAccessControlListPKc
      -Wl,--wrap=_Z28hubNet_loadAccessControlListv)
  endif()
endfunction()

include(cmake/fuzz-smoke.cmake)
enable_testing()
foreach(target IN LISTS QV_FUZZ_TARGETS)
  qv_add_fuzz_target(${target} tests/fuzz/${target}.cpp)
  qv_add_fuzz_smoke(${target} $<TARGET_FILE:fuzz_${target}> ${CMAKE_BINARY_DIR}/fuzz-work)
endforeach()
# The runner's own targets, for their tests rather than smoke runs.
qv_add_fuzz_target(runner_probe tests/fuzz/support/probe.cpp)
qv_add_fuzz_runner_test($<TARGET_FILE:fuzz_runner_probe> ${CMAKE_BINARY_DIR}/fuzz-work)
qv_add_fuzz_target(runner_fork_probe tests/fuzz/support/probe_fork.cpp)
qv_add_fuzz_fork_test($<TARGET_FILE:fuzz_runner_fork_probe>)

# The network targets run in-process, with the kernel requests, the resolver and exit
# behind the wrappers of tests/fuzz/support/netconf.cpp.
foreach(target IN ITEMS netconf_proc netconf_args)
  target_sources(fuzz_${target} PRIVATE tests/fuzz/support/netconf.cpp)
  target_link_options(fuzz_${target} PRIVATE
                      -Wl,--wrap=exit,--wrap=ioctl,--wrap=socket,--wrap=close
                      -Wl,--wrap=gethostbyname,--wrap=gethostbyaddr,--wrap=getnetbyname
                      -Wl,--wrap=getnetbyaddr,--wrap=getaddrinfo,--wrap=getnameinfo)
endforeach()
