/*
 * o32 system-call numbers: the table starts at 4000 and has 367 entries.
 * Only the numbers the kernel itself refers to are named here.
 */
#pragma once

#define __NR_O32_BASE 4000
#define __NR_O32_COUNT 367

#define __NR_syscall (__NR_O32_BASE + 0)
#define __NR_exit (__NR_O32_BASE + 1)
#define __NR_fork (__NR_O32_BASE + 2)
#define __NR_getpid (__NR_O32_BASE + 20)
#define __NR_pipe (__NR_O32_BASE + 42)
#define __NR_cachectl (__NR_O32_BASE + 148)
#define __NR_sysmips (__NR_O32_BASE + 149)
#define __NR_restart_syscall (__NR_O32_BASE + 253)
#define __NR_set_thread_area (__NR_O32_BASE + 283)
