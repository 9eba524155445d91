// The timer wheel: 8 levels of 64 buckets, level n 8^n ticks wide, so arming
// and cancelling are constant time and a far timer lands in a coarse bucket
// (late by at most one granularity, never early). One processor, one base,
// guarded by masking interrupts. Also the per-tick process work and the
// sleeping helpers built on the wheel.
#if defined(ZAVIK_TARGET)
#include <asm/thread_info.h>
#endif
#include <zavik/posix-timers.h>
#include <zavik/bug.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/irq_work.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/timekeeping.h>
#include <zavik/timer.h>

#include "timer_wheel.h"

namespace zavik {

namespace {

// Unlinked timers carry this in entry.next: never a valid pointer.
hlist_node *const TIMER_ENTRY_POISON = reinterpret_cast<hlist_node *>(0x200);

timer_base the_base;

inline u32 jiffies32() { return static_cast<u32>(jiffies); }
inline bool before32(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }

inline unsigned int timer_get_idx(const timer_list *timer) { return timer->flags >> TIMER_ARRAYSHIFT; }

inline void timer_set_idx(timer_list *timer, unsigned int idx) {
  timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

inline void set_pending(timer_base *base, unsigned int idx) { base->pending_map[idx / 32] |= 1u << (idx % 32); }
inline void clear_pending(timer_base *base, unsigned int idx) { base->pending_map[idx / 32] &= ~(1u << (idx % 32)); }
inline bool test_pending(const timer_base *base, unsigned int idx) {
  return base->pending_map[idx / 32] & (1u << (idx % 32));
}

// The bucket rule: level n holds distances d with d >> 3n below 63, so the
// level is found from d's bit length (ceil((bits - 6) / 3), times 11 / 32 is
// the division by 3 for these small values) and one step up when d >> 3n is
// exactly 63; no loop over the levels.
__always_inline unsigned int wheel_index(u32 expires, u32 clk) {
  const u32 delta = expires - clk;
  const int bits = 32 - __builtin_clz(delta | 1);
  unsigned int level = bits <= 6 ? 0 : (static_cast<unsigned int>(bits - 4) * 11) >> 5;
  if ((delta >> (level * LVL_CLK_SHIFT)) >= WHEEL_SIZE - 1)
    level++;
  if (level < WHEEL_LEVELS - 1) [[likely]] {
    const unsigned int shift = level * LVL_CLK_SHIFT;
    // One granularity more, so the bucket is processed at or after expires.
    return level * WHEEL_SIZE + (((expires + (1u << shift)) >> shift) & WHEEL_MASK);
  }
  // Already expired: the current bucket, processed at the next run.
  if (static_cast<s32>(delta) < 0)
    return clk & WHEEL_MASK;
  // Beyond the wheel's range the timer is placed as if it expired at the cap.
  if (delta >= WHEEL_TIMEOUT_CUTOFF)
    expires = clk + WHEEL_TIMEOUT_MAX;
  constexpr unsigned int shift = (WHEEL_LEVELS - 1) * LVL_CLK_SHIFT;
  return (WHEEL_LEVELS - 1) * WHEEL_SIZE + (((expires + (1u << shift)) >> shift) & WHEEL_MASK);
}

__always_inline void enqueue_timer(timer_base *base, timer_list *timer, unsigned int idx) {
  hlist_add_head(&timer->entry, &base->vectors[idx]);
  set_pending(base, idx);
  timer_set_idx(timer, idx);
}

void detach_timer(timer_list *timer, bool clear) {
  __hlist_del(&timer->entry);
  timer->entry.next = TIMER_ENTRY_POISON;
  if (clear)
    timer->entry.pprev = nullptr;
}

__always_inline int detach_if_pending(timer_list *timer, timer_base *base, bool clear) {
  const unsigned int idx = timer_get_idx(timer);
  if (!timer_pending(timer))
    return 0;
  // The last timer of a wheel bucket empties it; a timer already collected
  // onto the softirq's local list points elsewhere and its bit is clear.
  if (!timer->entry.next && timer->entry.pprev == &base->vectors[idx].first)
    clear_pending(base, idx);
  detach_timer(timer, clear);
  return 1;
}

// Masks interrupts with the timer's flags stable, so an interrupt that re-armed
// the timer between the two reads is seen. The saved state goes to *flags.
timer_base *lock_timer_base(timer_list *timer, unsigned long *flags) {
  for (;;) {
    const u32 tf = *static_cast<volatile u32 *>(&timer->flags);
    local_irq_save(*flags);
    if (tf == *static_cast<volatile u32 *>(&timer->flags))
      return &the_base;
    local_irq_restore(*flags);
  }
}

int __mod_timer(timer_list *timer, unsigned long expires_arg, bool pending_only) {
  const u32 expires = static_cast<u32>(expires_arg);
  unsigned int idx = ~0u;
  unsigned long flags;
  timer_base *base;

  BUG_ON(!timer->function);

  if (timer_pending(timer)) {
    // Pushing a pending timer to the expiry it has costs nothing.
    if (timer->expires == expires)
      return 1;
    base = lock_timer_base(timer, &flags);
    idx = wheel_index(expires, base->clk);
    // Same bucket: only the expiry changes, the timer stays linked.
    if (timer_pending(timer) && idx == timer_get_idx(timer)) {
      timer->expires = expires;
      local_irq_restore(flags);
      return 1;
    }
  } else {
    base = lock_timer_base(timer, &flags);
  }

  const int ret = detach_if_pending(timer, base, false);
  if (!ret && pending_only) {
    local_irq_restore(flags);
    return 0;
  }
  timer->expires = expires;
  // Interrupts stayed masked, so clk is the one idx was computed from.
  if (idx == ~0u)
    idx = wheel_index(expires, base->clk);
  enqueue_timer(base, timer, idx);
  local_irq_restore(flags);
  return ret;
}

void call_timer_fn(timer_list *timer, void (*fn)(unsigned long), unsigned long data) {
  const u32 count = preempt_count();
  fn(data);
  const u32 after = preempt_count();
  if (count != after) {
    static bool warned;
    if (!warned) {
      warned = true;
      warn_slowpath_fmt("kernel/time/timer", __LINE__, "timer: %pF preempt leak: %08x -> %08x\n",
                        reinterpret_cast<void *>(fn), count, after);
    }
    preempt_count_set(count);
  }
  (void)timer;
}

// Runs every timer of a collected list; called and returns with interrupts masked.
void expire_timers(timer_base *base, hlist_head *head) {
  while (!hlist_empty(head)) {
    timer_list *timer = hlist_entry(head->first, timer_list, entry);
    base->running_timer = timer;
    detach_timer(timer, true);
    void (*fn)(unsigned long) = timer->function;
    const unsigned long data = timer->data;
    if (timer->flags & TIMER_IRQSAFE) {
      call_timer_fn(timer, fn, data);
    } else {
      local_irq_enable();
      call_timer_fn(timer, fn, data);
      local_irq_disable();
    }
  }
}

// Moves the buckets due at clk onto heads (level 0 first); returns how many
// levels were visited. Coarser levels are due only on multiples of 8^n.
int collect_expired_timers(timer_base *base, hlist_head *heads) {
  u32 clk = base->clk;
  int levels = 0;
  for (unsigned int level = 0; level < WHEEL_LEVELS; level++) {
    const unsigned int idx = level * WHEEL_SIZE + (clk & WHEEL_MASK);
    if (test_pending(base, idx)) {
      clear_pending(base, idx);
      hlist_move_list(&base->vectors[idx], &heads[levels]);
    } else {
      heads[levels].first = nullptr;
    }
    levels++;
    if (clk & LVL_CLK_MASK)
      break;
    clk >>= LVL_CLK_SHIFT;
  }
  return levels;
}

void run_timer_softirq(softirq_action *) { __run_timers(&the_base); }

// Rounds j (already offset for cpu) to a whole second, see __round_jiffies.
unsigned long round_jiffies_common(unsigned long j_arg, int cpu, bool force_up) {
  const u32 j = static_cast<u32>(j_arg);
  const u32 skew = 3u * static_cast<u32>(cpu);
  u32 r = j + skew;
  const u32 rem = r % HZ;
  if (rem < HZ / 4 && !force_up)
    r -= rem;
  else
    r = r - rem + HZ;
  r -= skew;
  return before32(jiffies32(), r) ? r : j;
}

// The relative forms round now + j with one sample of now.
unsigned long round_relative(unsigned long j, int cpu, bool force_up) {
  const u32 j0 = jiffies32();
  return static_cast<u32>(round_jiffies_common(static_cast<u32>(j) + j0, cpu, force_up) - j0);
}

void process_timeout(unsigned long data) { (void)wake_up_process(reinterpret_cast<task_struct *>(data)); }

}  // namespace

// ---- Shared with the tests (timer_wheel.h) ---------------------------------

unsigned int calc_wheel_index(u32 expires, u32 clk) { return wheel_index(expires, clk); }

timer_base *timer_wheel_base() { return &the_base; }

void __run_timers(timer_base *base) {
  hlist_head heads[WHEEL_LEVELS];

  if (before32(jiffies32(), base->clk))
    return;
  local_irq_disable();
  while (!before32(jiffies32(), base->clk)) {
    int levels = collect_expired_timers(base, heads);
    base->clk++;
    while (levels--)
      expire_timers(base, &heads[levels]);
  }
  base->running_timer = nullptr;
  local_irq_enable();
}

// ---- Arming and cancelling --------------------------------------------------

void init_timer_key(timer_list *timer, unsigned int flags, const char *, void *) {
  timer->entry.pprev = nullptr;
  timer->flags = flags & ~TIMER_CPUMASK;
}

int mod_timer(timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, false); }

int mod_timer_pending(timer_list *timer, unsigned long expires) { return __mod_timer(timer, expires, true); }

void add_timer(timer_list *timer) {
  BUG_ON(timer_pending(timer));
  (void)mod_timer(timer, timer->expires);
}

void add_timer_on(timer_list *timer, int) {
  BUG_ON(timer_pending(timer) || !timer->function);
  unsigned long flags;
  timer_base *base = lock_timer_base(timer, &flags);
  enqueue_timer(base, timer, wheel_index(timer->expires, base->clk));
  local_irq_restore(flags);
}

int del_timer(timer_list *timer) {
  if (!timer_pending(timer))
    return 0;
  unsigned long flags;
  timer_base *base = lock_timer_base(timer, &flags);
  const int ret = detach_if_pending(timer, base, true);
  local_irq_restore(flags);
  return ret;
}

int try_to_del_timer_sync(timer_list *timer) {
  unsigned long flags;
  timer_base *base = lock_timer_base(timer, &flags);
  int ret = -1;
  if (base->running_timer != timer)
    ret = detach_if_pending(timer, base, true);
  local_irq_restore(flags);
  return ret;
}

// ---- The tick ---------------------------------------------------------------

namespace {

// run_local_timers' body, inline into the tick's process work.
__always_inline void __run_local_timers() {
  // In high-resolution mode the hrtimer tick processing has nothing to do.
  if (!hrtimer_bases.hres_active)
    hrtimer_run_queues();
  if (before32(jiffies32(), the_base.clk))
    return;
  raise_softirq(TIMER_SOFTIRQ);
}

}  // namespace

void run_local_timers() { __run_local_timers(); }

void update_process_times(int user_tick) {
  account_process_tick(current, user_tick);
  __run_local_timers();
  rcu_check_callbacks(user_tick);
#if defined(ZAVIK_TARGET)
  // The nesting word read in place: a tick's test.
  if (current_thread_info()->preempt_count & HARDIRQ_MASK)
#else
  if (in_irq())
#endif
    irq_work_tick();
  scheduler_tick();
  run_posix_cpu_timers(current);
}

__init void init_timers() {
  the_base.clk = jiffies32();
  the_base.cpu = 0;
  open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// ---- Rounding ---------------------------------------------------------------

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu) { return round_relative(j, cpu, false); }

unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, 0, false); }

unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, 0); }

unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu) { return round_relative(j, cpu, true); }

unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, 0, true); }

unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, 0); }

// ---- Sleeping ---------------------------------------------------------------

long schedule_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return MAX_SCHEDULE_TIMEOUT;
  }
  if (timeout < 0) {
    pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
    dump_stack();
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  const u32 expire = static_cast<u32>(timeout) + jiffies32();
  timer_list timer;
  setup_timer(&timer, process_timeout, reinterpret_cast<unsigned long>(current));
  // Arming and deleting inline: the timer is on this stack, so it is not
  // pending when armed and nothing but its own expiry touches it meanwhile.
  unsigned long flags;
  local_irq_save(flags);
  timer.expires = expire;
  enqueue_timer(&the_base, &timer, wheel_index(expire, the_base.clk));
  local_irq_restore(flags);
  schedule();
  if (timer_pending(&timer)) {
    local_irq_save(flags);
    (void)detach_if_pending(&timer, &the_base, true);
    local_irq_restore(flags);
  }
  const s32 left = static_cast<s32>(expire - jiffies32());
  return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout) {
  __set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout) {
  __set_current_state(TASK_KILLABLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout) {
  __set_current_state(TASK_IDLE);
  return schedule_timeout(timeout);
}

void msleep(unsigned int msecs) {
  // One tick more: the current tick is already partly over.
  long timeout = static_cast<long>(__msecs_to_jiffies(msecs) + 1);
  while (timeout)
    timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  long timeout = static_cast<long>(__msecs_to_jiffies(msecs) + 1);
  while (timeout && !signal_pending(current))
    timeout = schedule_timeout_interruptible(timeout);
  return jiffies_to_msecs(static_cast<unsigned long>(timeout));
}

void usleep_range(unsigned long min, unsigned long max) {
  ktime_t exp = ktime_add_ns(ktime_get(), static_cast<u64>(static_cast<u32>(min)) * NSEC_PER_USEC);
  const u64 delta = static_cast<u64>(static_cast<u32>(max - min)) * NSEC_PER_USEC;
  for (;;) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
      break;
  }
}

}  // namespace zavik
