// Host half of the processor part of a task: the host never switches
// registers; the fault record is what the fault path fills.
#pragma once

namespace zavik {

struct thread_struct {
  unsigned long reg[12];
  unsigned long cp0_badvaddr;  // last user fault address
  unsigned long cp0_baduaddr;  // last kernel fault on a user address
  unsigned long error_code;    // 1 write fault, 0 read fault
  unsigned long trap_nr;       // exception code of the last trap
};

}  // namespace zavik
