// POSIX clocks and timers: the per-clock operation tables, the per-process
// timers that notify by a preallocated queued signal, the CPU-time clocks
// and timers, and the interval timers.
#pragma once

#include <zavik/alarmtimer.h>
#include <zavik/compiler.h>
#include <zavik/hrtimer.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/sched/cputime.h>
#include <zavik/time.h>
#include <zavik/types.h>

namespace zavik {

struct k_itimer;
struct pid;
struct siginfo;
struct sigqueue;
struct signal_struct;
struct task_struct;
struct timex;
struct restart_block;

// The host C library defines these as macros; the kernel's constants win.
#undef CLOCK_PROCESS_CPUTIME_ID
#undef CLOCK_THREAD_CPUTIME_ID
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_MONOTONIC_COARSE
#undef TIMER_ABSTIME
#undef SIGEV_SIGNAL
#undef SIGEV_NONE
#undef SIGEV_THREAD
#undef SIGEV_THREAD_ID
#undef ITIMER_REAL
#undef ITIMER_VIRTUAL
#undef ITIMER_PROF

inline constexpr clockid_t CLOCK_PROCESS_CPUTIME_ID = 2;
inline constexpr clockid_t CLOCK_THREAD_CPUTIME_ID = 3;
inline constexpr clockid_t CLOCK_REALTIME_COARSE = 5;
inline constexpr clockid_t CLOCK_MONOTONIC_COARSE = 6;
inline constexpr int TIMER_ABSTIME = 1;

inline constexpr int SIGEV_SIGNAL = 0;
inline constexpr int SIGEV_NONE = 1;
inline constexpr int SIGEV_THREAD = 2;
inline constexpr int SIGEV_THREAD_ID = 4;

inline constexpr int ITIMER_REAL = 0;
inline constexpr int ITIMER_VIRTUAL = 1;
inline constexpr int ITIMER_PROF = 2;

// CPU clock ids: ((~pid) << 3) | (4 for a thread clock) | kind.
inline constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
inline constexpr int CPUCLOCK_CLOCK_MASK = 3;
inline constexpr int CLOCKFD = 3;  // low bits of a dynamic clock's id
constexpr int CPUCLOCK_PID(clockid_t clock) { return ~(clock >> 3); }
constexpr bool CPUCLOCK_PERTHREAD(clockid_t clock) { return clock & CPUCLOCK_PERTHREAD_MASK; }
constexpr int CPUCLOCK_WHICH(clockid_t clock) { return clock & CPUCLOCK_CLOCK_MASK; }
constexpr clockid_t MAKE_PROCESS_CPUCLOCK(int pid, int clock) { return static_cast<clockid_t>((~pid) << 3) | clock; }
constexpr clockid_t MAKE_THREAD_CPUCLOCK(int tid, int clock) {
  return MAKE_PROCESS_CPUCLOCK(tid, clock) | CPUCLOCK_PERTHREAD_MASK;
}
constexpr int CLOCKID_TO_FD(clockid_t clk) { return ~(clk >> 3); }

// The user sigevent: value, signal number, kind and target thread in the
// first 16 bytes of 64.
struct sigevent {
  s32 sigev_value;
  s32 sigev_signo;
  s32 sigev_notify;
  s32 sigev_notify_thread_id;
  u8 pad[48];
};
static_assert(sizeof(sigevent) == 64, "user sigevent is 64 bytes");

// The user itimerval (o32, 16 bytes).
struct itimerval {
  timeval it_interval;
  timeval it_value;
};
static_assert(sizeof(itimerval) == 16, "user itimerval is two timevals");

// One clock's operations; an empty slot means "not supported".
struct k_clock {
  int (*clock_getres)(clockid_t which_clock, timespec64 *tp);
  int (*clock_set)(clockid_t which_clock, const timespec64 *tp);
  int (*clock_get)(clockid_t which_clock, timespec64 *tp);
  int (*clock_adj)(clockid_t which_clock, timex *tx);
  int (*timer_create)(k_itimer *timer);
  int (*nsleep)(clockid_t which_clock, int flags, const timespec64 *rqtp);
  int (*timer_set)(k_itimer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
  int (*timer_del)(k_itimer *timr);
  void (*timer_get)(k_itimer *timr, itimerspec64 *cur_setting);
  void (*timer_rearm)(k_itimer *timr);
  s64 (*timer_forward)(k_itimer *timr, ktime_t now);
  ktime_t (*timer_remaining)(k_itimer *timr, ktime_t now);
  int (*timer_try_to_cancel)(k_itimer *timr);
  void (*timer_arm)(k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
};

// A POSIX timer, owned by one process; freed after an RCU grace period.
struct k_itimer {
  list_head list;      // in signal_struct.posix_timers
  hlist_node t_hash;   // in the global id hash
  const k_clock *ops;  // switched by arming for CLOCK_REALTIME timers
  clockid_t clock;
  int tid;
  int armed;          // the underlying timer is queued
  s64 overrun;        // extra expirations since the last delivery; -1: none
  s64 overrun_last;   // reported with the last delivered signal
  int requeue_seq;    // bit 0: a queued signal must rearm at delivery
  int notify;         // SIGEV_*
  ktime_t interval;   // 0: one-shot
  signal_struct *signal;  // the owner; NULL once deleted
  ::zavik::pid *pid;      // the target of the signal
  sigqueue *sigq;
  union {
    hrtimer timer;  // the common clocks
    struct {
      list_head cpu_link;
      u64 cpu_expires;  // 0: disarmed
      u64 cpu_incr;     // 0: one-shot
      task_struct *cpu_task;
      int cpu_firing;  // 1 on a tick's firing list, -1 when a set collided
    } cpu;
    struct alarm alarmtimer;
    rcu_head rcu;
  } it;
};

extern const k_clock clock_posix_cpu;
extern const k_clock clock_process;
extern const k_clock clock_thread;
extern const k_clock alarm_clock;

// The signal of a timer was dequeued: rearm a periodic timer of the
// current arming and report its overrun in info.
void posixtimer_rearm(siginfo *info);
// Sends the timer's signal with sequence number si_private; true when it
// could not be queued because it is ignored.
bool posix_timer_event(k_itimer *timr, int si_private);
// Deletes every timer of the process (last thread's exit, exec).
void exit_itimers(signal_struct *sig);

// The common operations of the high-resolution clocks (also the alarm table's).
int common_timer_set(k_itimer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
void common_timer_get(k_itimer *timr, itimerspec64 *cur_setting);
int common_timer_del(k_itimer *timer);

// CPU-time timers.
void posix_cpu_timers_init_group(signal_struct *sig);
void posix_cpu_timers_init(task_struct *tsk);
void run_posix_cpu_timers(task_struct *tsk);
void posix_cpu_timers_exit(task_struct *tsk);
void posix_cpu_timers_exit_group(task_struct *tsk);
void set_process_cpu_timer(task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval);
void update_rlimit_cpu(task_struct *task, unsigned long rlim_new);
void thread_group_cputimer(task_struct *tsk, task_cputime *times);
// Moves a periodic CPU timer at or before now past now by whole periods,
// adding them to the overrun, without a 64-bit division.
void bump_cpu_timer(k_itimer *timer, u64 now);

// Interval timers.
[[nodiscard]] int do_getitimer(int which, itimerval *value);
[[nodiscard]] int do_setitimer(int which, itimerval *value, itimerval *ovalue);
hrtimer_restart it_real_fn(hrtimer *timer);

ZAVIK_ASM_LINKAGE long sys_timer_create(clockid_t which_clock, sigevent __user *timer_event_spec,
                                        s32 __user *created_timer_id);
ZAVIK_ASM_LINKAGE long sys_timer_settime(s32 timer_id, int flags, const itimerspec __user *new_setting,
                                         itimerspec __user *old_setting);
ZAVIK_ASM_LINKAGE long sys_timer_gettime(s32 timer_id, itimerspec __user *setting);
ZAVIK_ASM_LINKAGE long sys_timer_getoverrun(s32 timer_id);
ZAVIK_ASM_LINKAGE long sys_timer_delete(s32 timer_id);
ZAVIK_ASM_LINKAGE long sys_clock_settime(clockid_t which_clock, const timespec __user *tp);
ZAVIK_ASM_LINKAGE long sys_clock_gettime(clockid_t which_clock, timespec __user *tp);
ZAVIK_ASM_LINKAGE long sys_clock_getres(clockid_t which_clock, timespec __user *tp);
ZAVIK_ASM_LINKAGE long sys_clock_nanosleep(clockid_t which_clock, int flags, const timespec __user *rqtp,
                                           timespec __user *rmtp);
ZAVIK_ASM_LINKAGE long sys_clock_adjtime(clockid_t which_clock, timex __user *utx);
ZAVIK_ASM_LINKAGE long sys_getitimer(int which, itimerval __user *value);
ZAVIK_ASM_LINKAGE long sys_setitimer(int which, itimerval __user *value, itimerval __user *ovalue);
ZAVIK_ASM_LINKAGE long sys_alarm(unsigned int seconds);

}  // namespace zavik
