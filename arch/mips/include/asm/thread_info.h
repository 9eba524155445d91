// Kernel stacks: 8 KiB per task, thread information at the bottom.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr u32 THREAD_SIZE = 8192;

union thread_union {
  unsigned long stack[THREAD_SIZE / sizeof(unsigned long)];
};

// The initial task's stack; the entry code points gp and sp into it.
ZAVIK_ASM_LINKAGE thread_union init_thread_union;

// The current task's kernel stack pointer, loaded by exception entry from user mode.
ZAVIK_ASM_LINKAGE unsigned long kernelsp;

}  // namespace zavik
