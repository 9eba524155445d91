// POSIX clocks and timers: the clock table and its dispatch, the timers of
// a process (ids handed out cyclically per process, found through a global
// hash keyed by owner and id), their signal notification with a
// preallocated queue entry, and the rearm of periodic timers when their
// signal is delivered. Locking a timer is masking interrupts.
#include <zavik/alarmtimer.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/pid.h>
#include <zavik/posix-clock.h>
#include <zavik/posix-timers.h>
#include <zavik/rcupdate.h>
#include <zavik/restart_block.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>
#include <zavik/timex.h>
#include <zavik/uaccess.h>

namespace zavik {

// Serves the clock and timer system calls by turning a clock id into a table of function pointers,
// where a null slot means the clock lacks that operation. Creation hashes a zeroed record first
// and sets its owning signal_struct last; lookups match on the owner, so a half-built timer is not
// found. An expiry queues the signal, and a periodic timer then normally rests until
// posixtimer_rearm starts it again. An odd requeue_seq marks such a signal as outstanding.
// Operations that meet a running expiry return 1 and are retried once interrupts are restored.
// Deletion clears the owner before RCU frees the record.
#define TIMER_WARN_ONCE(cond) WARN_ON_ONCE_AT("kernel/time/posix-timers", __LINE__, cond)

namespace {

kmem_cache *posix_timers_cache;

constexpr int HASH_BITS_POSIX = 9;
// The 512 chains are shared by all processes. Ids repeat between processes, so a match needs the
// owner as well as the id.
hlist_head posix_timers_hashtable[1 << HASH_BITS_POSIX];

unsigned int hash_timer(const signal_struct *sig, int nr) {
  const u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(sig)) ^ static_cast<u32>(nr);
  // The product wraps modulo 2^32 and the shift by 23 keeps its top nine bits, so the index runs
  // from 0 to 511 and needs no bound check.
  return (key * 0x61C88647u) >> (32 - HASH_BITS_POSIX);
}

k_itimer *__posix_timers_find(hlist_head *head, const signal_struct *sig, int id) {
  k_itimer *timer;
  hlist_for_each_entry(timer, head, t_hash) {
    // A record still being built or already deleted has a null signal and so does not match a live
    // process.
    if (timer->signal == sig && timer->tid == id)
      return timer;
  }
  return nullptr;
}

k_itimer *posix_timer_by_id(int id) {
  const signal_struct *sig = current->signal;
  return __posix_timers_find(&posix_timers_hashtable[hash_timer(sig, id)], sig, id);
}

// Takes the next free id of the process, adding the timer to the hash.
int posix_timer_add(k_itimer *timer) {
  signal_struct *sig = current->signal;
  // Remembering the first candidate ends the search after one full cycle. With the counter at 5 it
  // tries 5 up to INT_MAX, then 0 to 4, and only then gives up with -EAGAIN.
  const int first_free_id = sig->next_posix_timer_id;
  do {
    const int id = sig->next_posix_timer_id;
    hlist_head *head = &posix_timers_hashtable[hash_timer(sig, id)];
    // The check and the insertion share one guard, or another creator could take the id in
    // between. The guard ends with each pass, so a long search does not keep interrupts masked
    // throughout.
    irq_save_guard guard;  // the hash lock
    bool taken = false;
    if (!__posix_timers_find(head, sig, id)) {
      hlist_add_head(&timer->t_hash, head);
      taken = true;
    }
    // Wraps from INT_MAX to 0.
    sig->next_posix_timer_id = (id + 1) & 0x7fffffff;
    // The counter has moved on either way, so the id of a deleted timer is not handed out again
    // until the cycle comes round to it.
    if (taken)
      return id;
  } while (sig->next_posix_timer_id != first_free_id);
  return -EAGAIN;
}

// ---- The common high-resolution clocks -----------------------------------------

int posix_clock_realtime_get(clockid_t, timespec64 *tp) {
  getnstimeofday64(tp);
  return 0;
}
// The null second argument means that no timezone is set.
int posix_clock_realtime_set(clockid_t, const timespec64 *tp) { return do_sys_settimeofday64(tp, nullptr); }
int posix_clock_realtime_adj(clockid_t, timex *t) { return do_adjtimex(t); }
int posix_ktime_get_ts(clockid_t, timespec64 *tp) {
  ktime_get_ts64(tp);
  return 0;
}
int posix_get_monotonic_raw(clockid_t, timespec64 *tp) {
  getrawmonotonic64(tp);
  return 0;
}
int posix_get_realtime_coarse(clockid_t, timespec64 *tp) {
  *tp = current_kernel_time64();
  return 0;
}
int posix_get_monotonic_coarse(clockid_t, timespec64 *tp) {
  *tp = get_monotonic_coarse64();
  return 0;
}
// The coarse clocks advance at the tick, so their resolution is one tick and not
// hrtimer_resolution.
int posix_get_coarse_res(const clockid_t, timespec64 *tp) {
  *tp = ktime_to_timespec64(TICK_NSEC);
  return 0;
}
int posix_get_boottime(const clockid_t, timespec64 *tp) {
  *tp = ktime_to_timespec64(ktime_get_boottime());
  return 0;
}
int posix_get_tai(clockid_t, timespec64 *tp) {
  *tp = ktime_to_timespec64(ktime_get_clocktai());
  return 0;
}
int posix_get_hrtimer_res(clockid_t, timespec64 *tp) {
  tp->tv_sec = 0;
  tp->tv_nsec = static_cast<long>(hrtimer_resolution);
  return 0;
}

// Only a first initialisation: common_hrtimer_arm repeats it, because whether the time is absolute
// or relative is known only when the timer is set.
int common_timer_create(k_itimer *new_timer) {
  hrtimer_init(&new_timer->it.timer, new_timer->clock, HRTIMER_MODE_ABS);
  return 0;
}

int common_nsleep(const clockid_t which_clock, int flags, const timespec64 *rqtp) {
  return static_cast<int>(
      hrtimer_nanosleep(rqtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which_clock));
}

hrtimer_restart posix_timer_fn(hrtimer *timer);

void common_hrtimer_rearm(k_itimer *timr) {
  hrtimer *timer = &timr->it.timer;
  if (!timr->interval)
    return;
  // Moves the expiry by whole intervals past the current time, which keeps the phase, and adds the
  // number of steps. With an expiry at 10 ms, an interval of 10 ms and delivery at 35 ms, the new
  // expiry is 40 ms and the count 3. Added to an overrun of -1 that gives 2, the missed expiries
  // at 20 and 30 ms.
  timr->overrun += static_cast<s64>(hrtimer_forward(timer, timer->base->get_time(), timr->interval));
  hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

s64 common_hrtimer_forward(k_itimer *timr, ktime_t now) {
  return static_cast<s64>(hrtimer_forward(&timr->it.timer, now, timr->interval));
}

// Zero or negative once the expiry has passed; common_timer_get decides by the sign.
ktime_t common_hrtimer_remaining(k_itimer *timr, ktime_t now) {
  return ktime_sub(hrtimer_get_expires(&timr->it.timer), now);
}

// A negative result means that the callback is running, which common_timer_set and
// common_timer_del turn into 1, the request to retry.
int common_hrtimer_try_to_cancel(k_itimer *timr) { return hrtimer_try_to_cancel(&timr->it.timer); }

// Declared ahead because common_hrtimer_arm picks between the two tables, while the tables in turn
// name that function.
extern const k_clock clock_realtime_ops;
extern const k_clock clock_monotonic_ops;

void common_hrtimer_arm(k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none) {
  hrtimer *timer = &timr->it.timer;
  // A relative real-time timer runs on the monotonic clock, so that
  // setting the clock does not move it.
  if (timr->clock == CLOCK_REALTIME)
    timr->ops = absolute ? &clock_realtime_ops : &clock_monotonic_ops;
  const hrtimer_mode mode = absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  // Initialised on each arming, since the mode may differ from the last one. For a relative
  // CLOCK_REALTIME timer hrtimer_init picks the monotonic base, which agrees with the ops chosen
  // above and with the get_time() used below.
  hrtimer_init(&timr->it.timer, timr->clock, mode);
  timr->it.timer.function = posix_timer_fn;
  if (!absolute)
    expires = ktime_add_safe(expires, timer->base->get_time());
  // A relative time has become absolute by now, hence the absolute start. The expiry is stored
  // even for a timer that never signals, because common_timer_get works out the time left from it.
  hrtimer_set_expires(timer, expires);
  if (!sigev_none)
    hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

// The common expiry, with interrupts masked (the timer's lock).
hrtimer_restart posix_timer_fn(hrtimer *timer) {
  k_itimer *timr = container_of(timer, k_itimer, it.timer);
  hrtimer_restart ret = HRTIMER_NORESTART;
  timr->armed = 0;
  // A one-shot timer sends 0. For a periodic one the increment makes the sequence odd, and the
  // same number travels in the signal, so that posixtimer_rearm can tell it from a signal that a
  // later setting has outdated.
  int si_private = 0;
  if (timr->interval != 0)
    si_private = ++timr->requeue_seq;
  if (posix_timer_event(timr, si_private)) {
    // Ignored: a periodic timer keeps running and counts overruns, but no
    // faster than one tick so that it cannot hog the processor.
    if (timr->interval != 0) {
      // Forwarding past now plus a tick sets the pace. With a tick of 4 ms and an interval of 1
      // us, the next expiry lies just over 4 ms ahead and about 4000 expiries go into the overrun
      // count.
      ktime_t now = hrtimer_cb_get_time(timer);
      if (timr->interval < TICK_NSEC)
        now = ktime_add(now, TICK_NSEC);
      timr->overrun += static_cast<s64>(hrtimer_forward(timer, now, timr->interval));
      ret = HRTIMER_RESTART;
      // Makes the sequence even again, since no signal is outstanding and the timer does not wait
      // for posixtimer_rearm.
      ++timr->requeue_seq;
      timr->armed = 1;
    }
  }
  // Without a restart a periodic timer stays idle until its signal is delivered, so its single
  // queue entry is not needed twice at once.
  return ret;
}

// ---- Alarm clocks: no real-time-clock device exists, so they refuse ----------

int alarm_clock_getres(const clockid_t, timespec64 *) { return -EINVAL; }
int alarm_clock_get(clockid_t, timespec64 *) { return -EINVAL; }
// do_timer_create passes this error on and releases the record, so it completes no timer with the
// alarm table.
int alarm_timer_create(k_itimer *) { return -EOPNOTSUPP; }
int alarm_timer_nsleep(const clockid_t, int, const timespec64 *) { return -EOPNOTSUPP; }

alarm *timer_alarm(k_itimer *timr) { return &timr->it.alarmtimer; }
void alarm_timer_rearm(k_itimer *timr) {
  alarm *a = timer_alarm(timr);
  timr->overrun += static_cast<s64>(alarm_forward_now(a, timr->interval));
  // alarm_forward_now has already advanced node.expires past the current time, so this starts the
  // next period.
  alarm_start(a, a->node.expires);
}
s64 alarm_timer_forward(k_itimer *timr, ktime_t now) {
  return static_cast<s64>(alarm_forward(timer_alarm(timr), now, timr->interval));
}
ktime_t alarm_timer_remaining(k_itimer *timr, ktime_t now) { return ktime_sub(timer_alarm(timr)->node.expires, now); }
int alarm_timer_try_to_cancel(k_itimer *timr) { return alarm_try_to_cancel(timer_alarm(timr)); }
// Any type other than ALARM_REALTIME is read as boot time, which goes on counting through suspend.
ktime_t alarm_base_now(const alarm *a) {
  return a->type == ALARM_REALTIME ? ktime_get_real() : ktime_get_boottime();
}
void alarm_timer_arm(k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none) {
  alarm *a = timer_alarm(timr);
  if (!absolute)
    expires = ktime_add_safe(expires, alarm_base_now(a));
  // As with the hrtimers, a timer that never signals only records its expiry for later queries.
  if (sigev_none)
    a->node.expires = expires;
  else
    alarm_start(a, expires);
}

}  // namespace

// ---- Notification ------------------------------------------------------------

bool posix_timer_event(k_itimer *timr, int si_private) {
  // The same queue entry serves each expiry, so the sequence number has to be written before every
  // send.
  timr->sigq->info.si_sys_private = si_private;
  bool ignored = false;
  rcu_read_lock();
  // If the target task is gone, nothing is sent and the result stays false, so posix_timer_fn does
  // not restart the timer. The RCU section keeps the task valid during the send.
  if (task_struct *task = pid_task(timr->pid, PIDTYPE_PID)) {
    // Without SIGEV_THREAD_ID the signal is queued for the whole process; with it, for the one
    // thread that pid names.
    const bool shared = !(timr->notify & SIGEV_THREAD_ID);
    ignored = send_sigqueue(timr->sigq, task, shared) > 0;
  }
  rcu_read_unlock();
  return ignored;
}

// ---- The common timer operations -------------------------------------------------

void common_timer_get(k_itimer *timr, itimerspec64 *cur_setting) {
  // The timer's own table is used rather than one looked up from the clock id: a relative
  // CLOCK_REALTIME timer holds a monotonic expiry and must be compared with the monotonic clock.
  const k_clock *kc = timr->ops;
  // SIGEV_THREAD_ID is a flag on top of the notification kind, so it is masked out before
  // comparing.
  const bool sig_none = (timr->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE;
  *cur_setting = {};
  const ktime_t iv = timr->interval;
  if (iv) {
    cur_setting->it_interval = ktime_to_timespec64(iv);
  } else if (!timr->armed) {
    // A one-shot timer that expired (its signal may still be pending).
    if (!sig_none)
      return;
  }
  timespec64 ts;
  (void)kc->clock_get(timr->clock, &ts);
  const ktime_t now = timespec64_to_ktime(ts);
  // A periodic timer whose signal is still queued, or one that never
  // signals, is brought past now first.
  if (iv && ((timr->requeue_seq & 1) || sig_none))
    timr->overrun += kc->timer_forward(timr, now);
  // A due timer without a signal keeps it_value at zero, meaning expired. Others must not show
  // zero, because that would read as disarmed while the expiry is still to be handled.
  const ktime_t remaining = kc->timer_remaining(timr, now);
  if (remaining <= 0) {
    // Due but not processed yet: report the smallest time left.
    if (!sig_none)
      cur_setting->it_value.tv_nsec = 1;
  } else {
    cur_setting->it_value = ktime_to_timespec64(remaining);
  }
}

// Runs with interrupts masked. A result of 1 means nothing new was armed, and the caller has to
// restore interrupts and call again.
int common_timer_set(k_itimer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting) {
  const k_clock *kc = timr->ops;
  // The old setting is read first because clearing the interval below destroys part of it.
  if (old_setting)
    common_timer_get(timr, old_setting);
  // A signal still queued no longer rearms.
  timr->interval = 0;
  if (kc->timer_try_to_cancel(timr) < 0)
    return 1;  // the expiry is running: retry
  timr->armed = 0;
  // Gives a new even number in either case: 4 becomes 6, and 5 becomes 6 too. A signal queued with
  // 5 then no longer matches in posixtimer_rearm and cannot disturb the new setting.
  timr->requeue_seq = (timr->requeue_seq + 2) & ~1;
  timr->overrun_last = 0;
  // A zero it_value disarms the timer. It is already cancelled with its interval at 0, and the new
  // it_interval is ignored.
  if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
    return 0;
  timr->interval = timespec64_to_ktime(new_setting->it_interval);
  const ktime_t expires = timespec64_to_ktime(new_setting->it_value);
  const bool sigev_none = (timr->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE;
  // This may replace timr->ops for a CLOCK_REALTIME timer, so the table held in kc can be out of
  // date afterwards.
  kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
  // A timer that never signals was not started, so it does not count as armed.
  timr->armed = !sigev_none;
  return 0;
}

int common_timer_del(k_itimer *timer) {
  const k_clock *kc = timer->ops;
  // Cleared before the cancel, so that a signal delivered before a retry finds no interval and
  // does not rearm the timer.
  timer->interval = 0;
  if (kc->timer_try_to_cancel(timer) < 0)
    return 1;
  timer->armed = 0;
  return 0;
}

namespace {

// The monotonic table differs from this one only in clock_get, clock_set and clock_adj, which is
// why common_hrtimer_arm can swap them on an existing timer.
const k_clock clock_realtime_ops = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = posix_clock_realtime_set,
    .clock_get = posix_clock_realtime_get,
    .clock_adj = posix_clock_realtime_adj,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = common_hrtimer_rearm,
    .timer_forward = common_hrtimer_forward,
    .timer_remaining = common_hrtimer_remaining,
    .timer_try_to_cancel = common_hrtimer_try_to_cancel,
    .timer_arm = common_hrtimer_arm,
};

const k_clock clock_monotonic_ops = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get = posix_ktime_get_ts,
    .clock_adj = nullptr,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = common_hrtimer_rearm,
    .timer_forward = common_hrtimer_forward,
    .timer_remaining = common_hrtimer_remaining,
    .timer_try_to_cancel = common_hrtimer_try_to_cancel,
    .timer_arm = common_hrtimer_arm,
};

// A clock that can only be read. The null slots make timer creation, sleeping and adjusting fail
// with -EOPNOTSUPP and setting with -EINVAL. With no timer_create, do_timer_create gives no timer
// this table, so its other timer slots are not reached that way.
const k_clock clock_monotonic_raw = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get = posix_get_monotonic_raw,
    .clock_adj = nullptr,
    .timer_create = nullptr,
    .nsleep = nullptr,
    .timer_set = nullptr,
    .timer_del = nullptr,
    .timer_get = nullptr,
    .timer_rearm = nullptr,
    .timer_forward = nullptr,
    .timer_remaining = nullptr,
    .timer_try_to_cancel = nullptr,
    .timer_arm = nullptr,
};

const k_clock clock_realtime_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_set = nullptr,
    .clock_get = posix_get_realtime_coarse,
    .clock_adj = nullptr,
    .timer_create = nullptr,
    .nsleep = nullptr,
    .timer_set = nullptr,
    .timer_del = nullptr,
    .timer_get = nullptr,
    .timer_rearm = nullptr,
    .timer_forward = nullptr,
    .timer_remaining = nullptr,
    .timer_try_to_cancel = nullptr,
    .timer_arm = nullptr,
};

const k_clock clock_monotonic_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_set = nullptr,
    .clock_get = posix_get_monotonic_coarse,
    .clock_adj = nullptr,
    .timer_create = nullptr,
    .nsleep = nullptr,
    .timer_set = nullptr,
    .timer_del = nullptr,
    .timer_get = nullptr,
    .timer_rearm = nullptr,
    .timer_forward = nullptr,
    .timer_remaining = nullptr,
    .timer_try_to_cancel = nullptr,
    .timer_arm = nullptr,
};

const k_clock clock_tai = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get = posix_get_tai,
    .clock_adj = nullptr,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = common_hrtimer_rearm,
    .timer_forward = common_hrtimer_forward,
    .timer_remaining = common_hrtimer_remaining,
    .timer_try_to_cancel = common_hrtimer_try_to_cancel,
    .timer_arm = common_hrtimer_arm,
};

const k_clock clock_boottime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get = posix_get_boottime,
    .clock_adj = nullptr,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = common_hrtimer_rearm,
    .timer_forward = common_hrtimer_forward,
    .timer_remaining = common_hrtimer_remaining,
    .timer_try_to_cancel = common_hrtimer_try_to_cancel,
    .timer_arm = common_hrtimer_arm,
};

}  // namespace

// Serves both alarm clock ids; alarm_base_now tells them apart by the type stored in the alarm.
const k_clock alarm_clock = {
    .clock_getres = alarm_clock_getres,
    .clock_set = nullptr,
    .clock_get = alarm_clock_get,
    .clock_adj = nullptr,
    .timer_create = alarm_timer_create,
    .nsleep = alarm_timer_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = alarm_timer_rearm,
    .timer_forward = alarm_timer_forward,
    .timer_remaining = alarm_timer_remaining,
    .timer_try_to_cancel = alarm_timer_try_to_cancel,
    .timer_arm = alarm_timer_arm,
};

namespace {

// Indexed directly by clock id, so the order of the entries must follow the id values, and an
// unused id needs a null entry to hold its place.
const k_clock *const posix_clocks[12] = {
    &clock_realtime_ops,     // CLOCK_REALTIME
    &clock_monotonic_ops,    // CLOCK_MONOTONIC
    &clock_process,          // CLOCK_PROCESS_CPUTIME_ID
    &clock_thread,           // CLOCK_THREAD_CPUTIME_ID
    &clock_monotonic_raw,    // CLOCK_MONOTONIC_RAW
    &clock_realtime_coarse,  // CLOCK_REALTIME_COARSE
    &clock_monotonic_coarse,  // CLOCK_MONOTONIC_COARSE
    &clock_boottime,         // CLOCK_BOOTTIME
    &alarm_clock,            // CLOCK_REALTIME_ALARM
    &alarm_clock,            // CLOCK_BOOTTIME_ALARM
    nullptr,                 // 10: no clock
    &clock_tai,              // CLOCK_TAI
};

const k_clock *clockid_to_kclock(const clockid_t id) {
  // A negative id encodes either a file descriptor or a CPU clock, told apart by its low bits. It
  // yields a table in both cases, so whether the encoded target exists is not decided here.
  if (id < 0)
    return (id & CPUCLOCK_CLOCK_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
  // Ids from 12 up are refused here, while 10 passes and reads the null entry. Callers see null
  // for both.
  if (static_cast<unsigned>(id) >= sizeof(posix_clocks) / sizeof(posix_clocks[0]))
    return nullptr;
  return posix_clocks[id];
}

// ---- Timer records --------------------------------------------------------------

k_itimer *alloc_posix_timer() {
  // The zeroing matters: a null signal hides the record from lookups, and a null pid shows that no
  // target has been taken yet.
  auto *tmr = static_cast<k_itimer *>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
  if (!tmr)
    return nullptr;
  tmr->sigq = sigqueue_alloc();
  if (unlikely(!tmr->sigq)) {
    // Freed directly, without a grace period, because the record has not been in the hash.
    kmem_cache_free(posix_timers_cache, tmr);
    return nullptr;
  }
  // Clears the whole info, since do_timer_create fills in only some of its fields.
  memset(&tmr->sigq->info, 0, sizeof(siginfo));
  return tmr;
}

void k_itimer_rcu_free(rcu_head *head) {
  k_itimer *tmr = container_of(head, k_itimer, it.rcu);
  kmem_cache_free(posix_timers_cache, tmr);
}

constexpr int IT_ID_SET = 1;
constexpr int IT_ID_NOT_SET = 0;

void release_posix_timer(k_itimer *tmr, int it_id_set) {
  if (it_id_set) {
    irq_save_guard guard;  // the hash lock
    hlist_del_init(&tmr->t_hash);
  }
  // The pid is still null when no id was found or the sigevent was refused.
  put_pid(tmr->pid);
  sigqueue_free(tmr->sigq);
  // __lock_timer may have found the record under rcu_read_lock and be about to read its owner, so
  // the memory has to last until such readers are done.
  call_rcu(&tmr->it.rcu, k_itimer_rcu_free);
}

::zavik::pid *good_sigevent(const sigevent *event) {
  task_struct *rtn = current->group_leader;
  switch (event->sigev_notify) {
    case SIGEV_SIGNAL | SIGEV_THREAD_ID:
      rtn = find_task_by_vpid(event->sigev_notify_thread_id);
      // A thread can be named only within the caller's own process.
      if (!rtn || !same_thread_group(rtn, current))
        return nullptr;
      [[fallthrough]];
    case SIGEV_SIGNAL:
    case SIGEV_THREAD:
      // Signal numbers from 1 to SIGRTMAX are accepted. SIGEV_NONE enters below this test, so its
      // number is not looked at.
      if (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX)
        return nullptr;
      [[fallthrough]];
    case SIGEV_NONE:
      return task_pid(rtn);
    default:
      return nullptr;
  }
}

int do_timer_create(clockid_t which_clock, const sigevent *event, s32 __user *created_timer_id) {
  const k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc)
    return -EINVAL;
  if (!kc->timer_create)
    return -EOPNOTSUPP;
  k_itimer *new_timer = alloc_posix_timer();
  if (unlikely(!new_timer))
    return -EAGAIN;
  // Once this succeeds the record is in the hash, so the later error paths release it with
  // IT_ID_SET.
  const int new_timer_id = posix_timer_add(new_timer);
  if (new_timer_id < 0) {
    release_posix_timer(new_timer, IT_ID_NOT_SET);
    return new_timer_id;
  }
  new_timer->tid = new_timer_id;
  new_timer->clock = which_clock;
  new_timer->ops = kc;
  // Starts at -1 because the expiry that raises the signal is counted too, and only those after it
  // are overruns.
  new_timer->overrun = -1;

  int error;
  if (event) {
    rcu_read_lock();
    // The reference is taken before the RCU section ends, as the task could otherwise vanish. A
    // refused sigevent comes through as null and is caught below.
    new_timer->pid = get_pid(good_sigevent(event));
    rcu_read_unlock();
    if (!new_timer->pid) {
      error = -EINVAL;
      goto out;
    }
    new_timer->notify = event->sigev_notify;
    new_timer->sigq->info.si_signo = event->sigev_signo;
    new_timer->sigq->info.si_value.sival_int = event->sigev_value;
  } else {
    // Without a sigevent the process gets SIGALRM with the timer id as its value.
    new_timer->notify = SIGEV_SIGNAL;
    new_timer->sigq->info.si_signo = SIGALRM;
    new_timer->sigq->info.si_value.sival_int = new_timer->tid;
    new_timer->pid = get_pid(task_tgid(current));
  }
  new_timer->sigq->info.si_tid = new_timer->tid;
  new_timer->sigq->info.si_code = SI_TIMER;

  // Copied out while the timer still has no owner, so a failure needs no cancelling, and outside
  // the guard, because a user copy can fault and sleep.
  if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
    error = -EFAULT;
    goto out;
  }
  error = kc->timer_create(new_timer);
  if (error)
    goto out;
  {
    irq_save_guard guard;  // the process's signal lock
    // From here on lookups find the timer, so everything else in the record has to be filled in by
    // now.
    new_timer->signal = current->signal;
    list_add(&new_timer->list, &current->signal->posix_timers);
  }
  return 0;
out:
  release_posix_timer(new_timer, IT_ID_SET);
  return error;
}

// Looks the caller's timer up and returns it with interrupts masked (the
// timer's lock; *flags to restore), or NULL.
k_itimer *__lock_timer(int timer_id, unsigned long *flags) {
  if (timer_id < 0)
    return nullptr;
  rcu_read_lock();
  k_itimer *timr = posix_timer_by_id(timer_id);
  if (timr) {
    // On success interrupts stay masked until unlock_timer. On a null return they are already back
    // as they were, so the caller must not unlock.
    local_irq_save(*flags);
    // A concurrent delete cleared the owner.
    if (timr->signal == current->signal) {
      rcu_read_unlock();
      return timr;
    }
    local_irq_restore(*flags);
  }
  rcu_read_unlock();
  return nullptr;
}

void unlock_timer(k_itimer *, unsigned long flags) { local_irq_restore(flags); }

int do_timer_settime(int timer_id, int flags, itimerspec64 *new_spec64, itimerspec64 *old_spec64) {
  if (!timespec64_valid(new_spec64->it_interval) || !timespec64_valid(new_spec64->it_value))
    return -EINVAL;
  if (old_spec64)
    *old_spec64 = {};
  for (;;) {
    unsigned long irqflags;
    // Looked up again on each pass, since the timer may have been deleted while interrupts were
    // open.
    k_itimer *timr = __lock_timer(timer_id, &irqflags);
    if (!timr)
      return -EINVAL;
    const k_clock *kc = timr->ops;
    int error;
    if (TIMER_WARN_ONCE(!kc || !kc->timer_set))
      error = -EINVAL;
    else
      error = kc->timer_set(timr, flags, new_spec64, old_spec64);
    // Restoring interrupts also gives a running expiry the chance to finish before the next try.
    unlock_timer(timr, irqflags);
    if (error != 1)  // 1: the expiry was running
      return error;
    old_spec64 = nullptr;  // already taken
  }
}

int timer_delete_hook(k_itimer *timer) {
  const k_clock *kc = timer->ops;
  if (TIMER_WARN_ONCE(!kc || !kc->timer_del))
    return -EINVAL;
  return kc->timer_del(timer);
}

// Deletes the first timer of a process that is exiting or executing.
void itimer_delete(k_itimer *timer) {
  unsigned long flags;
  for (;;) {
    local_irq_save(flags);
    // Only 1 asks for another try, and interrupts are opened in between so that the expiry can
    // complete.
    if (timer_delete_hook(timer) != 1)
      break;
    local_irq_restore(flags);
  }
  list_del(&timer->list);
  // The owner's record may go away before the grace period ends.
  timer->signal = nullptr;
  local_irq_restore(flags);
  release_posix_timer(timer, IT_ID_SET);
}

}  // namespace

void posixtimer_rearm(siginfo *info) {
  unsigned long flags;
  // si_tid is the id stored at creation. If the timer has been deleted since, the signal is
  // delivered unchanged.
  k_itimer *timr = __lock_timer(info->si_tid, &flags);
  if (!timr)
    return;
  // A signal sent with 7 rearms only while the sequence is still 7. After a new timer_settime it
  // is 8, and the stale signal starts nothing.
  if (timr->interval && timr->requeue_seq == info->si_sys_private) {
    timr->ops->timer_rearm(timr);
    timr->armed = 1;
    // overrun_last keeps the count for sys_timer_getoverrun, while overrun goes back to -1 for the
    // next signal.
    timr->overrun_last = timr->overrun;
    timr->overrun = -1;
    ++timr->requeue_seq;
    // Added in 64 bits and then capped at INT_MAX, because si_overrun is an int.
    const s64 sum = timr->overrun_last + info->si_overrun;
    info->si_overrun = static_cast<int>(sum > 0x7fffffff ? 0x7fffffff : sum);
  }
  unlock_timer(timr, flags);
}

void exit_itimers(signal_struct *sig) {
  // itimer_delete unlinks the entry it is given, so taking the first one each time empties the
  // list.
  while (!list_empty(&sig->posix_timers)) {
    k_itimer *tmr = list_entry(sig->posix_timers.next, k_itimer, list);
    itimer_delete(tmr);
  }
}

// ---- System calls --------------------------------------------------------------

long sys_timer_create(clockid_t which_clock, sigevent __user *timer_event_spec, s32 __user *created_timer_id) {
  if (timer_event_spec) {
    sigevent event;
    if (copy_from_user(&event, timer_event_spec, sizeof(event)))
      return -EFAULT;
    return do_timer_create(which_clock, &event, created_timer_id);
  }
  return do_timer_create(which_clock, nullptr, created_timer_id);
}

long sys_timer_settime(s32 timer_id, int flags, const itimerspec __user *new_setting,
                       itimerspec __user *old_setting) {
  if (!new_setting)
    return -EINVAL;
  itimerspec64 new_spec, old_spec;
  if (get_itimerspec64(&new_spec, new_setting))
    return -EFAULT;
  itimerspec64 *rtn = old_setting ? &old_spec : nullptr;
  int error = do_timer_settime(timer_id, flags, &new_spec, rtn);
  // The timer is already set at this point; a failed copy changes only the return value.
  if (!error && old_setting && put_itimerspec64(&old_spec, old_setting))
    error = -EFAULT;
  return error;
}

long sys_timer_gettime(s32 timer_id, itimerspec __user *setting) {
  unsigned long flags;
  k_itimer *timr = __lock_timer(timer_id, &flags);
  if (!timr)
    return -EINVAL;
  itimerspec64 cur_setting = {};
  int ret = 0;
  const k_clock *kc = timr->ops;
  if (TIMER_WARN_ONCE(!kc || !kc->timer_get))
    ret = -EINVAL;
  else
    kc->timer_get(timr, &cur_setting);
  unlock_timer(timr, flags);
  // The copy waits until interrupts are restored, because writing to user memory can fault and
  // sleep.
  if (!ret && put_itimerspec64(&cur_setting, setting))
    ret = -EFAULT;
  return ret;
}

long sys_timer_getoverrun(s32 timer_id) {
  unsigned long flags;
  k_itimer *timr = __lock_timer(timer_id, &flags);
  if (!timr)
    return -EINVAL;
  const s64 overrun = timr->overrun_last;
  unlock_timer(timr, flags);
  // The count is kept in 64 bits, so a value such as 3000000000 is reported as 2147483647.
  return overrun > 0x7fffffff ? 0x7fffffff : static_cast<long>(overrun);
}

long sys_timer_delete(s32 timer_id) {
  unsigned long flags;
  k_itimer *timer;
  for (;;) {
    timer = __lock_timer(timer_id, &flags);
    if (!timer)
      return -EINVAL;
    if (timer_delete_hook(timer) != 1)
      break;
    unlock_timer(timer, flags);
  }
  list_del(&timer->list);
  // Cleared while interrupts are still masked, so that a lookup which already holds the pointer
  // fails its owner check in __lock_timer.
  timer->signal = nullptr;
  unlock_timer(timer, flags);
  release_posix_timer(timer, IT_ID_SET);
  return 0;
}

long sys_clock_settime(clockid_t which_clock, const timespec __user *tp) {
  const k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc || !kc->clock_set)
    return -EINVAL;
  timespec64 new_tp;
  if (get_timespec64(&new_tp, tp))
    return -EFAULT;
  return kc->clock_set(which_clock, &new_tp);
}

long sys_clock_gettime(clockid_t which_clock, timespec __user *tp) {
  const k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc)
    return -EINVAL;
  timespec64 kernel_tp;
  const int error = kc->clock_get(which_clock, &kernel_tp);
  if (!error && put_timespec64(&kernel_tp, tp))
    return -EFAULT;
  return error;
}

long sys_clock_adjtime(clockid_t which_clock, timex __user *utx) {
  const k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc)
    return -EINVAL;
  if (!kc->clock_adj)
    return -EOPNOTSUPP;
  timex ktx;
  if (copy_from_user(&ktx, utx, sizeof(ktx)))
    return -EFAULT;
  const int err = kc->clock_adj(which_clock, &ktx);
  // Nonnegative results are clock states, not errors, so the updated structure is copied back for
  // each of them.
  if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
    return -EFAULT;
  return err;
}

long sys_clock_getres(clockid_t which_clock, timespec __user *tp) {
  const k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc)
    return -EINVAL;
  timespec64 rtn_tp;
  const int error = kc->clock_getres(which_clock, &rtn_tp);
  // A null tp is allowed and merely checks that the clock exists.
  if (!error && tp && put_timespec64(&rtn_tp, tp))
    return -EFAULT;
  return error;
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, const timespec __user *rqtp, timespec __user *rmtp) {
  const k_clock *kc = clockid_to_kclock(which_clock);
  if (!kc)
    return -EINVAL;
  if (!kc->nsleep)
    return -EOPNOTSUPP;
  timespec64 t;
  if (get_timespec64(&t, rqtp))
    return -EFAULT;
  if (!timespec64_valid(t))
    return -EINVAL;
  // An absolute sleep can be restarted with the same end time, so no time left is reported.
  if (flags & TIMER_ABSTIME)
    rmtp = nullptr;
  restart_block *restart = current_restart_block();
  // Filled in before the sleep starts, since an interrupted sleep learns from here whether and
  // where to write the time left.
  restart->nanosleep.type = rmtp ? TT_NATIVE : TT_NONE;
  restart->nanosleep.rmtp = rmtp;
  return kc->nsleep(which_clock, flags, &t);
}

// ---- Start-up --------------------------------------------------------------------

int init_posix_timers() {
  // SLAB_PANIC stops the system if the cache cannot be made, so the result is not checked.
  // alloc_posix_timer depends on this having run.
  posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0, SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(init_posix_timers);

}  // namespace zavik
