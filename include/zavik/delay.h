// Busy-wait delays, calibrated in loops of the two-instruction delay loop per
// tick. They spin and never yield the processor.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Spins loops + 1 passes of one branch and one decrement.
void __delay(unsigned long loops);

// Loops for us microseconds (ns nanoseconds) at lpj loops per tick (100 Hz):
// multiplied by 2^32 / 10^6 (rounded up) x HZ, resp. 2^32 / 10^9 x HZ, and
// shifted down, so no divide is needed.
constexpr unsigned long udelay_loops(unsigned long us, unsigned int lpj) {
  return static_cast<unsigned long>((us * 0x000010c7ull * 100 * lpj) >> 32);
}
constexpr unsigned long ndelay_loops(unsigned long ns, unsigned int lpj) {
  return static_cast<unsigned long>((ns * 0x00000005ull * 100 * lpj) >> 32);
}

// Spins ms milliseconds at the boot processor's calibrated rate (kernel/panic.cpp).
void mdelay(unsigned long ms);

// FIXME: `__udelay` and `__ndelay` (__delay of the loops above for the boot
// processor's calibrated udelay_val) join this header with the processor
// record that holds that value.

}  // namespace zavik
