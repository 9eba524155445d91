// The initial task's stack and the saved kernel stack pointer.
#include <asm/thread_info.h>

namespace zavik {

__section(".data..init_task") __aligned(THREAD_SIZE) thread_union init_thread_union;

unsigned long kernelsp;

}  // namespace zavik
