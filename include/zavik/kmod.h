// Asking the user-space module loader (/sbin/modprobe) for a module by name.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

// Runs the module loader for the module named by fmt; with wait, returns
// once it has finished. 0 or a negative error number.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);

}  // namespace zavik
