// The initial task's stack and the saved kernel stack pointer.
#include <asm/thread_info.h>

namespace zavik {

// The boot context runs with kernel addressing and traces no system call.
__section(".data..init_task") __aligned(THREAD_SIZE) thread_union init_thread_union = {
    .info = {.task = nullptr, .flags = 0, .tp_value = 0, .cpu = 0, .preempt_count = 0,
             .addr_limit = 0, .regs = nullptr, .syscall = -1},
};

unsigned long kernelsp;

}  // namespace zavik
