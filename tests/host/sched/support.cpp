// Host half of the scheduler's neighbours for the scheduler's own tests: the
// current task (the run queue's), and the processor switch, address spaces,
// RCU, timer and workqueue hooks, none of which these tests may reach.
#include <stdio.h>
#include <stdlib.h>

#include <host/kservices.h>
#include <zavik/hrtimer.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/sched_clock.h>
#include <zavik/sysctl.h>
#include <zavik/time.h>
#include <zavik/uidgid.h>

#include "kernel/sched/sched.h"

extern "C" char __sched_text_start[1], __sched_text_end[1];
extern "C" char __cpuidle_text_start[1], __cpuidle_text_end[1];
char __sched_text_start[1], __sched_text_end[1];
char __cpuidle_text_start[1], __cpuidle_text_end[1];

namespace zavik {

task_struct init_task;
// The kernel's space, which the idle task borrows (sched_init only counts it).
mm_struct init_mm;

// No task of the host tests is a kernel thread told to stop.
bool kthread_should_stop() { return false; }
bool is_kthread_should_stop() { return false; }

namespace {

[[noreturn]] void unreachable(const char *what) {
  fprintf(stderr, "scheduler host test reached %s, which the host cannot do\n", what);
  abort();
}

}  // namespace

// The scheduler itself reads the running task from the run queue.
task_struct *get_current() { return runqueue.curr; }

task_struct *switch_to(task_struct *, task_struct *) { unreachable("a context switch"); }
void mmgrab(mm_struct *) { unreachable("mmgrab"); }
void mmdrop(mm_struct *) { unreachable("mmdrop"); }
void switch_mm(mm_struct *, mm_struct *, task_struct *) { unreachable("switch_mm"); }
void rcu_sched_qs() {}
void rcu_sched_qs_irqoff() {}
task_struct *wq_worker_sleeping(task_struct *) { unreachable("wq_worker_sleeping"); }
void wq_worker_waking_up(task_struct *, int) { unreachable("wq_worker_waking_up"); }
void print_modules() {}
// The test tasks hold no capabilities unless a test grants them all.
namespace host {
bool sched_all_capable;
}
bool capable(int) { return host::sched_all_capable; }
void dump_stack() {}
// The dumps' worker line and stack trace are other subsystems' output.
void print_worker_info(const char *, task_struct *) {}
void show_stack(task_struct *, unsigned long *) {}
void arch_cpu_idle() { unreachable("the idle wait"); }
long schedule_timeout(long) { unreachable("schedule_timeout"); }
void __put_task_struct(task_struct *) {}
// High-resolution timers that never fire by themselves: a test that wants
// a handler to run calls it (host::sched_fire_timer below reads them).
namespace {
ktime_t host_timer_clock() { return static_cast<ktime_t>(host::sched_clock_ns); }
hrtimer_clock_base host_timer_base = {.cpu_base = nullptr, .index = 0, .clockid = CLOCK_MONOTONIC, .active = {},
                                      .get_time = host_timer_clock, .offset = 0};
}  // namespace
void hrtimer_init(hrtimer *timer, clockid_t, hrtimer_mode) {
  *timer = {};
  timer->base = &host_timer_base;
}
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64, hrtimer_mode mode) {
  timer->node.expires = (mode & HRTIMER_MODE_REL) ? tim + host_timer_clock() : tim;
  timer->state = HRTIMER_STATE_ENQUEUED;
}
int hrtimer_try_to_cancel(hrtimer *timer) {
  int was = timer->state & HRTIMER_STATE_ENQUEUED;
  timer->state = HRTIMER_STATE_INACTIVE;
  return was;
}
int hrtimer_cancel(hrtimer *timer) { return hrtimer_try_to_cancel(timer); }
bool hrtimer_active(const hrtimer *timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval) {
  if (now < timer->node.expires)
    return 0;
  if (interval < 1)
    interval = 1;
  u64 n = static_cast<u64>((now - timer->node.expires) / interval) + 1;
  timer->node.expires += static_cast<ktime_t>(n) * interval;
  return n;
}
s64 __ktime_divns(ktime_t kt, s64 div) { return kt / div; }
unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }
void jiffies_to_timespec64(unsigned long j, timespec64 *value) {
  value->tv_sec = static_cast<decltype(value->tv_sec)>(j / 100);
  value->tv_nsec = static_cast<long>(j % 100) * 10000000;
}
// The policy calls' neighbours: one user, no other task, no security module.
kuid_t current_euid() { return 0; }
int cap_task_setscheduler(task_struct *) { return 0; }
int cap_task_setnice(task_struct *, int) { return 0; }
task_struct *find_task_by_vpid(int) { return nullptr; }
bool ns_capable(user_namespace *, int) { return false; }
int proc_dointvec(sysctl_table *, int, void __user *, size_t *, loff_t *) { unreachable("proc_dointvec"); }
// Only a child made with CLONE_CHILD_SETTID asks for its id, and none is made here.
int __task_pid_nr_ns(task_struct *, int, pid_namespace *) { unreachable("__task_pid_nr_ns"); }

}  // namespace zavik
