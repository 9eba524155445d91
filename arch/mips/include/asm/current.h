// The running task: one load through gp, which always holds the current
// thread_info. Inline, since nearly every path asks for it.
#pragma once

#include <asm/thread_info.h>
#include <zavik/compiler.h>

namespace zavik {

struct task_struct;

__always_inline task_struct *get_current() { return current_thread_info()->task; }

}  // namespace zavik
