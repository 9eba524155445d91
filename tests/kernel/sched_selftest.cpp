// Self-tests of the scheduler on the processor: kernel threads that switch
// through wait queues and completions, the scheduling-while-atomic report,
// and the instructions one context switch costs. They run in the boot
// context, which is the idle task by then: it lets the threads run by
// calling schedule until they are done.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <zavik/completion.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched_clock.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

// Threads in storage of the tests; each ends through do_task_dead.
struct test_thread {
  task_struct task;
  int (*fn)(void *);
  void *arg;
  completion exited;
};

constexpr int MAX_THREADS = 4;
test_thread threads[MAX_THREADS];
__aligned(THREAD_SIZE) thread_union stacks[MAX_THREADS];

int thread_main(void *arg) {
  auto *t = static_cast<test_thread *>(arg);
  t->fn(t->arg);
  complete(&t->exited);
  do_task_dead();
}

task_struct *spawn(int slot, const char *name, int (*fn)(void *), void *arg) {
  test_thread *t = &threads[slot];
  t->fn = fn;
  t->arg = arg;
  init_completion(&t->exited);
  if (kernel_thread_in(&t->task, &stacks[slot], thread_main, t, CLONE_FS | CLONE_FILES) < 0)
    return nullptr;
  strlcpy(t->task.comm, name, sizeof(t->task.comm));
  return &t->task;
}

// Lets the thread end and be switched away from for the last time, then
// drops the creator's reference. The idle task (the boot context) cannot
// sleep: it runs the others by calling schedule; any other task sleeps
// until the thread has said it ends, then yields to it.
void reap(task_struct *p) {
  auto *t = container_of(p, test_thread, task);
  bool idle = current->flags & PF_IDLE;
  if (!idle)
    wait_for_completion(&t->exited);
  while (!(p->state == TASK_DEAD && p->on_rq == 0 && !task_curr(p))) {
    if (idle)
      schedule();
    else
      yield();
  }
  put_task_struct(p);
}

// Early in start-up the boot context runs with interrupts masked; the
// switches of a test unmask them. This puts the mask back at the end of the
// test's scope if it was set at its start.
class keep_irq_mask {
 public:
  keep_irq_mask() : masked_(irqs_disabled()) {}
  ~keep_irq_mask() {
    if (masked_)
      local_irq_disable();
  }
  keep_irq_mask(const keep_irq_mask &) = delete;
  keep_irq_mask &operator=(const keep_irq_mask &) = delete;

 private:
  bool masked_;
};

// ---- Two threads waking each other through wait queues ---------------------

// Retired instructions, from performance counter 0 counting event 1 in
// every mode.
inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

struct ping_pong {
  wait_queue_head wq[2];
  volatile int turn;
  int rounds;
  int done[2];
  int order_errors;
  // The switch from one thread's schedule to the other's return from it.
  bool timing;
  u32 switch_start;
  u32 switch_insns;
  u32 switches_timed;
};

// Waits for its turn as wait_event does, timing the switches, then hands
// the turn over.
template <int Me>
int ping_pong_thread(void *arg) {
  auto *pp = static_cast<ping_pong *>(arg);
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  for (int i = 0; i < pp->rounds; i++) {
    for (;;) {
      (void)prepare_to_wait_event(&pp->wq[Me], &wait, TASK_UNINTERRUPTIBLE);
      if (pp->turn == Me)
        break;
      pp->timing = true;
      pp->switch_start = perf_read();
      schedule();
      u32 end = perf_read();
      if (pp->timing) {
        pp->switch_insns += end - pp->switch_start;
        pp->switches_timed++;
        pp->timing = false;
      }
    }
    finish_wait(&pp->wq[Me], &wait);
    if (pp->turn != Me)
      pp->order_errors++;
    pp->done[Me]++;
    pp->turn = 1 - Me;
    wake_up(&pp->wq[1 - Me]);
  }
  // The other thread's last return from schedule comes from this exit.
  pp->timing = false;
  return 0;
}

ping_pong pp;

struct switch_cost {
  u32 per_switch;   // one thread's schedule to the other's return from it
  u32 per_handover; // the pair's whole run over its switches
};

int run_ping_pong(int rounds, switch_cost *cost) {
  keep_irq_mask keep;
  init_waitqueue_head(&pp.wq[0]);
  init_waitqueue_head(&pp.wq[1]);
  pp.turn = 0;
  pp.rounds = rounds;
  pp.done[0] = pp.done[1] = 0;
  pp.order_errors = 0;
  pp.timing = false;
  pp.switch_insns = pp.switches_timed = 0;
  unsigned long long switches = nr_context_switches();
  task_struct *a = spawn(0, "ping", ping_pong_thread<0>, &pp);
  task_struct *b = spawn(1, "pong", ping_pong_thread<1>, &pp);
  SELFTEST_CHECK(a && b);
  perf_start();
  u32 start = perf_read();
  // Both threads are runnable now; the idle task runs again only when both
  // have ended or sleep.
  schedule();
  u32 insns = perf_read() - start;
  reap(a);
  reap(b);
  SELFTEST_CHECK_EQ(pp.done[0], rounds);
  SELFTEST_CHECK_EQ(pp.done[1], rounds);
  SELFTEST_CHECK_EQ(pp.order_errors, 0);
  // Every hand-over is a switch, plus those into and out of the pair.
  unsigned long long made = nr_context_switches() - switches;
  SELFTEST_CHECK(made >= 2ULL * rounds);
  SELFTEST_CHECK(made <= 2ULL * rounds + 8);
  SELFTEST_CHECK(pp.switches_timed >= 2u * static_cast<u32>(rounds) - 2);
  if (cost) {
    cost->per_switch = pp.switch_insns / pp.switches_timed;
    cost->per_handover = insns / static_cast<u32>(made);
  }
  return 0;
}

ZAVIK_SELFTEST(sched_switch, selftest_stage::early) {
  SELFTEST_CHECK(current == idle_task(0));
  SELFTEST_CHECK(current->flags & PF_IDLE);
  if (run_ping_pong(50, nullptr))
    return 1;
  // The threads are gone from the run queue.
  SELFTEST_CHECK_EQ(nr_running(), 0);
  SELFTEST_CHECK(idle_cpu(0));
  return 0;
}

// Instructions per context switch of two threads waking each other through
// wait queues: from one thread's call of schedule to the other's return from
// it, and the whole hand-over (wake-up, sleep and switch) per switch. It runs
// with the clock source's scheduler clock, as the system does.
ZAVIK_SELFTEST(sched_switch_bench, selftest_stage::irqs_on) {
  switch_cost cost = {};
  if (run_ping_pong(1000, &cost))
    return 1;
  printk(KERN_INFO "sched bench: context switch between threads waking each other %u instructions (budget 600)\n",
         cost.per_switch);
  printk(KERN_INFO "sched bench: hand-over through a wait queue (wake-up, sleep, switch) %u instructions\n",
         cost.per_handover);
  return 0;
}

// ---- Completions -------------------------------------------------------------

struct completion_case {
  completion go;
  completion done;
  int woke;
};

int completion_waiter(void *arg) {
  auto *c = static_cast<completion_case *>(arg);
  wait_for_completion(&c->go);
  c->woke++;
  complete(&c->done);
  return 0;
}

completion_case cc;

ZAVIK_SELFTEST(sched_completion, selftest_stage::early) {
  keep_irq_mask keep;
  init_completion(&cc.go);
  init_completion(&cc.done);
  cc.woke = 0;
  task_struct *w[3];
  for (int i = 0; i < 3; i++) {
    w[i] = spawn(i, "waiter", completion_waiter, &cc);
    SELFTEST_CHECK(w[i]);
  }
  // Let them all block on the completion.
  while (nr_running())
    schedule();
  SELFTEST_CHECK_EQ(cc.woke, 0);
  for (int i = 0; i < 3; i++)
    SELFTEST_CHECK_EQ(w[i]->state, TASK_UNINTERRUPTIBLE);

  // One complete lets exactly one waiter through.
  complete(&cc.go);
  while (nr_running())
    schedule();
  SELFTEST_CHECK_EQ(cc.woke, 1);
  SELFTEST_CHECK_EQ(cc.go.done, 0);
  SELFTEST_CHECK(try_wait_for_completion(&cc.done));

  // complete_all releases the rest and stays completed.
  complete_all(&cc.go);
  SELFTEST_CHECK_EQ(cc.go.done, U32_MAX);
  for (int i = 0; i < 3; i++)
    reap(w[i]);
  SELFTEST_CHECK_EQ(cc.woke, 3);
  SELFTEST_CHECK_EQ(cc.go.done, U32_MAX);
  SELFTEST_CHECK(try_wait_for_completion(&cc.go));
  SELFTEST_CHECK_EQ(cc.go.done, U32_MAX);
  return 0;
}

// ---- Scheduling while atomic -------------------------------------------------

DECLARE_WAIT_QUEUE_HEAD(atomic_wq);
volatile bool atomic_go;
u32 count_after;

int atomic_sleeper(void *) {
  task_thread_info(current)->preempt_count = 1;
  wait_event(atomic_wq, atomic_go);
  count_after = task_thread_info(current)->preempt_count;
  return 0;
}

// Sleeping with a non-zero nesting word is reported, and then allowed with
// the word cleared.
ZAVIK_SELFTEST(sched_atomic, selftest_stage::early) {
  keep_irq_mask keep;
  task_struct *p = spawn(0, "atomic-sleeper", atomic_sleeper, nullptr);
  SELFTEST_CHECK(p);
  count_after = 0xdead;
  while (nr_running())
    schedule();
  atomic_go = true;
  wake_up(&atomic_wq);
  reap(p);
  SELFTEST_CHECK_EQ(count_after, 0);
  SELFTEST_CHECK(test_taint(TAINT_WARN));
  return 0;
}

// ---- Sleeping and signals --------------------------------------------------------

struct sleep_rules {
  volatile int phase;
  volatile bool woken_by_boot;
  bool interruptible_ran_on, killable_slept, killed_ran_on, cond_resched_kept_state;
};

int sleep_rules_thread(void *arg) {
  auto *r = static_cast<sleep_rules *>(arg);
  task_struct *me = current;
  // A signal ends an interruptible sleep before it starts.
  set_tsk_thread_flag(me, TIF_SIGPENDING);
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  r->interruptible_ran_on = me->state == TASK_RUNNING && me->on_rq == TASK_ON_RQ_QUEUED;
  // A killable sleep ignores a signal that is not SIGKILL.
  r->phase = 1;
  set_current_state(TASK_KILLABLE);
  schedule();
  r->killable_slept = r->woken_by_boot;
  // With SIGKILL pending it does not sleep.
  me->pending.signal.sig[0] |= 1UL << (SIGKILL - 1);
  set_current_state(TASK_KILLABLE);
  schedule();
  r->killed_ran_on = me->state == TASK_RUNNING;
  me->pending.signal.sig[0] &= ~(1UL << (SIGKILL - 1));
  clear_tsk_thread_flag(me, TIF_SIGPENDING);
  // cond_resched gives the processor away but does not put the task to sleep.
  set_current_state(TASK_UNINTERRUPTIBLE);
  set_tsk_need_resched(me);
  cond_resched();
  r->cond_resched_kept_state = me->state == TASK_UNINTERRUPTIBLE && me->on_rq == TASK_ON_RQ_QUEUED;
  __set_current_state(TASK_RUNNING);
  return 0;
}

ZAVIK_SELFTEST(sched_sleep_signals, selftest_stage::early) {
  keep_irq_mask keep;
  static sleep_rules r;
  task_struct *p = spawn(0, "sleeper", sleep_rules_thread, &r);
  SELFTEST_CHECK(p);
  // Until it sleeps killably.
  while (!(r.phase == 1 && p->on_rq == 0))
    schedule();
  SELFTEST_CHECK_EQ(p->state, TASK_KILLABLE);
  r.woken_by_boot = true;
  SELFTEST_CHECK_EQ(wake_up_state(p, TASK_INTERRUPTIBLE), 0);
  SELFTEST_CHECK_EQ(wake_up_process(p), 1);
  reap(p);
  SELFTEST_CHECK(r.interruptible_ran_on);
  SELFTEST_CHECK(r.killable_slept);
  SELFTEST_CHECK(r.killed_ran_on);
  SELFTEST_CHECK(r.cond_resched_kept_state);
  return 0;
}

// ---- Thread records ------------------------------------------------------------

// A new program's frame: user mode without coprocessors or FR, the entry and
// stack given, no floating-point context; the floating-point mode is fixed.
ZAVIK_SELFTEST(thread_start, selftest_stage::early) {
  pt_regs regs = {};
  regs.cp0_status = 0xffffffff;
  current->flags |= PF_USED_MATH;
  start_thread(&regs, 0x00400000, 0x7fff0000);
  SELFTEST_CHECK_EQ(regs.cp0_status, 0xcbfffff7);
  SELFTEST_CHECK_EQ(regs.cp0_epc, 0x00400000);
  SELFTEST_CHECK_EQ(regs.regs[29], 0x7fff0000);
  SELFTEST_CHECK(!(current->flags & PF_USED_MATH));
  SELFTEST_CHECK_EQ(current->thread.bd_emu_frame, BD_EMUFRAME_NONE);

  int mode = mips_get_process_fp_mode(current);
  SELFTEST_CHECK_EQ(mips_set_process_fp_mode(current, mode), 0);
  SELFTEST_CHECK_EQ(mips_set_process_fp_mode(current, mode ^ 1), -EOPNOTSUPP);
  SELFTEST_CHECK(init_fp_ctx(current));
  SELFTEST_CHECK_EQ(current->thread.fpu.fpr[31], ~0ULL);
  SELFTEST_CHECK(!init_fp_ctx(current));
  current->flags &= ~PF_USED_MATH;
  return 0;
}

// ---- With the tick -----------------------------------------------------------

// A processor-bound thread: runs until the deadline, giving way only where
// the tick asked for it.
struct hog {
  u64 end_ns;
};

int hog_thread(void *arg) {
  auto *h = static_cast<hog *>(arg);
  while (sched_clock() < h->end_ns)
    cond_resched();
  return 0;
}

// Runs two hogs at the nice values for ms milliseconds; their processor
// times in ns.
int run_hogs(int nice_a, int nice_b, unsigned ms, u64 *a_ns, u64 *b_ns) {
  static hog h;
  h.end_ns = sched_clock() + ms * 1000000ULL;
  task_struct *a = spawn(0, "hog-a", hog_thread, &h);
  task_struct *b = spawn(1, "hog-b", hog_thread, &h);
  SELFTEST_CHECK(a && b);
  set_user_nice(a, nice_a);
  set_user_nice(b, nice_b);
  reap(a);
  reap(b);
  *a_ns = a->se.sum_exec_runtime;
  *b_ns = b->se.sum_exec_runtime;
  return 0;
}

// Two equal threads share the processor evenly; a nice-5 thread gets about
// a third of a nice-0 one's share (weights 335 and 1024).
ZAVIK_SELFTEST(sched_fair_share, selftest_stage::irqs_on) {
  u64 a = 0, b = 0;
  if (run_hogs(0, 0, 2000, &a, &b))
    return 1;
  u64 total = a + b;
  SELFTEST_CHECK(total > 1900000000ULL);
  // Each within 5% of half.
  SELFTEST_CHECK(a * 1000 >= total * 475 && a * 1000 <= total * 525);
  if (run_hogs(0, 5, 1000, &a, &b))
    return 1;
  // 335 / 1024 is 0.327.
  SELFTEST_CHECK(b * 100 >= a * 28 && b * 100 <= a * 38);
  return 0;
}

struct timeout_case {
  completion c;
  unsigned long timed_out;
  unsigned long completed;
};

int timeout_waiter(void *arg) {
  auto *t = static_cast<timeout_case *>(arg);
  t->timed_out = wait_for_completion_timeout(&t->c, 5);
  t->completed = wait_for_completion_timeout(&t->c, 100);
  return 0;
}

int timeout_completer(void *arg) {
  auto *t = static_cast<timeout_case *>(arg);
  schedule_timeout_uninterruptible(10);
  complete(&t->c);
  return 0;
}

// A timed wait ends with 0 when nobody completes, with the ticks left
// otherwise.
ZAVIK_SELFTEST(sched_timeout, selftest_stage::irqs_on) {
  static timeout_case t;
  init_completion(&t.c);
  t.timed_out = t.completed = 12345;
  task_struct *w = spawn(0, "timed-waiter", timeout_waiter, &t);
  task_struct *c = spawn(1, "completer", timeout_completer, &t);
  SELFTEST_CHECK(w && c);
  unsigned long start = jiffies;
  reap(w);
  reap(c);
  unsigned long ticks = jiffies - start;
  SELFTEST_CHECK_EQ(t.timed_out, 0);
  // Completed after 10 of the 100 ticks, the 5 of the first wait before.
  SELFTEST_CHECK(t.completed >= 90 && t.completed <= 96);
  SELFTEST_CHECK(ticks >= 10 && ticks <= 12);
  return 0;
}

struct idle_injection {
  unsigned long ticks;
  u32 insns;
  bool idle_after;
};

int idle_injector(void *arg) {
  auto *r = static_cast<idle_injection *>(arg);
  task_struct *me = current;
  // Only the fields play_idle checks: the real-time class is not built.
  me->policy = SCHED_FIFO;
  me->flags |= PF_NO_SETAFFINITY;
  unsigned long start = jiffies;
  u32 insns_start = perf_read();
  play_idle(50);
  r->insns = perf_read() - insns_start;
  r->ticks = jiffies - start;
  r->idle_after = me->flags & PF_IDLE;
  me->policy = SCHED_NORMAL;
  return 0;
}

// A thread injecting idle time runs the idle loop for its duration, which
// waits in the processor's wait instruction between ticks (spinning would
// retire millions of instructions a tick), and is an ordinary thread again
// afterwards.
ZAVIK_SELFTEST(sched_play_idle, selftest_stage::irqs_on) {
  static idle_injection r;
  perf_start();
  task_struct *p = spawn(0, "idle-inject", idle_injector, &r);
  SELFTEST_CHECK(p);
  reap(p);
  SELFTEST_CHECK(r.ticks >= 5 && r.ticks <= 7);
  SELFTEST_CHECK(!r.idle_after);
  SELFTEST_CHECK(r.insns < 100000 * r.ticks);
  return 0;
}

}  // namespace
}  // namespace zavik
