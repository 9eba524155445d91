// Low-resolution timers (the timer wheel): one-shot callbacks that expire at
// a value of the tick counter jiffies. The record is owned and embedded by
// its user; the wheel never allocates or frees one. Expired timers run in the
// timer softirq, never early, at most one bucket granularity late.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct timer_list {
  hlist_node entry;  // pprev NULL: not pending
  u32 expires;       // in jiffies
  // 32 bits on the target; as wide as a pointer on the host, so a callback
  // can be handed an object's address there too.
  void (*function)(unsigned long data);
  unsigned long data;
  u32 flags;  // bits 0-17 processor, TIMER_* bits, bits 22-31 bucket
};

inline constexpr u32 TIMER_CPUMASK = 0x0003ffff;
inline constexpr u32 TIMER_MIGRATING = 0x00040000;
inline constexpr u32 TIMER_DEFERRABLE = 0x00080000;
inline constexpr u32 TIMER_PINNED = 0x00100000;
inline constexpr u32 TIMER_IRQSAFE = 0x00200000;
inline constexpr u32 TIMER_ARRAYSHIFT = 22;
inline constexpr u32 TIMER_ARRAYMASK = 0xffc00000;

// A statically defined timer starts unlinked with this value in entry.next.
#define TIMER_ENTRY_STATIC (reinterpret_cast<::zavik::hlist_node *>(0x300))
#define DEFINE_TIMER(_name, _function, _data) \
  ::zavik::timer_list _name = {{TIMER_ENTRY_STATIC, nullptr}, 0, _function, _data, 0}

// Unlinked, with the given flags; the caller sets function, data, expires.
void init_timer_key(timer_list *timer, unsigned int flags, const char *name, void *key);
inline void init_timer(timer_list *timer) { init_timer_key(timer, 0, nullptr, nullptr); }
inline void setup_timer(timer_list *timer, void (*fn)(unsigned long), unsigned long data, unsigned int flags = 0) {
  init_timer_key(timer, flags, nullptr, nullptr);
  timer->function = fn;
  timer->data = data;
}

inline bool timer_pending(const timer_list *timer) { return timer->entry.pprev != nullptr; }

// Arms a timer that is not pending at its expires (a pending one, or one
// without function, is a fatal error).
void add_timer(timer_list *timer);
void add_timer_on(timer_list *timer, int cpu);
// Sets the expiry and arms the timer, pending or not. 1 when it was pending.
int mod_timer(timer_list *timer, unsigned long expires);
// As mod_timer, but leaves a timer that is not pending alone (result 0).
int mod_timer_pending(timer_list *timer, unsigned long expires);
// Deactivates; 1 when it was pending.
int del_timer(timer_list *timer);
// -1 while its callback runs (the timer is left alone), else as del_timer.
int try_to_del_timer_sync(timer_list *timer);
// One processor: no callback runs beside the caller except one it interrupts.
inline int del_timer_sync(timer_list *timer) { return del_timer(timer); }

// Once a tick, from the tick handlers: user_tick when user mode was interrupted.
void update_process_times(int user_tick);
void run_local_timers();
// Start-up: the wheel's clock and its softirq.
void init_timers();

// j moved to a whole second: down when it lies less than a quarter second
// past one, else up; j itself when the result would not be in the future.
// The _up forms always round up; the _relative forms take and give deltas.
[[nodiscard]] unsigned long __round_jiffies(unsigned long j, int cpu);
[[nodiscard]] unsigned long __round_jiffies_relative(unsigned long j, int cpu);
[[nodiscard]] unsigned long round_jiffies(unsigned long j);
[[nodiscard]] unsigned long round_jiffies_relative(unsigned long j);
[[nodiscard]] unsigned long __round_jiffies_up(unsigned long j, int cpu);
[[nodiscard]] unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
[[nodiscard]] unsigned long round_jiffies_up(unsigned long j);
[[nodiscard]] unsigned long round_jiffies_up_relative(unsigned long j);

// Sleeping helpers (process context; the caller sets the task state before
// schedule_timeout, MAX_SCHEDULE_TIMEOUT of <zavik/sched.h> is no time-out).
// Each returns the ticks left when woken early.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void msleep(unsigned int msecs);
// The milliseconds left when a signal ended the sleep.
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);

}  // namespace zavik
