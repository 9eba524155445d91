// Processor-time accounting: each tick charges the interrupted task and the
// system-wide per-category counters; the adjusted times scale the tick
// samples so that user plus system time equals the precise run time.
#pragma once

#include <zavik/atomic.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;

// Indexes of kernel_cpustat (nanoseconds per category).
enum cpu_usage_stat : int {
  CPUTIME_USER = 0,
  CPUTIME_NICE = 1,
  CPUTIME_SYSTEM = 2,
  CPUTIME_SOFTIRQ = 3,
  CPUTIME_IRQ = 4,
  CPUTIME_IDLE = 5,
  CPUTIME_IOWAIT = 6,
  CPUTIME_STEAL = 7,
  CPUTIME_GUEST = 8,
  CPUTIME_GUEST_NICE = 9,
  NR_STATS = 10,
};
extern u64 kernel_cpustat[NR_STATS];

// A task or process's times: tick samples and the precise run time, ns.
struct task_cputime {
  u64 utime;
  u64 stime;
  u64 sum_exec_runtime;
};

// The last adjusted times handed out, so results never go backwards.
struct prev_cputime {
  u64 utime;
  u64 stime;
};

// The process-wide totals the CPU-time timers read; charged only while
// running is set.
struct thread_group_cputimer {
  atomic64_t utime;
  atomic64_t stime;
  atomic64_t sum_exec_runtime;
  int running;
  int checking_timer;  // a tick is processing the process's CPU timers
};

// CPU-clock kinds, the index of the CPU-timer lists and expiry caches.
inline constexpr int CPUCLOCK_PROF = 0;   // user + system time
inline constexpr int CPUCLOCK_VIRT = 1;   // user time
inline constexpr int CPUCLOCK_SCHED = 2;  // scheduler run time
inline constexpr int CPUCLOCK_MAX = 3;

// A profiling or virtual interval timer: absolute expiry and period, ns.
struct cpu_itimer {
  u64 expires;
  u64 incr;
};

// The tick: user_tick when the tick interrupted user mode.
void account_process_tick(task_struct *p, int user_tick);
void account_user_time(task_struct *p, u64 ns);
void account_guest_time(task_struct *p, u64 ns);
void account_system_time(task_struct *p, int hardirq_offset, u64 ns);
void account_system_index_time(task_struct *p, u64 ns, cpu_usage_stat index);
void account_idle_time(u64 ns);
void account_steal_time(u64 ns);
void account_idle_ticks(unsigned long ticks);
// Charges run time to the process CPU-timer total (from the fair class).
void account_group_exec_runtime(task_struct *p, u64 ns);

// The raw totals of p's process: the exited threads' plus every live one's.
void thread_group_cputime(task_struct *p, task_cputime *times);
// Tick samples scaled to the run time, monotonic through prev.
void cputime_adjust(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st);
void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
// stime * rtime / total without 64-bit overflow (precision drops instead).
u64 scale_stime(u64 stime, u64 rtime, u64 total);

}  // namespace zavik
