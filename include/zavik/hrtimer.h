// High-resolution timers: callbacks at a nanosecond time of the monotonic,
// real-time, boot-time or TAI clock, run in hard-interrupt context with
// interrupts masked. Each clock keeps its timers in a time-ordered queue; in
// high-resolution mode the earliest expiry of all is programmed into the
// one-shot clock event device, before that the tick runs them.
#pragma once

#include <zavik/compiler.h>
#include <zavik/ktime.h>
#include <zavik/time.h>
#include <zavik/timerqueue.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct clock_event_device;
struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct restart_block;

enum hrtimer_mode : int {
  HRTIMER_MODE_ABS = 0x0,
  HRTIMER_MODE_REL = 0x1,
  HRTIMER_MODE_PINNED = 0x2,  // no effect on one processor
  HRTIMER_MODE_ABS_PINNED = 0x2,
  HRTIMER_MODE_REL_PINNED = 0x3,
};

enum hrtimer_restart : int {
  HRTIMER_NORESTART = 0,
  HRTIMER_RESTART = 1,
};

inline constexpr u8 HRTIMER_STATE_INACTIVE = 0x00;
inline constexpr u8 HRTIMER_STATE_ENQUEUED = 0x01;

struct hrtimer {
  timerqueue_node node;  // node.expires: the hard expiry
  ktime_t _softexpires;  // the earliest the timer may run
  hrtimer_restart (*function)(hrtimer *);
  hrtimer_clock_base *base;
  u8 state;
  u8 is_rel;
};

struct hrtimer_sleeper {
  hrtimer timer;
  task_struct *task;  // cleared when the timer fired
};

enum hrtimer_base_type : int {
  HRTIMER_BASE_MONOTONIC,
  HRTIMER_BASE_REALTIME,
  HRTIMER_BASE_BOOTTIME,
  HRTIMER_BASE_TAI,
  HRTIMER_MAX_CLOCK_BASES,
};

struct hrtimer_clock_base {
  hrtimer_cpu_base *cpu_base;
  int index;
  clockid_t clockid;
  timerqueue_head active;
  ktime_t (*get_time)();
  ktime_t offset;  // added to monotonic time gives this clock's time
};

struct hrtimer_cpu_base {
  unsigned int seq;  // advanced twice around every callback (hrtimer_active)
  hrtimer *running;
  unsigned int cpu;
  unsigned int active_bases;
  unsigned int clock_was_set_seq;
  bool migration_enabled;
  bool nohz_active;
  unsigned int in_hrtirq : 1;
  unsigned int hres_active : 1;
  unsigned int hang_detected : 1;
  ktime_t expires_next;
  hrtimer *next_timer;
  unsigned int nr_events;
  unsigned int nr_retries;
  unsigned int nr_hangs;
  unsigned int max_hang_time;
  hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

extern hrtimer_cpu_base hrtimer_bases;
// 1 ns in high-resolution mode, one tick before.
extern unsigned int hrtimer_resolution;

inline void hrtimer_set_expires(hrtimer *t, ktime_t time) {
  t->node.expires = time;
  t->_softexpires = time;
}
inline void hrtimer_set_expires_range_ns(hrtimer *t, ktime_t time, u64 delta) {
  t->_softexpires = time;
  t->node.expires = ktime_add_safe(time, static_cast<ktime_t>(delta));
}
inline void hrtimer_add_expires_ns(hrtimer *t, u64 ns) {
  t->node.expires = ktime_add_safe(t->node.expires, static_cast<ktime_t>(ns));
  t->_softexpires = ktime_add_safe(t->_softexpires, static_cast<ktime_t>(ns));
}
inline ktime_t hrtimer_get_expires(const hrtimer *t) { return t->node.expires; }
inline ktime_t hrtimer_get_softexpires(const hrtimer *t) { return t->_softexpires; }
inline bool hrtimer_is_queued(const hrtimer *t) { return t->state & HRTIMER_STATE_ENQUEUED; }
inline ktime_t hrtimer_cb_get_time(const hrtimer *t) { return t->base->get_time(); }
inline bool hrtimer_is_hres_active(const hrtimer *t) { return t->base->cpu_base->hres_active; }

// Zeroes the timer and binds it to clock_id's base (monotonic for a relative
// real-time timer and, with a warning, for an unknown id).
void hrtimer_init(hrtimer *timer, clockid_t clock_id, hrtimer_mode mode);
// Queues the timer to run between tim and tim + delta_ns (relative modes
// count from the clock's current time); a queued timer is moved.
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode);
inline void hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
inline void hrtimer_start_expires(hrtimer *timer, hrtimer_mode mode) {
  const ktime_t soft = hrtimer_get_softexpires(timer);
  hrtimer_start_range_ns(timer, soft, static_cast<u64>(ktime_sub(hrtimer_get_expires(timer), soft)), mode);
}
// 0 when neither queued nor running, -1 while its function runs, 1 when removed.
int hrtimer_try_to_cancel(hrtimer *timer);
// Waits out a running function; must not be called from that function.
int hrtimer_cancel(hrtimer *timer);
// Queued, or its function is running.
bool hrtimer_active(const hrtimer *timer);
// Moves an expired (unqueued) timer past now by whole intervals; the overruns.
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval);
inline u64 hrtimer_forward_now(hrtimer *timer, ktime_t interval) {
  return hrtimer_forward(timer, timer->base->get_time(), interval);
}
ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool adjust);
inline ktime_t hrtimer_get_remaining(const hrtimer *timer) { return __hrtimer_get_remaining(timer, false); }

void hrtimer_init_sleeper(hrtimer_sleeper *sl, task_struct *task);

// From the tick in low-resolution mode; the clock event handler in high-resolution mode.
void hrtimer_run_queues();
void hrtimer_interrupt(clock_event_device *dev);
// The wall clock jumped: realign the expiries of the clock-based timers.
void clock_was_set();
void clock_was_set_delayed();
void hrtimers_resume();
int hrtimers_prepare_cpu(unsigned int cpu);
void hrtimers_init();
// "highres=" boot option.
int setup_hrtimer_hres(char *str);

// Sleep until the timer fires (0) or an early wake-up (-EINTR); the caller
// sets its task state first. NULL: sleep without time-out.
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, hrtimer_mode mode, clockid_t clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode);

long hrtimer_nanosleep(const timespec64 *rqtp, hrtimer_mode mode, clockid_t clockid);
// Reports the time left through the restart block; -ERESTART_RESTARTBLOCK or -EFAULT.
int nanosleep_copyout(restart_block *restart, const timespec64 *ts);
long hrtimer_nanosleep_restart(restart_block *restart);
// System call 4166: sleeps for *rqtp; on a signal the time left goes to *rmtp.
ZAVIK_ASM_LINKAGE long sys_nanosleep(timespec __user *rqtp, timespec __user *rmtp);

}  // namespace zavik
