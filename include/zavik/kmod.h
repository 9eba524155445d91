// Asking the user-space module loader (/sbin/modprobe) for a module by name.
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>

namespace zavik {

// Runs the module loader for the module named by fmt (at most 59
// characters); with wait, returns once it has exited with its exit status.
// 0 or a negative error number: -ENOENT (no loader set), -ENAMETOOLONG,
// -ETIME (no free request slot within 5 s), -ERESTARTSYS (killed), -ENOMEM.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);

// Module requests that may still start (at most 50 run at once).
extern atomic_t kmod_concurrent_max;

}  // namespace zavik
