// The calibrated delay loop: one branch and one decrement (in its delay slot)
// per pass.
#include <asm/cpu-info.h>
#include <zavik/delay.h>

namespace zavik {

void __delay(unsigned long loops) {
  __asm__ __volatile__(
      ".set push\n\t"
      ".set noreorder\n"
      "1:\tbnez %0, 1b\n\t"
      " addiu %0, %0, -1\n\t"
      ".set pop"
      : "+r"(loops));
}

void __udelay(unsigned long us) { __delay(udelay_loops(us, current_cpu_data.udelay_val)); }
void __ndelay(unsigned long ns) { __delay(ndelay_loops(ns, current_cpu_data.udelay_val)); }

}  // namespace zavik
