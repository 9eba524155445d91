// CPU-time clocks and timers: clocks reading a thread's or a process's
// user, user-plus-system or run time; timers on them, kept on sorted
// per-thread and per-process lists whose earliest expiries the tick compares
// with the task's counters; the profiling and virtual interval timers and
// the RLIMIT_CPU and RLIMIT_RTTIME limits. The signal lock is masking
// interrupts, and a reaped target is one without its handler table.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/pid.h>
#include <zavik/posix-timers.h>
#include <zavik/printk.h>
#include <zavik/restart_block.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/sys.h>
#include <zavik/time.h>
#include <zavik/uaccess.h>

namespace zavik {

#define CPU_WARN_ONCE(cond) WARN_ON_ONCE_AT("kernel/time/posix-cpu-timers", __LINE__, cond)

namespace {

// Bounds how many timers check_timers_list takes from one list in one pass, and so the work done
// with interrupts masked.
constexpr int MAX_COLLECTED = 20;

k_itimer *cpu_timer_of(list_head *link) { return container_of(link, k_itimer, it.cpu.cpu_link); }

// The target's signal lock: false when the task has been reaped.
bool lock_task_sighand(task_struct *p) { return p->sighand != nullptr; }

// Clamps large settings to KTIME_MAX instead of letting the multiplication to nanoseconds
// overflow; negative seconds are not handled here.
u64 timespec64_to_ns_sat(const timespec64 &ts) {
  if (ts.tv_sec >= KTIME_SEC_MAX)
    return static_cast<u64>(KTIME_MAX);
  return static_cast<u64>(timespec64_to_ns(ts));
}

// Accepts a clock id only if its kind is known and its target may be named: a per-thread clock
// must belong to the caller's own process, a process clock must name a group leader. Pid 0 means
// the caller and needs no lookup.
int check_clock(clockid_t which_clock) {
  const int pid = CPUCLOCK_PID(which_clock);
  if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
    return -EINVAL;
  if (pid == 0)
    return 0;
  // The task found by pid is used without a reference, so the lookup and the tests on it stay
  // inside one RCU section.
  rcu_read_lock();
  task_struct *p = find_task_by_vpid(pid);
  int error = 0;
  if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_thread_group(p, current) : thread_group_leader(p)))
    error = -EINVAL;
  rcu_read_unlock();
  return error;
}

// Reads one thread's own counters. An unknown kind returns -EINVAL and leaves *sample untouched,
// which is why callers that ignore the result start from 0.
int cpu_clock_sample(int which, task_struct *p, u64 *sample) {
  switch (which) {
    case CPUCLOCK_PROF:
      *sample = p->utime + p->stime;
      return 0;
    case CPUCLOCK_VIRT:
      *sample = p->utime;
      return 0;
    case CPUCLOCK_SCHED:
      *sample = task_sched_runtime(p);
      return 0;
    default:
      return -EINVAL;
  }
}

// Raises an atomic total to at least sum, never lowering it.
void update_gt_cputime(atomic64_t *total, u64 sum) {
  // If another update changes the total between the read and the exchange, the exchange fails and
  // the loop compares again with the new value. It ends once the total is at least sum, whoever
  // raised it.
  for (;;) {
    const u64 curr = static_cast<u64>(atomic64_read(total));
    if (sum <= curr)
      return;
    if (atomic64_cmpxchg(total, static_cast<s64>(curr), static_cast<s64>(sum)) == static_cast<s64>(curr))
      return;
  }
}

void sample_cputime_atomic(task_cputime *times, struct thread_group_cputimer *cputimer) {
  times->utime = static_cast<u64>(atomic64_read(&cputimer->utime));
  times->stime = static_cast<u64>(atomic64_read(&cputimer->stime));
  times->sum_exec_runtime = static_cast<u64>(atomic64_read(&cputimer->sum_exec_runtime));
}

// Samples the whole process through thread_group_cputimer, which has a side effect: it starts the
// running totals if they were stopped. Timer code relies on this, because the tick checks process
// timers only while they run.
int cpu_timer_sample_group(int which, task_struct *p, u64 *sample) {
  task_cputime cputime;
  thread_group_cputimer(p, &cputime);
  switch (which) {
    case CPUCLOCK_PROF:
      *sample = cputime.utime + cputime.stime;
      return 0;
    case CPUCLOCK_VIRT:
      *sample = cputime.utime;
      return 0;
    case CPUCLOCK_SCHED:
      *sample = cputime.sum_exec_runtime;
      return 0;
    default:
      return -EINVAL;
  }
}

int posix_cpu_clock_get_task(task_struct *tsk, clockid_t which_clock, u64 *sample) {
  if (CPUCLOCK_PERTHREAD(which_clock)) {
    if (same_thread_group(tsk, current))
      return cpu_clock_sample(CPUCLOCK_WHICH(which_clock), tsk, sample);
    return -EINVAL;
  }
  // Reads the process clock with thread_group_cputime, so merely reading it does not start the
  // running totals that cpu_timer_sample_group would. A foreign task must be a group leader; an
  // unknown kind falls out of the switch to -EINVAL.
  if (tsk == current || thread_group_leader(tsk)) {
    task_cputime cputime;
    thread_group_cputime(tsk, &cputime);
    switch (CPUCLOCK_WHICH(which_clock)) {
      case CPUCLOCK_PROF:
        *sample = cputime.utime + cputime.stime;
        return 0;
      case CPUCLOCK_VIRT:
        *sample = cputime.utime;
        return 0;
      case CPUCLOCK_SCHED:
        *sample = cputime.sum_exec_runtime;
        return 0;
    }
  }
  return -EINVAL;
}

int posix_cpu_clock_getres(clockid_t which_clock, timespec64 *tp) {
  const int error = check_clock(which_clock);
  if (!error) {
    tp->tv_sec = 0;
    // One tick, rounded up: HZ = 300, for example, would give 3333334 ns rather than 3333333.
    tp->tv_nsec = (NSEC_PER_SEC + HZ - 1) / HZ;
    // The scheduler clock counts nanoseconds.
    if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
      tp->tv_nsec = 1;
  }
  return error;
}

int posix_cpu_clock_set(clockid_t which_clock, const timespec64 *) {
  const int error = check_clock(which_clock);
  // A valid CPU clock still cannot be set, so the caller learns -EINVAL for a bad id and -EPERM
  // for a good one.
  return error ? error : -EPERM;
}

int posix_cpu_clock_get(clockid_t which_clock, timespec64 *tp) {
  const int pid = CPUCLOCK_PID(which_clock);
  u64 rtn = 0;
  int err = -EINVAL;
  if (pid == 0) {
    err = posix_cpu_clock_get_task(current, which_clock, &rtn);
  } else {
    rcu_read_lock();
    if (task_struct *p = find_task_by_vpid(pid))
      err = posix_cpu_clock_get_task(p, which_clock, &rtn);
    rcu_read_unlock();
  }
  if (!err)
    *tp = ns_to_timespec64(static_cast<s64>(rtn));
  return err;
}

int posix_cpu_timer_create(k_itimer *new_timer) {
  const int pid = CPUCLOCK_PID(new_timer->clock);
  if (CPUCLOCK_WHICH(new_timer->clock) >= CPUCLOCK_MAX)
    return -EINVAL;
  new_timer->ops = &clock_posix_cpu;
  INIT_LIST_HEAD(&new_timer->it.cpu.cpu_link);
  task_struct *p = nullptr;
  // The RCU section covers the lookup and the get_task_struct below, so the task cannot be freed
  // before the timer holds its own reference. posix_cpu_timer_del gives that reference back.
  rcu_read_lock();
  if (CPUCLOCK_PERTHREAD(new_timer->clock)) {
    if (pid == 0) {
      p = current;
    } else {
      p = find_task_by_vpid(pid);
      if (p && !same_thread_group(p, current))
        p = nullptr;
    }
  } else {
    if (pid == 0) {
      // A process timer hangs on the group leader even when another thread creates it; the list it
      // is queued on comes from the shared signal structure.
      p = current->group_leader;
    } else {
      p = find_task_by_vpid(pid);
      if (p && !thread_group_leader(p))
        p = nullptr;
    }
  }
  // Stored even when null. The other timer operations warn and bail out on a null task, so a
  // failed create must not be followed by them.
  new_timer->it.cpu.cpu_task = p;
  if (p)
    get_task_struct(p);
  rcu_read_unlock();
  return p ? 0 : -EINVAL;
}

// Call with the target's signal lock.
void arm_timer(k_itimer *timer) {
  task_struct *p = timer->it.cpu.cpu_task;
  const int which = CPUCLOCK_WHICH(timer->clock);
  list_head *head;
  u64 *cache;
  if (CPUCLOCK_PERTHREAD(timer->clock)) {
    head = &p->cpu_timers[which];
    cache = &p->cpu_expiry_cache[which];
  } else {
    head = &p->signal->cpu_timers[which];
    cache = &p->signal->cpu_expiry_cache[which];
  }
  // The list stays sorted by expiry. Inserting 20 into 10, 20, 20, 30 stops at 30 and links the
  // new entry after the second 20.
  const u64 exp = timer->it.cpu.cpu_expires;
  // Behind all entries with an equal expiry.
  list_head *listpos = head;
  for (list_head *pos = head->next; pos != head; pos = pos->next) {
    if (cpu_timer_of(pos)->it.cpu.cpu_expires > exp)
      break;
    listpos = pos;
  }
  list_add(&timer->it.cpu.cpu_link, listpos);
  // Not the new front, so the earliest expiry, and with it the cache, is unchanged.
  if (listpos != head)
    return;
  // Zero means nothing is cached. A smaller value already there may come from an interval timer or
  // the CPU limit rather than this list, so the cache is only ever lowered here.
  if (*cache == 0 || exp < *cache)
    *cache = exp;
}

void cpu_timer_fire(k_itimer *timer);

}  // namespace

// Moves a periodic timer's expiry past now and adds the periods skipped to overrun. With expiry
// 100, period 10 and now 135, delta is 45; the period doubles to 40 (i = 2), one step adds 40 and
// 4 overruns, and the expiry ends at 140. One-shot timers and timers not yet due are left alone.
void bump_cpu_timer(k_itimer *timer, u64 now) {
  if (timer->it.cpu.cpu_incr == 0)
    return;
  if (now < timer->it.cpu.cpu_expires)
    return;
  u64 incr = timer->it.cpu.cpu_incr;
  u64 delta = now + incr - timer->it.cpu.cpu_expires;
  // Doubling instead of a 64-bit division.
  int i;
  // Written as delta - incr so that the comparison does not overflow when incr is large.
  for (i = 0; incr < delta - incr; i++)
    incr = incr << 1;
  for (; i >= 0; incr >>= 1, i--) {
    if (delta < incr)
      continue;
    timer->it.cpu.cpu_expires += incr;
    timer->overrun += static_cast<s64>(1LL << i);
    delta -= incr;
  }
}

namespace {

void posix_cpu_timer_rearm(k_itimer *timer);

// The temporary timer of a CPU-clock sleep, which has no signal record.
struct cpu_sleeper {
  // cpu_timer_fire gets back from the timer to this structure with container_of, so a timer
  // without a sigq must be embedded in a cpu_sleeper.
  k_itimer timer;
  task_struct *task;
};

void cpu_timer_fire(k_itimer *timer) {
  // The branches separate timers that notify nobody, sleepers to be woken, one-shot timers and
  // periodic ones. The first three set the expiry to 0, the mark of a disarmed timer that
  // do_cpu_nanosleep and posix_cpu_timer_get look for. A periodic timer whose signal was queued is
  // not armed again here.
  if ((timer->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
    timer->it.cpu.cpu_expires = 0;
  } else if (unlikely(timer->sigq == nullptr)) {
    (void)wake_up_process(container_of(timer, cpu_sleeper, timer)->task);
    timer->it.cpu.cpu_expires = 0;
  } else if (timer->it.cpu.cpu_incr == 0) {
    (void)posix_timer_event(timer, 0);
    timer->it.cpu.cpu_expires = 0;
  } else if (posix_timer_event(timer, ++timer->requeue_seq)) {
    // Ignored: keep running, the overrun accumulates.
    posix_cpu_timer_rearm(timer);
    // requeue_seq is odd while a signal is pending. None was queued, so the second increment makes
    // it even again.
    ++timer->requeue_seq;
  }
}

int posix_cpu_timer_del(k_itimer *timer) {
  task_struct *p = timer->it.cpu.cpu_task;
  if (CPU_WARN_ONCE(!p))
    return -EINVAL;
  int ret = 0;
  {
    irq_save_guard guard;  // the target's signal lock
    if (!lock_task_sighand(p)) {
      // Reaped: the exit already unlinked it.
      CPU_WARN_ONCE(!list_empty(&timer->it.cpu.cpu_link));
    } else if (timer->it.cpu.cpu_firing) {
      // The timer sits on the tick's private firing list and must not be unlinked or freed yet.
      // The task reference is kept too, and the caller has to call again until 0 comes back.
      ret = 1;
    } else {
      list_del_init(&timer->it.cpu.cpu_link);
    }
  }
  if (!ret)
    put_task_struct(p);
  return ret;
}

// Unlinks every timer but leaves its task reference in place, since posix_cpu_timer_del drops that
// later. list_del_init leaves each link empty, which the reaped case there checks.
void cleanup_timers(list_head *head) {
  for (int i = 0; i < CPUCLOCK_MAX; i++) {
    while (!list_empty(&head[i]))
      list_del_init(head[i].next);
  }
}

int posix_cpu_timer_set(k_itimer *timer, int timer_flags, itimerspec64 *new_setting, itimerspec64 *old) {
  task_struct *p = timer->it.cpu.cpu_task;
  if (CPU_WARN_ONCE(!p))
    return -ESRCH;
  u64 new_expires = timespec64_to_ns_sat(new_setting->it_value);
  u64 val = 0;
  int ret = 0;
  {
    irq_save_guard guard;  // the target's signal lock
    if (unlikely(!lock_task_sighand(p)))
      return -ESRCH;
    const u64 old_incr = timer->it.cpu.cpu_incr;
    const u64 old_expires = timer->it.cpu.cpu_expires;
    if (unlikely(timer->it.cpu.cpu_firing)) {
      // Tells the loop in check_cpu_timers to skip this expiry. The 1 returned asks the caller to
      // try again; that loop resets cpu_firing before it is done, so a later call can go through.
      timer->it.cpu.cpu_firing = -1;
      ret = 1;
    } else {
      list_del_init(&timer->it.cpu.cpu_link);
    }
    if (CPUCLOCK_PERTHREAD(timer->clock))
      (void)cpu_clock_sample(CPUCLOCK_WHICH(timer->clock), p, &val);
    else
      (void)cpu_timer_sample_group(CPUCLOCK_WHICH(timer->clock), p, &val);

    if (old) {
      if (old_expires == 0) {
        old->it_value = {0, 0};
      } else {
        // Brings a periodic timer up to date first, so the caller sees the time to its next
        // expiry. One that is due but has not fired reads as 1 ns, because zero would mean
        // disarmed.
        bump_cpu_timer(timer, val);
        if (val < timer->it.cpu.cpu_expires)
          old->it_value = ns_to_timespec64(static_cast<s64>(timer->it.cpu.cpu_expires - val));
        else
          old->it_value = {0, 1};
      }
      old->it_interval = ns_to_timespec64(static_cast<s64>(old_incr));
    }
    if (unlikely(ret))
      return ret;  // the firing in progress is reported as an overrun

    // Expiries are stored as absolute clock values: a relative 2 s on a clock reading 5 s becomes
    // 7 s. Zero is left alone because it means disarm.
    if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
      new_expires += val;
    timer->it.cpu.cpu_expires = new_expires;
    if (new_expires != 0 && val < new_expires)
      arm_timer(timer);
  }
  timer->it.cpu.cpu_incr = timespec64_to_ns_sat(new_setting->it_interval);
  timer->interval = static_cast<ktime_t>(timer->it.cpu.cpu_incr);
  // Moves on to a new even number, 4 or 5 both giving 6, so the value differs from the one passed
  // along with an earlier signal and does not read as pending.
  timer->requeue_seq = (timer->requeue_seq + 2) & ~1;
  timer->overrun_last = 0;
  // Starts at -1 so that the expiry which delivers the signal is not itself counted as an overrun.
  timer->overrun = -1;

  // Already due: fire now, the clock may never advance again.
  if (new_expires != 0 && !(val < new_expires)) {
    irq_save_guard guard;
    cpu_timer_fire(timer);
  }
  return 0;
}

void posix_cpu_timer_get(k_itimer *timer, itimerspec64 *itp) {
  task_struct *p = timer->it.cpu.cpu_task;
  if (CPU_WARN_ONCE(!p))
    return;
  itp->it_interval = ns_to_timespec64(static_cast<s64>(timer->it.cpu.cpu_incr));
  if (timer->it.cpu.cpu_expires == 0) {
    itp->it_value = {0, 0};
    return;
  }
  // Only the process branch needs the target's handler table, since its sample goes through the
  // shared signal structure; a thread's own counters are read directly from the task.
  u64 now = 0;
  if (CPUCLOCK_PERTHREAD(timer->clock)) {
    (void)cpu_clock_sample(CPUCLOCK_WHICH(timer->clock), p, &now);
  } else {
    irq_save_guard guard;  // the target's signal lock
    if (unlikely(!lock_task_sighand(p))) {
      // The process was reaped: the timer reads as disarmed.
      timer->it.cpu.cpu_expires = 0;
      itp->it_value = {0, 0};
      return;
    }
    (void)cpu_timer_sample_group(CPUCLOCK_WHICH(timer->clock), p, &now);
  }
  if (now < timer->it.cpu.cpu_expires)
    itp->it_value = ns_to_timespec64(static_cast<s64>(timer->it.cpu.cpu_expires - now));
  else
    itp->it_value = {0, 1};  // due: the tick fires it next
}

void posix_cpu_timer_rearm(k_itimer *timer) {
  task_struct *p = timer->it.cpu.cpu_task;
  if (CPU_WARN_ONCE(!p))
    return;
  u64 now = 0;
  // Held from the sample to arm_timer, so the tick cannot run between advancing the expiry and
  // linking the timer.
  irq_save_guard guard;  // the target's signal lock
  if (CPUCLOCK_PERTHREAD(timer->clock)) {
    (void)cpu_clock_sample(CPUCLOCK_WHICH(timer->clock), p, &now);
    bump_cpu_timer(timer, now);
    // The expiry and overrun have been advanced, but an exiting thread gets no timer linked again,
    // since posix_cpu_timers_exit empties its lists.
    if (unlikely(p->exit_state))
      return;
    if (!lock_task_sighand(p))
      return;
  } else {
    if (unlikely(!lock_task_sighand(p))) {
      // With the process reaped, its clock can no longer advance; expiry 0 makes the timer read as
      // disarmed.
      timer->it.cpu.cpu_expires = 0;
      return;
    }
    // An exited leader does not end the process: while other threads remain its clock still
    // advances and the timer is armed.
    if (unlikely(p->exit_state) && thread_group_empty(p))
      return;
    (void)cpu_timer_sample_group(CPUCLOCK_WHICH(timer->clock), p, &now);
    bump_cpu_timer(timer, now);
  }
  arm_timer(timer);
}

// Moves the expired timers at the front of the lists to firing; the new
// cache values are the first remaining expiries.
void check_timers_list(list_head *timers, list_head *firing, const u64 *curr, u64 *cache) {
  for (int kind = 0; kind < CPUCLOCK_MAX; kind++) {
    list_head *head = &timers[kind];
    int maxfire = MAX_COLLECTED;
    cache[kind] = 0;
    while (!list_empty(head)) {
      k_itimer *t = cpu_timer_of(head->next);
      // The countdown reaches zero on the twentieth entry, so at most nineteen timers move per
      // list. That entry's expiry goes into the cache even if it is already due, which makes the
      // next tick come back for the rest.
      if (!--maxfire || curr[kind] < t->it.cpu.cpu_expires) {
        cache[kind] = t->it.cpu.cpu_expires;
        break;
      }
      // Set before the timer changes lists, so posix_cpu_timer_set and posix_cpu_timer_del know it
      // is no longer on the list they would unlink it from.
      t->it.cpu.cpu_firing = 1;
      list_move_tail(&t->it.cpu.cpu_link, firing);
    }
  }
}

// A zero cache entry means no expiry for that clock and is skipped; reaching the expiry exactly
// counts as due.
bool expiry_cache_reached(const u64 *cache, const u64 *sample) {
  for (int kind = 0; kind < CPUCLOCK_MAX; kind++)
    if (cache[kind] && sample[kind] >= cache[kind])
      return true;
  return false;
}

bool expiry_cache_empty(const u64 *cache) { return !cache[0] && !cache[1] && !cache[2]; }

void thread_sample(task_struct *tsk, u64 *sample) {
  sample[CPUCLOCK_PROF] = tsk->utime + tsk->stime;
  sample[CPUCLOCK_VIRT] = tsk->utime;
  sample[CPUCLOCK_SCHED] = tsk->se.sum_exec_runtime;
}

void group_sample(signal_struct *sig, u64 *sample) {
  task_cputime t;
  sample_cputime_atomic(&t, &sig->cputimer);
  sample[CPUCLOCK_PROF] = t.utime + t.stime;
  sample[CPUCLOCK_VIRT] = t.utime;
  sample[CPUCLOCK_SCHED] = t.sum_exec_runtime;
}

bool fastpath_timer_check(task_struct *tsk) {
  u64 sample[CPUCLOCK_MAX];
  if (!expiry_cache_empty(tsk->cpu_expiry_cache)) {
    thread_sample(tsk, sample);
    if (expiry_cache_reached(tsk->cpu_expiry_cache, sample))
      return true;
  }
  signal_struct *sig = tsk->signal;
  // Skips the process timers while check_process_timers is already working on them, so a second
  // thread does not repeat the pass.
  if (sig->cputimer.running && !sig->cputimer.checking_timer) {
    group_sample(sig, sample);
    if (expiry_cache_reached(sig->cpu_expiry_cache, sample))
      return true;
  }
  return false;
}

void watchdog_message(const char *what, task_struct *tsk) {
  // The first letter of what picks the RT or CPU wording and the rest is printed, so "Rhard" gives
  // "RT Watchdog Timeout (hard)".
  if (print_fatal_signals)
    printk(KERN_INFO "%s Watchdog Timeout (%s): %s[%d]\n", what[0] == 'R' ? "RT" : "CPU", what + 1, tsk->comm,
           tsk->pid);
}

// Rounds up so that a limit is not enforced early: with ticks of 10000 us, 25000 us becomes 34999
// / 10000 = 3 ticks.
constexpr unsigned long usecs_to_ticks_up(unsigned long us) {
  constexpr unsigned long usecs_per_tick = static_cast<unsigned long>(USEC_PER_SEC / HZ);
  return (us + usecs_per_tick - 1) / usecs_per_tick;
}

void check_thread_timers(task_struct *tsk, list_head *firing) {
  if (!expiry_cache_empty(tsk->cpu_expiry_cache)) {
    u64 sample[CPUCLOCK_MAX];
    thread_sample(tsk, sample);
    check_timers_list(tsk->cpu_timers, firing, sample, tsk->cpu_expiry_cache);
  }
  signal_struct *sig = tsk->signal;
  unsigned long soft = sig->rlim[RLIMIT_RTTIME].rlim_cur;
  if (soft == RLIM_INFINITY)
    return;
  const unsigned long hard = sig->rlim[RLIMIT_RTTIME].rlim_max;
  // The hard limit is tested first and returns, so a task past both limits gets SIGKILL and not
  // SIGXCPU as well.
  if (hard != RLIM_INFINITY && tsk->rt.timeout > usecs_to_ticks_up(hard)) {
    watchdog_message("Rhard", tsk);
    (void)__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
    return;
  }
  if (tsk->rt.timeout > usecs_to_ticks_up(soft)) {
    if (soft < hard) {
      // Raising the soft limit by a second spaces the warnings: one that fired at 500000 us next
      // fires past 1500000 us.
      soft += static_cast<unsigned long>(USEC_PER_SEC);
      sig->rlim[RLIMIT_RTTIME].rlim_cur = static_cast<u32>(soft);
    }
    watchdog_message("Rsoft", tsk);
    (void)__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
  }
}

// Fires one interval timer if due and folds its next expiry into *expires, so the cached value
// covers both it and the queued timers. A periodic one advances by a single interval per call,
// sending one signal each time.
void check_cpu_itimer(task_struct *tsk, cpu_itimer *it, u64 *expires, u64 cur_time, int signo) {
  if (!it->expires)
    return;
  if (cur_time >= it->expires) {
    if (it->incr)
      it->expires += it->incr;
    else
      it->expires = 0;
    (void)__group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
  }
  if (it->expires && (!*expires || it->expires < *expires))
    *expires = it->expires;
}

void check_process_timers(task_struct *tsk, list_head *firing) {
  signal_struct *const sig = tsk->signal;
  if (!sig->cputimer.running)
    return;
  // Makes fastpath_timer_check skip the process timers during this pass; every way out below has
  // to clear it again.
  sig->cputimer.checking_timer = 1;
  u64 sample[CPUCLOCK_MAX];
  group_sample(sig, sample);
  // Built up locally from the timer lists, the two interval timers and the CPU limit, and stored
  // only at the end. The hard-limit return therefore leaves the old cached values in place.
  u64 cache[CPUCLOCK_MAX];
  check_timers_list(sig->cpu_timers, firing, sample, cache);

  check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &cache[CPUCLOCK_PROF], sample[CPUCLOCK_PROF], SIGPROF);
  check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &cache[CPUCLOCK_VIRT], sample[CPUCLOCK_VIRT], SIGVTALRM);

  const unsigned long soft = sig->rlim[RLIMIT_CPU].rlim_cur;
  if (soft != RLIM_INFINITY) {
    // The limit is in whole seconds and the division rounds down, so 12.9 s of CPU time counts as
    // 12.
    const unsigned long psecs = static_cast<unsigned long>(div_u64(sample[CPUCLOCK_PROF], NSEC_PER_SEC));
    const unsigned long hard = sig->rlim[RLIMIT_CPU].rlim_max;
    if (psecs >= hard) {
      watchdog_message("Chard", tsk);
      (void)__group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
      // Nothing else of the process changes this tick.
      sig->cputimer.checking_timer = 0;
      return;
    }
    u64 limit = soft;
    if (psecs >= soft) {
      watchdog_message("Csoft", tsk);
      (void)__group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
      if (soft < hard) {
        // One more second until the next warning: at a soft limit of 10, SIGXCPU is sent at 10 s,
        // the limit becomes 11, and the cache below gets at most 11000000000 ns.
        sig->rlim[RLIMIT_CPU].rlim_cur = static_cast<u32>(soft + 1);
        limit = soft + 1;
      }
    }
    const u64 x = limit * NSEC_PER_SEC;
    if (!cache[CPUCLOCK_PROF] || x < cache[CPUCLOCK_PROF])
      cache[CPUCLOCK_PROF] = x;
  }
  for (int kind = 0; kind < CPUCLOCK_MAX; kind++)
    sig->cpu_expiry_cache[kind] = cache[kind];
  // Nothing is left to watch, so the running totals stop. The next cpu_timer_sample_group starts
  // them again through thread_group_cputimer.
  if (expiry_cache_empty(sig->cpu_expiry_cache))
    sig->cputimer.running = 0;
  sig->cputimer.checking_timer = 0;
}

}  // namespace

void thread_group_cputimer(task_struct *tsk, task_cputime *times) {
  struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
  if (!cputimer->running) {
    // Start from the threads' sum; the accounting keeps the totals from now.
    task_cputime sum;
    thread_group_cputime(tsk, &sum);
    // The totals may hold values from an earlier run. They are only ever raised, so the process
    // clock that timers see does not step back, and running is set after all three have caught up.
    update_gt_cputime(&cputimer->utime, sum.utime);
    update_gt_cputime(&cputimer->stime, sum.stime);
    update_gt_cputime(&cputimer->sum_exec_runtime, sum.sum_exec_runtime);
    cputimer->running = 1;
  }
  sample_cputime_atomic(times, cputimer);
}

void posix_cpu_timers_init_group(signal_struct *sig) {
  for (int i = 0; i < CPUCLOCK_MAX; i++) {
    INIT_LIST_HEAD(&sig->cpu_timers[i]);
    sig->cpu_expiry_cache[i] = 0;
  }
  const unsigned long cpu_limit = sig->rlim[RLIMIT_CPU].rlim_cur;
  if (cpu_limit != RLIM_INFINITY) {
    // The limit is cached like a timer expiry. running must be set with it, since
    // run_posix_cpu_timers returns early when it is clear and the limit would go unnoticed.
    sig->cpu_expiry_cache[CPUCLOCK_PROF] = static_cast<u64>(cpu_limit) * NSEC_PER_SEC;
    sig->cputimer.running = 1;
  }
  INIT_LIST_HEAD(&sig->posix_timers);
}

void posix_cpu_timers_init(task_struct *tsk) {
  for (int i = 0; i < CPUCLOCK_MAX; i++) {
    INIT_LIST_HEAD(&tsk->cpu_timers[i]);
    tsk->cpu_expiry_cache[i] = 0;
  }
}

void posix_cpu_timers_exit(task_struct *tsk) { cleanup_timers(tsk->cpu_timers); }

void posix_cpu_timers_exit_group(task_struct *tsk) { cleanup_timers(tsk->signal->cpu_timers); }

namespace {

// Out of line: the tick nearly always finds no timer armed, and that test
// needs none of this frame.
noinline void check_cpu_timers(task_struct *tsk) {
  if (!fastpath_timer_check(tsk))
    return;
  if (!lock_task_sighand(tsk))
    return;
  // Lives on this stack frame, so the loop below has to empty it before returning.
  list_head firing;
  INIT_LIST_HEAD(&firing);
  check_thread_timers(tsk, &firing);
  check_process_timers(tsk, &firing);
  // Unlinked first, so a timer_settime from a signal handler sees it idle.
  while (!list_empty(&firing)) {
    k_itimer *timer = cpu_timer_of(firing.next);
    list_del_init(&timer->it.cpu.cpu_link);
    // Read before it is reset, as it may have become -1 since the timer was collected. The reset
    // comes before firing, because cpu_timer_fire may arm the timer again.
    const int cpu_firing = timer->it.cpu.cpu_firing;
    timer->it.cpu.cpu_firing = 0;
    // -1: a timer_settime already reported this expiry as an overrun.
    if (likely(cpu_firing >= 0))
      cpu_timer_fire(timer);
  }
}

}  // namespace

void run_posix_cpu_timers(task_struct *tsk) {
  CPU_WARN_ONCE(!irqs_disabled());
  // No thread expiry cached and no process timer running: the fast check
  // would find nothing.
  if (expiry_cache_empty(tsk->cpu_expiry_cache) && !tsk->signal->cputimer.running)
    return;
  check_cpu_timers(tsk);
}

// With oldval the values are relative, as for an interval timer: at now = 3 s an old expiry of 5 s
// reads back as 2 s left and a new value of 4 s becomes 7 s. Without oldval, newval is already
// absolute, which is how update_rlimit_cpu passes a limit. The scheduler clock has no such timer
// and is refused.
void set_process_cpu_timer(task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval) {
  if (CPU_WARN_ONCE(clock_idx >= CPUCLOCK_SCHED))
    return;
  u64 now = 0;
  (void)cpu_timer_sample_group(static_cast<int>(clock_idx), tsk, &now);
  if (oldval) {
    if (*oldval) {
      if (*oldval <= now)
        *oldval = TICK_NSEC;  // due: one tick
      else
        *oldval -= now;
    }
    // Disarming leaves the cached expiry as it is; at worst the tick takes the slow path once and
    // check_process_timers computes it afresh.
    if (!*newval)
      return;
    *newval += now;
  }
  u64 *cache = &tsk->signal->cpu_expiry_cache[clock_idx];
  // Only lowered: an earlier expiry from another source must still be noticed.
  if (*cache == 0 || *newval < *cache)
    *cache = *newval;
}

void update_rlimit_cpu(task_struct *task, unsigned long rlim_new) {
  u64 nsecs = static_cast<u64>(rlim_new) * NSEC_PER_SEC;
  irq_save_guard guard;  // the process's signal lock
  set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
}

// ---- Sleeping on a CPU clock ---------------------------------------------------

namespace {

int do_cpu_nanosleep(const clockid_t which_clock, int flags, const timespec64 *rqtp) {
  // Zeroed, so sigq is null, which is how cpu_timer_fire knows to wake the task instead of sending
  // a signal. The timer lives on this stack, so each return after a successful create must first
  // have deleted it.
  cpu_sleeper sleeper = {};
  k_itimer *timer = &sleeper.timer;
  sleeper.task = current;
  timer->clock = which_clock;
  timer->overrun = -1;
  int error = posix_cpu_timer_create(timer);
  timer->ops = &clock_posix_cpu;
  if (error)
    return error;
  itimerspec64 it = {{0, 0}, *rqtp};
  {
    irq_save_guard guard;
    // A zero request arms nothing and leaves the expiry at 0, so the loop below returns 0 at once
    // unless a signal is pending.
    error = posix_cpu_timer_set(timer, flags, &it, nullptr);
  }
  if (error) {
    (void)posix_cpu_timer_del(timer);
    return error;
  }
  while (!signal_pending(current)) {
    {
      irq_save_guard guard;
      if (timer->it.cpu.cpu_expires == 0) {
        // Fired: the tick already unlinked it.
        (void)posix_cpu_timer_del(timer);
        return 0;
      }
      // The expiry test and the state change share one masked section. If the tick fired in
      // between, its wake-up would come before the task was marked sleeping and schedule() could
      // sleep for good.
      __set_current_state(TASK_INTERRUPTIBLE);
    }
    schedule();
  }
  // Interrupted: stop the timer and see what was left.
  const u64 expires = timer->it.cpu.cpu_expires;
  itimerspec64 zero = {};
  {
    irq_save_guard guard;
    // Disarms the timer and collects the time left in one step. If the tick is firing it, the call
    // returns 1 with the time already filled in, and the loop below finishes the deletion.
    error = posix_cpu_timer_set(timer, 0, &zero, &it);
    if (!error)
      (void)posix_cpu_timer_del(timer);
  }
  while (error == 1) {
    // The tick is firing it: wait until it has.
    irq_save_guard guard;
    error = posix_cpu_timer_del(timer);
  }
  if (it.it_value.tv_sec == 0 && it.it_value.tv_nsec == 0)
    return 0;  // it fired just as the signal came
  restart_block *restart = current_restart_block();
  // Being absolute, the expiry lets posix_cpu_nsleep_restart sleep with TIMER_ABSTIME, so repeated
  // interruptions do not lengthen the sleep.
  restart->nanosleep.expires = expires;
  if (restart->nanosleep.type != TT_NONE)
    error = nanosleep_copyout(restart, &it.it_value);
  else
    error = -ERESTART_RESTARTBLOCK;
  return error;
}

long posix_cpu_nsleep_restart(restart_block *restart_block);

int posix_cpu_nsleep(const clockid_t which_clock, int flags, const timespec64 *rqtp) {
  // A sleep on the caller's own thread clock would never end.
  if (CPUCLOCK_PERTHREAD(which_clock) &&
      (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == current->pid))
    return -EINVAL;
  int error = do_cpu_nanosleep(which_clock, flags, rqtp);
  if (error == -ERESTART_RESTARTBLOCK) {
    // An absolute sleep can simply be issued again with its original arguments, so it needs no
    // restart function; a relative one would start over from its full length.
    if (flags & TIMER_ABSTIME)
      return -ERESTARTNOHAND;
    restart_block *restart = current_restart_block();
    restart->fn = posix_cpu_nsleep_restart;
    restart->nanosleep.clockid = which_clock;
  }
  return error;
}

long posix_cpu_nsleep_restart(restart_block *restart_block) {
  const clockid_t which_clock = restart_block->nanosleep.clockid;
  const timespec64 t = ns_to_timespec64(static_cast<s64>(restart_block->nanosleep.expires));
  return do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t);
}

constexpr clockid_t PROCESS_CLOCK = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
constexpr clockid_t THREAD_CLOCK = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);
// The two ids differ only in the bit worth 4, which marks a per-thread clock; pid 0 in both stands
// for the caller.
static_assert(PROCESS_CLOCK == -6 && THREAD_CLOCK == -2, "the named CPU clocks");

int process_cpu_clock_getres(const clockid_t, timespec64 *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(const clockid_t, timespec64 *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int process_cpu_timer_create(k_itimer *timer) {
  // Replaces the named id with the encoded one, because the CPU timer code decodes kind, pid and
  // scope from timer->clock.
  timer->clock = PROCESS_CLOCK;
  return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(const clockid_t, int flags, const timespec64 *rqtp) {
  return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp);
}
int thread_cpu_clock_getres(const clockid_t, timespec64 *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(const clockid_t, timespec64 *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
int thread_cpu_timer_create(k_itimer *timer) {
  timer->clock = THREAD_CLOCK;
  return posix_cpu_timer_create(timer);
}

}  // namespace

const k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .clock_adj = nullptr,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
    .timer_rearm = posix_cpu_timer_rearm,
    .timer_forward = nullptr,
    .timer_remaining = nullptr,
    .timer_try_to_cancel = nullptr,
    .timer_arm = nullptr,
};

// Timer operations other than create stay null because posix_cpu_timer_create points the timer's
// ops at clock_posix_cpu, which handles it from then on.
const k_clock clock_process = {
    .clock_getres = process_cpu_clock_getres,
    .clock_set = nullptr,
    .clock_get = process_cpu_clock_get,
    .clock_adj = nullptr,
    .timer_create = process_cpu_timer_create,
    .nsleep = process_cpu_nsleep,
    .timer_set = nullptr,
    .timer_del = nullptr,
    .timer_get = nullptr,
    .timer_rearm = nullptr,
    .timer_forward = nullptr,
    .timer_remaining = nullptr,
    .timer_try_to_cancel = nullptr,
    .timer_arm = nullptr,
};

// nsleep is null to match posix_cpu_nsleep, which refuses a sleep on the caller's own thread
// clock.
const k_clock clock_thread = {
    .clock_getres = thread_cpu_clock_getres,
    .clock_set = nullptr,
    .clock_get = thread_cpu_clock_get,
    .clock_adj = nullptr,
    .timer_create = thread_cpu_timer_create,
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

}  // namespace zavik
