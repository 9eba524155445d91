// Host half of the scheduler's neighbours for the scheduler's own tests: the
// current task (the run queue's), and the processor switch, address spaces,
// RCU, timer and workqueue hooks, none of which these tests may reach.
#include <stdio.h>
#include <stdlib.h>

#include <zavik/hrtimer.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/sched_clock.h>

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
// The test tasks hold no capabilities.
bool capable(int) { return false; }
void dump_stack() {}
// The dumps' worker line and stack trace are other subsystems' output.
void print_worker_info(const char *, task_struct *) {}
void show_stack(task_struct *, unsigned long *) {}
void arch_cpu_idle() { unreachable("the idle wait"); }
long schedule_timeout(long) { unreachable("schedule_timeout"); }
void __put_task_struct(task_struct *) {}
void hrtimer_init(hrtimer *, clockid_t, hrtimer_mode) { unreachable("hrtimer_init"); }
void hrtimer_start_range_ns(hrtimer *, ktime_t, u64, hrtimer_mode) { unreachable("hrtimer_start_range_ns"); }
// Only a child made with CLONE_CHILD_SETTID asks for its id, and none is made here.
int __task_pid_nr_ns(task_struct *, int, pid_namespace *) { unreachable("__task_pid_nr_ns"); }

}  // namespace zavik
