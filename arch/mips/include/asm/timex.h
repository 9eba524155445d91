// Reads of the coprocessor-0 registers behind the entropy counter: the
// processor identification and Count from the accessors of <asm/cp0.h>,
// and the TLB's Random register.
#pragma once

#include <asm/cp0.h>
#include <zavik/types.h>

namespace zavik {

inline u32 read_c0_random() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $1" : "=r"(v));
  return v;
}

}  // namespace zavik
