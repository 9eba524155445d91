// The few scheduler services the library uses: task states, sleeping and
// yielding. The task record itself is the scheduler's.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct task_struct;

// Task state word values.
inline constexpr long TASK_RUNNING = 0x0;
inline constexpr long TASK_INTERRUPTIBLE = 0x1;
inline constexpr long TASK_UNINTERRUPTIBLE = 0x2;
inline constexpr long TASK_WAKEKILL = 0x100;
inline constexpr long TASK_NOLOAD = 0x400;
inline constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
inline constexpr long TASK_IDLE = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;
inline constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

// The running task. Host tests include the standard library's headers
// before this one: they use the name for a member.
task_struct *get_current();
#define current (::zavik::get_current())

// Gives up the processor until the current task is woken.
void schedule();
// Sleeps in the state the caller set until woken or for at most timeout
// ticks, counted as waiting for I/O; returns the ticks left.
long io_schedule_timeout(long timeout);
// Gives up the processor when a reschedule is pending; returns whether it did.
int _cond_resched();
inline int cond_resched() { return _cond_resched(); }

// First call of a new thread after its first switch-in; completes the switch away from prev.
void schedule_tail(task_struct *prev);

// Sends sig to p as a kernel-generated signal that cannot be blocked or ignored.
int force_sig(int sig, task_struct *p);

// Runs and removes the current task's queued task-work callbacks.
void task_work_run();

// Whether a signal is pending that a sleep in state may be interrupted by.
bool signal_pending_state(long state, task_struct *p);

}  // namespace zavik
