// The interrupt core on a fake chip: descriptors and numbering, dispatch and
// the action walk, the flow handlers' chip calls, requests and frees with
// their sharing rules and threads, nested disable, spurious detection,
// autoprobing and /proc/interrupts.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include <asm/irqflags.h>
#include <host/printk.h>
#include <host/services.h>
#include <host/timer.h>
#include <zavik/errno.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/jiffies.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>

#include "irq_host.h"

namespace zavik {
// Boot options and internals the tests reach directly.
extern bool noirqdebug;
// The ERR row of show_interrupts prints this counter. The layout test writes it directly, so its
// expected text does not depend on what earlier tests did.
extern u32 irq_err_count;
int setup_forced_irqthreads(char *);
int irq_thread(void *data);
}  // namespace zavik

using namespace zavik;

namespace {

// A chip that logs its calls as "op:line " words.
std::string chip_log;
int retrigger_calls;
// Whatever is put here becomes the answer of fake_set_type; SetUp puts it back to 0 so that a
// refusal set up in one test cannot reach the next.
int set_type_result;

void log_op(const char *op, irq_data *d) { chip_log += std::string(op) + ":" + std::to_string(d->irq) + " "; }
void fake_mask(irq_data *d) { log_op("mask", d); }
void fake_unmask(irq_data *d) { log_op("unmask", d); }
void fake_ack(irq_data *d) { log_op("ack", d); }
void fake_eoi(irq_data *d) { log_op("eoi", d); }
int fake_retrigger(irq_data *d) {
  log_op("retrigger", d);
  retrigger_calls++;
  return 1;
}
int fake_set_type(irq_data *d, unsigned int type) {
  log_op(("type" + std::to_string(type)).c_str(), d);
  return set_type_result;
}

// There is no irq_disable callback, so disable_irq leaves the line unmasked at the chip. The mask
// call shows up at the next event, which the lazy disable test depends on.
irq_chip fake_chip = {
    .name = "FAKE",
    .irq_ack = fake_ack,
    .irq_mask = fake_mask,
    .irq_unmask = fake_unmask,
    .irq_eoi = fake_eoi,
    .irq_retrigger = fake_retrigger,
    .irq_set_type = fake_set_type,
};

// The flag lets a request with a thread and no primary handler through without IRQF_ONESHOT;
// RequestChecks makes the same request on fake_chip and expects -EINVAL.
irq_chip oneshot_safe_chip = {
    .name = "SAFE",
    .irq_ack = fake_ack,
    .irq_mask = fake_mask,
    .irq_unmask = fake_unmask,
    .flags = IRQCHIP_ONESHOT_SAFE,
};

// Handlers that count their calls per cookie and answer what the cookie says.
struct dev {
  // Read at each call, so a test can change it between events, as the storm test does. It may also
  // hold a number that is no valid result: the bogus return test stores 4.
  irqreturn_t answer;
  int calls;
  // Kept apart from calls so that a test can tell a run of the thread function from a run of the
  // primary handler.
  int thread_calls;
};
irqreturn_t dev_handler(int, void *dev_id) {
  auto *d = static_cast<dev *>(dev_id);
  d->calls++;
  return d->answer;
}
irqreturn_t dev_thread(int, void *dev_id) {
  static_cast<dev *>(dev_id)->thread_calls++;
  return IRQ_HANDLED;
}

// Runs one event of the line as the interrupt entry would: interrupts masked.
void fire(unsigned int irq) {
  // The previous interrupt state is saved and put back rather than simply enabled, so the caller
  // gets back the state it had before the event.
  unsigned long flags = arch_local_irq_save();
  generic_handle_irq(irq);
  arch_local_irq_restore(flags);
}

// Searches everything logged since the last host::reset_printk. A hit says nothing about order or
// repetition, so a test that cares about those must look at the text itself.
bool printed(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

class IrqCore : public ::testing::Test {
 protected:
  // The host fakes are reset before early_irq_init so that the core starts on clean ones, and the
  // descriptors are freed after it. The two boot options are cleared because some tests turn them
  // on, and jiffies gets a fixed start because the spurious accounting compares times.
  void SetUp() override {
    irq_host::reset();
    host::reset_printk();
    host::reset_warnings();
    early_irq_init();
    // Lines 0..50 start unallocated; tests mark what they set up.
    irq_free_descs(0, NR_IRQS);
    chip_log.clear();
    retrigger_calls = 0;
    set_type_result = 0;
    noirqdebug = false;
    force_irqthreads = false;
    jiffies = 1000;
  }
  // Frees from the head of each action list until it is empty, so a test may return with handlers
  // still requested. The chained marker belongs to the core and was not requested, so the loop
  // stops at it instead of handing it to free_irq.
  void TearDown() override {
    for (unsigned int i = 0; i < NR_IRQS; i++) {
      irq_desc *desc = irq_to_desc(i);
      while (desc->action && desc->action != &chained_action_ref())
        free_irq(i, desc->action->dev_id);
    }
  }
  // Defined further down, because chained_action has to be declared in namespace zavik and this
  // class sits inside an unnamed namespace.
  static irq_action &chained_action_ref();
  // A line on the fake chip with the given flow handler.
  void line(unsigned int irq, irq_flow_handler_t flow) {
    // A line that still has IRQ_NOREQUEST set is refused by request_irq with -EINVAL, hence the
    // clearing. The log is emptied last so that chip calls made during setup do not appear in what
    // a test compares.
    irq_set_chip_and_handler(irq, &fake_chip, flow);
    irq_clear_status_flags(irq, IRQ_NOREQUEST);
    chip_log.clear();
  }
};

}  // namespace

namespace zavik {
extern irq_action chained_action;
}
irq_action &IrqCore::chained_action_ref() { return chained_action; }

TEST_F(IrqCore, DispatchChecksTheNumberAndCountsStrayEvents) {
  EXPECT_EQ(generic_handle_irq(51), -EINVAL);
  EXPECT_EQ(irq_to_desc(51), nullptr);
  // A line nobody set up: reported, counted and acknowledged as bad.
  EXPECT_EQ(generic_handle_irq(0), 0);
  EXPECT_TRUE(printed("unexpected IRQ # 0\n"));
  EXPECT_EQ(kstat_irqs(0), 1u);
  EXPECT_TRUE(printed("irq 0, desc: "));
}

TEST_F(IrqCore, SharedLineCallsEveryHandlerAndOrsTheResults) {
  line(9, handle_level_irq);
  dev a = {IRQ_HANDLED, 0, 0}, b = {IRQ_NONE, 0, 0};
  ASSERT_EQ(request_irq(9, dev_handler, IRQF_SHARED, "a", &a), 0);
  ASSERT_EQ(request_irq(9, dev_handler, IRQF_SHARED, "b", &b), 0);
  chip_log.clear();
  // The sum runs over all lines and is not reset by SetUp, so the test compares the difference and
  // not the value.
  unsigned long before = kstat.irqs_sum;
  fire(9);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1) << "the second handler runs after the first returned handled";
  EXPECT_EQ(kstat_irqs(9), 1u);
  EXPECT_EQ(kstat.irqs_sum, before + 1);
  // The level flow masks and acknowledges before the handlers run and unmasks after them. Both
  // handlers share one such bracket; the chip is not touched between them.
  EXPECT_EQ(chip_log, "mask:9 ack:9 unmask:9 ");
  irq_desc *desc = irq_to_desc(9);
  // One handled answer is enough for the event: b returned IRQ_NONE, yet nothing is counted as
  // unhandled.
  EXPECT_EQ(desc->irqs_unhandled, 0u);
}

TEST_F(IrqCore, WakeThreadWithoutThreadFunctionWarnsOncePerAction) {
  line(10, handle_level_irq);
  dev a = {IRQ_WAKE_THREAD, 0, 0};
  ASSERT_EQ(request_irq(10, dev_handler, 0, "nothread", &a), 0);
  fire(10);
  fire(10);
  printk(KERN_INFO "end\n");  // the message has no newline: flush it
  const char *msg = "IRQ 10 device nothread returned IRQ_WAKE_THREAD but no thread function available.";
  const char *first = strstr(host::printk_messages.text, msg);
  ASSERT_NE(first, nullptr);
  // The search starts one character into the first match, so it can find nothing but a second
  // copy. Two events were fired, so a warning per event would show up here.
  EXPECT_EQ(strstr(first + 1, msg), nullptr) << "printed once for the action";
}

TEST_F(IrqCore, DescriptorAllocationRules) {
  for (unsigned int i = 0; i <= 10; i++)
    irq_mark_irq(i);
  EXPECT_EQ(irq_alloc_descs(-1, 0, 3, 0), 11);
  EXPECT_EQ(irq_alloc_descs(5, 0, 1, 0), -EEXIST);
  EXPECT_EQ(irq_alloc_descs(49, 0, 3, 0), -EEXIST) << "the run would pass line 50";
  // The exact number 3 lies below the lower bound 4, so the two arguments contradict each other
  // and the call is refused.
  EXPECT_EQ(irq_alloc_descs(3, 4, 1, 0), -EINVAL);
  EXPECT_EQ(irq_alloc_descs(-1, 0, 0, 0), -EINVAL);
  for (unsigned int i = 0; i <= 48; i++)
    irq_mark_irq(i);
  // Only 49 and 50 are left, two numbers for a request of three.
  EXPECT_EQ(irq_alloc_descs(-1, 0, 3, 0), -ENOMEM);
  // NR_IRQS as the answer means that no allocated line exists from the given number up.
  EXPECT_EQ(irq_get_next_irq(49), NR_IRQS);
  irq_free_descs(50, 2);  // passes the end: nothing changes
  irq_free_descs(46, 2);
  EXPECT_EQ(irq_get_next_irq(46), 48u);
  // Freeing 46 and 47 made a gap of exactly two, which lies below the free pair 49 and 50 and is
  // therefore found first.
  EXPECT_EQ(irq_alloc_descs(-1, 0, 2, 0), 46);
}

TEST_F(IrqCore, LevelLineStaysMaskedWhileOneshotThreadRuns) {
  line(12, handle_level_irq);
  dev a = {IRQ_WAKE_THREAD, 0, 0};
  ASSERT_EQ(request_threaded_irq(12, dev_handler, dev_thread, IRQF_ONESHOT, "lvl", &a), 0);
  irq_host::thread *t = irq_host::created_thread(0);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "irq/12-lvl");
  EXPECT_EQ(t->policy, SCHED_FIFO);
  EXPECT_EQ(t->priority, 50);
  // Creating the thread may already have woken it, so the test counts from here.
  int wakeups = t->wakeups;
  chip_log.clear();
  fire(12);
  EXPECT_EQ(chip_log, "mask:12 ack:12 ") << "masked until the thread finishes";
  EXPECT_EQ(t->wakeups, wakeups + 1);
  fire(12);  // the same event again before the thread ran: no second wake
  EXPECT_EQ(t->wakeups, wakeups + 1);
  // Two events led to one wake, so one thread is counted as active. The count drops to 0 when the
  // thread has run, and at that point the line is unmasked too.
  EXPECT_EQ(atomic_read(&irq_to_desc(12)->threads_active), 1);
  chip_log.clear();
  irq_host::run_thread_once(&t->task);
  EXPECT_EQ(a.thread_calls, 1);
  EXPECT_EQ(chip_log, "unmask:12 ");
  EXPECT_EQ(atomic_read(&irq_to_desc(12)->threads_active), 0);
}

TEST_F(IrqCore, EdgeDuringHandlerIsReplayedByTheRunningLoop) {
  line(13, handle_edge_irq);
  struct nested {
    static irqreturn_t handler(int irq, void *dev_id) {
      int *calls = static_cast<int *>(dev_id);
      // Only the first call raises the nested event. Without this test each call would raise
      // another and the recursion would not end.
      if ((*calls)++ == 0)
        generic_handle_irq(static_cast<unsigned int>(irq));  // a second edge arrives meanwhile
      return IRQ_HANDLED;
    }
  };
  int calls = 0;
  ASSERT_EQ(request_irq(13, nested::handler, 0, "edge", &calls), 0);
  chip_log.clear();
  fire(13);
  EXPECT_EQ(calls, 2);
  // The first ack is the outer event. The nested one finds the handler running, so it masks,
  // acknowledges and leaves the line pending without calling the handler. The outer loop then sees
  // the pending mark, unmasks and runs the handler a second time.
  EXPECT_EQ(chip_log, "ack:13 mask:13 ack:13 unmask:13 ");
  EXPECT_FALSE(irq_to_desc(13)->istate & IRQS_PENDING);
}

TEST_F(IrqCore, LazyDisabledEdgeIsRetriggeredOnEnable) {
  // Static because the descriptor keeps using the chip after the test body has returned: TearDown
  // frees the handler, and that may call into the chip.
  static irq_chip lazy = fake_chip;  // no disable: lazy
  irq_set_chip_and_handler(14, &lazy, handle_edge_irq);
  irq_clear_status_flags(14, IRQ_NOREQUEST);
  dev a = {IRQ_HANDLED, 0, 0};
  ASSERT_EQ(request_irq(14, dev_handler, 0, "edge", &a), 0);
  disable_irq(14);
  chip_log.clear();
  fire(14);
  EXPECT_EQ(a.calls, 0);
  // The handler is skipped, but the event is not lost: the line is masked now and remembered as
  // pending, and enable_irq below unmasks it first and then asks the chip to send the event again.
  EXPECT_EQ(chip_log, "mask:14 ack:14 ");
  chip_log.clear();
  enable_irq(14);
  EXPECT_EQ(chip_log, "unmask:14 retrigger:14 ");

  // A level line's pending event is not replayed: the level is still there.
  line(15, handle_level_irq);
  // line() chooses the level flow handler but does not set this status flag; the test sets it by
  // hand to mark the line itself as level triggered.
  irq_set_status_flags(15, IRQ_LEVEL);
  dev b = {IRQ_HANDLED, 0, 0};
  ASSERT_EQ(request_irq(15, dev_handler, 0, "level", &b), 0);
  disable_irq(15);
  fire(15);
  retrigger_calls = 0;
  enable_irq(15);
  EXPECT_EQ(retrigger_calls, 0);
  EXPECT_FALSE(irq_to_desc(15)->istate & IRQS_PENDING);
}

TEST_F(IrqCore, EnableNestingAndUnbalancedEnable) {
  line(16, handle_level_irq);
  dev a = {IRQ_HANDLED, 0, 0};
  ASSERT_EQ(request_irq(16, dev_handler, 0, "n", &a), 0);
  disable_irq(16);
  disable_irq(16);
  enable_irq(16);
  // Two disables and one enable leave the depth at 1, so this event must not reach the handler.
  // The second enable brings it to 0 and the next event does.
  fire(16);
  EXPECT_EQ(a.calls, 0) << "still disabled once";
  enable_irq(16);
  fire(16);
  EXPECT_EQ(a.calls, 1);
  int warnings = host::warnings.count;
  enable_irq(16);
  EXPECT_EQ(host::warnings.count, warnings + 1);
  // An octal escape takes at most three digits, so "\0014" is the byte 1 followed by the character
  // 4, the log level prefix of a warning. The other expected messages use the same form.
  EXPECT_STREQ(host::warnings.message, "\0014Unbalanced enable for IRQ 16\n");
  EXPECT_EQ(irq_to_desc(16)->depth, 0u);
}

TEST_F(IrqCore, RequestChecks) {
  line(17, handle_level_irq);
  dev a = {IRQ_HANDLED, 0, 0};
  EXPECT_EQ(request_irq(IRQ_NOTCONNECTED, dev_handler, 0, "x", &a), -ENOTCONN);
  // Actions on a shared line are told apart by their cookie, so a null one could not be picked out
  // when it is freed.
  EXPECT_EQ(request_irq(17, dev_handler, IRQF_SHARED, "x", nullptr), -EINVAL);
  EXPECT_EQ(request_irq(17, dev_handler, IRQF_COND_SUSPEND, "x", &a), -EINVAL);
  EXPECT_EQ(request_threaded_irq(17, nullptr, nullptr, 0, "x", &a), -EINVAL);
  EXPECT_EQ(request_irq(60, dev_handler, 0, "x", &a), -EINVAL);
  // No chip: nothing can handle the line.
  irq_clear_status_flags(18, IRQ_NOREQUEST);
  EXPECT_EQ(request_irq(18, dev_handler, 0, "x", &a), -ENOSYS);
  // The flag is set for one request and cleared again, so that the thread-only request below is
  // refused for its missing IRQF_ONESHOT and not for this.
  irq_set_status_flags(17, IRQ_NOREQUEST);
  EXPECT_EQ(request_irq(17, dev_handler, 0, "x", &a), -EINVAL);
  irq_clear_status_flags(17, IRQ_NOREQUEST);

  // A thread-only request must keep the line masked until the thread ran.
  EXPECT_EQ(request_threaded_irq(17, nullptr, dev_thread, 0, "t", &a), -EINVAL);
  EXPECT_TRUE(printed("\0013genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq 17\n"));
  EXPECT_EQ(irq_to_desc(17)->action, nullptr);
  EXPECT_EQ(irq_host::created_thread(0)->stopped, true) << "the thread made for it is stopped again";
  // ... unless the chip needs no masking.
  irq_set_chip(19, &oneshot_safe_chip);
  irq_set_handler(19, handle_level_irq);
  irq_clear_status_flags(19, IRQ_NOREQUEST);
  EXPECT_EQ(request_threaded_irq(19, nullptr, dev_thread, 0, "t", &a), 0);
  // free_irq gives back the name passed at the request; std::string makes this compare the text
  // and not the pointers.
  EXPECT_EQ(free_irq(19, &a), std::string("t"));
}

TEST_F(IrqCore, SharingRules) {
  line(20, handle_level_irq);
  dev a = {IRQ_HANDLED, 0, 0}, b = {IRQ_HANDLED, 0, 0}, c = {IRQ_HANDLED, 0, 0};
  ASSERT_EQ(request_threaded_irq(20, dev_handler, dev_thread, IRQF_SHARED | IRQF_ONESHOT, "a", &a), 0);
  ASSERT_EQ(request_threaded_irq(20, dev_handler, dev_thread, IRQF_SHARED | IRQF_ONESHOT, "b", &b), 0);
  irq_desc *desc = irq_to_desc(20);
  EXPECT_EQ(desc->action->thread_mask, 1ul);
  EXPECT_EQ(desc->action->next->thread_mask, 2ul) << "the next free oneshot bit";
  // The newcomer lacks IRQF_ONESHOT while those on the line have it. The message shows both sets:
  // 00000080 is IRQF_SHARED alone, 00002080 is that plus IRQF_ONESHOT, and the name in brackets is
  // that of the first action.
  EXPECT_EQ(request_irq(20, dev_handler, IRQF_SHARED, "c", &c), -EBUSY);
  EXPECT_TRUE(printed("\0013genirq: Flags mismatch irq 20. 00000080 (c) vs. 00002080 (a)\n"));
  host::reset_printk();
  EXPECT_EQ(request_irq(20, dev_handler, IRQF_SHARED | IRQF_PROBE_SHARED, "c", &c), -EBUSY);
  EXPECT_EQ(host::printk_messages.count, 0) << "a probing sharer expects failures";
  EXPECT_TRUE(can_request_irq(20, IRQF_SHARED));
  EXPECT_FALSE(can_request_irq(20, 0));
}

TEST_F(IrqCore, NoAutoEnableLineStartsAtTheFirstEnable) {
  line(21, handle_level_irq);
  irq_set_status_flags(21, IRQ_NOAUTOEN);
  dev a = {IRQ_HANDLED, 0, 0};
  ASSERT_EQ(request_irq(21, dev_handler, 0, "late", &a), 0);
  irq_desc *desc = irq_to_desc(21);
  // The request succeeds but leaves the line disabled once, so a single enable_irq brings the
  // depth to 0 and starts the hardware side.
  EXPECT_EQ(desc->depth, 1u);
  EXPECT_FALSE(desc->irq_common_data.state_flags & IRQD_IRQ_STARTED);
  enable_irq(21);
  EXPECT_EQ(desc->depth, 0u);
  EXPECT_TRUE(desc->irq_common_data.state_flags & IRQD_IRQ_STARTED);
}

TEST_F(IrqCore, FreeingTheLastHandlerShutsTheLineDownAndStopsItsThread) {
  line(22, handle_level_irq);
  dev a = {IRQ_HANDLED, 0, 0};
  ASSERT_EQ(request_threaded_irq(22, dev_handler, dev_thread, IRQF_ONESHOT, "gone", &a), 0);
  irq_host::thread *t = irq_host::created_thread(0);
  EXPECT_EQ(atomic_read(&t->task.usage), 2) << "the action holds a reference";
  EXPECT_EQ(free_irq(22, &a), std::string("gone"));
  EXPECT_TRUE(t->stopped);
  EXPECT_EQ(atomic_read(&t->task.usage), 1);
  irq_desc *desc = irq_to_desc(22);
  EXPECT_FALSE(desc->irq_common_data.state_flags & IRQD_IRQ_STARTED);
  EXPECT_EQ(desc->depth, 1u);
  // The first call already removed the action. A second one finds no match for the cookie, warns
  // and returns null instead of a name.
  EXPECT_EQ(free_irq(22, &a), nullptr);
  EXPECT_STREQ(host::warnings.message, "Trying to free already-free IRQ 22\n");
}

TEST_F(IrqCore, ForcedThreadingRunsThePrimaryInAThreadWithSoftirqsExcluded) {
  char opt[] = "";
  setup_forced_irqthreads(opt);
  line(23, handle_level_irq);
  struct probe {
    // Stores the preempt count it was called under, which lets the test see from outside in what
    // context the handler ran.
    static irqreturn_t handler(int, void *dev_id) {
      *static_cast<u32 *>(dev_id) = preempt_count();
      return IRQ_HANDLED;
    }
  };
  u32 seen = 0;
  ASSERT_EQ(request_irq(23, probe::handler, 0, "forced", &seen), 0);
  irq_desc *desc = irq_to_desc(23);
  // The request passed no flags. The core added this one, because the line must stay masked until
  // the handler has run in its thread.
  EXPECT_TRUE(desc->action->flags & IRQF_ONESHOT);
  irq_host::thread *t = irq_host::created_thread(0);
  EXPECT_STREQ(t->name, "irq/23-forced");
  chip_log.clear();
  fire(23);
  // 0 also serves as the mark for "not run yet": in the thread the handler stores
  // SOFTIRQ_DISABLE_OFFSET, which overwrites it.
  EXPECT_EQ(seen, 0u) << "the primary did not run in interrupt context";
  EXPECT_EQ(chip_log, "mask:23 ack:23 ");
  irq_host::run_thread_once(&t->task);
  EXPECT_EQ(seen, SOFTIRQ_DISABLE_OFFSET);
  EXPECT_EQ(chip_log, "mask:23 ack:23 unmask:23 ");
}

TEST_F(IrqCore, UnhandledStormDisablesTheLineAboveTheThreshold) {
  line(24, handle_level_irq);
  dev a = {IRQ_NONE, 0, 0};
  ASSERT_EQ(request_irq(24, dev_handler, IRQF_SHARED, "storm", &a), 0);
  irq_desc *desc = irq_to_desc(24);
  a.answer = IRQ_HANDLED;
  // A window is 100,000 events. Here 100 handled and 99,900 unhandled fill it, just at the limit;
  // the second window has 99 and 99,901, one past it. jiffies stands still throughout, so the
  // unhandled events count as close together and add up.
  for (int i = 0; i < 100; i++)
    fire(24);
  a.answer = IRQ_NONE;
  for (int i = 0; i < 99900; i++)
    fire(24);
  EXPECT_FALSE(desc->istate & IRQS_SPURIOUS_DISABLED) << "99,900 of 100,000 unhandled is tolerated";
  EXPECT_FALSE(printed("nobody cared"));
  a.answer = IRQ_HANDLED;
  for (int i = 0; i < 99; i++)
    fire(24);
  a.answer = IRQ_NONE;
  for (int i = 0; i < 99901; i++)
    fire(24);
  EXPECT_TRUE(desc->istate & IRQS_SPURIOUS_DISABLED);
  EXPECT_TRUE(printed("\0013irq 24: nobody cared (try booting with the \"irqpoll\" option)\n"));
  EXPECT_TRUE(printed("\0010Disabling IRQ #24\n"));
  EXPECT_TRUE(printed("\0013handlers:\n"));
  EXPECT_EQ(irq_host::dump_stack_calls, 1);
  EXPECT_EQ(desc->depth, 1u);
  EXPECT_TRUE(host::timer_pending(host::last_mod_timer())) << "the poller is armed";
  // The poller still runs the shared handlers of the disabled line.
  int calls = a.calls;
  host::run_timer(host::last_mod_timer());
  EXPECT_EQ(a.calls, calls + 1);
}

// The window closes on its 100,000th event whichever way that event went:
// a window ending on handled events clears the unhandled count, so the next
// window starts from nothing.
TEST_F(IrqCore, WindowEndingOnHandledEventsStartsTheNextFromNothing) {
  line(29, handle_level_irq);
  dev a = {IRQ_NONE, 0, 0};
  ASSERT_EQ(request_irq(29, dev_handler, 0, "mixed", &a), 0);
  irq_desc *desc = irq_to_desc(29);
  // 99,000 unhandled and 999 handled events make 99,999, one short of a full window, so both
  // counters can still be read before the next event clears them.
  for (int i = 0; i < 99000; i++)
    fire(29);
  a.answer = IRQ_HANDLED;
  for (int i = 0; i < 999; i++)
    fire(29);
  EXPECT_EQ(desc->irq_count, 99999u);
  EXPECT_EQ(desc->irqs_unhandled, 99000u);
  fire(29);
  EXPECT_EQ(desc->irq_count, 0u);
  EXPECT_EQ(desc->irqs_unhandled, 0u);
  // The next window is judged at its own 100,000th event.
  a.answer = IRQ_NONE;
  for (int i = 0; i < 99999; i++)
    fire(29);
  EXPECT_FALSE(desc->istate & IRQS_SPURIOUS_DISABLED);
  fire(29);
  EXPECT_TRUE(desc->istate & IRQS_SPURIOUS_DISABLED);
}

TEST_F(IrqCore, UnhandledEventsFarApartNeverAddUp) {
  line(25, handle_level_irq);
  dev a = {IRQ_NONE, 0, 0};
  ASSERT_EQ(request_irq(25, dev_handler, 0, "slow", &a), 0);
  irq_desc *desc = irq_to_desc(25);
  for (int i = 0; i < 3; i++) {
    // One tick more than a tenth of a second since the last unhandled event makes the count start
    // again at 1. The last event of the test comes without moving jiffies, and so it raises the
    // count to 2.
    jiffies = jiffies + HZ / 10 + 1;
    fire(25);
    EXPECT_EQ(desc->irqs_unhandled, 1u);
  }
  fire(25);
  EXPECT_EQ(desc->irqs_unhandled, 2u);
}

TEST_F(IrqCore, BogusReturnIsReportedAndNotCounted) {
  line(26, handle_level_irq);
  dev a = {4, 0, 0};
  ASSERT_EQ(request_irq(26, dev_handler, 0, "bogus", &a), 0);
  fire(26);
  EXPECT_TRUE(printed("\0013irq event 26: bogus return value 4\n"));
  // The event is reported and dropped before the window count, so a handler with a broken return
  // value does not move the line towards being disabled.
  EXPECT_EQ(irq_to_desc(26)->irq_count, 0u);
}

TEST_F(IrqCore, NoIrqDebugNeverDisables) {
  noirqdebug = true;
  line(27, handle_level_irq);
  dev a = {IRQ_NONE, 0, 0};
  ASSERT_EQ(request_irq(27, dev_handler, 0, "quiet", &a), 0);
  // As many events as fill one window, none of them handled: with noirqdebug off this would
  // disable the line.
  for (int i = 0; i < 100000; i++)
    fire(27);
  EXPECT_FALSE(irq_to_desc(27)->istate & IRQS_SPURIOUS_DISABLED);
}

TEST_F(IrqCore, ThreadOnlyEventsAreJudgedOneEventLate) {
  line(28, handle_level_irq);
  dev a = {IRQ_HANDLED, 0, 0};
  // With no primary handler the event itself can merely wake the thread, so whether it was handled
  // is unknown until the thread has run. The verdict is therefore given at the following event.
  ASSERT_EQ(request_threaded_irq(28, nullptr, dev_thread, IRQF_ONESHOT, "thr", &a), 0);
  irq_desc *desc = irq_to_desc(28);
  task_struct *t = &irq_host::created_thread(0)->task;
  fire(28);
  EXPECT_EQ(desc->irq_count, 0u) << "the first event only defers its verdict";
  irq_host::run_thread_once(t);
  fire(28);
  EXPECT_EQ(desc->irq_count, 1u);
  EXPECT_EQ(desc->irqs_unhandled, 0u) << "the thread handled the previous event";
  // The previous event woke the thread but it was not run, so this event finds no progress since
  // the last check and counts one as unhandled.
  fire(28);  // the thread has not run since
  EXPECT_EQ(desc->irqs_unhandled, 1u);
  irq_host::run_thread_once(t);  // free_irq waits for woken threads
}

TEST_F(IrqCore, AutoprobeReportsTheLineThatFired) {
  for (unsigned int irq : {3u, 5u, 9u})
    line(irq, handle_level_irq);
  // Lines marked here are left out of probing, which makes the mask exactly bits 3, 5 and 9.
  for (unsigned int irq = 0; irq < NR_IRQS; irq++)
    if (irq != 3 && irq != 5 && irq != 9)
      irq_set_noprobe(irq);
  unsigned long mask = probe_irq_on();
  EXPECT_EQ(mask, (1ul << 3) | (1ul << 5) | (1ul << 9));
  fire(5);
  fire(9);
  EXPECT_EQ(probe_irq_off(mask), -5) << "several fired: the first, negated";
  probe_irq_on();
  // Nothing fired between the two calls, and 0 is how that is reported.
  EXPECT_EQ(probe_irq_off(0), 0);
  probe_irq_on();
  fire(3);
  EXPECT_EQ(probe_irq_mask(0xffff), 0x8u);
}

TEST_F(IrqCore, ProcInterruptsLayout) {
  line(9, handle_level_irq);
  dev a = {IRQ_HANDLED, 0, 0}, b = {IRQ_HANDLED, 0, 0};
  ASSERT_EQ(request_irq(9, dev_handler, IRQF_SHARED, "eth0", &a), 0);
  ASSERT_EQ(request_irq(9, dev_handler, IRQF_SHARED, "eth1", &b), 0);
  fire(9);
  fire(9);
  irq_err_count = 3;
  host::seq_buffer buf = {};
  seq_file *m = host::seq_open(&buf);
  // The loop includes nr_irqs itself: position 0 also prints the header and the position after the
  // last line prints the ERR row. Lines without a handler or a count leave no row, so 9 is the
  // single one in between.
  for (loff_t i = 0; i <= static_cast<loff_t>(nr_irqs); i++)
    show_interrupts(m, &i);
  // Header: 11 blanks, CPU0 padded to 8; then number (3), count (10), chip
  // name (8), hardware number column (3 blanks without a domain), handlers.
  std::string want = std::string(11, ' ') + "CPU0" + std::string(7, ' ') + "\n";
  want += std::string("  9: ") + "         2 " + "     FAKE" + "    " + "  eth0, eth1\n";
  want += "ERR:          3\n";
  EXPECT_EQ(std::string(buf.buf), want);
}
