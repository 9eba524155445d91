// Self-tests of the POSIX timers on the processor: a periodic timer whose
// queued signal rearms it at dequeue, and the benchmark of one
// timer_settime, expiry and signal round trip. Each runs in a child
// process of the init thread (a kernel thread with a signal record of its
// own), which calls the system calls with kernel buffers.
#include <asm/cp0.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/posix-timers.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/time.h>
#include <zavik/timekeeping.h>

namespace zavik {


namespace {

struct {
  int line;
  u32 per_trip;
} result;

#define CHILD_CHECK(cond)     \
  do {                        \
    if (!(cond)) {            \
      result.line = __LINE__; \
      sys_exit(1);            \
    }                         \
  } while (0)

int run_child(int (*fn)(void *)) {
  result = {0, 0};
  const s32 pid = kernel_thread(fn, nullptr, SIGCHLD);
  if (pid < 0) {
    selftest_fail("fork: %d", pid);
    return 1;
  }
  int status = -1;
  const long reaped = kernel_wait4(pid, &status, 0, nullptr);
  if (reaped != pid || status != 0) {
    selftest_fail("child failed at line %d (status %#x)", result.line, status);
    return 1;
  }
  return 0;
}

// Sleeps in wait until the signal is pending (interrupts keep coming).
void wait_for_signal(int sig) {
  while (!sigismember(&current->signal->shared_pending.signal, sig))
    __asm__ __volatile__("wait");
}

int take_signal(int sig, siginfo *info) {
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, sig);
  irq_save_guard guard;
  return dequeue_signal(current, &mask, info);
}

int create_timer(int signo) {
  sigevent ev = {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = signo;
  ev.sigev_value = 77;
  s32 id = -1;
  if (sys_timer_create(CLOCK_MONOTONIC, &ev, &id))
    return -1;
  return id;
}

// The signal of a periodic timer stops it until the signal is taken; the
// dequeue restarts it and reports the periods missed as the overrun.
int periodic_child(void *) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  current->blocked = block;
  const int id = create_timer(SIGUSR1);
  CHILD_CHECK(id == 0);
  const itimerspec every_ms = {{0, 1000000}, {0, 1000000}};
  CHILD_CHECK(sys_timer_settime(id, 0, &every_ms, nullptr) == 0);
  wait_for_signal(SIGUSR1);
  // Three more periods pass while the signal waits (spinning: the stopped
  // timer raises no interrupt to end a wait).
  const ktime_t until = ktime_get() + 3 * NSEC_PER_MSEC + NSEC_PER_MSEC / 2;
  while (ktime_get() < until)
    ;
  siginfo info = {};
  CHILD_CHECK(take_signal(SIGUSR1, &info) == SIGUSR1);
  CHILD_CHECK(info.si_code == SI_TIMER && info.si_tid == id && info.si_timer_value.sival_int == 77);
  CHILD_CHECK(info.si_overrun == 3);
  CHILD_CHECK(sys_timer_getoverrun(id) == info.si_overrun);
  // Rearmed: the next period signals again.
  wait_for_signal(SIGUSR1);
  CHILD_CHECK(take_signal(SIGUSR1, &info) == SIGUSR1);
  CHILD_CHECK(info.si_overrun == 0);
  itimerspec cur = {};
  CHILD_CHECK(sys_timer_gettime(id, &cur) == 0);
  CHILD_CHECK(cur.it_interval.tv_nsec == 1000000 && cur.it_value.tv_nsec > 0);
  CHILD_CHECK(sys_timer_delete(id) == 0);
  CHILD_CHECK(sys_timer_gettime(id, &cur) == -EINVAL);
  sys_exit(0);  // a kernel thread's return would go on to user mode
}

u32 round_trips(int id, unsigned int n) {
  const itimerspec soon = {{0, 0}, {0, 100000}};
  siginfo info;
  write_c0_perfctl0((1u << 5) | 0xf);  // retired instructions, every mode
  write_c0_perfcnt0(0);
  for (unsigned int i = 0; i < n; i++) {
    (void)sys_timer_settime(id, 0, &soon, nullptr);
    wait_for_signal(SIGUSR2);
    (void)take_signal(SIGUSR2, &info);
  }
  return read_c0_perfcnt0();
}

int bench_child(void *) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  current->blocked = block;
  const int id = create_timer(SIGUSR2);
  CHILD_CHECK(id >= 0);
  // A first run takes the interrupts that fill the entropy pool, whose
  // one-time console message would land in the figure; the difference of
  // two runs drops the loop's set-up.
  (void)round_trips(id, 400);
  const u32 short_run = round_trips(id, 100);
  const u32 long_run = round_trips(id, 300);
  result.per_trip = (long_run - short_run) / 200;
  CHILD_CHECK(sys_timer_delete(id) == 0);
  sys_exit(0);
}

}  // namespace

ZAVIK_SELFTEST(posix_timer_periodic, selftest_stage::late) { return run_child(periodic_child); }

ZAVIK_SELFTEST(posix_timer_bench, selftest_stage::late) {
  if (run_child(bench_child))
    return 1;
  pr_info("timers bench: timer_settime, expiry and signal dequeue round trip %u instructions\n", result.per_trip);
  return 0;
}

}  // namespace zavik
