// The count register as the time readers see it: the read routines of the
// clock source "MIPS" and of the scheduler clock (csrc-r4k.cpp), which the
// readers compare with a clock's routine to read the 32-bit register in
// place, without the call.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct clocksource;

u64 c0_hpt_read(clocksource *cs);
u64 r4k_read_sched_clock();

__always_inline u32 clock_count_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $9" : "=r"(v));
  return v;
}

}  // namespace zavik
