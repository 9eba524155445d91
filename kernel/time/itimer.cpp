// The classic interval timers: ITIMER_REAL on a high-resolution timer of
// the monotonic clock, ITIMER_VIRTUAL and ITIMER_PROF on the process's CPU
// time, and alarm() as a whole-second ITIMER_REAL.
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/posix-timers.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/time.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// The time left on a queued timer, never 0 while it is queued.
ktime_t itimer_get_remtime(hrtimer *timer) {
  ktime_t rem = __hrtimer_get_remaining(timer, true);
  if (hrtimer_active(timer)) {
    if (rem <= 0)
      rem = NSEC_PER_USEC;
  } else {
    rem = 0;
  }
  return rem;
}

timeval ns_to_timeval_u64(u64 ns) { return ns_to_timeval(static_cast<s64>(ns)); }

void get_cpu_itimer(task_struct *tsk, unsigned int clock_id, itimerval *const value) {
  cpu_itimer *it = &tsk->signal->it[clock_id];
  u64 val, interval;
  {
    irq_save_guard guard;  // the process's signal lock
    val = it->expires;
    interval = it->incr;
    if (val) {
      task_cputime cputime;
      thread_group_cputimer(tsk, &cputime);
      const u64 t = clock_id == CPUCLOCK_PROF ? cputime.utime + cputime.stime : cputime.utime;
      // About to fire: report one tick.
      val = val < t ? TICK_NSEC : val - t;
    }
  }
  value->it_value = ns_to_timeval_u64(val);
  value->it_interval = ns_to_timeval_u64(interval);
}

u64 timeval_to_ns_u(const timeval &tv) {
  return static_cast<u64>(tv.tv_sec) * NSEC_PER_SEC + static_cast<u64>(tv.tv_usec) * NSEC_PER_USEC;
}

void set_cpu_itimer(task_struct *tsk, unsigned int clock_id, const itimerval *value, itimerval *ovalue) {
  cpu_itimer *it = &tsk->signal->it[clock_id];
  u64 nval = timeval_to_ns_u(value->it_value);
  const u64 ninterval = timeval_to_ns_u(value->it_interval);
  u64 oval, ointerval;
  {
    irq_save_guard guard;  // the process's signal lock
    oval = it->expires;
    ointerval = it->incr;
    if (oval || nval) {
      // The next tick may come at once: arm a tick later.
      if (nval > 0)
        nval += TICK_NSEC;
      set_process_cpu_timer(tsk, static_cast<unsigned>(clock_id), &nval, &oval);
    }
    it->expires = nval;
    it->incr = ninterval;
  }
  if (ovalue) {
    ovalue->it_value = ns_to_timeval_u64(oval);
    ovalue->it_interval = ns_to_timeval_u64(ointerval);
  }
}

constexpr bool timeval_valid(const timeval &tv) {
  return tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < USEC_PER_SEC;
}

}  // namespace

int do_getitimer(int which, itimerval *value) {
  task_struct *tsk = current;
  switch (which) {
    case ITIMER_REAL: {
      irq_save_guard guard;  // the process's signal lock
      value->it_value = ns_to_timeval(itimer_get_remtime(&tsk->signal->real_timer));
      value->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
      break;
    }
    case ITIMER_VIRTUAL:
      get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
      break;
    case ITIMER_PROF:
      get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
      break;
    default:
      return -EINVAL;
  }
  return 0;
}

long sys_getitimer(int which, itimerval __user *value) {
  if (!value)
    return -EFAULT;
  itimerval get_buffer;
  const int error = do_getitimer(which, &get_buffer);
  if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
    return -EFAULT;
  return error;
}

// The process's SIGALRM; the signal's dequeue restarts a periodic timer.
hrtimer_restart it_real_fn(hrtimer *timer) {
  signal_struct *sig = container_of(timer, signal_struct, real_timer);
  (void)kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
  return HRTIMER_NORESTART;
}

int do_setitimer(int which, itimerval *value, itimerval *ovalue) {
  task_struct *tsk = current;
  if (!timeval_valid(value->it_value) || !timeval_valid(value->it_interval))
    return -EINVAL;
  switch (which) {
    case ITIMER_REAL: {
      hrtimer *timer = &tsk->signal->real_timer;
      for (;;) {
        irq_save_guard guard;  // the process's signal lock
        if (ovalue) {
          ovalue->it_value = ns_to_timeval(itimer_get_remtime(timer));
          ovalue->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
        }
        // The callback runs with interrupts masked; on one processor it
        // cannot be running here, but keep the retry for its contract.
        if (hrtimer_try_to_cancel(timer) < 0)
          continue;
        const ktime_t expires = ktime_set(value->it_value.tv_sec, value->it_value.tv_usec * NSEC_PER_USEC);
        if (expires != 0) {
          tsk->signal->it_real_incr =
              ktime_set(value->it_interval.tv_sec, value->it_interval.tv_usec * NSEC_PER_USEC);
          hrtimer_start(timer, expires, HRTIMER_MODE_REL);
        } else {
          tsk->signal->it_real_incr = 0;
        }
        break;
      }
      break;
    }
    case ITIMER_VIRTUAL:
      set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
      break;
    case ITIMER_PROF:
      set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
      break;
    default:
      return -EINVAL;
  }
  return 0;
}

namespace {
bool setitimer_null_warned;
}  // namespace

long sys_setitimer(int which, itimerval __user *value, itimerval __user *ovalue) {
  itimerval set_buffer, get_buffer;
  if (value) {
    if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
      return -EFAULT;
  } else {
    set_buffer = {};
    if (!setitimer_null_warned) {
      setitimer_null_warned = true;
      printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
             current->comm);
    }
  }
  const int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
  if (error || !ovalue)
    return error;
  if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
    return -EFAULT;
  return 0;
}

// The seconds left on the previous alarm, rounded so that a pending alarm
// never reads 0.
long sys_alarm(unsigned int seconds) {
  if (seconds > 0x7fffffff)
    seconds = 0x7fffffff;
  itimerval it_new = {}, it_old;
  it_new.it_value.tv_sec = static_cast<s32>(seconds);
  (void)do_setitimer(ITIMER_REAL, &it_new, &it_old);
  unsigned int oldalarm = static_cast<unsigned>(it_old.it_value.tv_sec);
  if ((!oldalarm && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
    oldalarm++;
  return oldalarm;
}

}  // namespace zavik
