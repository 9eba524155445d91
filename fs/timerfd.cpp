// Timer files: a high-resolution timer (or an alarm for the two alarm
// clocks) whose expirations a read returns as a count; absolute real-time
// timers may ask to be cancelled when the wall clock is set.
#include <zavik/alarmtimer.h>
#include <zavik/anon_inodes.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/hrtimer.h>
#include <zavik/irqflags.h>
#include <zavik/list.h>
#include <zavik/poll.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/timekeeping.h>
#include <zavik/timerfd.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// Backs a file descriptor with one timer whose expiries add up in a counter. The expiry callback
// only sets expired, raises ticks and wakes waiters; a later call that finds expired set moves a
// periodic timer on. Clock changes take a second path: contexts on the cancel list are marked by
// putting KTIME_MAX in moffs, which the next read or arming turns into -ECANCELED. Once the
// descriptor exists, the counter, the flags and the list are handled with interrupts masked.
// Release leaves the list, stops the timer and frees the context after an RCU grace period.
struct timerfd_ctx {
  union {
    hrtimer tmr;
    alarm alarm;
  } t;
  ktime_t tintv;     // interval; 0 = one-shot
  ktime_t moffs;     // monotonic-to-real-time offset when armed; KTIME_MAX once set since
  wait_queue_head wqh;  // its lock (interrupts masked) guards the fields below
  u64 ticks;
  int clockid;
  // Set by the callback and cleared by the call that deals with the expiry. Together with a
  // non-zero tintv it means the timer is standing still and has to be forwarded.
  short unsigned expired;
  short unsigned settime_flags;
  rcu_head rcu;
  list_head clist;
  // True exactly while clist is linked into cancel_list, which keeps a context from being added or
  // deleted twice.
  bool might_cancel;
};

constexpr int TFD_TIMER_ABSTIME = 1, TFD_TIMER_CANCEL_ON_SET = 2;
constexpr int TFD_CLOEXEC = O_CLOEXEC, TFD_NONBLOCK = O_NONBLOCK;
constexpr int TFD_SHARED_FCNTL_FLAGS = TFD_CLOEXEC | TFD_NONBLOCK;
constexpr int TFD_CREATE_FLAGS = TFD_SHARED_FCNTL_FLAGS;
constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;

LIST_HEAD(cancel_list);

bool isalarm(const timerfd_ctx *ctx) {
  return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

// Converting monotonic zero gives the bare offset between the two clocks, so a different result
// later means the wall clock was set.
ktime_t mono_to_real_offset() { return ktime_mono_to_any(0, TK_OFFS_REAL); }

// An expiry: one more tick and a wake-up; the timer is not restarted here.
void timerfd_triggered(timerfd_ctx *ctx) {
  irq_save_guard guard;
  ctx->expired = 1;
  ctx->ticks++;
  __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void *>(static_cast<unsigned long>(POLLIN)));
}

hrtimer_restart timerfd_tmrproc(hrtimer *htmr) {
  timerfd_triggered(container_of(htmr, timerfd_ctx, t.tmr));
  return HRTIMER_NORESTART;
}

alarmtimer_restart timerfd_alarmproc(alarm *alarm, ktime_t) {
  timerfd_triggered(container_of(alarm, timerfd_ctx, t.alarm));
  return ALARMTIMER_NORESTART;
}

// The caller must have interrupts masked, as the list is shared with the clock-change walk.
void __timerfd_remove_cancel(timerfd_ctx *ctx) {
  if (ctx->might_cancel) {
    ctx->might_cancel = false;
    list_del(&ctx->clist);
  }
}

void timerfd_remove_cancel(timerfd_ctx *ctx) {
  irq_save_guard guard;  // the cancel list's lock
  __timerfd_remove_cancel(ctx);
}

// Consumes a pending cancellation: storing the current offset over KTIME_MAX makes the next call
// return false until the clock is set again.
bool timerfd_canceled(timerfd_ctx *ctx) {
  if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
    return false;
  ctx->moffs = mono_to_real_offset();
  return true;
}

void timerfd_setup_cancel(timerfd_ctx *ctx, int flags) {
  irq_save_guard guard;
  // Membership is decided afresh at each arming, so a timer armed again without both flags leaves
  // the list.
  if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
      (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
    if (!ctx->might_cancel) {
      ctx->might_cancel = true;
      list_add(&ctx->clist, &cancel_list);
    }
  } else {
    __timerfd_remove_cancel(ctx);
  }
}

ktime_t timerfd_get_remaining(timerfd_ctx *ctx) {
  ktime_t remaining = isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm) : hrtimer_get_remaining(&ctx->t.tmr);
  // A timer already past its expiry has a negative remainder, which is reported as 0.
  return remaining < 0 ? 0 : remaining;
}

// Moves an expired periodic timer past now; the periods passed.
u64 timerfd_forward(timerfd_ctx *ctx) {
  if (isalarm(ctx))
    return alarm_forward_now(&ctx->t.alarm, ctx->tintv);
  return hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
}

void timerfd_restart(timerfd_ctx *ctx) {
  if (isalarm(ctx))
    alarm_restart(&ctx->t.alarm);
  else
    hrtimer_start_expires(&ctx->t.tmr, HRTIMER_MODE_ABS);
}

// A time specification's part in nanoseconds, saturating at KTIME_MAX.
ktime_t ts_to_ktime(s32 sec, s32 nsec) { return ktime_set(sec, nsec); }

int timerfd_setup(timerfd_ctx *ctx, int flags, const s32 *ktmr) {
  // The four words are interval seconds, interval nanoseconds, value seconds and value
  // nanoseconds: a relative {1, 0, 5, 0} fires after 5 s and then each second.
  ktime_t texp = ts_to_ktime(ktmr[2], ktmr[3]);
  ctx->expired = 0;
  ctx->ticks = 0;
  ctx->tintv = ts_to_ktime(ktmr[0], ktmr[1]);
  hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  // The timer is initialised anew because its mode follows from this call's flags; it must have
  // been stopped before.
  if (isalarm(ctx)) {
    alarm_init(&ctx->t.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
               timerfd_alarmproc);
  } else {
    hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
    hrtimer_set_expires(&ctx->t.tmr, texp);
    ctx->t.tmr.function = timerfd_tmrproc;
  }
  // A value of zero disarms: the timer was stopped by the caller and is not started again.
  if (texp != 0) {
    if (isalarm(ctx)) {
      if (flags & TFD_TIMER_ABSTIME)
        alarm_start(&ctx->t.alarm, texp);
      else
        alarm_start_relative(&ctx->t.alarm, texp);
    } else {
      hrtimer_start(&ctx->t.tmr, texp, htmode);
    }
    // Tested after the start, so that a clock change since the context joined the cancel list is
    // reported. The new timer stays armed when -ECANCELED is returned.
    if (timerfd_canceled(ctx))
      return -ECANCELED;
  }
  ctx->settime_flags = static_cast<unsigned short>(flags & TFD_SETTIME_FLAGS);
  return 0;
}

void timerfd_free_rcu(rcu_head *head) { kfree(container_of(head, timerfd_ctx, rcu)); }

int timerfd_release(inode *, file *filp) {
  auto *ctx = static_cast<timerfd_ctx *>(filp->private_data);
  // Off the list first, so that no new walk finds the context; the cancel then waits for a running
  // callback, which would otherwise touch freed memory.
  timerfd_remove_cancel(ctx);
  if (isalarm(ctx))
    alarm_cancel(&ctx->t.alarm);
  else
    hrtimer_cancel(&ctx->t.tmr);
  // The clock-change walk may still be reading it.
  call_rcu(&ctx->rcu, timerfd_free_rcu);
  return 0;
}

unsigned timerfd_poll(file *filp, poll_table *wait) {
  auto *ctx = static_cast<timerfd_ctx *>(filp->private_data);
  poll_wait(filp, &ctx->wqh, wait);
  irq_save_guard guard;
  return ctx->ticks ? POLLIN : 0;
}

ssize_t timerfd_read(file *filp, char __user *buf, size_t count, loff_t *) {
  auto *ctx = static_cast<timerfd_ctx *>(filp->private_data);
  if (count < sizeof(u64))
    return -EINVAL;
  u64 ticks = 0;
  ssize_t res;
  {
    irq_save_guard guard;  // the queue lock
    if (filp->f_flags & O_NONBLOCK) {
      // Provisional: pending ticks turn this into success below, and a clock change turns it into
      // -ECANCELED.
      res = -EAGAIN;
    } else {
      wait_queue_entry wait;
      init_wait_entry(&wait, 0);
      wait.func = default_wake_function;
      wait.priv = current;
      __add_wait_queue(&ctx->wqh, &wait);
      res = 0;
      for (;;) {
        // The state is set before ticks is tested. A wake-up that comes in after the test then
        // makes the task runnable again, and schedule() does not sleep through it.
        set_current_state(TASK_INTERRUPTIBLE);
        if (ctx->ticks)
          break;
        if (signal_pending(current)) {
          res = -ERESTARTSYS;
          break;
        }
        // Expiry needs interrupts on to run while the task sleeps; they are masked again before
        // ticks is looked at.
        local_irq_enable();
        schedule();
        local_irq_disable();
      }
      __remove_wait_queue(&ctx->wqh, &wait);
      __set_current_state(TASK_RUNNING);
    }
    // The wall clock was set under a cancel-on-set timer: report that once.
    if (timerfd_canceled(ctx)) {
      // The clock-change walk added a tick just to wake the reader, and it must not be returned as
      // an expiry.
      ctx->ticks = 0;
      ctx->expired = 0;
      res = -ECANCELED;
    }
    if (ctx->ticks) {
      ticks = ctx->ticks;
      // Say the interval is 10 ms, the first expiry was at 100 ms and the read comes at 135 ms.
      // The callback left ticks at 1, forwarding to 140 ms passes 4 periods, and the result is 1 +
      // 4 - 1 = 4, for 100, 110, 120 and 130 ms.
      if (ctx->expired && ctx->tintv) {
        // The expiry itself was counted already.
        ticks += timerfd_forward(ctx) - 1;
        timerfd_restart(ctx);
      }
      ctx->expired = 0;
      ctx->ticks = 0;
      res = 0;
    }
  }
  if (res)
    return res;
  // Copied after interrupts are back on, because touching user memory can fault and sleep.
  return copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : static_cast<ssize_t>(sizeof(ticks));
}

void timerfd_show(seq_file *m, file *file) {
  auto *ctx = static_cast<timerfd_ctx *>(file->private_data);
  u64 ticks;
  unsigned short flags;
  ktime_t value, interval;
  {
    irq_save_guard guard;
    value = timerfd_get_remaining(ctx);
    ticks = ctx->ticks;
    flags = ctx->settime_flags;
    interval = ctx->tintv;
  }
  timespec64 v = ktime_to_timespec64(value), i = ktime_to_timespec64(interval);
  seq_printf(m,
             "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
             ctx->clockid, static_cast<unsigned long long>(ticks), flags, static_cast<unsigned long long>(v.tv_sec),
             static_cast<unsigned long long>(v.tv_nsec), static_cast<unsigned long long>(i.tv_sec),
             static_cast<unsigned long long>(i.tv_nsec));
}

const file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show,
};

// The timer behind ufd (reference held in *f), or an error.
int timerfd_fget(int ufd, fd *f) {
  *f = fdget(static_cast<unsigned>(ufd));
  if (!f->file)
    return -EBADF;
  // Matching the operations table is what proves that private_data is a timerfd_ctx.
  if (f->file->f_op != &timerfd_fops) {
    fdput(*f);
    return -EINVAL;
  }
  return 0;
}

bool valid_spec(const s32 *t) {
  return t[0] >= 0 && t[1] >= 0 && t[1] < NSEC_PER_SEC && t[2] >= 0 && t[3] >= 0 && t[3] < NSEC_PER_SEC;
}

void fill_spec(s32 *out, ktime_t value, ktime_t interval) {
  timespec64 i = ktime_to_timespec64(interval), v = ktime_to_timespec64(value);
  out[0] = static_cast<s32>(i.tv_sec);
  out[1] = static_cast<s32>(i.tv_nsec);
  out[2] = static_cast<s32>(v.tv_sec);
  out[3] = static_cast<s32>(v.tv_nsec);
}

}  // namespace

void timerfd_clock_was_set() {
  ktime_t moffs = mono_to_real_offset();
  // Interrupts masked: no timer joins or leaves the list meanwhile.
  irq_save_guard guard;
  list_head *pos;
  list_for_each(pos, &cancel_list) {
    timerfd_ctx *ctx = list_entry(pos, timerfd_ctx, clist);
    // Timers whose offset has not changed are left alone. One that is still marked differs too, so
    // it is marked and woken again.
    if (ctx->moffs != moffs) {
      ctx->moffs = KTIME_MAX;
      // The extra tick ends a blocked read and makes poll report input; expired is not touched,
      // since the timer itself did not fire.
      ctx->ticks++;
      __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void *>(static_cast<unsigned long>(POLLIN)));
    }
  }
}

ZAVIK_ASM_LINKAGE long sys_timerfd_create(int clockid, int flags) {
  if ((flags & ~TFD_CREATE_FLAGS) ||
      (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
       clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM))
    return -EINVAL;
  if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
    return -EPERM;
  auto *ctx = static_cast<timerfd_ctx *>(kzalloc(sizeof(timerfd_ctx), GFP_KERNEL));
  if (!ctx)
    return -ENOMEM;
  init_waitqueue_head(&ctx->wqh);
  ctx->clockid = clockid;
  if (isalarm(ctx)) {
    alarm_init(&ctx->t.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
               timerfd_alarmproc);
  } else {
    hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
    ctx->t.tmr.function = timerfd_tmrproc;
  }
  ctx->moffs = mono_to_real_offset();
  int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_SHARED_FCNTL_FLAGS));
  // Without a descriptor nothing else owns the context; otherwise timerfd_release frees it.
  if (ufd < 0)
    kfree(ctx);
  return ufd;
}

ZAVIK_ASM_LINKAGE long sys_timerfd_settime(int ufd, int flags, const void __user *utmr, void __user *otmr) {
  s32 newv[4];
  if (copy_from_user(newv, utmr, sizeof(newv)))
    return -EFAULT;
  if ((flags & ~TFD_SETTIME_FLAGS) || !valid_spec(newv))
    return -EINVAL;
  fd f;
  int ret = timerfd_fget(ufd, &f);
  if (ret)
    return ret;
  auto *ctx = static_cast<timerfd_ctx *>(f.file->private_data);
  // Asked again here because the descriptor may have reached a task that lacks the capability its
  // creator had.
  if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
    fdput(f);
    return -EPERM;
  }
  // The context joins the list before the timer is armed, so a clock change in between is seen by
  // timerfd_setup.
  timerfd_setup_cancel(ctx, flags);
  s32 old[4];
  // Stop the timer, waiting out a running expiry (which takes the queue lock).
  for (;;) {
    // The guard covers a single pass. If the callback is running the cancel fails, and the end of
    // the scope lets interrupts in so that it can finish before the next try.
    irq_save_guard guard;
    if (isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) >= 0 : hrtimer_try_to_cancel(&ctx->t.tmr) >= 0) {
      // Forwarded only so that the old value shows the time to the next expiry and not 0;
      // timerfd_setup then clears the ticks.
      if (ctx->expired && ctx->tintv)
        timerfd_forward(ctx);
      fill_spec(old, timerfd_get_remaining(ctx), ctx->tintv);
      ret = timerfd_setup(ctx, flags, newv);
      break;
    }
  }
  fdput(f);
  if (ret)
    return ret;
  if (otmr && copy_to_user(otmr, old, sizeof(old)))
    return -EFAULT;
  return 0;
}

ZAVIK_ASM_LINKAGE long sys_timerfd_gettime(int ufd, void __user *otmr) {
  fd f;
  int ret = timerfd_fget(ufd, &f);
  if (ret)
    return ret;
  auto *ctx = static_cast<timerfd_ctx *>(f.file->private_data);
  s32 cur[4];
  {
    irq_save_guard guard;
    // Works like the read, but the passed periods go into ticks and stay there for a later read.
    if (ctx->expired && ctx->tintv) {
      ctx->expired = 0;
      ctx->ticks += timerfd_forward(ctx) - 1;
      timerfd_restart(ctx);
    }
    fill_spec(cur, timerfd_get_remaining(ctx), ctx->tintv);
  }
  fdput(f);
  return copy_to_user(otmr, cur, sizeof(cur)) ? -EFAULT : 0;
}

}  // namespace zavik
