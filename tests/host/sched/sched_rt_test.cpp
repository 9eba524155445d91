// The real-time and deadline classes, deadline admission, priority
// inheritance through chains of rt_mutexes, and the decoding of
// FUTEX_WAKE_OP's operation, on the host. Tasks are records with stacks;
// blocking on an rt_mutex is done for them with the proxy calls, which queue
// a task's waiter without sleeping.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include <host/kservices.h>
#include <host/printk.h>
#include <zavik/errno.h>
#include <zavik/futex.h>
#include <zavik/rtmutex.h>

#include "kernel/sched/sched.h"

namespace zavik {
namespace host {
extern bool sched_all_capable;  // support.cpp: capable() answers true
}
namespace {

struct fake_task {
  task_struct t;
  thread_union stack;
};

class SchedRt : public ::testing::Test {
 protected:
  std::vector<std::unique_ptr<fake_task>> tasks_;
  rq *rq_ = &runqueue;
  task_struct *idle_ = nullptr;

  void SetUp() override {
    sysctl_sched_rt_runtime = 950000;
    sysctl_sched_rt_period = 1000000;
    max_lock_depth = 1024;
    memset(&runqueue, 0, sizeof(runqueue));
    init_cfs_rq(&rq_->cfs);
    init_rt_rq(&rq_->rt);
    init_dl_rq(&rq_->dl);
    init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
    rq_->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
    host::sched_clock_ns = 1000000;
    sched_clock_init();
    tasks_.clear();
    make_tasks(8);
    idle_ = task(0);
    init_idle(idle_, 0);
    host::reset_printk();
  }

  void make_tasks(int n) {
    for (int i = static_cast<int>(tasks_.size()); i < n; i++) {
      auto ft = std::make_unique<fake_task>();
      memset(ft.get(), 0, sizeof(*ft));
      task_struct *t = &ft->t;
      t->stack = &ft->stack;
      ft->stack.info.task = t;
      t->prio = t->static_prio = t->normal_prio = DEFAULT_PRIO;
      t->policy = SCHED_NORMAL;
      t->sched_class = &fair_sched_class;
      atomic_set(&t->usage, 2);
      INIT_LIST_HEAD(&t->pending.list);
      INIT_LIST_HEAD(&t->tasks);
      t->pi_waiters = RB_ROOT_CACHED;
      snprintf(t->comm, sizeof(t->comm), "t%d", i);
      t->pid = i;
      set_load_weight(t);
      tasks_.push_back(std::move(ft));
    }
  }

  task_struct *task(int i) { return &tasks_[static_cast<size_t>(i)]->t; }

  void start(task_struct *p) {
    ASSERT_EQ(sched_fork(p), 0);
    wake_up_new_task(p);
  }

  void set_rt(task_struct *p, unsigned policy, int prio) {
    sched_param param = {.sched_priority = prio};
    ASSERT_EQ(sched_setscheduler_nocheck(p, static_cast<int>(policy), &param), 0);
  }

  // __schedule's walk over the classes, without the register switch.
  task_struct *pick() {
    task_struct *prev = rq_->curr;
    task_struct *next = nullptr;
    for (const sched_class *cls = sched_class_highest; cls && !next; cls = cls->next)
      next = cls->pick_next_task(rq_, prev, nullptr);
    clear_tsk_need_resched(prev);
    rq_->curr = next;
    return next;
  }

  void tick(u64 ns = 10000000) {
    host::sched_clock_ns += ns;
    update_rq_clock(rq_);
    rq_->curr->sched_class->task_tick(rq_, rq_->curr, 0);
  }

  bool need_resched() { return test_tsk_need_resched(rq_->curr); }
};

// Equal SCHED_RR tasks take turns every slice; equal SCHED_FIFO tasks do
// not; a more important task preempts at once, an equal one waits.
TEST_F(SchedRt, RoundRobinSlicesAndFifoOrder) {
  for (int i = 1; i <= 2; i++) {
    start(task(i));
    set_rt(task(i), SCHED_RR, 10);
  }
  ASSERT_EQ(pick(), task(1));
  for (int round = 0; round < 4; round++) {
    task_struct *running = rq_->curr;
    for (int t = 0; t < 9; t++) {
      tick();
      EXPECT_FALSE(need_resched()) << "round " << round << " tick " << t;
    }
    tick();
    EXPECT_TRUE(need_resched()) << "round " << round;
    EXPECT_NE(pick(), running);
  }

  for (int i = 3; i <= 4; i++) {
    start(task(i));
    set_rt(task(i), SCHED_FIFO, 20);
  }
  ASSERT_EQ(pick(), task(3));
  for (int t = 0; t < 30; t++)
    tick();
  EXPECT_EQ(pick(), task(3));
  // Equal priority: no preemption; higher: at once.
  start(task(5));
  set_rt(task(5), SCHED_FIFO, 20);
  EXPECT_FALSE(need_resched());
  start(task(6));
  set_rt(task(6), SCHED_FIFO, 21);
  EXPECT_TRUE(need_resched());
  EXPECT_EQ(pick(), task(6));
}

// A SCHED_RR task alone at its priority keeps the processor at the end of
// its slice, which is refilled.
TEST_F(SchedRt, LoneRoundRobinTaskKeepsRunning) {
  start(task(1));
  set_rt(task(1), SCHED_RR, 10);
  ASSERT_EQ(pick(), task(1));
  for (int t = 0; t < 25; t++) {
    tick();
    EXPECT_FALSE(need_resched());
  }
  EXPECT_EQ(task(1)->rt.time_slice, 5u);
}

// The class is throttled once it used 950 ms of its period: a fair task
// runs, the message is printed once, and the period refill shows it again.
TEST_F(SchedRt, ThrottlingHidesTheClassUntilTheRefill) {
  start(task(1));
  start(task(2));
  set_rt(task(2), SCHED_FIFO, 50);
  ASSERT_EQ(pick(), task(2));
  for (int t = 0; t < 95; t++)
    tick();
  EXPECT_FALSE(rq_->rt.rt_throttled);
  tick();
  EXPECT_TRUE(rq_->rt.rt_throttled);
  EXPECT_EQ(pick(), task(1));
  EXPECT_NE(strstr(host::printk_messages.text, "sched: RT throttling activated\n"), nullptr);
  // The period timer's handler, as the timer runs it at the period's end.
  hrtimer *timer = &def_rt_bandwidth.rt_period_timer;
  ASSERT_TRUE(def_rt_bandwidth.rt_period_active);
  ASSERT_TRUE(hrtimer_active(timer));
  host::sched_clock_ns = static_cast<u64>(timer->node.expires) + 1000000000ULL;
  timer->state = HRTIMER_STATE_INACTIVE;
  EXPECT_EQ(timer->function(timer), HRTIMER_RESTART);
  EXPECT_FALSE(rq_->rt.rt_throttled);
  EXPECT_TRUE(test_tsk_need_resched(rq_->curr));
  EXPECT_EQ(pick(), task(2));
  // Throttled again after another 950 ms, without a second message.
  host::reset_printk();
  for (int t = 0; t < 100 && !rq_->rt.rt_throttled; t++)
    tick();
  EXPECT_TRUE(rq_->rt.rt_throttled);
  EXPECT_EQ(strstr(host::printk_messages.text, "RT throttling"), nullptr);
}

TEST_F(SchedRt, CheckParamDl) {
  struct {
    u64 runtime, deadline, period;
    bool ok;
  } cases[] = {
      {1000, 100000, 100000, false},             // run time below 1024 ns
      {1024, 100000, 100000, true},
      {10000000, 0, 0, false},                   // deadline 0
      {20000, 10000, 0, false},                  // run time above the deadline
      {10000, 20000, 15000, false},              // period below the deadline
      {10000, 20000, 0, true},                   // period 0: taken as the deadline
      {10000, 1ULL << 63, 0, false},             // bit 63
      {10000, 20000, (1ULL << 63) | 30000, false},
  };
  for (const auto &c : cases) {
    sched_attr attr = {};
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = c.runtime;
    attr.sched_deadline = c.deadline;
    attr.sched_period = c.period;
    EXPECT_EQ(__checkparam_dl(&attr), c.ok) << c.runtime << "/" << c.deadline << "/" << c.period;
  }
  sched_attr attr = {};
  attr.sched_runtime = 10000;
  attr.sched_deadline = 20000;
  __setparam_dl(task(1), &attr);
  EXPECT_EQ(task(1)->dl.dl_period, 20000u);
  EXPECT_EQ(task(1)->dl.dl_bw, 1u << 19);
}

// Tasks of 30% each against the 95% share: the fourth is refused; the share
// cannot drop below what was admitted; unlimited admits all.
TEST_F(SchedRt, DeadlineAdmission) {
  sched_attr attr = {};
  attr.sched_runtime = 30000000;
  attr.sched_deadline = 100000000;
  int results[4];
  for (int i = 0; i < 4; i++)
    results[i] = sched_dl_overflow(task(i + 1), SCHED_DEADLINE, &attr);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(results[3], -1);
  u64 bw30 = to_ratio(100000000, 30000000);
  EXPECT_EQ(rq_->dl.dl_bw.total_bw, 3 * bw30);
  EXPECT_EQ(rq_->dl.extra_bw, to_ratio(1000000, 950000) - 3 * bw30);

  sysctl_sched_rt_runtime = 800000;
  EXPECT_EQ(sched_dl_global_validate(), -EBUSY);
  sysctl_sched_rt_runtime = 950000;

  sysctl_sched_rt_runtime = -1;
  sched_dl_do_global();
  EXPECT_EQ(rq_->dl.dl_bw.bw, ~0ULL);
  EXPECT_EQ(rq_->dl.bw_ratio, 1u << 8);
  EXPECT_EQ(sched_dl_overflow(task(4), SCHED_DEADLINE, &attr), 0);
  EXPECT_EQ(sched_dl_overflow(task(5), SCHED_DEADLINE, &attr), 0);
}

// Priority inheritance along a chain: P owns L1 and waits on L2 owned by Q,
// which waits on L3 owned by R; a real-time task blocking on L1 boosts all
// three, and its leaving lets them go back.
TEST_F(SchedRt, ChainOfThreeIsBoostedAndRestored) {
  task_struct *P = task(1), *Q = task(2), *R = task(3), *H = task(4);
  set_rt(H, SCHED_FIFO, 90);
  rt_mutex L1, L2, L3;
  rt_mutex_init_proxy_locked(&L1, P);
  rt_mutex_init_proxy_locked(&L2, Q);
  rt_mutex_init_proxy_locked(&L3, R);
  rt_mutex_waiter wQ, wP, wH;
  rt_mutex_init_waiter(&wQ);
  rt_mutex_init_waiter(&wP);
  rt_mutex_init_waiter(&wH);
  EXPECT_EQ(rt_mutex_start_proxy_lock(&L3, &wQ, Q), 0);
  EXPECT_EQ(rt_mutex_start_proxy_lock(&L2, &wP, P), 0);
  EXPECT_EQ(R->prio, DEFAULT_PRIO);
  EXPECT_EQ(rt_mutex_start_proxy_lock(&L1, &wH, H), 0);
  EXPECT_EQ(H->prio, 9);
  EXPECT_EQ(P->prio, 9);
  EXPECT_EQ(Q->prio, 9);
  EXPECT_EQ(R->prio, 9);
  EXPECT_EQ(R->sched_class, &rt_sched_class);
  EXPECT_EQ(L1.owner, reinterpret_cast<unsigned long>(P) | RT_MUTEX_HAS_WAITERS);
  EXPECT_EQ(rt_mutex_next_owner(&L1), H);

  // H gives up (as after a signal): removing its waiter walks the chain back.
  rq_->curr = H;
  EXPECT_TRUE(rt_mutex_cleanup_proxy_lock(&L1, &wH));
  EXPECT_EQ(P->prio, DEFAULT_PRIO);
  EXPECT_EQ(Q->prio, DEFAULT_PRIO);
  EXPECT_EQ(R->prio, DEFAULT_PRIO);
  EXPECT_EQ(R->sched_class, &fair_sched_class);
  EXPECT_EQ(L1.owner, reinterpret_cast<unsigned long>(P));
}

// Lowering a boosted task's own policy keeps it at its waiter's priority.
TEST_F(SchedRt, BoostSurvivesAPolicyChange) {
  task_struct *owner = task(1), *waiter = task(2);
  set_rt(owner, SCHED_FIFO, 10);
  set_rt(waiter, SCHED_FIFO, 60);
  rt_mutex lock;
  rt_mutex_init_proxy_locked(&lock, owner);
  rt_mutex_waiter w;
  rt_mutex_init_waiter(&w);
  ASSERT_EQ(rt_mutex_start_proxy_lock(&lock, &w, waiter), 0);
  EXPECT_EQ(owner->prio, 39);
  set_rt(owner, SCHED_FIFO, 5);
  EXPECT_EQ(owner->normal_prio, 94);
  EXPECT_EQ(owner->prio, 39);
  sched_param normal = {.sched_priority = 0};
  ASSERT_EQ(sched_setscheduler_nocheck(owner, SCHED_NORMAL, &normal), 0);
  EXPECT_EQ(owner->prio, 39);
  EXPECT_EQ(owner->sched_class, &rt_sched_class);
}

// Two tasks each owning one lock and blocking on the other's: the second
// to block gets -EDEADLK and is not left queued.
TEST_F(SchedRt, CrossedLocksAreADeadlock) {
  task_struct *A = task(1), *B = task(2);
  set_rt(B, SCHED_FIFO, 30);
  rt_mutex LA, LB;
  rt_mutex_init_proxy_locked(&LA, A);
  rt_mutex_init_proxy_locked(&LB, B);
  rt_mutex_waiter wA, wB;
  rt_mutex_init_waiter(&wA);
  rt_mutex_init_waiter(&wB);
  EXPECT_EQ(rt_mutex_start_proxy_lock(&LB, &wA, A), 0);
  EXPECT_EQ(rt_mutex_start_proxy_lock(&LA, &wB, B), -EDEADLK);
  EXPECT_EQ(B->pi_blocked_on, nullptr);
  EXPECT_EQ(rt_mutex_next_owner(&LA), nullptr);
  EXPECT_EQ(LA.owner, reinterpret_cast<unsigned long>(A));
  EXPECT_EQ(A->prio, DEFAULT_PRIO);
  // Locking a lock one owns.
  rt_mutex_waiter wA2;
  rt_mutex_init_waiter(&wA2);
  EXPECT_EQ(rt_mutex_start_proxy_lock(&LA, &wA2, A), -EDEADLK);
}

// A chain longer than max_lock_depth is refused with one warning per limit.
TEST_F(SchedRt, ChainDepthLimit) {
  constexpr int chain = 1100;
  make_tasks(chain + 3);
  std::vector<rt_mutex> locks(chain);
  std::vector<rt_mutex_waiter> waiters(chain + 2);
  for (int i = 0; i < chain; i++)
    rt_mutex_init_proxy_locked(&locks[static_cast<size_t>(i)], task(i + 1));
  // Task i + 1 owns lock i and waits on lock i + 1; built from the near
  // end, so that no owner is blocked yet when a waiter arrives.
  for (int i = 0; i <= chain - 2; i++) {
    rt_mutex_init_waiter(&waiters[static_cast<size_t>(i)]);
    ASSERT_EQ(rt_mutex_start_proxy_lock(&locks[static_cast<size_t>(i + 1)], &waiters[static_cast<size_t>(i)], task(i + 1)), 0);
  }
  task_struct *top = task(chain + 1), *again = task(chain + 2);
  set_rt(top, SCHED_FIFO, 50);
  set_rt(again, SCHED_FIFO, 60);
  rt_mutex_waiter &wt = waiters[chain - 1], &wa = waiters[chain];
  rt_mutex_init_waiter(&wt);
  EXPECT_EQ(rt_mutex_start_proxy_lock(&locks[0], &wt, top), -EDEADLK);
  EXPECT_NE(strstr(host::printk_messages.text, "Maximum lock depth 1024 reached task: t1101 (1101)\n"), nullptr);
  host::reset_printk();
  rt_mutex_init_waiter(&wa);
  EXPECT_EQ(rt_mutex_start_proxy_lock(&locks[0], &wa, again), -EDEADLK);
  EXPECT_EQ(strstr(host::printk_messages.text, "Maximum lock depth"), nullptr);
  max_lock_depth = 2000;
  rt_mutex_init_waiter(&wa);
  EXPECT_EQ(rt_mutex_start_proxy_lock(&locks[0], &wa, again), 0);
  EXPECT_EQ(task(chain)->prio, again->prio);
  max_lock_depth = 1024;
}

class SchedDl : public SchedRt {
 protected:
  void TearDown() override { host::sched_all_capable = false; }

  // Makes p a deadline task of runtime/deadline/period ms, as a privileged
  // sched_setattr does.
  void set_dl(task_struct *p, u64 runtime_ms, u64 deadline_ms, u64 period_ms, u64 flags = 0) {
    host::sched_all_capable = true;
    sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_flags = flags;
    attr.sched_runtime = runtime_ms * 1000000;
    attr.sched_deadline = deadline_ms * 1000000;
    attr.sched_period = period_ms * 1000000;
    ASSERT_EQ(sched_setattr(p, &attr), 0);
    host::sched_all_capable = false;
  }

  // The timer's handler, as the timer runs it at its expiry.
  void fire(hrtimer *timer) {
    ASSERT_TRUE(hrtimer_active(timer));
    host::sched_clock_ns = static_cast<u64>(timer->node.expires);
    timer->state = HRTIMER_STATE_INACTIVE;
    EXPECT_EQ(timer->function(timer), HRTIMER_NORESTART);
  }
};

// 10 ms every 100 ms: the budget runs out, the task is throttled until the
// replenishment timer at the next period, which moves its deadline on.
TEST_F(SchedDl, ThrottledAndReplenishedEachPeriod) {
  task_struct *p = task(1);
  start(task(2));  // a fair task to run meanwhile
  start(p);
  set_dl(p, 10, 100, 100);
  EXPECT_EQ(p->sched_class, &dl_sched_class);
  EXPECT_EQ(p->prio, -1);
  ASSERT_EQ(pick(), p);
  u64 first_deadline = p->dl.deadline;
  for (int t = 0; t < 3; t++) {
    tick(3000000);
    EXPECT_FALSE(p->dl.dl_throttled);
  }
  tick(1000000);  // 1 ms more: 10 ms used
  EXPECT_TRUE(p->dl.dl_throttled);
  EXPECT_TRUE(need_resched());
  EXPECT_EQ(pick(), task(2));
  EXPECT_EQ(static_cast<u64>(p->dl.dl_timer.node.expires), first_deadline);
  fire(&p->dl.dl_timer);
  EXPECT_FALSE(p->dl.dl_throttled);
  EXPECT_EQ(p->dl.deadline, first_deadline + 100000000);
  EXPECT_EQ(p->dl.runtime, 10000000);
  EXPECT_TRUE(need_resched());
  EXPECT_EQ(pick(), p);
  // The admitted bandwidth stays with the task.
  EXPECT_EQ(rq_->dl.dl_bw.total_bw, to_ratio(100000000, 10000000));
}

// A blocked deadline task keeps its bandwidth active until its zero-lag
// time: deadline - runtime * period / budget.
TEST_F(SchedDl, BlockedTaskKeepsBandwidthUntilZeroLag) {
  task_struct *p = task(1);
  start(p);
  set_dl(p, 10, 100, 100);
  ASSERT_EQ(pick(), p);
  u64 bw = to_ratio(100000000, 10000000);
  EXPECT_EQ(rq_->dl.running_bw, bw);
  tick(5000000);  // 5 ms used, 5 ms left
  u64 deadline = p->dl.deadline;
  p->state = TASK_INTERRUPTIBLE;
  deactivate_task(rq_, p, DEQUEUE_SLEEP);
  p->on_rq = 0;
  EXPECT_TRUE(p->dl.dl_non_contending);
  EXPECT_EQ(rq_->dl.running_bw, bw);
  hrtimer *zero_lag = &p->dl.inactive_timer;
  ASSERT_TRUE(hrtimer_active(zero_lag));
  EXPECT_EQ(static_cast<u64>(zero_lag->node.expires), deadline - 50000000);
  EXPECT_EQ(rq_->dl.running_bw, bw);
  fire(zero_lag);
  EXPECT_FALSE(p->dl.dl_non_contending);
  EXPECT_EQ(rq_->dl.running_bw, 0u);
  EXPECT_EQ(rq_->dl.this_bw, bw);
}

// Woken with budget left but too little time for it: a new instance from
// now; a constrained task keeps its deadline with the budget trimmed to its
// density times the time left.
TEST_F(SchedDl, WakeUpRenewsOrTrimsTheInstance) {
  struct {
    u64 deadline_ms, period_ms;
    bool renewed;
  } cases[] = {{100, 100, true}, {50, 100, false}};
  for (const auto &c : cases) {
    SetUp();
    // Well after boot, so that the first instance's (zero) deadline is long
    // past its period too.
    host::sched_clock_ns = 10000000000ULL;
    update_rq_clock(rq_);
    task_struct *p = task(1);
    start(p);
    set_dl(p, 10, c.deadline_ms, c.period_ms);
    ASSERT_EQ(pick(), p);
    tick(1000000);  // 9 ms of budget left
    p->state = TASK_INTERRUPTIBLE;
    deactivate_task(rq_, p, DEQUEUE_SLEEP);
    p->on_rq = 0;
    rq_->curr = idle_;
    u64 deadline = p->dl.deadline;
    // Woken 5 ms before the deadline: 9 ms do not fit.
    host::sched_clock_ns = deadline - 5000000;
    ASSERT_EQ(try_to_wake_up(p, TASK_NORMAL, 0), 1);
    if (c.renewed) {
      EXPECT_EQ(p->dl.deadline, host::sched_clock_ns + 100000000);
      EXPECT_EQ(p->dl.runtime, 10000000);
    } else {
      EXPECT_EQ(p->dl.deadline, deadline);
      EXPECT_EQ(static_cast<u64>(p->dl.runtime), (p->dl.dl_density * 5000000) >> 20);
    }
  }
}

// Reclaiming alone with 10%: charged at the active share, which is all the
// processor less the unadmitted share, so less than the time run.
TEST_F(SchedDl, ReclaimingChargesLessThanTheTimeRun) {
  task_struct *p = task(1);
  start(p);
  set_dl(p, 10, 100, 100, SCHED_FLAG_RECLAIM);
  ASSERT_EQ(pick(), p);
  s64 before = p->dl.runtime;
  tick(1000000);
  u64 u_act = (1ULL << 20) - rq_->dl.extra_bw;
  EXPECT_EQ(static_cast<u64>(before - p->dl.runtime), (1000000ULL * u_act) >> 20);
  EXPECT_LT(before - p->dl.runtime, 1000000);
}

TEST(FutexWakeOp, Decoding) {
  struct {
    u32 encoded;
    u32 oldval;
    u32 newval;
    int cmp;  // comparison result
  } cases[] = {
      // op set 5, compare eq 7: old 7 holds.
      {(0u << 28) | (0u << 24) | (5u << 12) | 7u, 7, 5, 1},
      // add -1 (12-bit signed), compare ne 0.
      {(1u << 28) | (1u << 24) | (0xfffu << 12) | 0u, 10, 9, 1},
      // or 0x30, compare lt -1: 5 < -1 is false (signed).
      {(2u << 28) | (2u << 24) | (0x30u << 12) | 0xfffu, 5, 0x35, 0},
      // and-not 1, compare ge 2.
      {(3u << 28) | (3u << 24) | (1u << 12) | 2u, 3, 2, 1},
      // xor 0xff, compare le 3.
      {(4u << 28) | (4u << 24) | (0xffu << 12) | 3u, 4, 0xfb, 0},
      // shift: or 1 << 4, compare gt 0.
      {(1u << 31) | (2u << 28) | (5u << 24) | (4u << 12) | 0u, 1, 0x11, 1},
  };
  for (const auto &c : cases) {
    futex_op o = futex_decode_op(c.encoded);
    EXPECT_EQ(futex_op_apply(o, c.oldval), c.newval) << std::hex << c.encoded;
    EXPECT_EQ(futex_op_compare(o, c.oldval), c.cmp) << std::hex << c.encoded;
    EXPECT_FALSE(o.shift_out_of_range);
  }
  // A shift of 40 is cut to 8 and reported.
  futex_op o = futex_decode_op((1u << 31) | (0u << 28) | (40u << 12));
  EXPECT_TRUE(o.shift_out_of_range);
  EXPECT_EQ(o.shift_arg, 40);
  EXPECT_EQ(o.oparg, 1 << 8);
  // Unknown comparisons; operations above 4 are refused by the caller.
  EXPECT_EQ(futex_op_compare(futex_decode_op(6u << 24), 0), -ENOSYS);
  EXPECT_EQ(futex_decode_op(5u << 28).op, 5);
}

}  // namespace
}  // namespace zavik
