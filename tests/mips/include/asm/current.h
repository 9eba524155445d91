// User-mode stand-in for the running task in programs that run kernel code
// under the emulator's user-mode harness: gp does not hold a thread_info
// there, so each program defines get_current() itself.
#pragma once

namespace zavik {

struct task_struct;
task_struct *get_current();

}  // namespace zavik
