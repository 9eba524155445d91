// Restarting the machine.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

// Restarts at once, without notifiers or device shutdown (after a panic).
__noreturn void emergency_restart();

}  // namespace zavik
