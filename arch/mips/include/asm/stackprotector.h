// The stack protector's guard word and its seeding at start-up.
#pragma once

#include <asm/cp0.h>
#include <zavik/random.h>
#include <zavik/sched.h>

namespace zavik {

ZAVIK_ASM_LINKAGE unsigned long __stack_chk_guard;

// Gives the first task a random canary and makes it the guard. Inline, so
// that no frame of its own is entered with one guard and left with another.
__always_inline void boot_init_stack_canary() {
  unsigned long canary = get_random_u32() ^ read_c0_count();
  current->stack_canary = canary;
  __stack_chk_guard = canary;
}

}  // namespace zavik
