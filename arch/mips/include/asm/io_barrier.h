// The processor's read barrier for register access.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

// Every register read is followed by sync, so that the read has completed
// before anything that depends on the device's state.
__always_inline void iobarrier_r() { __asm__ __volatile__("sync" ::: "memory"); }

}  // namespace zavik
