// The scheduler's tables, the fair class's ordering and wake-up rules, wait
// queues, bit waits and completions on the host. Tasks here are records
// with stacks; picking stands in for __schedule without the register switch,
// and the running task is the run queue's.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include <host/kservices.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/completion.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/swait.h>
#include <zavik/jiffies.h>
#include <zavik/preempt.h>
#include <zavik/sched/cputime.h>
#include <zavik/sched/loadavg.h>
#include <zavik/sched/signal.h>
#include <zavik/wait.h>
#include <zavik/wait_bit.h>

#include "kernel/sched/sched.h"

namespace zavik {
namespace {

TEST(SchedWeights, InverseWeightsMatchTheWeights) {
  for (int i = 0; i < 40; i++) {
    double inverse = 4294967296.0 / sched_prio_to_weight[i];
    EXPECT_NEAR(inverse, sched_prio_to_wmult[i], 1.0) << "nice " << i - 20;
    // One nice step is a factor of about 1.25 in weight.
    if (i < 39) {
      double ratio = static_cast<double>(sched_prio_to_weight[i]) / sched_prio_to_weight[i + 1];
      EXPECT_GT(ratio, 1.15) << "nice " << i - 20;
      EXPECT_LT(ratio, 1.35) << "nice " << i - 20;
    }
  }
  EXPECT_EQ(sched_prio_to_weight[20], 1024);
}

TEST(SchedWeights, SetLoadWeight) {
  struct {
    unsigned policy;
    int nice;
    unsigned long weight;
    u32 inv_weight;
  } cases[] = {
      {SCHED_IDLE, -20, 3, 0x55555555}, {SCHED_IDLE, 0, 3, 0x55555555}, {SCHED_IDLE, 19, 3, 0x55555555},
      {SCHED_NORMAL, 0, 1024, 4194304}, {SCHED_NORMAL, 5, 335, 12820798}, {SCHED_BATCH, -20, 88761, 48388},
      {SCHED_NORMAL, 19, 15, 286331153},
  };
  for (const auto &c : cases) {
    task_struct t = {};
    t.policy = c.policy;
    t.static_prio = NICE_TO_PRIO(c.nice);
    set_load_weight(&t);
    EXPECT_EQ(t.se.load.weight, c.weight) << c.policy << "/" << c.nice;
    EXPECT_EQ(t.se.load.inv_weight, c.inv_weight) << c.policy << "/" << c.nice;
  }
}

struct fake_task {
  task_struct t;
  thread_union stack;
};

class Sched : public ::testing::Test {
 protected:
  static constexpr int N = 12;
  fake_task tasks_[N];
  rq *rq_ = &runqueue;
  task_struct *idle_;

  void SetUp() override {
    memset(&runqueue, 0, sizeof(runqueue));
    init_cfs_rq(&rq_->cfs);
    init_rt_rq(&rq_->rt);
    init_dl_rq(&rq_->dl);
    host::sched_clock_ns = 1000000;
    sched_clock_init();
    memset(tasks_, 0, sizeof(tasks_));
    for (int i = 0; i < N; i++) {
      task_struct *t = &tasks_[i].t;
      t->stack = &tasks_[i].stack;
      tasks_[i].stack.info.task = t;
      t->prio = t->static_prio = t->normal_prio = DEFAULT_PRIO;
      t->policy = SCHED_NORMAL;
      t->sched_class = &fair_sched_class;
      atomic_set(&t->usage, 2);
      INIT_LIST_HEAD(&t->pending.list);
      INIT_LIST_HEAD(&t->tasks);
      snprintf(t->comm, sizeof(t->comm), "t%d", i);
      t->pid = i;
      set_load_weight(t);
    }
    idle_ = task(0);
    init_idle(idle_, 0);
  }

  task_struct *task(int i) { return &tasks_[i].t; }

  // Creates the task as fork does and makes it runnable.
  void start(task_struct *p) {
    ASSERT_EQ(sched_fork(p), 0);
    wake_up_new_task(p);
  }

  // __schedule's pick and bookkeeping without the register switch.
  task_struct *pick() {
    task_struct *prev = rq_->curr;
    task_struct *next = fair_sched_class.pick_next_task(rq_, prev, nullptr);
    if (!next)
      next = idle_sched_class.pick_next_task(rq_, prev, nullptr);
    clear_tsk_need_resched(prev);
    rq_->curr = next;
    return next;
  }

  // The running task goes to sleep, as __schedule dequeues it.
  void sleep_current(long state) {
    task_struct *p = rq_->curr;
    p->state = state;
    deactivate_task(rq_, p, DEQUEUE_SLEEP);
    p->on_rq = 0;
  }

  // A task that is asleep in state, off the run queue, with its vruntime.
  void make_sleeper(task_struct *p, long state, u64 vruntime) {
    p->state = state;
    p->on_rq = 0;
    p->se.vruntime = vruntime;
  }

  void advance_clock(u64 ns) {
    host::sched_clock_ns += ns;
    update_rq_clock(rq_);
  }

  std::vector<task_struct *> tree_order() {
    std::vector<task_struct *> order;
    for (rb_node *n = rb_first_cached(&rq_->cfs.tasks_timeline); n; n = rb_next(n))
      order.push_back(container_of(rb_entry(n, sched_entity, run_node), task_struct, se));
    return order;
  }
};

TEST_F(Sched, FairQueueStartsJustBelowTheWrap) {
  EXPECT_EQ(rq_->cfs.min_vruntime, 0xfffffffffff00000ULL);
  EXPECT_EQ(pick(), idle_);
  EXPECT_TRUE(idle_cpu(0));
}

// Entities of equal vruntime run in the order they were queued, and
// comparisons survive the wrap of vruntime past zero.
TEST_F(Sched, EqualVruntimesKeepInsertionOrder) {
  for (int i = 1; i <= 4; i++) {
    task(i)->se.vruntime = 0;  // relative: placed at min_vruntime
    activate_task(rq_, task(i), ENQUEUE_NOCLOCK);
    task(i)->on_rq = TASK_ON_RQ_QUEUED;
  }
  // Past the wrap: 2^20 after a minimum of 2^64 - 2^20 is 0, and sorts last.
  task(5)->se.vruntime = 1ULL << 20;
  activate_task(rq_, task(5), ENQUEUE_NOCLOCK);
  task(5)->on_rq = TASK_ON_RQ_QUEUED;
  EXPECT_EQ(task(5)->se.vruntime, 0u);

  std::vector<task_struct *> expect = {task(1), task(2), task(3), task(4), task(5)};
  EXPECT_EQ(tree_order(), expect);
  EXPECT_EQ(rq_->nr_running, 5u);
  for (int i = 1; i <= 5; i++) {
    EXPECT_EQ(pick(), task(i));
    sleep_current(TASK_INTERRUPTIBLE);
  }
  EXPECT_EQ(pick(), idle_);
  EXPECT_EQ(rq_->nr_running, 0u);
  EXPECT_EQ(rq_->load.weight, 0u);
}

// A task alone on the queue: woken into the empty tree, picked out of it, and
// asleep again with the minimum at its charged vruntime; with others queued
// behind, the minimum follows the leftmost, and the tree takes and gives back
// several entities in order afterwards.
TEST_F(Sched, LoneTaskSleepsAndWakesThroughTheEmptyTree) {
  start(task(1));
  EXPECT_EQ(tree_order(), std::vector<task_struct *>{task(1)});
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(pick(), task(1));
    EXPECT_EQ(rb_first_cached(&rq_->cfs.tasks_timeline), nullptr);
    advance_clock(2000000);
    sleep_current(TASK_INTERRUPTIBLE);
    EXPECT_EQ(rq_->cfs.min_vruntime, task(1)->se.vruntime) << round;
    EXPECT_EQ(pick(), idle_);
    EXPECT_EQ(wake_up_process(task(1)), 1);
    EXPECT_EQ(tree_order(), std::vector<task_struct *>{task(1)});
  }
  ASSERT_EQ(pick(), task(1));
  start(task(2));
  start(task(3));
  advance_clock(8000000);
  sleep_current(TASK_INTERRUPTIBLE);
  std::vector<task_struct *> order = tree_order();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(rq_->cfs.min_vruntime, order[0]->se.vruntime);
  ASSERT_EQ(pick(), order[0]);
  EXPECT_EQ(wake_up_process(task(1)), 1);
  const std::vector<task_struct *> rest = tree_order();
  ASSERT_EQ(rest.size(), 2u);
  for (task_struct *p : rest) {
    sleep_current(TASK_INTERRUPTIBLE);
    EXPECT_EQ(pick(), p);
  }
  sleep_current(TASK_INTERRUPTIBLE);
  EXPECT_EQ(pick(), idle_);
  EXPECT_EQ(rq_->nr_running, 0u);
}

TEST_F(Sched, VruntimeAdvancesInverselyToWeight) {
  set_user_nice(task(2), 5);
  // Each runs alone for 1 ms of task clock.
  struct {
    task_struct *p;
    double expect;
  } runs[] = {{task(1), 1000000.0}, {task(2), 1000000.0 * 1024 / 335}};
  for (auto &r : runs) {
    start(r.p);
    ASSERT_EQ(pick(), r.p);
    u64 before = r.p->se.vruntime;
    u64 sum_before = r.p->se.sum_exec_runtime;
    advance_clock(1000000);
    fair_sched_class.update_curr(rq_);
    EXPECT_EQ(r.p->se.sum_exec_runtime - sum_before, 1000000u);
    EXPECT_NEAR(static_cast<double>(r.p->se.vruntime - before), r.expect, r.expect * 0.001);
    sleep_current(TASK_INTERRUPTIBLE);
  }
}

TEST_F(Sched, SliceSharesTheLatencyByWeight) {
  // (The fixed-point inverse weights lose a few nanoseconds.)
  auto slice = [&](int i) { return static_cast<double>(sched_slice(&rq_->cfs, &task(i)->se)); };
  start(task(1));
  EXPECT_NEAR(slice(1), 6000000.0, 5.0);
  start(task(2));
  EXPECT_NEAR(slice(1), 3000000.0, 5.0);
  for (int i = 3; i <= 9; i++)
    start(task(i));
  // Nine runnable: the period grows to 9 x 0.75 ms.
  EXPECT_NEAR(slice(1), 750000.0, 5.0);
  double total = 0;
  for (int i = 1; i <= 9; i++)
    total += slice(i);
  EXPECT_NEAR(total, 6750000.0, 45.0);
}

// The tick takes the processor away once the slice is used up, not before
// the minimum granularity.
TEST_F(Sched, TickEndsTheSlice) {
  start(task(1));
  start(task(2));
  task_struct *running = pick();
  advance_clock(500000);
  scheduler_tick();
  EXPECT_FALSE(test_tsk_need_resched(running));
  advance_clock(2600000);  // 3.1 ms in all, the slice is 3 ms
  scheduler_tick();
  EXPECT_TRUE(test_tsk_need_resched(running));
  EXPECT_NE(pick(), running);
}

// The high-resolution tick charges the running task as the tick does and
// is not restarted (nothing starts it in this build; its handler is what
// start-up installs).
TEST_F(Sched, TheHighResolutionTickChargesTheRunningTaskOnce) {
  start(task(1));
  start(task(2));
  task_struct *running = pick();
  const u64 sum_before = running->se.sum_exec_runtime;
  advance_clock(3100000);  // past the 3 ms slice
  EXPECT_EQ(hrtick(&rq_->hrtick_timer), HRTIMER_NORESTART);
  EXPECT_EQ(running->se.sum_exec_runtime - sum_before, 3100000u);
  EXPECT_TRUE(test_tsk_need_resched(running));
}

TEST_F(Sched, WakeupPreemptionRules) {
  struct {
    const char *what;
    unsigned running_policy;
    unsigned woken_policy;
    s64 woken_behind_ns;  // how much smaller the woken task's vruntime is
    bool resched;
  } cases[] = {
      {"0.9 ms behind: within the granularity", SCHED_NORMAL, SCHED_NORMAL, 900000, false},
      {"1.1 ms behind: preempts and becomes next", SCHED_NORMAL, SCHED_NORMAL, 1100000, true},
      {"batch never preempts on wake-up", SCHED_NORMAL, SCHED_BATCH, 2900000, false},
      {"anything preempts an idle-policy task, within the granularity too", SCHED_IDLE, SCHED_NORMAL, 500000,
       true},
      {"idle-policy tasks never preempt", SCHED_NORMAL, SCHED_IDLE, 2900000, false},
  };
  for (const auto &c : cases) {
    SetUp();
    task_struct *running = task(1), *woken = task(2);
    running->policy = c.running_policy;
    set_load_weight(running);
    start(running);
    ASSERT_EQ(pick(), running);
    woken->policy = c.woken_policy;
    set_load_weight(woken);
    make_sleeper(woken, TASK_INTERRUPTIBLE, running->se.vruntime - c.woken_behind_ns);
    EXPECT_EQ(wake_up_process(woken), 1) << c.what;
    EXPECT_EQ(woken->state, TASK_RUNNING) << c.what;
    EXPECT_EQ(test_tsk_need_resched(running), c.resched) << c.what;
    // Only a wake-up that wins by more than the granularity names the next buddy.
    EXPECT_EQ(rq_->cfs.next == &woken->se, c.resched && c.running_policy != SCHED_IDLE) << c.what;
    if (c.resched) {
      EXPECT_EQ(pick(), woken) << c.what;
    }
  }
}

// A long sleeper is credited half a latency at most; a short one keeps its
// larger vruntime.
TEST_F(Sched, SleeperPlacement) {
  start(task(1));
  pick();
  u64 min = rq_->cfs.min_vruntime;
  make_sleeper(task(2), TASK_INTERRUPTIBLE, min - 50000000);
  make_sleeper(task(3), TASK_INTERRUPTIBLE, min - 1000000);
  wake_up_process(task(2));
  wake_up_process(task(3));
  EXPECT_EQ(task(2)->se.vruntime, min - 3000000);
  EXPECT_EQ(task(3)->se.vruntime, min - 1000000);
}

TEST_F(Sched, WakeUpStateRules) {
  start(task(1));
  ASSERT_EQ(pick(), task(1));
  // Set a sleeping state but not yet slept: only made running again.
  task(1)->state = TASK_UNINTERRUPTIBLE;
  unsigned nr = rq_->nr_running;
  EXPECT_EQ(wake_up_process(task(1)), 1);
  EXPECT_EQ(task(1)->state, TASK_RUNNING);
  EXPECT_EQ(rq_->nr_running, nr);
  // A mask without the task's state does nothing.
  make_sleeper(task(2), TASK_UNINTERRUPTIBLE, rq_->cfs.min_vruntime);
  EXPECT_EQ(wake_up_state(task(2), TASK_INTERRUPTIBLE), 0);
  EXPECT_EQ(task(2)->state, TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(task(2)->on_rq, 0);
  EXPECT_EQ(wake_up_state(task(2), TASK_UNINTERRUPTIBLE), 1);
  EXPECT_EQ(task(2)->on_rq, TASK_ON_RQ_QUEUED);
  EXPECT_EQ(rq_->nr_running, nr + 1);
  // Already running: nothing to do.
  EXPECT_EQ(wake_up_process(task(2)), 0);
}

TEST_F(Sched, YieldToWithNobodyElseRunnable) {
  start(task(1));
  pick();
  EXPECT_EQ(yield_to(task(2), true), -ESRCH);
}

TEST_F(Sched, ForkResetsPolicies) {
  task_struct *child = task(1);
  child->policy = SCHED_FIFO;
  child->rt_priority = 10;
  child->sched_reset_on_fork = 1;
  ASSERT_EQ(sched_fork(child), 0);
  EXPECT_EQ(child->policy, SCHED_NORMAL);
  EXPECT_EQ(child->prio, DEFAULT_PRIO);
  EXPECT_EQ(child->rt_priority, 0u);
  EXPECT_EQ(child->sched_class, &fair_sched_class);
  EXPECT_EQ(child->sched_reset_on_fork, 0u);
  EXPECT_EQ(child->state, TASK_NEW);

  task_struct *negative = task(2);
  negative->static_prio = NICE_TO_PRIO(-5);
  negative->sched_reset_on_fork = 1;
  ASSERT_EQ(sched_fork(negative), 0);
  EXPECT_EQ(negative->static_prio, DEFAULT_PRIO);
  EXPECT_EQ(negative->se.load.weight, 1024u);

  // Deadline tasks may not fork.
  idle_->normal_prio = -1;
  EXPECT_EQ(sched_fork(task(3)), -EAGAIN);
}

TEST_F(Sched, RunQueueClockNeverGoesBack) {
  host::sched_clock_ns = 5000;
  rq_->clock = rq_->clock_task = 0;
  update_rq_clock(rq_);
  EXPECT_EQ(rq_->clock, 5000u);
  host::sched_clock_ns = 3000;
  update_rq_clock(rq_);
  EXPECT_EQ(rq_->clock, 5000u);
  EXPECT_EQ(rq_->clock_task, 5000u);
  host::sched_clock_ns = 8000;
  update_rq_clock(rq_);
  EXPECT_EQ(rq_->clock, 8000u);
  EXPECT_EQ(rq_->clock_task, 8000u);
}

TEST_F(Sched, NiceChangeOfQueuedTaskKeepsMinVruntime) {
  start(task(1));
  start(task(2));
  pick();
  task_struct *queued = rq_->curr == task(1) ? task(2) : task(1);
  u64 min = rq_->cfs.min_vruntime;
  set_user_nice(queued, 10);
  EXPECT_EQ(queued->se.load.weight, 110u);
  EXPECT_EQ(rq_->cfs.min_vruntime, min);
  EXPECT_EQ(rq_->nr_running, 2u);
}

// Leaving the fair class: a queued task's vruntime was made relative when a
// class change took it off the fair queue (the task stays queued) and is
// left alone; a sleeper's absolute one is placed as for a wake-up, then made
// relative.
TEST_F(Sched, SwitchedFromFairNormalisesOnlyTasksThatAreNotQueued) {
  start(task(1));
  start(task(2));
  pick();
  task_struct *queued = rq_->curr == task(1) ? task(2) : task(1);
  queued->se.sum_exec_runtime = 1000;
  dequeue_task(rq_, queued, DEQUEUE_SAVE | DEQUEUE_MOVE);
  ASSERT_TRUE(task_on_rq_queued(queued));
  u64 relative = queued->se.vruntime;
  fair_sched_class.switched_from(rq_, queued);
  EXPECT_EQ(queued->se.vruntime, relative);

  u64 min = rq_->cfs.min_vruntime;
  make_sleeper(task(3), TASK_INTERRUPTIBLE, min - 50000000);
  task(3)->se.sum_exec_runtime = 1000;
  fair_sched_class.switched_from(rq_, task(3));
  EXPECT_EQ(task(3)->se.vruntime, static_cast<u64>(-3000000));  // placed 3 ms below min_vruntime
}

TEST_F(Sched, WakeQTakesOneReference) {
  wake_q_head head;
  wake_q_init(&head);
  make_sleeper(task(1), TASK_INTERRUPTIBLE, rq_->cfs.min_vruntime);
  wake_q_add(&head, task(1));
  wake_q_add(&head, task(1));
  EXPECT_EQ(atomic_read(&task(1)->usage), 3);
  wake_up_q(&head);
  EXPECT_EQ(atomic_read(&task(1)->usage), 2);
  EXPECT_EQ(task(1)->state, TASK_RUNNING);
  EXPECT_EQ(task(1)->wake_q.next, nullptr);
}

// The one-letter states, the running marker and the blocked-task filter of
// the task dumps, which show every thread of a process (t8 is the second
// thread of t1's).
TEST_F(Sched, TaskDumps) {
  struct {
    long state;
    int exit_state;
    const char *line;
  } cases[] = {
      {TASK_RUNNING, 0, "t1              R  running task        0     1      0 0x00000000\n"},
      {TASK_INTERRUPTIBLE, 0, "t2              S    0     2      0 0x00000000\n"},
      {TASK_UNINTERRUPTIBLE, 0, "t3              D    0     3      0 0x00000000\n"},
      {TASK_IDLE, 0, "t4              I    0     4      0 0x00000000\n"},
      {TASK_STOPPED, 0, "t5              T    0     5      0 0x00000000\n"},
      {TASK_TRACED, 0, "t6              t    0     6      0 0x00000000\n"},
      {TASK_DEAD, EXIT_ZOMBIE, "t7              Z    0     7      0 0x00000000\n"},
      {TASK_PARKED, 0, "t8              P    0     8      0 0x00000000\n"},
  };
  signal_struct sigs[8] = {};
  signal_struct *saved_init_signal = init_task.signal;
  INIT_LIST_HEAD(&init_task.tasks);
  INIT_LIST_HEAD(&sigs[0].thread_head);
  list_add_tail(&init_task.thread_node, &sigs[0].thread_head);
  init_task.signal = &sigs[0];
  for (int i = 0; i < 8; i++) {
    task_struct *t = task(i + 1);
    t->state = cases[i].state;
    t->exit_state = cases[i].exit_state;
    if (i == 7) {
      t->signal = task(1)->signal;
      list_add_tail(&t->thread_node, &t->signal->thread_head);
      continue;
    }
    t->signal = &sigs[i + 1];
    INIT_LIST_HEAD(&t->signal->thread_head);
    list_add_tail(&t->thread_node, &t->signal->thread_head);
    list_add_tail(&t->tasks, &init_task.tasks);
  }
  host::reset_printk();
  show_state_filter(0);
  std::string all = "\x01" "6  task                PC stack   pid father\n";
  for (int i : {0, 7, 1, 2, 3, 4, 5, 6})
    all += std::string("\x01" "6") + cases[i].line;
  EXPECT_EQ(std::string(host::printk_messages.text), all);

  // Blocked tasks: uninterruptible ones, but not those idling in TASK_IDLE.
  host::reset_printk();
  show_state_filter(TASK_UNINTERRUPTIBLE);
  EXPECT_NE(strstr(host::printk_messages.text, "t3 "), nullptr);
  EXPECT_EQ(strstr(host::printk_messages.text, "t4 "), nullptr);
  EXPECT_EQ(strstr(host::printk_messages.text, "t2 "), nullptr);
  EXPECT_EQ(host::printk_messages.count, 2);
  INIT_LIST_HEAD(&init_task.tasks);
  init_task.signal = saved_init_signal;
  for (int i = 1; i <= 8; i++)
    task(i)->signal = nullptr;
}

// ---- Wait queues -------------------------------------------------------------

// ---- Load average ---------------------------------------------------------

TEST(SchedClock, ZeroUntilTheSchedulerStarts) {
  sched_clock_running = 0;
  host::sched_clock_ns = 5000;
  EXPECT_EQ(sched_clock_cpu(0), 0u);
  sched_clock_init();
  EXPECT_EQ(sched_clock_cpu(0), 5000u);
}

TEST(LoadAverage, RiseToOneAndFall) {
  unsigned long load = 0;
  for (int i = 0; i < 12; i++)  // a minute of 5 s samples
    load = calc_load(load, EXP_1, FIXED_1);
  EXPECT_NEAR(static_cast<double>(load), 0.632 * FIXED_1, 10);
  // Rounding up while rising: a steady load of one reaches exactly 1.00.
  for (int i = 0; i < 200; i++)
    load = calc_load(load, EXP_1, FIXED_1);
  EXPECT_EQ(load, FIXED_1);
  // A fall has no rounding term and decays to 0.
  EXPECT_EQ(calc_load(FIXED_1, EXP_1, 0), EXP_1);
  for (int i = 0; i < 200; i++)
    load = calc_load(load, EXP_1, 0);
  EXPECT_EQ(load, 0u);
}

TEST_F(Sched, LoadFoldThenSampleTenTicksLater) {
  jiffies = 1000;
  rq_->calc_load_update = 1000;
  calc_load_update = 1000;
  calc_load_tasks = 0;
  for (unsigned long &a : avenrun)
    a = 0;
  rq_->nr_running = 1;
  rq_->nr_uninterruptible = 1;
  jiffies = 999;
  calc_global_load_tick(rq_);
  EXPECT_EQ(calc_load_tasks, 0) << "not due yet";
  jiffies = 1000;
  calc_global_load_tick(rq_);
  EXPECT_EQ(calc_load_tasks, 2);
  EXPECT_EQ(rq_->calc_load_update, 1000 + LOAD_FREQ);
  // Only the change is folded the next time.
  rq_->nr_uninterruptible = 0;
  EXPECT_EQ(calc_load_fold_active(rq_, 0), -1);
  EXPECT_EQ(calc_load_fold_active(rq_, 0), 0);
  jiffies = 1009;
  calc_global_load(1);
  EXPECT_EQ(avenrun[0], 0u) << "sampled before the fold window closed";
  jiffies = 1010;
  calc_global_load(1);
  EXPECT_EQ(avenrun[0], calc_load(0, EXP_1, 2 * FIXED_1));
  EXPECT_EQ(avenrun[2], calc_load(0, EXP_15, 2 * FIXED_1));
  EXPECT_EQ(calc_load_update, 1000 + LOAD_FREQ);
  unsigned long loads[3];
  get_avenrun(loads, FIXED_1 / 200, 5);
  EXPECT_EQ(loads[0], (avenrun[0] + FIXED_1 / 200) << 5);
  calc_load_tasks = 0;
  rq_->nr_running = 0;
}

// ---- Processor time -------------------------------------------------------

constexpr u64 MS = 1000000;

TEST(Cputime, AdjustScalesTheTickSamples) {
  struct adjust_case {
    const char *what;
    task_cputime curr;
    prev_cputime prev;
    u64 ut, st;
  } cases[] = {
      {"3 user and 1 system tick over 20 ms", {3 * TICK_NSEC, 1 * TICK_NSEC, 20 * MS}, {0, 0}, 15 * MS, 5 * MS},
      {"no system tick: all user", {2 * TICK_NSEC, 0, 7 * MS}, {0, 0}, 7 * MS, 0},
      {"no user tick: all system", {0, 2 * TICK_NSEC, 7 * MS}, {0, 0}, 0, 7 * MS},
      {"system time never falls", {3 * TICK_NSEC, 1 * TICK_NSEC, 20 * MS}, {0, 8 * MS}, 12 * MS, 8 * MS},
      {"user time never falls", {1 * TICK_NSEC, 3 * TICK_NSEC, 20 * MS}, {10 * MS, 0}, 10 * MS, 10 * MS},
      {"less run time: the previous values", {3 * TICK_NSEC, 1 * TICK_NSEC, 19 * MS}, {15 * MS, 5 * MS}, 15 * MS,
       5 * MS},
  };
  for (adjust_case &c : cases) {
    u64 ut = 1, st = 1;
    cputime_adjust(&c.curr, &c.prev, &ut, &st);
    EXPECT_EQ(ut, c.ut) << c.what;
    EXPECT_EQ(st, c.st) << c.what;
    EXPECT_EQ(c.prev.utime, ut) << c.what;
    EXPECT_EQ(c.prev.stime, st) << c.what;
  }
}

TEST(Cputime, ScaleWithoutOverflow) {
  EXPECT_EQ(scale_stime(1, 20, 4), 5u);
  // Beyond 32 bits precision drops but the ratio holds.
  u64 st = scale_stime(3000000000000ull, 5000000000000ull, 6000000000000ull);
  EXPECT_NEAR(static_cast<double>(st), 2.5e12, 2.5e12 * 1e-3);
  st = scale_stime(1ull << 40, 1ull << 62, 1ull << 41);
  EXPECT_NEAR(static_cast<double>(st), static_cast<double>(1ull << 61), (1ull << 61) * 1e-3);
}

TEST_F(Sched, TickGoesToItsCategory) {
  static signal_struct sig;
  memset(&sig, 0, sizeof(sig));
  task_struct *busy = task(1);
  busy->signal = &sig;
  idle_->signal = &sig;
  struct tick_case {
    const char *what;
    bool idle, user;
    int nice;
    u32 preempt;
    int iowait;
    cpu_usage_stat expect;
  } cases[] = {
      {"user mode", false, true, 0, HARDIRQ_OFFSET, 0, CPUTIME_USER},
      {"user mode, niced", false, true, 5, HARDIRQ_OFFSET, 0, CPUTIME_NICE},
      {"kernel mode", false, false, 0, HARDIRQ_OFFSET, 0, CPUTIME_SYSTEM},
      {"the idle loop", true, false, 0, HARDIRQ_OFFSET, 0, CPUTIME_IDLE},
      {"the idle loop with an I/O waiter", true, false, 0, HARDIRQ_OFFSET, 1, CPUTIME_IOWAIT},
      {"a nested interrupt on the idle task", true, false, 0, 2 * HARDIRQ_OFFSET, 0, CPUTIME_IRQ},
      {"softirqs on the idle task", true, false, 0, HARDIRQ_OFFSET | SOFTIRQ_OFFSET, 0, CPUTIME_SOFTIRQ},
  };
  for (const tick_case &c : cases) {
    task_struct *p = c.idle ? idle_ : busy;
    p->static_prio = NICE_TO_PRIO(c.nice);
    u64 before[NR_STATS];
    memcpy(before, kernel_cpustat, sizeof(before));
    u64 ut = p->utime, st = p->stime;
    atomic_set(&rq_->nr_iowait, c.iowait);
    host::preempt_count_value = c.preempt;
    account_process_tick(p, c.user);
    host::preempt_count_value = 0;
    for (int i = 0; i < NR_STATS; i++)
      EXPECT_EQ(kernel_cpustat[i] - before[i], i == c.expect ? TICK_NSEC : 0) << c.what << ", category " << i;
    bool task_time = c.expect != CPUTIME_IDLE && c.expect != CPUTIME_IOWAIT;
    EXPECT_EQ(p->utime - ut, c.user ? TICK_NSEC : 0) << c.what;
    EXPECT_EQ(p->stime - st, !c.user && task_time ? TICK_NSEC : 0) << c.what;
  }
  atomic_set(&rq_->nr_iowait, 0);
  // The process CPU-timer totals move only while a timer runs.
  account_user_time(busy, TICK_NSEC);
  EXPECT_EQ(atomic64_read(&sig.cputimer.utime), 0);
  sig.cputimer.running = 1;
  account_user_time(busy, TICK_NSEC);
  EXPECT_EQ(atomic64_read(&sig.cputimer.utime), 0) << "an exiting task without handlers";
  static sighand_struct hand;
  busy->sighand = &hand;
  account_user_time(busy, TICK_NSEC);
  account_system_time(busy, 0, TICK_NSEC);
  EXPECT_EQ(atomic64_read(&sig.cputimer.utime), static_cast<s64>(TICK_NSEC));
  EXPECT_EQ(atomic64_read(&sig.cputimer.stime), static_cast<s64>(TICK_NSEC));
  busy->signal = idle_->signal = nullptr;
  busy->sighand = nullptr;
}


class WaitQueue : public Sched {
 protected:
  wait_queue_head wq_;
  wait_queue_entry entries_[N];

  void SetUp() override {
    Sched::SetUp();
    init_waitqueue_head(&wq_);
  }

  // Task i sleeps on the queue with an entry that autoremoves.
  void add_sleeper(int i, bool exclusive) {
    make_sleeper(task(i), TASK_INTERRUPTIBLE, rq_->cfs.min_vruntime);
    wait_queue_entry *e = &entries_[i];
    *e = {0, task(i), autoremove_wake_function, LIST_HEAD_INIT(e->entry)};
    if (exclusive)
      add_wait_queue_exclusive(&wq_, e);
    else
      add_wait_queue(&wq_, e);
  }
  bool woken(int i) { return task(i)->state == TASK_RUNNING && task(i)->on_rq == TASK_ON_RQ_QUEUED; }
};

TEST_F(WaitQueue, WakeOneWakesEveryNonExclusiveAndOneExclusive) {
  add_sleeper(1, true);
  add_sleeper(2, false);
  add_sleeper(3, true);
  add_sleeper(4, false);
  add_sleeper(5, false);
  __wake_up(&wq_, TASK_NORMAL, 1, nullptr);
  for (int i : {1, 2, 4, 5})
    EXPECT_TRUE(woken(i)) << i;
  EXPECT_FALSE(woken(3));
  EXPECT_EQ(list_count_nodes(&wq_.head), 1u);
  EXPECT_EQ(rq_->nr_running, 4u);
  EXPECT_FALSE(irqs_disabled());
  __wake_up(&wq_, TASK_NORMAL, 0, nullptr);
  EXPECT_TRUE(woken(3));
  EXPECT_FALSE(waitqueue_active(&wq_));
}

// Only successful wake-ups count against nr_exclusive; the mode must match.
TEST_F(WaitQueue, ExclusiveCountsOnlyTasksActuallyWoken) {
  add_sleeper(1, true);
  add_sleeper(2, true);
  add_sleeper(3, true);
  task(1)->state = TASK_UNINTERRUPTIBLE;  // not woken by an interruptible-only wake-up
  __wake_up(&wq_, TASK_INTERRUPTIBLE, 1, nullptr);
  EXPECT_FALSE(woken(1));
  EXPECT_TRUE(woken(2));
  EXPECT_FALSE(woken(3));
}

int walk_calls;
int count_wake(wait_queue_entry *, unsigned, int, void *) {
  EXPECT_TRUE(irqs_disabled());
  walk_calls++;
  return 1;
}

TEST_F(WaitQueue, LongQueuesAreWalkedInPassesOf65) {
  static wait_queue_entry many[200];
  for (auto &e : many) {
    e = {0, nullptr, count_wake, LIST_HEAD_INIT(e.entry)};
    list_add_tail(&e.entry, &wq_.head);
  }
  wait_queue_entry bookmark = {0, nullptr, nullptr, LIST_HEAD_INIT(bookmark.entry)};
  std::vector<int> passes;
  do {
    walk_calls = 0;
    irq_save_guard guard;
    __wake_up_locked_key_bookmark(&wq_, TASK_NORMAL, nullptr, &bookmark);
    passes.push_back(walk_calls);
  } while (bookmark.flags & WQ_FLAG_BOOKMARK);
  EXPECT_EQ(passes, (std::vector<int>{65, 65, 65, 5}));
  EXPECT_EQ(list_count_nodes(&wq_.head), 200u);  // the bookmark is gone

  walk_calls = 0;
  __wake_up(&wq_, TASK_NORMAL, 0, nullptr);
  EXPECT_EQ(walk_calls, 200);
  EXPECT_FALSE(irqs_disabled());
}

TEST_F(WaitQueue, PrepareToWaitEventAndSignals) {
  task_struct *me = task(1);
  rq_->curr = me;
  wait_queue_entry e;
  init_wait_entry(&e, 0);
  set_tsk_thread_flag(me, TIF_SIGPENDING);
  // A non-fatal signal does not end a killable sleep.
  EXPECT_EQ(prepare_to_wait_event(&wq_, &e, TASK_KILLABLE), 0);
  EXPECT_EQ(me->state, TASK_KILLABLE);
  EXPECT_EQ(list_count_nodes(&wq_.head), 1u);
  EXPECT_EQ(prepare_to_wait_event(&wq_, &e, TASK_UNINTERRUPTIBLE), 0);
  EXPECT_EQ(list_count_nodes(&wq_.head), 1u);
  me->pending.signal.sig[0] |= 1UL << (SIGKILL - 1);
  EXPECT_EQ(prepare_to_wait_event(&wq_, &e, TASK_KILLABLE), -ERESTARTSYS);
  EXPECT_FALSE(waitqueue_active(&wq_));
  EXPECT_TRUE(list_empty(&e.entry));
  // Uninterruptible sleeps ignore signals.
  EXPECT_EQ(prepare_to_wait_event(&wq_, &e, TASK_UNINTERRUPTIBLE), 0);
  finish_wait(&wq_, &e);
  EXPECT_EQ(me->state, TASK_RUNNING);
  EXPECT_FALSE(waitqueue_active(&wq_));
}

TEST_F(WaitQueue, BitWakeUpsFilterByWordAndBit) {
  // Two word/bit pairs that share a queue of the table.
  static unsigned long words[64];
  wait_bit_init();
  int a = -1, b = -1;
  for (int i = 0; i < 64 * 32 && b < 0; i++)
    for (int j = 0; j < i && b < 0; j++)
      if (bit_waitqueue(&words[i / 32], i % 32) == bit_waitqueue(&words[j / 32], j % 32)) {
        a = i;
        b = j;
      }
  ASSERT_GE(b, 0);
  wait_queue_head *wq = bit_waitqueue(&words[a / 32], a % 32);
  wait_bit_queue_entry waiters[2];
  int bits[2] = {a, b};
  for (int k = 0; k < 2; k++) {
    make_sleeper(task(k + 1), TASK_UNINTERRUPTIBLE, rq_->cfs.min_vruntime);
    waiters[k].key = {&words[bits[k] / 32], bits[k] % 32, 0};
    waiters[k].wq_entry = {0, task(k + 1), wake_bit_function, LIST_HEAD_INIT(waiters[k].wq_entry.entry)};
    __add_wait_queue(wq, &waiters[k].wq_entry);
    set_bit(static_cast<unsigned long>(bits[k] % 32), &words[bits[k] / 32]);
  }
  // Still set: nobody is woken.
  wake_up_bit(&words[a / 32], a % 32);
  EXPECT_NE(task(1)->state, TASK_RUNNING);
  clear_bit(static_cast<unsigned long>(a % 32), &words[a / 32]);
  wake_up_bit(&words[a / 32], a % 32);
  EXPECT_EQ(task(1)->state, TASK_RUNNING);
  EXPECT_NE(task(2)->state, TASK_RUNNING);
  EXPECT_EQ(list_count_nodes(&wq->head), 1u);
}

TEST_F(WaitQueue, TimedBitWaitAfterTheDeadline) {
  wait_bit_key key = {nullptr, 0, jiffies - 1};
  EXPECT_EQ(bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
  EXPECT_EQ(bit_wait_io_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
}

unsigned long lock_word;
// An action that gives up, though the bit was cleared meanwhile.
int interrupted_action(wait_bit_key *key, int) {
  clear_bit(static_cast<unsigned long>(key->bit_nr), static_cast<unsigned long *>(key->flags));
  return -EINTR;
}

// A locker whose sleep was interrupted but then finds the bit clear owns it.
TEST_F(WaitQueue, BitLockTakenDespiteAnInterruptedSleep) {
  wait_bit_init();
  rq_->curr = task(1);
  lock_word = 1UL << 3;
  EXPECT_EQ(out_of_line_wait_on_bit_lock(&lock_word, 3, interrupted_action, TASK_INTERRUPTIBLE), 0);
  EXPECT_EQ(lock_word, 1UL << 3);
  EXPECT_FALSE(waitqueue_active(bit_waitqueue(&lock_word, 3)));
  EXPECT_EQ(task(1)->state, TASK_RUNNING);
}

TEST_F(WaitQueue, SimpleWaitQueues) {
  swait_queue_head q;
  init_swait_queue_head(&q);
  swake_up(&q);  // empty: nothing
  swait_queue w[3];
  for (int i = 0; i < 3; i++) {
    rq_->curr = task(i + 1);
    init_swait_queue(&w[i]);
    prepare_to_swait(&q, &w[i], TASK_UNINTERRUPTIBLE);
    prepare_to_swait(&q, &w[i], TASK_UNINTERRUPTIBLE);  // queued once
    task(i + 1)->on_rq = 0;
  }
  EXPECT_EQ(list_count_nodes(&q.task_list), 3u);
  // The first entry is the one queued last.
  swake_up(&q);
  EXPECT_EQ(task(3)->state, TASK_RUNNING);
  EXPECT_EQ(task(2)->state, TASK_UNINTERRUPTIBLE);
  swake_up_all(&q);
  EXPECT_EQ(task(1)->state, TASK_RUNNING);
  EXPECT_EQ(task(2)->state, TASK_RUNNING);
  EXPECT_FALSE(swait_active(&q));
  EXPECT_FALSE(irqs_disabled());

  // A signal ends an interruptible wait without touching the queue.
  rq_->curr = task(4);
  swait_queue w4;
  init_swait_queue(&w4);
  set_tsk_thread_flag(task(4), TIF_SIGPENDING);
  EXPECT_EQ(prepare_to_swait_event(&q, &w4, TASK_INTERRUPTIBLE), -ERESTARTSYS);
  EXPECT_FALSE(swait_active(&q));
  EXPECT_EQ(prepare_to_swait_event(&q, &w4, TASK_UNINTERRUPTIBLE), 0);
  finish_swait(&q, &w4);
  EXPECT_FALSE(swait_active(&q));
  EXPECT_EQ(task(4)->state, TASK_RUNNING);
}

// A wake-up between the caller's test and its sleep is not lost.
TEST_F(WaitQueue, WokenFlagSkipsTheSleep) {
  rq_->curr = task(1);
  wait_queue_entry e = {0, task(1), woken_wake_function, LIST_HEAD_INIT(e.entry)};
  add_wait_queue(&wq_, &e);
  task(1)->state = TASK_INTERRUPTIBLE;
  __wake_up(&wq_, TASK_NORMAL, 1, nullptr);
  EXPECT_TRUE(e.flags & WQ_FLAG_WOKEN);
  // No sleep: schedule_timeout would end the host test.
  EXPECT_EQ(wait_woken(&e, TASK_INTERRUPTIBLE, 7), 7);
  EXPECT_FALSE(e.flags & WQ_FLAG_WOKEN);
  EXPECT_EQ(task(1)->state, TASK_RUNNING);
  remove_wait_queue(&wq_, &e);
}

// ---- Completions -------------------------------------------------------------

TEST_F(Sched, CompletionsCountAndCompleteAll) {
  completion c;
  init_completion(&c);
  EXPECT_FALSE(try_wait_for_completion(&c));
  complete(&c);
  complete(&c);
  EXPECT_TRUE(completion_done(&c));
  wait_for_completion(&c);  // a remembered complete: no sleep
  EXPECT_TRUE(try_wait_for_completion(&c));
  EXPECT_FALSE(try_wait_for_completion(&c));

  complete_all(&c);
  EXPECT_EQ(c.done, U32_MAX);
  EXPECT_TRUE(try_wait_for_completion(&c));
  wait_for_completion(&c);
  EXPECT_EQ(wait_for_completion_timeout(&c, 5), 5u);
  complete(&c);
  EXPECT_EQ(c.done, U32_MAX);
}

TEST_F(Sched, CompletionWaitWithSignalPendingConsumesNothing) {
  task_struct *me = task(1);
  rq_->curr = me;
  completion c;
  init_completion(&c);
  set_tsk_thread_flag(me, TIF_SIGPENDING);
  EXPECT_EQ(wait_for_completion_interruptible(&c), -ERESTARTSYS);
  EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 10), -ERESTARTSYS);
  EXPECT_FALSE(waitqueue_active(&c.wait));
  complete(&c);
  // With a signal pending but done set, the wait succeeds and consumes it.
  EXPECT_EQ(wait_for_completion_interruptible(&c), 0);
  EXPECT_EQ(c.done, 0u);
}

// Waiters queue exclusively: each complete lets exactly one through.
TEST_F(Sched, CompleteWakesOneWaiterCompleteAllEvery) {
  completion c;
  init_completion(&c);
  wait_queue_entry w[3];
  for (int i = 0; i < 3; i++) {
    make_sleeper(task(i + 1), TASK_UNINTERRUPTIBLE, rq_->cfs.min_vruntime);
    w[i] = {WQ_FLAG_EXCLUSIVE, task(i + 1), default_wake_function, LIST_HEAD_INIT(w[i].entry)};
    __add_wait_queue_entry_tail(&c.wait, &w[i]);
  }
  complete(&c);
  EXPECT_EQ(task(1)->state, TASK_RUNNING);
  EXPECT_EQ(task(2)->state, TASK_UNINTERRUPTIBLE);
  // The woken waiter consumes the signal itself, once it runs.
  EXPECT_EQ(c.done, 1u);
  complete_all(&c);
  EXPECT_EQ(task(2)->state, TASK_RUNNING);
  EXPECT_EQ(task(3)->state, TASK_RUNNING);
}

}  // namespace
}  // namespace zavik
