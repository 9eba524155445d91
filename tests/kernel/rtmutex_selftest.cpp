// Priority-inheritance mutexes between the init thread and real-time kernel
// threads: a waiter's priority lent to the owner and returned at unlock, the
// hand-over through the waiter bit alone, a lower-priority trylock refused
// meanwhile, timed and interruptible waits that give up; and the futex
// figures: the uncontended rt_mutex pair, and the test image's
// /tests/futex_bench for FUTEX_WAKE with nobody waiting and for a wait/wake
// round trip between two processes.
#include <zavik/binfmts.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/kernel.h>
#include <zavik/kthread.h>
#include <zavik/namei.h>
#include <zavik/printk.h>
#include <zavik/rtmutex.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/timekeeping.h>

#include "user_program.h"

#include "thread_wait.h"

namespace zavik {

namespace {

task_struct *start_rt(int (*fn)(void *), void *arg, const char *name, int prio) {
  task_struct *t = kthread_create(fn, arg, "%s", name);
  if (IS_ERR(t))
    return nullptr;
  sched_param param = {.sched_priority = prio};
  if (sched_setscheduler_nocheck(t, SCHED_FIFO, &param))
    return nullptr;
  wake_up_process(t);
  return t;
}

int finish(int result) {
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop())
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return result;
}

struct locker {
  rt_mutex *lock;
  int mode;  // 0 lock, 1 timed (20 ms), 2 interruptible
  volatile bool got;
  volatile bool done;
  volatile int result;
};

int locker_thread(void *arg) {
  auto *l = static_cast<locker *>(arg);
  int r = 0;
  if (l->mode == 0) {
    rt_mutex_lock(l->lock);
  } else if (l->mode == 1) {
    hrtimer_sleeper to;
    hrtimer_init(&to.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(&to, current);
    hrtimer_set_expires(&to.timer, ktime_add(ktime_get(), 20000000));
    r = rt_mutex_timed_lock(l->lock, &to);
  } else {
    r = rt_mutex_lock_interruptible(l->lock);
  }
  l->result = r;
  if (r == 0) {
    l->got = true;
    rt_mutex_unlock(l->lock);
  }
  current->pending.signal.sig[0] = 0;
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  l->done = true;
  return finish(r);
}

inline unsigned long word(const task_struct *t) { return reinterpret_cast<unsigned long>(t); }

}  // namespace

ZAVIK_SELFTEST(rtmutex_boost_handoff, selftest_stage::late) {
  static DEFINE_RT_MUTEX(m);
  const int own_prio = current->prio;
  rt_mutex_lock(&m);
  SELFTEST_CHECK_EQ(m.owner, word(current));
  static locker a;
  a = {&m, 0, false, false, -1};
  task_struct *t = start_rt(locker_thread, &a, "rtm-waiter", 50);
  SELFTEST_CHECK(t);
  SELFTEST_CHECK(wait_until([t] { return sleeping(t); }));
  SELFTEST_CHECK_EQ(m.owner, word(current) | RT_MUTEX_HAS_WAITERS);
  SELFTEST_CHECK_EQ(current->prio, 49);
  SELFTEST_CHECK(rt_mutex_next_owner(&m) == t);
  rt_mutex_unlock(&m);
  // Nobody owns it until the woken waiter takes it; a less important
  // locker cannot step in front of it.
  SELFTEST_CHECK_EQ(m.owner, RT_MUTEX_HAS_WAITERS);
  SELFTEST_CHECK_EQ(current->prio, own_prio);
  SELFTEST_CHECK_EQ(rt_mutex_trylock(&m), 0);
  SELFTEST_CHECK(wait_until([] { return a.done; }));
  SELFTEST_CHECK(a.got);
  SELFTEST_CHECK_EQ(m.owner, 0);
  SELFTEST_CHECK_EQ(rt_mutex_trylock(&m), 1);
  rt_mutex_unlock(&m);
  SELFTEST_CHECK_EQ(kthread_stop(t), 0);
  return 0;
}

ZAVIK_SELFTEST(rtmutex_waits_give_up, selftest_stage::late) {
  static DEFINE_RT_MUTEX(m);
  const int own_prio = current->prio;
  rt_mutex_lock(&m);
  static locker timed, intr;
  timed = {&m, 1, false, false, 1};
  intr = {&m, 2, false, false, 1};
  task_struct *t1 = start_rt(locker_thread, &timed, "rtm-timed", 20);
  task_struct *t2 = start_rt(locker_thread, &intr, "rtm-intr", 30);
  SELFTEST_CHECK(t1 && t2);
  SELFTEST_CHECK(wait_until([t2] { return sleeping(t2); }));
  SELFTEST_CHECK_EQ(current->prio, 69);
  SELFTEST_CHECK(wait_until([] { return timed.done; }));
  SELFTEST_CHECK_EQ(timed.result, -ETIMEDOUT);
  SELFTEST_CHECK_EQ(current->prio, 69);
  t2->pending.signal.sig[0] |= 1UL << (SIGKILL - 1);
  set_tsk_thread_flag(t2, TIF_SIGPENDING);
  wake_up_process(t2);
  SELFTEST_CHECK(wait_until([] { return intr.done; }));
  SELFTEST_CHECK_EQ(intr.result, -EINTR);
  SELFTEST_CHECK_EQ(current->prio, own_prio);
  SELFTEST_CHECK_EQ(m.owner, word(current));
  rt_mutex_unlock(&m);
  SELFTEST_CHECK_EQ(kthread_stop(t1), -ETIMEDOUT);
  SELFTEST_CHECK_EQ(kthread_stop(t2), -EINTR);
  return 0;
}

namespace {

constexpr const char *PROGRAM = "/tests/futex_bench";
constexpr u32 ROUNDS = 64;

int run(const char *what, const char *rounds) {
  const char *argv[] = {PROGRAM, what, rounds, nullptr};
  return run_user_program(argv);
}

// Instructions per round of the program's workload: the difference between
// ROUNDS rounds and none.
u32 per_round(const char *what, bool *ok) {
  *ok = run(what, "0") == 0;
  u32 start = perf_read();
  *ok &= run(what, "0") == 0;
  u32 base = perf_read() - start;
  start = perf_read();
  *ok &= run(what, "64") == 0;
  u32 total = perf_read() - start;
  *ok &= total > base;
  return (total - base) / ROUNDS;
}

}  // namespace

ZAVIK_SELFTEST(futex_bench, selftest_stage::late) {
  static DEFINE_RT_MUTEX(m);
  perf_start();
  constexpr u32 pairs = 1000;
  u32 t0 = perf_read();
  for (u32 i = 0; i < pairs; i++) {
    rt_mutex_lock(&m);
    rt_mutex_unlock(&m);
  }
  u32 per_pair = (perf_read() - t0) / pairs;
  SELFTEST_CHECK_EQ(m.owner, 0);
  printk(KERN_INFO "futex bench: uncontended rt_mutex lock and unlock pair %u instructions (budget 40)\n", per_pair);
  bool ok;
  u32 wake = per_round("wake", &ok);
  SELFTEST_CHECK(ok);
  printk(KERN_INFO "futex bench: FUTEX_WAKE on a private futex with no waiter %u instructions (budget 1000)\n", wake);
  u32 trip = per_round("pingpong", &ok);
  SELFTEST_CHECK(ok);
  printk(KERN_INFO "futex bench: wait/wake round trip between two processes %u instructions (report)\n", trip);
  return 0;
}

}  // namespace zavik
