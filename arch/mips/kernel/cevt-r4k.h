// What the count/compare clock event device and clock source share: the
// counter as user mode reads it, and the device's programming routine.
#pragma once

#include <asm/cp0.h>
#include <asm/mipsregs.h>
#include <zavik/types.h>

namespace zavik {

struct clock_event_device;

// The counter as user space reads it (hardware register 2).
inline u32 rdhwr_count() {
  u32 v;
  __asm__ __volatile__(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
  return v;
}

// Compare = Count + delta; -ETIME when Count passed it already.
int mips_next_event(unsigned long delta, clock_event_device *evt);
// The performance-counter hook of a shared timer line: claims nothing.
int null_perf_irq();

}  // namespace zavik
