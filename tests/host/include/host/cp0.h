// Test controls of the host coprocessor-0 model behind <asm/cp0.h>: each
// register holds a value and a mask of the bits a write changes, so probes
// that write and read back see what a processor with those bits would show.
#pragma once

#include <zavik/types.h>

namespace zavik::host {

struct cp0_model {
  u32 value[32][8];
  u32 writable[32][8];
  u32 gvalue[32][8];     // guest registers
  u32 gwritable[32][8];
  u32 fir;
  u32 fcsr;
  u32 fcsr_writable;
};
extern cp0_model cp0;

// Every register 0 and read-only.
void reset_cp0();

}  // namespace zavik::host
