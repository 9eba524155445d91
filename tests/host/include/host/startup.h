// Test controls of the host halves that start-up code calls: the monotonic
// clock that initcall_debug reads, and the delay loop (which only counts here).
#pragma once

#include <zavik/types.h>

namespace zavik::host {

// What ktime_get() returns, in nanoseconds; tests move it.
extern ktime_t ktime_now;
// Loops passed to __delay since the start of the test program.
extern unsigned long delay_loops;
// Microseconds (udelay, mdelay) and nanoseconds (ndelay) spun since the start.
extern unsigned long udelay_us, ndelay_ns;

}  // namespace zavik::host
