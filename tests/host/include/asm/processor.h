// Host half of the processor part of a task: the host never switches
// registers; the fault record is what the fault path fills.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct thread_struct {
  unsigned long reg[12];
  unsigned long cp0_badvaddr;  // last user fault address
  unsigned long cp0_baduaddr;  // last kernel fault on a user address
  unsigned long error_code;    // 1 write fault, 0 read fault
  unsigned long trap_nr;       // exception code of the last trap
  struct {
    u64 fpr[32];
    u32 fcr31;  // the condition bits the branch emulator tests
    u32 msacsr;
  } fpu;
  struct {
    u32 dspr[6];
    u32 dspcontrol;  // the position field BPOSGE32 tests
  } dsp;
};

}  // namespace zavik
