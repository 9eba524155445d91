// High-resolution timers on the four clock bases of the one processor, the
// switch from tick-driven to interrupt-driven expiry, hang detection in the
// interrupt, and the sleeps built on them (nanosleep, schedule_hrtimeout).
#include <zavik/bug.h>
#include <zavik/clockchips.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/hrtimer.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/restart_block.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/tick.h>
#include <zavik/timerfd.h>
#include <zavik/timekeeping.h>
#include <zavik/workqueue.h>

#include "tick_internal.h"

namespace zavik {

unsigned int hrtimer_resolution = TICK_NSEC;

hrtimer_cpu_base hrtimer_bases = {
    .seq = 0,
    .running = nullptr,
    .cpu = 0,
    .active_bases = 0,
    .clock_was_set_seq = 0,
    .migration_enabled = false,
    .nohz_active = false,
    .in_hrtirq = 0,
    .hres_active = 0,
    .hang_detected = 0,
    .expires_next = KTIME_MAX,
    .next_timer = nullptr,
    .nr_events = 0,
    .nr_retries = 0,
    .nr_hangs = 0,
    .max_hang_time = 0,
    .clock_base =
        {
            {&hrtimer_bases, HRTIMER_BASE_MONOTONIC, CLOCK_MONOTONIC, {RB_ROOT, nullptr}, ktime_get, 0},
            {&hrtimer_bases, HRTIMER_BASE_REALTIME, CLOCK_REALTIME, {RB_ROOT, nullptr}, ktime_get_real, 0},
            {&hrtimer_bases, HRTIMER_BASE_BOOTTIME, CLOCK_BOOTTIME, {RB_ROOT, nullptr}, ktime_get_boottime, 0},
            {&hrtimer_bases, HRTIMER_BASE_TAI, CLOCK_TAI, {RB_ROOT, nullptr}, ktime_get_clocktai, 0},
        },
};

namespace {

bool hrtimer_hres_enabled = true;

// Clock id to base index; -1 for ids without a base.
constexpr int hrtimer_clock_to_base_table[MAX_CLOCKS] = {
    HRTIMER_BASE_REALTIME, HRTIMER_BASE_MONOTONIC, -1, -1, -1, -1, -1, HRTIMER_BASE_BOOTTIME,
    -1, -1, -1, HRTIMER_BASE_TAI, -1, -1, -1, -1,
};

constexpr ktime_t HANG_DELAY_MAX = 100 * NSEC_PER_MSEC;

inline int hrtimer_clockid_to_base(clockid_t clock_id) {
  if (clock_id < 0 || clock_id >= MAX_CLOCKS)
    return -1;
  return hrtimer_clock_to_base_table[clock_id];
}

inline bool hres_active() { return hrtimer_bases.hres_active; }

// Brings the real, boot and TAI offsets up to date; returns monotonic now.
ktime_t hrtimer_update_base(hrtimer_cpu_base *base) {
  return ktime_get_update_offsets_now(&base->clock_was_set_seq, &base->clock_base[HRTIMER_BASE_REALTIME].offset,
                                      &base->clock_base[HRTIMER_BASE_BOOTTIME].offset,
                                      &base->clock_base[HRTIMER_BASE_TAI].offset);
}

// The earliest hard expiry over all queued timers, in monotonic time.
ktime_t __hrtimer_get_next_event(hrtimer_cpu_base *cpu_base) {
  ktime_t expires_next = KTIME_MAX;
  cpu_base->next_timer = nullptr;
  for (unsigned int active = cpu_base->active_bases, i = 0; active; active >>= 1, i++) {
    if (!(active & 1))
      continue;
    hrtimer_clock_base *base = &cpu_base->clock_base[i];
    timerqueue_node *next = timerqueue_getnext(&base->active);
    hrtimer *timer = container_of(next, hrtimer, node);
    const ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
    if (expires < expires_next) {
      expires_next = expires;
      cpu_base->next_timer = timer;
    }
  }
  return expires_next < 0 ? 0 : expires_next;
}

void hrtimer_force_reprogram(hrtimer_cpu_base *cpu_base, bool skip_equal) {
  const ktime_t expires_next = __hrtimer_get_next_event(cpu_base);
  if (skip_equal && expires_next == cpu_base->expires_next)
    return;
  cpu_base->expires_next = expires_next;
  // After a hang the delay programmed by the interrupt stays in force.
  if (cpu_base->hang_detected)
    return;
  (void)tick_program_event(expires_next, 1);
}

void hrtimer_reprogram(hrtimer *timer, hrtimer_clock_base *base) {
  hrtimer_cpu_base *cpu_base = base->cpu_base;
  ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

  WARN_ON_ONCE_AT("kernel/time/hrtimer", 603, hrtimer_get_expires(timer) < 0);
  // The interrupt reprograms at its end.
  if (cpu_base->in_hrtirq)
    return;
  if (expires < 0)
    expires = 0;
  if (expires >= cpu_base->expires_next)
    return;
  cpu_base->next_timer = timer;
  if (cpu_base->hang_detected)
    return;
  cpu_base->expires_next = expires;
  (void)tick_program_event(expires, 1);
}

// Queues timer; true when it became the earliest of its base.
bool enqueue_hrtimer(hrtimer *timer, hrtimer_clock_base *base) {
  base->cpu_base->active_bases |= 1u << base->index;
  timer->state = HRTIMER_STATE_ENQUEUED;
  return timerqueue_add(&base->active, &timer->node);
}

// The body, inline into the expiry, which never reprograms; restarts and
// cancels call the out-of-line form below.
__always_inline void remove_queued_hrtimer(hrtimer *timer, hrtimer_clock_base *base, u8 newstate, bool reprogram) {
  hrtimer_cpu_base *cpu_base = base->cpu_base;
  const u8 state = timer->state;
  timer->state = newstate;
  if (!(state & HRTIMER_STATE_ENQUEUED))
    return;
  if (!timerqueue_del(&base->active, &timer->node))
    cpu_base->active_bases &= ~(1u << base->index);
  // The device may now fire early for nothing; moving it is only worth it
  // when this timer was the one it was programmed for.
  if (reprogram && timer == cpu_base->next_timer && cpu_base->hres_active)
    hrtimer_force_reprogram(cpu_base, true);
}

noinline void __remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, u8 newstate, bool reprogram) {
  remove_queued_hrtimer(timer, base, newstate, reprogram);
}

bool remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, bool restart) {
  if (!hrtimer_is_queued(timer))
    return false;
  const u8 state = restart ? timer->state : HRTIMER_STATE_INACTIVE;
  __remove_hrtimer(timer, base, state, true);
  return true;
}

void __run_hrtimer(hrtimer_cpu_base *cpu_base, hrtimer_clock_base *base, hrtimer *timer) {
  cpu_base->running = timer;
  // Between the two increments the timer is both running and unqueued, so
  // hrtimer_active never sees it as neither.
  cpu_base->seq++;
  barrier();
  cpu_base->seq++;
  remove_queued_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
  hrtimer_restart (*fn)(hrtimer *) = timer->function;
  const hrtimer_restart restart = fn(timer);
  // A function that restarted its own timer left it queued already.
  if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
    (void)enqueue_hrtimer(timer, base);
  cpu_base->seq++;
  barrier();
  cpu_base->seq++;
  WARN_ON_ONCE_AT("kernel/time/hrtimer", 1249, cpu_base->running != timer);
  cpu_base->running = nullptr;
}

void __hrtimer_run_queues(hrtimer_cpu_base *cpu_base, ktime_t now) {
  for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    // Read afresh for each base: a callback may start a timer on a later one.
    const unsigned int active = cpu_base->active_bases >> i;
    if (!active)
      break;  // no timers on this base or any later one
    if (!(active & 1))
      continue;
    hrtimer_clock_base *base = &cpu_base->clock_base[i];
    const ktime_t basenow = ktime_add(now, base->offset);
    timerqueue_node *node;
    while ((node = timerqueue_getnext(&base->active))) {
      hrtimer *timer = container_of(node, hrtimer, node);
      // Ordered by hard expiry: the first not yet in its window ends the pass.
      if (basenow < hrtimer_get_softexpires(timer))
        break;
      __run_hrtimer(cpu_base, base, timer);
    }
  }
}

void retrigger_next_event(void *) {
  if (!hres_active())
    return;
  irq_save_guard guard;
  hrtimer_cpu_base *base = &hrtimer_bases;
  (void)hrtimer_update_base(base);
  hrtimer_force_reprogram(base, false);
}

// Switches to high-resolution mode for good, or stays in tick mode.
void hrtimer_switch_to_hres() {
  hrtimer_cpu_base *base = &hrtimer_bases;
  if (tick_init_highres()) {
    printk(KERN_WARNING "Could not switch to high resolution mode on CPU %u\n", base->cpu);
    return;
  }
  base->hres_active = 1;
  hrtimer_resolution = 1;
  tick_setup_sched_timer();
  retrigger_next_event(nullptr);
}

void clock_was_set_work_fn(work_struct *) { clock_was_set(); }

work_struct hrtimer_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(hrtimer_work.entry), clock_was_set_work_fn};

hrtimer_restart hrtimer_wakeup(hrtimer *timer) {
  hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
  task_struct *task = t->task;
  t->task = nullptr;
  if (task)
    (void)wake_up_process(task);
  return HRTIMER_NORESTART;
}

}  // namespace

int nanosleep_copyout(restart_block *restart, const timespec64 *ts) {
  switch (restart->nanosleep.type) {
    case TT_NATIVE:
      if (put_timespec64(ts, restart->nanosleep.rmtp))
        return -EFAULT;
      break;
    default:
      BUG();
  }
  return -ERESTART_RESTARTBLOCK;
}

namespace {

int do_nanosleep(hrtimer_sleeper *t, hrtimer_mode mode) {
  hrtimer_init_sleeper(t, current);
  do {
    set_current_state(TASK_INTERRUPTIBLE);
    hrtimer_start_expires(&t->timer, mode);
    if (likely(t->task))
      schedule();
    (void)hrtimer_cancel(&t->timer);
    mode = HRTIMER_MODE_ABS;
  } while (t->task && !signal_pending(current));
  __set_current_state(TASK_RUNNING);

  if (!t->task)
    return 0;
  restart_block *restart = current_restart_block();
  if (restart->nanosleep.type != TT_NONE) {
    const ktime_t rem = hrtimer_get_remaining(&t->timer);
    if (rem <= 0)
      return 0;
    const timespec64 rmt = ktime_to_timespec64(rem);
    return nanosleep_copyout(restart, &rmt);
  }
  return -ERESTART_RESTARTBLOCK;
}

}  // namespace

// ---- Timers -------------------------------------------------------------------

s64 __ktime_divns(ktime_t kt, s64 div) {
  const bool negative = kt < 0;
  u64 dclc = negative ? 0 - static_cast<u64>(kt) : static_cast<u64>(kt);
  u64 d = static_cast<u64>(div);
  // Shift both until the divisor fits in 32 bits, then one 64-by-32 division.
  while (d >> 32) {
    d >>= 1;
    dclc >>= 1;
  }
  (void)__div64_32(&dclc, static_cast<u32>(d));
  return negative ? -static_cast<s64>(dclc) : static_cast<s64>(dclc);
}

void hrtimer_init(hrtimer *timer, clockid_t clock_id, hrtimer_mode mode) {
  memset(timer, 0, sizeof(*timer));
  // A relative timer does not care for jumps of the wall clock.
  if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
    clock_id = CLOCK_MONOTONIC;
  int base = hrtimer_clockid_to_base(clock_id);
  if (base < 0) {
    WARN_AT("kernel/time/hrtimer", 1098, true, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
    base = HRTIMER_BASE_MONOTONIC;
  }
  timer->base = &hrtimer_bases.clock_base[base];
  timerqueue_init(&timer->node);
}

void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode) {
  irq_save_guard guard;
  hrtimer_clock_base *base = timer->base;
  (void)remove_hrtimer(timer, base, true);
  if (mode & HRTIMER_MODE_REL)
    tim = ktime_add_safe(tim, base->get_time());
  hrtimer_set_expires_range_ns(timer, tim, delta_ns);
  if (!enqueue_hrtimer(timer, base))
    return;
  if (hres_active())
    hrtimer_reprogram(timer, base);
}

int hrtimer_try_to_cancel(hrtimer *timer) {
  // Cheap test first: nothing to do for a timer that is neither queued nor running.
  if (!hrtimer_active(timer))
    return 0;
  irq_save_guard guard;
  if (hrtimer_bases.running == timer)
    return -1;
  return remove_hrtimer(timer, timer->base, false) ? 1 : 0;
}

int hrtimer_cancel(hrtimer *timer) {
  for (;;) {
    const int ret = hrtimer_try_to_cancel(timer);
    if (ret >= 0)
      return ret;
    barrier();
  }
}

bool hrtimer_active(const hrtimer *timer) {
  const hrtimer_cpu_base *cpu_base = timer->base->cpu_base;
  unsigned int seq;
  bool active;
  do {
    seq = read_once_ptr(cpu_base->seq);
    active = read_once_ptr(timer->state) != HRTIMER_STATE_INACTIVE || read_once_ptr(cpu_base->running) == timer;
    barrier();
  } while (seq != read_once_ptr(cpu_base->seq));
  return active;
}

u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval) { return __hrtimer_forward(timer, now, interval); }

ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool) {
  irq_save_guard guard;
  return ktime_sub(hrtimer_get_expires(timer), timer->base->get_time());
}

void hrtimer_init_sleeper(hrtimer_sleeper *sl, task_struct *task) {
  sl->timer.function = hrtimer_wakeup;
  sl->task = task;
}

// ---- Expiry ---------------------------------------------------------------------

void hrtimer_run_queues() {
  hrtimer_cpu_base *cpu_base = &hrtimer_bases;
  if (hres_active())
    return;
  // A clock source or event device change was signalled and one-shot
  // operation is possible now: switch for good (tickless only without hres).
  if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
    hrtimer_switch_to_hres();
    return;
  }
  const ktime_t now = hrtimer_update_base(cpu_base);
  __hrtimer_run_queues(cpu_base, now);
}

void hrtimer_interrupt(clock_event_device *dev) {
  hrtimer_cpu_base *cpu_base = &hrtimer_bases;
  int retries = 0;

  BUG_ON(!cpu_base->hres_active);
  cpu_base->nr_events++;
  dev->next_event = KTIME_MAX;

  ktime_t entry_time, now;
  entry_time = now = hrtimer_update_base(cpu_base);
  for (;;) {
    cpu_base->in_hrtirq = 1;
    // Timers started from the callbacks must not program the device on their own.
    cpu_base->expires_next = KTIME_MAX;
    __hrtimer_run_queues(cpu_base, now);
    const ktime_t expires_next = __hrtimer_get_next_event(cpu_base);
    cpu_base->expires_next = expires_next;
    cpu_base->in_hrtirq = 0;

    if (!__tick_program_event(expires_next, 0)) {
      cpu_base->hang_detected = 0;
      return;
    }
    // The next expiry has passed already: run again, at most three passes.
    now = hrtimer_update_base(cpu_base);
    cpu_base->nr_retries++;
    if (++retries < 3)
      continue;
    break;
  }

  // Give the system time to make progress: delay the next event by the time
  // spent here, at most 100 ms, and let no start or removal undo that.
  cpu_base->nr_hangs++;
  cpu_base->hang_detected = 1;
  const ktime_t delta = ktime_sub(now, entry_time);
  if (static_cast<unsigned int>(delta) > cpu_base->max_hang_time)
    cpu_base->max_hang_time = static_cast<unsigned int>(delta);
  const ktime_t expires_next = delta > HANG_DELAY_MAX ? ktime_add(now, HANG_DELAY_MAX) : ktime_add(now, delta);
  (void)tick_program_event(expires_next, 1);
  static bool warned;
  if (!warned) {
    warned = true;
    printk_deferred(KERN_WARNING "hrtimer: interrupt took %llu ns\n", static_cast<unsigned long long>(delta));
  }
}

void clock_was_set() {
  retrigger_next_event(nullptr);
  timerfd_clock_was_set();
}

void clock_was_set_delayed() { (void)schedule_work(&hrtimer_work); }

void hrtimers_resume() {
  WARN_ONCE_AT("kernel/time/hrtimer", 764, !irqs_disabled(), KERN_INFO "hrtimers_resume() called with IRQs enabled!");
  retrigger_next_event(nullptr);
  clock_was_set_delayed();
}

int hrtimers_prepare_cpu(unsigned int cpu) {
  hrtimer_cpu_base *cpu_base = &hrtimer_bases;
  for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
    cpu_base->clock_base[i].cpu_base = cpu_base;
    timerqueue_init_head(&cpu_base->clock_base[i].active);
  }
  cpu_base->cpu = cpu;
  cpu_base->active_bases = 0;
  cpu_base->hres_active = 0;
  cpu_base->hang_detected = 0;
  cpu_base->next_timer = nullptr;
  cpu_base->expires_next = KTIME_MAX;
  return 0;
}

__init void hrtimers_init() { (void)hrtimers_prepare_cpu(0); }

int setup_hrtimer_hres(char *str) { return kstrtobool(str, &hrtimer_hres_enabled) == 0; }

// ---- Sleeping ---------------------------------------------------------------------

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, hrtimer_mode mode, clockid_t clock_id) {
  if (!expires) {
    schedule();
    return -EINTR;
  }
  // A zero time-out is a poll: nothing to sleep for.
  if (!*expires) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clock_id, mode);
  hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
  hrtimer_init_sleeper(&t, current);
  hrtimer_start_expires(&t.timer, mode);
  if (likely(t.task))
    schedule();
  (void)hrtimer_cancel(&t.timer);
  __set_current_state(TASK_RUNNING);
  return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, hrtimer_mode mode) {
  return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode) { return schedule_hrtimeout_range(expires, 0, mode); }

long hrtimer_nanosleep_restart(restart_block *restart) {
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
  hrtimer_set_expires(&t.timer, static_cast<ktime_t>(restart->nanosleep.expires));
  return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

long hrtimer_nanosleep(const timespec64 *rqtp, hrtimer_mode mode, clockid_t clockid) {
  const u64 slack = current_timer_slack_ns();
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clockid, mode);
  hrtimer_set_expires_range_ns(&t.timer, timespec64_to_ktime(*rqtp), slack);
  const long ret = do_nanosleep(&t, mode);
  if (ret != -ERESTART_RESTARTBLOCK)
    return ret;
  // An absolute sleep is simply restarted with the same arguments.
  if (mode == HRTIMER_MODE_ABS)
    return -ERESTARTNOHAND;
  restart_block *restart = current_restart_block();
  restart->fn = hrtimer_nanosleep_restart;
  restart->nanosleep.clockid = t.timer.base->clockid;
  restart->nanosleep.expires = static_cast<u64>(hrtimer_get_expires(&t.timer));
  return ret;
}

long sys_nanosleep(timespec __user *rqtp, timespec __user *rmtp) {
  timespec64 tu;
  if (get_timespec64(&tu, rqtp))
    return -EFAULT;
  if (!timespec64_valid(tu))
    return -EINVAL;
  restart_block *restart = current_restart_block();
  restart->nanosleep.type = rmtp ? TT_NATIVE : TT_NONE;
  restart->nanosleep.rmtp = rmtp;
  return hrtimer_nanosleep(&tu, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

}  // namespace zavik
