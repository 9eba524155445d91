// Memory-management services used outside mm/.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct task_struct;

// Copies up to buflen bytes of the task's command line (arguments separated
// by zero bytes) from its address space; returns the count copied.
int get_cmdline(task_struct *task, char *buffer, int buflen);

}  // namespace zavik
