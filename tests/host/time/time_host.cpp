// Host halves of what the time code calls in other subsystems: softirqs,
// task wake-ups and sleeps, and the hooks of RCU, irq work, the vdso and
// timer files. Weak, so a fuller host half in the shared library wins.
#include "time_host.h"

#include <zavik/capability.h>
#include <zavik/cdev.h>
#include <zavik/device.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/errno.h>
#include <zavik/interrupt.h>
#include <zavik/irq_regs.h>
#include <zavik/jiffies.h>
#include <zavik/platform_device.h>
#include <zavik/restart_block.h>
#include <zavik/pid.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/syscore_ops.h>
#include <zavik/timekeeper_internal.h>
#include <zavik/timekeeping.h>
#include <zavik/workqueue.h>

#include <host/services.h>

namespace zavik {

namespace {
// One entry per softirq vector.
softirq_action softirq_vec[10];
restart_block the_restart_block;
}  // namespace

unsigned int host::softirqs_pending;
int host::wakeups;
bool host::may_set_time = true;
int host::last_signal;
int host::signals_sent;
int host::delayed_works_queued;
u64 host::test_counter;

namespace {
u64 test_counter_read(clocksource *) { return host::test_counter; }
}  // namespace

clocksource host::test_clocksource = {
    .read = test_counter_read,
    .mask = CLOCKSOURCE_MASK(32),
    .name = "testctr",
    .rating = 250,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

int host::run_softirqs() {
  int ran = 0;
  while (softirqs_pending) {
    const int nr = __builtin_ctz(softirqs_pending);
    softirqs_pending &= ~(1u << nr);
    if (softirq_vec[nr].action) {
      softirq_vec[nr].action(&softirq_vec[nr]);
      ran++;
    }
  }
  return ran;
}

namespace {
// Each test normally runs in its own process; a run of several must not
// queue a source twice.
bool on_list(const clocksource *cs) { return cs->list.next && !list_empty(&cs->list); }
}  // namespace

void host::boot_timekeeping(bool with_counter) {
  timekeeping_init();
  if (!on_list(clocksource_default_clock()))
    (void)init_jiffies_clocksource();
  if (with_counter && !on_list(&test_clocksource))
    (void)clocksource_register_hz(&test_clocksource, test_counter_hz);
  (void)clocksource_done_booting();
  if (!with_counter && on_list(&test_clocksource))
    (void)clocksource_unregister(&test_clocksource);
}

void host::advance_ns(u64 ns) {
  // Count runs at test_counter_hz: 3 counts per 10 ns.
  const u64 before = test_counter * 10 / 3;
  test_counter += ns * 3 / 10;
  const u64 ticks = (test_counter * 10 / 3) / TICK_NSEC - before / TICK_NSEC;
  if (ticks)
    xtime_update(static_cast<unsigned long>(ticks));
}

__weak void open_softirq(int nr, void (*action)(softirq_action *)) { softirq_vec[nr].action = action; }
__weak void raise_softirq(unsigned int nr) { host::softirqs_pending |= 1u << nr; }

// One task with a real record, so the scheduler header's inline state and
// signal accessors work on it.
namespace {
thread_info host_thread_info;
// No CPU timer, limit or interval timer: the tick's CPU-timer check finds nothing.
signal_struct host_signal;
task_struct host_task = [] {
  task_struct t{};
  t.stack = &host_thread_info;
  t.signal = &host_signal;
  return t;
}();
}  // namespace

task_struct *get_current() { return &host_task; }
__weak thread_info *current_thread_info() { return &host_thread_info; }

__weak int wake_up_process(task_struct *p) {
  host::wakeups++;
  const bool was_sleeping = p->state != TASK_RUNNING;
  p->state = TASK_RUNNING;
  return was_sleeping;
}
__weak void scheduler_tick() {}
__weak void account_process_tick(task_struct *, int) {}
__weak void calc_global_load(unsigned long) {}
__weak u64 current_timer_slack_ns() { return 50000; }
__weak restart_block *current_restart_block() { return &the_restart_block; }
__weak void rcu_check_callbacks(int) {}
__weak void irq_work_tick() {}
__weak void timerfd_clock_was_set() {}
__weak void update_vsyscall(timekeeper *) {}
__weak void update_vsyscall_tz() {}
__weak void dump_stack() {}
__weak void register_syscore_ops(syscore_ops *) {}
__weak bool capable(int cap) { return cap == CAP_SYS_TIME ? host::may_set_time : true; }
__weak int cap_settime() { return host::may_set_time ? 0 : -EPERM; }
__weak workqueue *system_power_efficient_wq;
__weak void delayed_work_timer_fn(unsigned long) {}
__weak bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) {
  host::delayed_works_queued++;
  return true;
}
// Signals and tasks: the time code's sends are recorded, no task is found.
namespace {
int record_signal(int sig) {
  host::last_signal = sig;
  host::signals_sent++;
  return 0;
}
}  // namespace
__weak int __group_send_sig_info(int sig, siginfo *, task_struct *) { return record_signal(sig); }
__weak int kill_pid_info(int sig, siginfo *, pid *) { return record_signal(sig); }
__weak int send_sigqueue(sigqueue *q, task_struct *, bool) { return record_signal(q->info.si_signo); }
__weak sigqueue *sigqueue_alloc() { return nullptr; }
__weak void sigqueue_free(sigqueue *) {}
__weak task_struct *find_task_by_vpid(int) { return nullptr; }
__weak task_struct *pid_task(pid *, pid_type) { return nullptr; }
__weak void put_pid(pid *) {}
__weak void __put_task_struct(task_struct *) {}
__weak u64 task_sched_runtime(task_struct *p) { return p->se.sum_exec_runtime; }
__weak void thread_group_cputime(task_struct *p, task_cputime *times) {
  *times = {p->utime, p->stime, p->se.sum_exec_runtime};
}
// Dynamic clocks: no file is open, no device is added.
__weak file *fget(unsigned int) { return nullptr; }
__weak loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }
__weak device *get_device(device *dev) { return dev; }
__weak void put_device(device *) {}
__weak void cdev_init(cdev *c, const file_operations *fops) { c->ops = fops; }
__weak int cdev_add(cdev *, u32, unsigned) { return 0; }
__weak void cdev_del(cdev *) {}
__weak int __platform_driver_register(platform_driver *, module *) { return 0; }
__weak void platform_driver_unregister(platform_driver *) {}
__weak platform_device *platform_device_register_full(const platform_device_info *) { return nullptr; }

}  // namespace zavik
