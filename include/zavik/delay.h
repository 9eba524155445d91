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

// Spin us microseconds (ns nanoseconds) at the boot processor's calibrated
// rate; short waits of drivers that must not sleep (arch/mips/lib/delay.cpp).
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);
inline void udelay(unsigned long us) { __udelay(us); }
inline void ndelay(unsigned long ns) { __ndelay(ns); }

}  // namespace zavik
