// The C runtime's start files name these weakly, to call them only when a profiling or
// transactional-memory library defines them; none is ever loaded here. Defined in the
// executable, they cost no failed symbol search at each start.
extern "C" {
[[gnu::visibility("hidden"), gnu::used]] void __gmon_start__() {}
[[gnu::visibility("hidden"), gnu::used]] void _ITM_registerTMCloneTable(void *, unsigned long) {}
[[gnu::visibility("hidden"), gnu::used]] void _ITM_deregisterTMCloneTable(void *) {}
}
