// Test controls of the host halves of the services that the log, console,
// parameter, notifier and exception-table code calls: the scheduler clock,
// interrupt work, semaphores, sleepable RCU, taint, boot memory, the terminal
// hooks and the allocator's availability.
#pragma once

#include <stddef.h>

#include <zavik/types.h>

namespace zavik::host {

// What sched_clock() returns, in nanoseconds.
extern u64 sched_clock_ns;

// Interrupt work: queued records wait for run_irq_work(), except lazy ones
// while lazy_irq_work_at_once is set (the default), which run when queued,
// as they would at the next tick.
extern bool lazy_irq_work_at_once;
size_t run_irq_work();
size_t irq_work_queued();

// Read-write semaphore operations of any semaphore (down/up of either kind).
extern int rwsem_ops;

// Sleepable RCU: read sections entered, grace periods waited for, and a
// switch that makes init_srcu_struct fail.
extern int srcu_read_sections;
extern int srcu_grace_periods;
extern bool srcu_init_fails;

// User-mode helpers: each request that reaches call_usermodehelper_exec is
// counted and its program path and environment copied (the variables joined
// by newlines), then released as the real worker would.
extern int umh_execs;
extern char umh_last_path[256];
extern char umh_last_env[4096];

// The taint mask that add_taint sets; test_taint reads it.
extern unsigned long taint_mask;

// Boot memory: make the nth following allocation (1 = the next) fail.
void bootmem_fail_nth(int n);

// Calls of the terminal hooks.
extern int n_tty_init_calls;
extern int console_sysfs_notify_calls;

// What slab_is_available() reports (default true).
extern bool slab_available;

}  // namespace zavik::host
