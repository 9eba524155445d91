// Memory-management services used outside mm/.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct task_struct;

// The processor's memory set-up: the zones from the boot-memory layout
// (setup_arch), and the hand-over of boot memory with the "Memory:" line
// (start_kernel).
void paging_init();
void mem_init();

// Copies up to buflen bytes of the task's command line (arguments separated
// by zero bytes) from its address space; returns the count copied.
int get_cmdline(task_struct *task, char *buffer, int buflen);

}  // namespace zavik
