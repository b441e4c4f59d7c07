// Included first in every file of the code under test in the fuzz build: its writable
// globals go into sections of their own, which state.ld gathers between two symbols, so
// that the applet runner (state.cpp) can put them back as they were before the first
// input. The names have dots, so the address sanitizer still guards them.
#pragma clang section bss = ".qv_fuzz.bss" data = ".qv_fuzz.data"
