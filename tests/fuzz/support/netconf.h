// The in-process network targets (netconf_proc, netconf_args) are linked with --wrap for
// exit, ioctl, socket and the resolver calls (see cmake/fuzz.cmake), so that:
// - exit (the applets' fatal paths) returns to the target like a usage error does;
// - socket hands out pretend descriptors and ioctl records each request instead of asking
//   the kernel, checking that every interface name in a request ends inside its field;
// - name lookups stay numeric and never leave the machine.
#pragma once

#include <cstddef>

// Fail every recorded request with this errno (0: every request succeeds).
extern int qv_fuzz_ioctl_errno;
// Requests recorded since the last reset.
extern size_t qv_fuzz_ioctl_count;
