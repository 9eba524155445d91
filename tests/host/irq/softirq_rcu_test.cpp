// Softirqs with their restart rules and the softirq thread, tasklets,
// bottom-half disabling, irq work, and RCU: the classic flavours, the
// barriers, SRCU and rcu_sync.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <asm/irqflags.h>
#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/bottom_half.h>
#include <zavik/interrupt.h>
#include <zavik/irq_work.h>
#include <zavik/irqdesc.h>
#include <zavik/jiffies.h>
#include <zavik/preempt.h>
#include <zavik/rcu_sync.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/srcu.h>

#include "irq_host.h"

using namespace zavik;

namespace {

// Handlers append their vector number and tasklets their data value, so comparing the whole vector
// checks which ones ran, in what order and how often.
std::vector<int> ran;
// How many more times net_tx_action raises its own vector. At 0 the handler runs without raising
// again.
int self_raises;
void timer_action(softirq_action *) { ran.push_back(TIMER_SOFTIRQ); }
void net_rx_action(softirq_action *) { ran.push_back(NET_RX_SOFTIRQ); }
void net_tx_action(softirq_action *) {
  ran.push_back(NET_TX_SOFTIRQ);
  if (self_raises-- > 0)
    raise_softirq(NET_TX_SOFTIRQ);
}

// A hardware interrupt whose handler raises softirqs, as the entry runs it.
void interrupt_raising(unsigned int mask) {
  // Interrupts stay off from entry to exit, which raise_softirq_irqoff requires. Between irq_enter
  // and irq_exit a raise only marks the vector pending; irq_exit then decides whether to run it on
  // the spot or leave it to the softirq thread.
  unsigned long flags = arch_local_irq_save();
  irq_enter();
  for (unsigned int nr = 0; nr < NR_SOFTIRQS; nr++)
    if (mask & (1u << nr))
      raise_softirq_irqoff(nr);
  irq_exit();
  arch_local_irq_restore(flags);
}

// Puts the global softirq and RCU state back to a known start before each test. The softirq thread
// does not exist until a test calls spawn_thread, so tests without that call have no runnable
// thread to which work could be left.
class SoftirqRcu : public ::testing::Test {
 protected:
  void SetUp() override {
    irq_host::reset();
    host::preempt_count_value = 0;
    irq_stat.__softirq_pending = 0;
    // reset sets the thread count to zero and the slots are reused, so a pointer kept from an
    // earlier test would name a recycled record.
    ksoftirqd = nullptr;
    force_irqthreads = false;
    softirq_init();
    rcu_init();
    open_softirq(TIMER_SOFTIRQ, timer_action);
    open_softirq(NET_RX_SOFTIRQ, net_rx_action);
    open_softirq(NET_TX_SOFTIRQ, net_tx_action);
    ran.clear();
    self_raises = 0;
    jiffies = 5000;
  }
  // Each test must leave the preempt count balanced, which catches a missing local_bh_enable or
  // irq_exit here as well as a leak in the softirq code.
  void TearDown() override { EXPECT_EQ(host::preempt_count_value, 0u); }
  // spawn_ksoftirqd reaches the host's smpboot_register_percpu_thread, which creates the record
  // but runs nothing. The state set here is what the softirq code sees when it asks whether the
  // thread is runnable.
  task_struct *spawn_thread(bool running) {
    spawn_ksoftirqd();
    irq_host::set_task_running(ksoftirqd, running);
    return ksoftirqd;
  }
};

}  // namespace

TEST_F(SoftirqRcu, RaisingFromProcessContextWakesTheThreadOnlyThere) {
  task_struct *t = spawn_thread(false);
  irq_host::thread *th = irq_host::thread_of(t);
  EXPECT_STREQ(th->name, "ksoftirqd/0");
  raise_softirq(TIMER_SOFTIRQ);
  EXPECT_EQ(th->wakeups, 1);
  EXPECT_TRUE(ran.empty());
  // The thread was woken but never run by hand, so its pending bit is dropped here.
  irq_stat.__softirq_pending = 0;
  // wake_up_process left the task in TASK_RUNNING. Unless it is put back to sleep, interrupt exit
  // would leave the vector to it and the next check would fail.
  irq_host::set_task_running(t, false);
  interrupt_raising(1u << TIMER_SOFTIRQ);
  EXPECT_EQ(th->wakeups, 1) << "interrupt exit runs it";
  EXPECT_EQ(ran, std::vector<int>({TIMER_SOFTIRQ}));
  // SetUp does not zero this counter itself, so earlier tests may have added to it and only a
  // lower bound is checked.
  EXPECT_EQ(kstat.softirqs[TIMER_SOFTIRQ] >= 1, true);
}

TEST_F(SoftirqRcu, InterruptExitLeavesWorkToARunnableThreadExceptTasklets) {
  spawn_thread(true);
  interrupt_raising(1u << NET_RX_SOFTIRQ);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(local_softirq_pending(), 1u << NET_RX_SOFTIRQ);
  struct t {
    static void fn(unsigned long data) { ran.push_back(static_cast<int>(data)); }
  };
  // The value 100 is no vector number, so it cannot be mistaken for a handler's entry in ran.
  tasklet_struct tl;
  tasklet_init(&tl, t::fn, 100);
  {
    unsigned long flags = arch_local_irq_save();
    irq_enter();
    // NET_RX is still pending from the first interrupt. Scheduling a tasklet makes the exit run
    // softirqs despite the runnable thread, and that pass takes everything pending.
    tasklet_schedule(&tl);
    irq_exit();
    arch_local_irq_restore(flags);
  }
  EXPECT_EQ(ran, std::vector<int>({NET_RX_SOFTIRQ, 100})) << "lowest vector first, both run";
  EXPECT_EQ(local_softirq_pending(), 0u);
}

TEST_F(SoftirqRcu, SelfRaisingVectorStopsAfterTenPasses) {
  task_struct *t = spawn_thread(false);
  // Far more raises than the loop allows, so the pass limit ends it and not the handler.
  self_raises = 1000;
  interrupt_raising(1u << NET_TX_SOFTIRQ);
  EXPECT_EQ(ran.size(), 10u);
  EXPECT_EQ(local_softirq_pending(), 1u << NET_TX_SOFTIRQ) << "the bit stays for the thread";
  EXPECT_EQ(irq_host::thread_of(t)->wakeups, 1);

  // A pending reschedule ends the loop after the first pass.
  ran.clear();
  irq_stat.__softirq_pending = 0;
  irq_host::set_task_running(t, false);
  // self_raises is still 990 after ten passes, so the handler raises itself again; only the
  // reschedule flag can stop the loop at one run.
  set_tsk_need_resched(current);
  interrupt_raising(1u << NET_TX_SOFTIRQ);
  EXPECT_EQ(ran.size(), 1u);
  // The thread runs what is left.
  clear_tsk_need_resched(current);
  self_raises = 0;
  ran.clear();
  // The thread's loop finds the bit pending and runs the vector once. With self_raises at 0
  // nothing is left, so it calls schedule, whose hook requests the stop.
  irq_host::run_thread_once(t);
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(local_softirq_pending(), 0u);
}

TEST_F(SoftirqRcu, BottomHalfEnableRunsWhatBecamePending) {
  task_struct *t = spawn_thread(false);
  local_bh_disable();
  EXPECT_TRUE(in_interrupt());
  raise_softirq(NET_RX_SOFTIRQ);
  EXPECT_TRUE(ran.empty());
  irq_host::set_task_running(t, false);
  local_bh_enable();
  EXPECT_EQ(ran, std::vector<int>({NET_RX_SOFTIRQ}));

  ran.clear();
  local_bh_disable();
  raise_softirq(NET_RX_SOFTIRQ);
  irq_host::set_task_running(t, true);
  local_bh_enable();
  EXPECT_TRUE(ran.empty()) << "the runnable thread takes it";
  irq_stat.__softirq_pending = 0;
}

TEST_F(SoftirqRcu, HandlerThatLeavesTheCountChangedIsRepaired) {
  host::reset_printk();
  // The handler returns with the count one too high. The softirq loop must put back the value from
  // before the call, or the extra 1 would outlive the interrupt.
  open_softirq(BLOCK_SOFTIRQ, [](softirq_action *) { preempt_count_add(1); });
  interrupt_raising(1u << BLOCK_SOFTIRQ);
  EXPECT_EQ(host::preempt_count_value, 0u);
  // The log's readers are woken by deferred work when printing in interrupt context.
  local_irq_disable();
  irq_work_run();
  local_irq_enable();
  // The report names the vector that changed it, by number and name.
  EXPECT_NE(strstr(host::printk_messages.text, "softirq: huh, entered softirq 4 BLOCK "), nullptr)
      << host::printk_messages.text;
}

TEST_F(SoftirqRcu, TaskletsRunOnceAndWaitWhileDisabled) {
  struct t {
    static void fn(unsigned long data) { ran.push_back(static_cast<int>(data)); }
  };
  tasklet_struct a, b;
  tasklet_init(&a, t::fn, 1);
  tasklet_init(&b, t::fn, 2);
  // With bottom halves off, all three schedules gather before anything runs, so the result shows
  // the vector order and not the call order.
  local_bh_disable();
  tasklet_schedule(&a);
  // The tasklet is already marked scheduled, so this call adds nothing.
  tasklet_schedule(&a);
  tasklet_hi_schedule(&b);
  local_bh_enable();
  EXPECT_EQ(ran, std::vector<int>({2, 1})) << "HI first; the double schedule ran once";

  ran.clear();
  tasklet_disable(&a);
  local_bh_disable();
  // A disabled tasklet may still be scheduled. The pass finds it disabled, puts it back and raises
  // the vector again, so the bit remains set.
  tasklet_schedule(&a);
  local_bh_enable();
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(local_softirq_pending() & (1u << TASKLET_SOFTIRQ)) << "retried on the next pass";
  tasklet_enable(&a);
  // Enabling a tasklet does not run it; this empty pair gives the pending vector its next pass.
  local_bh_disable();
  local_bh_enable();
  EXPECT_EQ(ran, std::vector<int>({1}));
  tasklet_kill(&a);
  EXPECT_EQ(a.state, 0u);
}

TEST_F(SoftirqRcu, TaskletTimerRunsItsFunctionInTheHiTaskletAndRestarts) {
  // Static, because a lambda used as a plain function pointer cannot capture locals.
  static int calls;
  static hrtimer_restart answer;
  calls = 0;
  answer = HRTIMER_RESTART;
  tasklet_hrtimer tt;
  tasklet_hrtimer_init(&tt, [](hrtimer *) {
    calls++;
    EXPECT_TRUE(in_serving_softirq());
    return answer;
  }, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  // reset does not clear this counter, so the test counts from here: one start of its own and one
  // from the restart make starts + 2.
  int starts = irq_host::hrtimer_starts;
  tasklet_hrtimer_start(&tt, 1000, HRTIMER_MODE_ABS);
  // Expiry: the timer interrupt only schedules the tasklet.
  {
    unsigned long flags = arch_local_irq_save();
    irq_enter();
    // The host's timer start only records its arguments, so the test calls the expiry function
    // itself. It answers HRTIMER_NORESTART even though the user's function will ask for a restart,
    // because that is handled later in the tasklet.
    EXPECT_EQ(tt.timer.function(&tt.timer), HRTIMER_NORESTART);
    EXPECT_EQ(calls, 0);
    irq_exit();
    arch_local_irq_restore(flags);
  }
  EXPECT_EQ(calls, 1);
  // A restart re-arms at the stored expiry: soft expiry as start, the rest as slack.
  EXPECT_EQ(irq_host::hrtimer_starts, starts + 2);
  EXPECT_EQ(irq_host::hrtimer_last_start, 1000);
  // The host stored 1000 as both soft and hard expiry, so the slack is 1000 - 1000 = 0.
  EXPECT_EQ(irq_host::hrtimer_last_slack, 0u);
  EXPECT_EQ(irq_host::hrtimer_last_mode, HRTIMER_MODE_ABS);
  answer = HRTIMER_NORESTART;
  tt.timer.function(&tt.timer);
  local_bh_disable();
  local_bh_enable();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(irq_host::hrtimer_starts, starts + 2) << "no restart asked";
  tasklet_hrtimer_cancel(&tt);
}

TEST_F(SoftirqRcu, IrqWorkClaimsAndRunsNewestFirst) {
  static std::vector<int> order;
  order.clear();
  struct w {
    irq_work work;
    int id;
    static void fn(irq_work *work) { order.push_back(container_of(work, w, work)->id); }
  };
  w a = {IRQ_WORK_INIT(w::fn), 1}, b = {IRQ_WORK_INIT(w::fn), 2}, c = {IRQ_WORK_INIT(w::fn), 3};
  EXPECT_TRUE(irq_work_queue(&a.work));
  EXPECT_FALSE(irq_work_queue(&a.work)) << "already pending";
  EXPECT_TRUE(irq_work_queue(&b.work));
  EXPECT_TRUE(irq_work_queue(&c.work));
  EXPECT_TRUE(irq_work_needs_cpu());
  unsigned long flags = arch_local_irq_save();
  // Each item was pushed at the head of the list, so a, b, c come off as 3, 2, 1.
  irq_work_tick();
  arch_local_irq_restore(flags);
  EXPECT_EQ(order, std::vector<int>({3, 2, 1}));
  EXPECT_FALSE(irq_work_needs_cpu());
  EXPECT_EQ(a.work.flags, 0u);

  // Queued again from its own function: it runs again on the next tick.
  static irq_work again;
  static int again_runs;
  again_runs = 0;
  init_irq_work(&again, [](irq_work *work) {
    // The pending mark is cleared before the function is called, so the item can be claimed again
    // from inside it.
    if (again_runs++ == 0)
      EXPECT_TRUE(irq_work_queue(work)) << "a running item may be queued";
  });
  irq_work_queue(&again);
  flags = arch_local_irq_save();
  irq_work_run();
  // The first run had already detached its list, so the item queued meanwhile waits for this
  // second run.
  irq_work_run();
  arch_local_irq_restore(flags);
  EXPECT_EQ(again_runs, 2);
  EXPECT_EQ(again.flags, 0u);
}

// ---- RCU -----------------------------------------------------------------------------

namespace {
int rcu_ran;
void count_cb(rcu_head *) { rcu_ran++; }

// Runs the RCU softirq if a quiescent state raised it.
void run_softirqs() {
  // Enabling bottom halves runs whatever is pending. The RCU tests never spawn the softirq thread,
  // so the work is done before this returns.
  local_bh_disable();
  local_bh_enable();
}
}  // namespace

// A quiescent state completes just the callbacks queued before it: h1 is covered by the first, h2
// only by the tick.
TEST_F(SoftirqRcu, CallbacksRunOnlyAfterAQuiescentState) {
  rcu_ran = 0;
  rcu_head h1, h2;
  call_rcu_sched(&h1, count_cb);
  run_softirqs();
  EXPECT_EQ(rcu_ran, 0);
  rcu_sched_qs();  // a context switch
  call_rcu_sched(&h2, count_cb);
  EXPECT_EQ(rcu_ran, 0) << "runs from the softirq, not from the quiescent state";
  run_softirqs();
  EXPECT_EQ(rcu_ran, 1) << "the second callback waits for the next quiescent state";
  rcu_check_callbacks(1);  // a tick in user mode
  run_softirqs();
  EXPECT_EQ(rcu_ran, 2);
}

TEST_F(SoftirqRcu, BottomHalfFlavourAndTheKfreeForm) {
  rcu_ran = 0;
  rcu_head h;
  call_rcu_bh(&h, count_cb);
  local_bh_disable();
  // Code with bottom halves disabled counts as a reader of this flavour, so the tick must not
  // report a quiescent state here.
  rcu_check_callbacks(0);  // a kernel tick with bottom halves disabled
  local_bh_enable();
  EXPECT_EQ(rcu_ran, 0);
  rcu_check_callbacks(0);
  run_softirqs();
  EXPECT_EQ(rcu_ran, 1);

  struct obj {
    char pad[16];
    rcu_head rcu;
  };
  long live = host::kmalloc_live();
  auto *o = static_cast<obj *>(kmalloc(sizeof(obj), GFP_KERNEL));
  kfree_rcu(o, rcu);
  // kfree_rcu stores the head's offset in place of a function. It must be read now, as the softirq
  // below frees the object.
  EXPECT_EQ(reinterpret_cast<unsigned long>(o->rcu.func), 16u);
  rcu_sched_qs();
  run_softirqs();
  EXPECT_EQ(host::kmalloc_live(), live) << "the object 16 bytes before the head was freed";
}

// An idle task might not switch context for a long time, so queuing from it requests a reschedule
// to get a quiescent state.
TEST_F(SoftirqRcu, IdleTaskQueuingAsksForAReschedule) {
  current->flags |= PF_IDLE;
  rcu_head h;
  call_rcu(&h, count_cb);
  EXPECT_EQ(irq_host::resched_cpu_calls, 1);
  current->flags &= ~PF_IDLE;
  // The head lives on the stack, so its callback has to run before the test returns.
  rcu_sched_qs();
  run_softirqs();
}

TEST_F(SoftirqRcu, BarriersWaitForEarlierCallbacksOnce) {
  rcu_ran = 0;
  rcu_head h;
  call_rcu_sched(&h, count_cb);
  // The barrier sleeps until its own callback ran: a context switch and the
  // softirq stand for the rest of the system.
  host::schedule_hook = [] {
    rcu_sched_qs();
    run_softirqs();
  };
  rcu_barrier_sched();
  EXPECT_EQ(rcu_ran, 1);
  // The repeated call_rcu_sched is skipped, so three entries lead to two waits. The count goes up
  // per wait_for_completion call, even when the completion is already done.
  call_rcu_func_t funcs[] = {call_rcu_sched, call_rcu_sched, call_rcu_bh};
  rcu_synchronize *rs = static_cast<rcu_synchronize *>(calloc(3, 64));
  int waits = irq_host::completion_waits;
  __wait_rcu_gp(false, 3, funcs, rs);
  EXPECT_EQ(irq_host::completion_waits, waits + 2) << "the duplicate is queued and waited for once";
  free(rs);
  // reset leaves the hook in place, so the test removes it itself.
  host::schedule_hook = nullptr;
}

TEST_F(SoftirqRcu, SrcuReaderBlocksOnlyGracePeriodsStartedAfterIt) {
  srcu_struct sp;
  ASSERT_EQ(init_srcu_struct(&sp), 0);
  int idx0 = srcu_read_lock(&sp);
  EXPECT_EQ(idx0, 0);
  rcu_ran = 0;
  rcu_head h;
  call_srcu(&sp, &h, count_cb);
  // The grace period flips the index, then sleeps for readers of index 0.
  static srcu_struct *spp;
  static int idx_after;
  spp = &sp;
  host::schedule_hook = [] {
    idx_after = srcu_read_lock(spp);  // a reader after the flip: index 1
    srcu_read_unlock(spp, idx_after);
    // Balances idx0 from the test body. The hook may run only once, since another call would
    // release index 0 without a matching lock.
    srcu_read_unlock(spp, 0);  // the old reader leaves and wakes the grace period
  };
  // Runs the queued grace period on this thread; its sleep calls the hook above.
  host::run_work();
  EXPECT_EQ(idx_after, 1);
  EXPECT_EQ(rcu_ran, 1);
  host::schedule_hook = nullptr;
  cleanup_srcu_struct(&sp);
}

TEST_F(SoftirqRcu, RcuSyncReplaysAfterASecondExit) {
  rcu_sync rs;
  rcu_sync_init(&rs, RCU_SCHED_SYNC);
  EXPECT_TRUE(rcu_sync_is_idle(&rs));
  rcu_sync_enter(&rs);
  EXPECT_FALSE(rcu_sync_is_idle(&rs));
  rcu_sync_exit(&rs);
  rcu_sync_enter(&rs);  // neither waits nor synchronises
  // The first exit's callback is still queued and its head cannot be queued twice, so this exit
  // only marks the state. The first grace period then queues the callback again, and the second
  // one makes the structure idle.
  rcu_sync_exit(&rs);
  EXPECT_EQ(rs.cb_state, 2) << "CB_REPLAY";
  rcu_sched_qs();
  run_softirqs();
  EXPECT_EQ(rs.cb_state, 1) << "re-queued once";
  EXPECT_FALSE(rcu_sync_is_idle(&rs));
  rcu_sched_qs();
  run_softirqs();
  EXPECT_TRUE(rcu_sync_is_idle(&rs));
  rcu_sync_dtor(&rs);
}
