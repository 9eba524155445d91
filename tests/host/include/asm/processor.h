// Host half of the processor part of a task: the host never switches
// registers, so only the record's presence matters.
#pragma once

namespace zavik {

struct thread_struct {
  unsigned long reg[12];
};

}  // namespace zavik
