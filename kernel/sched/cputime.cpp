// Tick-based processor-time accounting and the adjusted user/system split
// that times, getrusage and wait report.
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/preempt.h>
#include <zavik/sched/cputime.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>

#include "sched.h"

namespace zavik {

u64 kernel_cpustat[NR_STATS];

namespace {

// Hard-interrupt, softirq and NMI bits of the preemption count.
constexpr u32 IRQ_COUNT_MASK = NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK;

// The process CPU-timer total is charged only while a timer runs and the
// task has not yet been unhooked from its handlers at exit.
thread_group_cputimer *get_running_cputimer(task_struct *p) {
  thread_group_cputimer *cputimer = &p->signal->cputimer;
  if (!cputimer->running)
    return nullptr;
  if (unlikely(!p->sighand))
    return nullptr;
  return cputimer;
}

void account_group_user_time(task_struct *p, u64 ns) {
  if (thread_group_cputimer *t = get_running_cputimer(p))
    atomic64_add(static_cast<s64>(ns), &t->utime);
}

void account_group_system_time(task_struct *p, u64 ns) {
  if (thread_group_cputimer *t = get_running_cputimer(p))
    atomic64_add(static_cast<s64>(ns), &t->stime);
}

}  // namespace

void account_group_exec_runtime(task_struct *p, u64 ns) {
  if (thread_group_cputimer *t = get_running_cputimer(p))
    atomic64_add(static_cast<s64>(ns), &t->sum_exec_runtime);
}

void account_user_time(task_struct *p, u64 ns) {
  p->utime += ns;
  account_group_user_time(p, ns);
  kernel_cpustat[task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER] += ns;
}

void account_guest_time(task_struct *p, u64 ns) {
  p->utime += ns;
  account_group_user_time(p, ns);
  p->gtime += ns;
  if (task_nice(p) > 0) {
    kernel_cpustat[CPUTIME_NICE] += ns;
    kernel_cpustat[CPUTIME_GUEST_NICE] += ns;
  } else {
    kernel_cpustat[CPUTIME_USER] += ns;
    kernel_cpustat[CPUTIME_GUEST] += ns;
  }
}

namespace {

// The bodies, inline into the tick's accounting; the exported forms wrap them.
__always_inline void __account_system_index_time(task_struct *p, u64 ns, cpu_usage_stat index) {
  p->stime += ns;
  account_group_system_time(p, ns);
  kernel_cpustat[index] += ns;
}

__always_inline void __account_system_time(task_struct *p, u32 count, u32 offset, u64 ns) {
  if ((p->flags & PF_VCPU) && (count & IRQ_COUNT_MASK) - offset == 0) {
    account_guest_time(p, ns);
    return;
  }
  cpu_usage_stat index;
  if ((count & HARDIRQ_MASK) - offset)
    index = CPUTIME_IRQ;
  else if (count & SOFTIRQ_OFFSET)
    index = CPUTIME_SOFTIRQ;
  else
    index = CPUTIME_SYSTEM;
  __account_system_index_time(p, ns, index);
}

__always_inline void __account_idle_time(u64 ns) {
  kernel_cpustat[atomic_read(&this_rq()->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE] += ns;
}

}  // namespace

void account_system_index_time(task_struct *p, u64 ns, cpu_usage_stat index) {
  __account_system_index_time(p, ns, index);
}

void account_system_time(task_struct *p, int hardirq_offset, u64 ns) {
  __account_system_time(p, preempt_count(), static_cast<u32>(hardirq_offset), ns);
}

void account_idle_time(u64 ns) { __account_idle_time(ns); }

void account_steal_time(u64 ns) { kernel_cpustat[CPUTIME_STEAL] += ns; }

void account_idle_ticks(unsigned long ticks) {
  if (ticks)
    account_idle_time(static_cast<u64>(ticks) * TICK_NSEC);
}

void account_process_tick(task_struct *p, int user_tick) {
  if (user_tick) {
    account_user_time(p, TICK_NSEC);
    return;
  }
#if defined(ZAVIK_TARGET)
  // Read once, in place: it cannot change meanwhile.
  const u32 count = static_cast<u32>(current_thread_info()->preempt_count);
#else
  const u32 count = preempt_count();  // read once: it cannot change meanwhile
#endif
  if (p == this_rq()->idle && (count & IRQ_COUNT_MASK) == HARDIRQ_OFFSET)
    __account_idle_time(TICK_NSEC);  // the tick interrupted the idle loop itself
  else
    __account_system_time(p, count, HARDIRQ_OFFSET, TICK_NSEC);
}

namespace {

u64 read_sum_exec_runtime(task_struct *t) {
  irq_save_guard guard;  // the run queue lock: a 64-bit value
  return t->se.sum_exec_runtime;
}

void sum_group(signal_struct *sig, task_struct *tsk, task_cputime *times) {
  times->utime = sig->utime;
  times->stime = sig->stime;
  times->sum_exec_runtime = sig->sum_sched_runtime;
  task_struct *t;
  for_each_thread(tsk, t) {
    times->utime += t->utime;
    times->stime += t->stime;
    times->sum_exec_runtime += read_sum_exec_runtime(t);
  }
}

}  // namespace

void thread_group_cputime(task_struct *tsk, task_cputime *times) {
  signal_struct *sig = tsk->signal;
  if (same_thread_group(current, tsk))
    (void)task_sched_runtime(current);
  rcu_read_lock();
  unsigned int seq = read_seqbegin(&sig->stats_lock);
  sum_group(sig, tsk, times);
  if (read_seqretry(&sig->stats_lock, seq)) {
    // A writer intervened: a second pass with the lock held.
    unsigned long flags;
    write_seqlock_irqsave(&sig->stats_lock, flags);
    sum_group(sig, tsk, times);
    write_sequnlock_irqrestore(&sig->stats_lock, flags);
  }
  rcu_read_unlock();
}

u64 scale_stime(u64 stime, u64 rtime, u64 total) {
  for (;;) {
    // Make rtime the larger of the two.
    if (stime > rtime) {
      u64 tmp = rtime;
      rtime = stime;
      stime = tmp;
    }
    if (total >> 32) {
      // Total needs more than 32 bits: drop precision on both sides.
      rtime >>= 1;
      total >>= 1;
      continue;
    }
    if (!(rtime >> 32))
      break;
    if (stime >> 31) {
      rtime >>= 1;
      total >>= 1;
      continue;
    }
    // Make room in rtime by moving a bit over to stime.
    stime <<= 1;
    rtime >>= 1;
  }
  if (!total)
    return 0;
  u64 scaled = static_cast<u64>(static_cast<u32>(stime)) * static_cast<u64>(static_cast<u32>(rtime));
  (void)__div64_32(&scaled, static_cast<u32>(total));
  return scaled;
}

void cputime_adjust(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st) {
  irq_save_guard guard;  // the prev record's lock
  u64 rtime = curr->sum_exec_runtime;
  // The results never go backwards.
  if (prev->stime + prev->utime >= rtime) {
    *ut = prev->utime;
    *st = prev->stime;
    return;
  }
  u64 stime = curr->stime, utime = curr->utime;
  if (stime == 0) {
    utime = rtime;
  } else if (utime == 0) {
    stime = rtime;
  } else {
    stime = scale_stime(stime, rtime, stime + utime);
  }
  if (stime < prev->stime)
    stime = prev->stime;
  utime = rtime - stime;
  if (utime < prev->utime) {
    utime = prev->utime;
    stime = rtime - utime;
  }
  prev->stime = stime;
  prev->utime = utime;
  *ut = utime;
  *st = stime;
}

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st) {
  task_cputime cputime = {p->utime, p->stime, task_sched_runtime(p)};
  cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st) {
  task_cputime cputime;
  thread_group_cputime(p, &cputime);
  cputime_adjust(&cputime, &p->signal->prev_cputime, ut, st);
}

}  // namespace zavik
