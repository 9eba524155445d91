// The tick: the processor's tick device in periodic mode (re-programmed once
// a tick on a one-shot device), the switch to one-shot mode, and in one-shot
// mode the scheduler-tick hrtimer that emulates the periodic tick.
#include <asm/thread_info.h>
#include <zavik/bitops.h>
#include <zavik/clockchips.h>
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/irq_regs.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/module.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include <zavik/tick.h>
#include <zavik/timekeeping.h>
#include <zavik/timer.h>

#include "tick_internal.h"

namespace zavik {

tick_device tick_cpu_device;
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
ktime_t tick_next_period;
ktime_t tick_period;
int sched_skew_tick;

namespace {

constexpr int THIS_CPU = 0;

tick_sched tick_cpu_sched;
// Time of the last jiffies advance in one-shot mode (jiffies_lock).
ktime_t last_jiffies_update;

inline bool tick_device_is_functional(const clock_event_device *dev) {
  return !(dev->features & CLOCK_EVT_FEAT_DUMMY);
}

bool tick_check_percpu(clock_event_device *, clock_event_device *newdev) { return newdev->cpumask & 1; }

bool tick_check_preferred(clock_event_device *curdev, clock_event_device *newdev) {
  // Never give up one-shot capability once it exists or is in use.
  if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
    if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
      return false;
    if (tick_oneshot_mode_active())
      return false;
  }
  return !curdev || newdev->rating > curdev->rating || curdev->cpumask != newdev->cpumask;
}

// The tick's own work: on the timekeeping processor advance jiffies and the
// wall time, then the per-tick process work.
void tick_periodic(int cpu) {
  if (tick_do_timer_cpu == cpu) {
    write_seqlock(&jiffies_lock);
    tick_next_period = ktime_add(tick_next_period, tick_period);
    do_timer(1);
    write_sequnlock(&jiffies_lock);
    update_wall_time();
  }
  const pt_regs *regs = get_irq_regs();
  update_process_times(regs && user_mode(regs));
}

void tick_setup_device(tick_device *td, clock_event_device *newdev) {
  void (*handler)(clock_event_device *) = nullptr;
  ktime_t next_event = 0;
  if (!td->evtdev) {
    // The first device: the tick starts now, periodic.
    if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
      tick_do_timer_cpu = THIS_CPU;
      tick_next_period = ktime_get();
      tick_period = NSEC_PER_SEC / HZ;
    }
    td->mode = TICKDEV_MODE_PERIODIC;
  } else {
    // A replacement continues where the old device was.
    handler = td->evtdev->event_handler;
    next_event = td->evtdev->next_event;
    td->evtdev->event_handler = clockevents_handle_noop;
  }
  td->evtdev = newdev;
  if (td->mode == TICKDEV_MODE_PERIODIC)
    tick_setup_periodic(newdev, 0);
  else
    tick_setup_oneshot(newdev, handler, next_event);
}

void tick_do_update_jiffies64(ktime_t now) {
  ktime_t delta = ktime_sub(now, last_jiffies_update);
  // Cheap test first; most calls find nothing to do.
  if (delta < tick_period)
    return;
  write_seqlock(&jiffies_lock);
  delta = ktime_sub(now, last_jiffies_update);
  if (delta < tick_period) {
    write_sequnlock(&jiffies_lock);
    return;
  }
  unsigned long ticks = 0;
  delta = ktime_sub(delta, tick_period);
  last_jiffies_update = ktime_add(last_jiffies_update, tick_period);
  // Ticks lost while interrupts were held off are caught up at once.
  if (unlikely(delta >= tick_period)) {
    const s64 incr = tick_period;
    ticks = static_cast<unsigned long>(ktime_divns(delta, incr));
    last_jiffies_update = ktime_add_ns(last_jiffies_update, static_cast<u64>(incr) * ticks);
  }
  do_timer(++ticks);
  tick_next_period = ktime_add(last_jiffies_update, tick_period);
  write_sequnlock(&jiffies_lock);
  update_wall_time();
}

ktime_t tick_init_jiffy_update() {
  write_seqlock(&jiffies_lock);
  if (last_jiffies_update == 0)
    last_jiffies_update = tick_next_period;
  const ktime_t period = last_jiffies_update;
  write_sequnlock(&jiffies_lock);
  return period;
}

hrtimer_restart tick_sched_timer(hrtimer *timer) {
  tick_sched *ts = container_of(timer, tick_sched, sched_timer);
  const pt_regs *regs = get_irq_regs();
  const ktime_t now = ktime_get();
  if (tick_do_timer_cpu == THIS_CPU)
    tick_do_update_jiffies64(now);
  if (regs)
    update_process_times(user_mode(regs));
  else
    ts->next_tick = 0;
  if (unlikely(ts->tick_stopped))
    return HRTIMER_NORESTART;
  (void)__hrtimer_forward(timer, now, tick_period);
  return HRTIMER_RESTART;
}

}  // namespace

// ---- The interrupted frame ------------------------------------------------------

#if defined(ZAVIK_TARGET)
pt_regs *irq_regs_current;
#else
namespace {
pt_regs *irq_regs_current;
}  // namespace

// The interrupt entry records the interrupted frame in the thread record;
// dispatchers that pass a frame of their own set it here. (Inline on the
// board, irq_regs.h.)
pt_regs *get_irq_regs() {
  if (irq_regs_current)
    return irq_regs_current;
  return in_irq() ? current_thread_info()->regs : nullptr;
}
#endif

pt_regs *set_irq_regs(pt_regs *regs) {
  pt_regs *old = irq_regs_current;
  irq_regs_current = regs;
  return old;
}

// ---- Tick devices -------------------------------------------------------------

__init void tick_init() {}

tick_device *tick_get_device(int) { return &tick_cpu_device; }

bool tick_is_oneshot_available() {
  const clock_event_device *dev = tick_cpu_device.evtdev;
  return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT);
}

bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev) {
  if (!tick_check_percpu(curdev, newdev))
    return false;
  return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(clock_event_device *newdev) {
  tick_device *td = &tick_cpu_device;
  clock_event_device *curdev = td->evtdev;
  if (!tick_check_percpu(curdev, newdev) || !tick_check_preferred(curdev, newdev))
    return;
  if (!try_module_get(newdev->owner))
    return;
  clockevents_exchange_device(curdev, newdev);
  tick_setup_device(td, newdev);
  if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
    tick_oneshot_notify();
}

void tick_install_replacement(clock_event_device *newdev) {
  tick_device *td = &tick_cpu_device;
  clockevents_exchange_device(td->evtdev, newdev);
  tick_setup_device(td, newdev);
  if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
    tick_oneshot_notify();
}

void tick_setup_periodic(clock_event_device *dev, int) {
  dev->event_handler = tick_handle_periodic;
  if (!tick_device_is_functional(dev))
    return;
  if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
    clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
    return;
  }
  // A one-shot device gives the periodic tick by being programmed each period.
  unsigned int seq;
  ktime_t next;
  do {
    seq = read_seqbegin(&jiffies_lock);
    next = tick_next_period;
  } while (read_seqretry(&jiffies_lock, seq));
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  while (clockevents_program_event(dev, next, false))
    next = ktime_add(next, tick_period);
}

void tick_handle_periodic(clock_event_device *dev) {
  ktime_t next = dev->next_event;
  tick_periodic(THIS_CPU);
  if (dev->event_handler != tick_handle_periodic || !clockevent_state_oneshot(dev))
    return;
  for (;;) {
    next = ktime_add(next, tick_period);
    if (!clockevents_program_event(dev, next, false))
      return;
    // The period passed already. With a clock source that keeps time on its
    // own the lost tick is caught up; jiffies-based time cannot tell.
    if (timekeeping_valid_for_hres())
      tick_periodic(THIS_CPU);
  }
}

// There is no broadcast device to take over in deep idle.
int tick_broadcast_oneshot_control(int) {
  const clock_event_device *dev = tick_cpu_device.evtdev;
  if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP))
    return 0;
  return -EBUSY;
}

void tick_suspend_local() { clockevents_shutdown(tick_cpu_device.evtdev); }

void tick_resume_local() {
  tick_device *td = &tick_cpu_device;
  (void)clockevents_tick_resume(td->evtdev);
  if (td->mode == TICKDEV_MODE_PERIODIC)
    tick_setup_periodic(td->evtdev, 0);
  else
    tick_resume_oneshot();
}

void tick_suspend() { tick_suspend_local(); }
void tick_resume() { tick_resume_local(); }

// ---- One-shot mode --------------------------------------------------------------

int tick_program_event(ktime_t expires, int force) { return __tick_program_event(expires, force); }

void tick_resume_oneshot() {
  clock_event_device *dev = tick_cpu_device.evtdev;
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  (void)clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(clock_event_device *newdev, void (*handler)(clock_event_device *), ktime_t next_event) {
  newdev->event_handler = handler;
  clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
  (void)clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(clock_event_device *)) {
  tick_device *td = &tick_cpu_device;
  clock_event_device *dev = td->evtdev;
  if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || !tick_device_is_functional(dev)) {
    pr_info("Clockevents: could not switch to one-shot mode:");
    if (!dev)
      pr_cont(" no tick device\n");
    else if (!tick_device_is_functional(dev))
      pr_cont(" %s is not functional.\n", dev->name);
    else
      pr_cont(" %s does not support one-shot mode.\n", dev->name);
    return -EINVAL;
  }
  td->mode = TICKDEV_MODE_ONESHOT;
  dev->event_handler = handler;
  clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
  return 0;
}

bool tick_oneshot_mode_active() {
  irq_save_guard guard;
  return tick_cpu_device.mode == TICKDEV_MODE_ONESHOT;
}

int tick_init_highres() { return tick_switch_to_oneshot(hrtimer_interrupt); }

// ---- The scheduler tick in one-shot mode --------------------------------------------

void tick_setup_sched_timer() {
  tick_sched *ts = &tick_cpu_sched;
  const ktime_t now = ktime_get();
  hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  ts->sched_timer.function = tick_sched_timer;
  // On the grid of the periodic tick; skewing needs more than one processor.
  hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
  (void)hrtimer_forward(&ts->sched_timer, now, tick_period);
  hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
}

void tick_cancel_sched_timer(int) {
  tick_sched *ts = &tick_cpu_sched;
  if (ts->sched_timer.base)
    (void)hrtimer_cancel(&ts->sched_timer);
  memset(ts, 0, sizeof(*ts));
}

tick_sched *tick_get_tick_sched(int) { return &tick_cpu_sched; }

#if !defined(ZAVIK_TARGET)
void tick_irq_enter() {}
#endif

void tick_clock_notify() { set_bit(0, &tick_cpu_sched.check_clocks); }

void tick_oneshot_notify() { set_bit(0, &tick_cpu_sched.check_clocks); }

int tick_check_oneshot_change(int allow_nohz) {
  tick_sched *ts = &tick_cpu_sched;
  if (!test_and_clear_bit(0, &ts->check_clocks))
    return 0;
  if (ts->nohz_mode)
    return 0;
  if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
    return 0;
  // The idle tick is never stopped here, so a tickless request changes nothing.
  return allow_nohz ? 0 : 1;
}

int skew_tick(char *str) {
  (void)get_option(&str, &sched_skew_tick);
  return 0;
}

}  // namespace zavik
