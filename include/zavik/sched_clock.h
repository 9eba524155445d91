// The scheduler clock: nanoseconds since boot, readable in any context (the
// time code provides it; before a clock source exists it counts ticks).
#pragma once

#include <zavik/types.h>

namespace zavik {

u64 sched_clock();
// Makes read (a bits-wide counter at rate Hz) the clock; a slower one than
// already registered is ignored. Call with interrupts masked.
void sched_clock_register(u64 (*read)(), int bits, unsigned long rate);
// Start-up, after time_init: falls back to ticks and starts the wrap timer.
void sched_clock_postinit();
int sched_clock_suspend();
void sched_clock_resume();
// Device initcall: the suspend and resume hooks as system-core operations.
int sched_clock_syscore_init();

}  // namespace zavik
