// Self-tests of the interrupt layer on the emulated board: a real device (the
// UART's transmit-empty interrupt on MISC line 3) raising a line through the
// processor's interrupt entry, the MISC cascade and the level flow; shared
// handlers; spurious detection over 100,000 real events; the MISC domain;
// RCU callbacks and the softirq they run from; and the benchmarks of the
// path from a line rising to its handler and from a raise to its softirq.
#include <asm/mach-ath79/ath79.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/irqdomain.h>
#include <zavik/irqflags.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/selftest.h>

namespace zavik {

namespace {

constexpr unsigned int UART_IRQ = 8 + 3;   // MISC line 3
constexpr u32 UART_REG_IER = 0x04;         // interrupt enable, registers 4 bytes apart
constexpr u32 UART_IER_THRI = 0x02;        // transmit holding register empty

// The retired-instruction counter (performance counter 0, every mode).
__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

// The UART asserts its line while transmit-empty is enabled and the
// holding register is empty, which it is between console lines.
void uart_raise() { ath79_uart_wr(UART_REG_IER, UART_IER_THRI); }
void uart_quiet() { ath79_uart_wr(UART_REG_IER, 0); }

struct uart_dev {
  volatile u32 calls;
  u32 quiet_after;      // clear the source on this call (0: at once)
  u32 handled_until;    // answer IRQ_HANDLED for the first calls, then IRQ_NONE
  u32 first_retired;    // the counter at the first call's first instruction
  volatile int order[4];
};
uart_dev *order_log;
int order_pos;

irqreturn_t uart_handler(int, void *dev_id) {
  u32 now = retired();
  auto *d = static_cast<uart_dev *>(dev_id);
  if (!d->calls)
    d->first_retired = now;
  u32 n = d->calls + 1;
  d->calls = n;
  if (order_log && order_pos < 4)
    order_log->order[order_pos++] = (d == order_log) ? 1 : 2;
  if (n > d->quiet_after)
    uart_quiet();
  return n <= d->handled_until ? IRQ_HANDLED : IRQ_NONE;
}

// Lets interrupts in until cond() holds or the budget of loop passes ends.
template <typename F>
bool wait_with_irqs(F cond, u32 passes) {
  local_irq_enable();
  while (!cond() && passes--)
    barrier();
  local_irq_disable();
  return cond();
}

}  // namespace

// A device raising a MISC line reaches its handler once and is counted.
ZAVIK_SELFTEST(irq_misc_line, selftest_stage::interrupts) {
  static uart_dev dev;
  static irq_action act;
  dev = {};
  dev.handled_until = ~0u;
  act = {.handler = uart_handler, .dev_id = &dev, .name = "selftest-uart"};
  SELFTEST_CHECK(setup_irq(UART_IRQ, &act) == 0);
  unsigned int before = kstat_irqs(UART_IRQ);
  uart_raise();
  SELFTEST_CHECK(wait_with_irqs([] { return dev.calls > 0; }, 100000));
  SELFTEST_CHECK(dev.calls == 1);
  SELFTEST_CHECK(kstat_irqs(UART_IRQ) == before + 1);
  remove_irq(UART_IRQ, &act);
  return 0;
}

// Both handlers of a shared line run, the second after the first returned
// handled.
ZAVIK_SELFTEST(irq_shared_line, selftest_stage::interrupts) {
  static uart_dev a, b;
  static irq_action act_a, act_b;
  a = {};
  b = {};
  a.handled_until = b.handled_until = ~0u;
  a.quiet_after = ~0u;  // the second handler clears the source
  act_a = {.handler = uart_handler, .dev_id = &a, .flags = IRQF_SHARED, .name = "shared-a"};
  act_b = {.handler = uart_handler, .dev_id = &b, .flags = IRQF_SHARED, .name = "shared-b"};
  SELFTEST_CHECK(setup_irq(UART_IRQ, &act_a) == 0);
  SELFTEST_CHECK(setup_irq(UART_IRQ, &act_b) == 0);
  order_log = &a;
  order_pos = 0;
  uart_raise();
  SELFTEST_CHECK(wait_with_irqs([] { return b.calls > 0; }, 100000));
  order_log = nullptr;
  SELFTEST_CHECK(a.calls == 1 && b.calls == 1);
  SELFTEST_CHECK(a.order[0] == 1 && a.order[1] == 2);
  remove_irq(UART_IRQ, &act_b);
  remove_irq(UART_IRQ, &act_a);
  return 0;
}

// An enable without a disable warns and changes nothing.
ZAVIK_SELFTEST(irq_unbalanced_enable, selftest_stage::interrupts) {
  static uart_dev dev;
  static irq_action act;
  dev = {};
  act = {.handler = uart_handler, .dev_id = &dev, .name = "unbalanced"};
  SELFTEST_CHECK(setup_irq(UART_IRQ, &act) == 0);
  enable_irq(UART_IRQ);
  SELFTEST_CHECK(irq_to_desc(UART_IRQ)->depth == 0);
  remove_irq(UART_IRQ, &act);
  return 0;
}

namespace {
// A storm of 100,000 real events of which the first `handled` are claimed.
int storm(u32 handled, bool *disabled) {
  static uart_dev dev;
  static irq_action act;
  dev = {};
  dev.handled_until = handled;
  dev.quiet_after = 100000 - 1;  // the last event of the window clears the source
  act = {.handler = uart_handler, .dev_id = &dev, .flags = IRQF_SHARED, .name = "storm"};
  SELFTEST_CHECK(setup_irq(UART_IRQ, &act) == 0);
  irq_desc *desc = irq_to_desc(UART_IRQ);
  uart_raise();
  SELFTEST_CHECK(wait_with_irqs([] { return dev.calls >= 100000; }, 200000000));
  SELFTEST_CHECK(dev.calls == 100000);
  SELFTEST_CHECK(desc->irq_count == 0);  // the window closed
  *disabled = desc->istate & IRQS_SPURIOUS_DISABLED;
  remove_irq(UART_IRQ, &act);
  return 0;
}
}  // namespace

// 99,900 unhandled events of 100,000 are tolerated.
ZAVIK_SELFTEST(irq_spurious_tolerated, selftest_stage::interrupts) {
  bool disabled = true;
  SELFTEST_CHECK(storm(100, &disabled) == 0);
  SELFTEST_CHECK(!disabled);
  return 0;
}

// 99,901 are reported and the line is disabled.
ZAVIK_SELFTEST(irq_nobody_cared, selftest_stage::interrupts) {
  bool disabled = false;
  SELFTEST_CHECK(storm(99, &disabled) == 0);
  SELFTEST_CHECK(disabled);
  return 0;
}

// The MISC controller's legacy domain: its source 11 is line 19, and a
// hardware number past its 32 sources is refused.
ZAVIK_SELFTEST(irq_misc_domain, selftest_stage::interrupts) {
  irq_domain *misc = irq_get_irq_data(19)->domain;
  SELFTEST_CHECK(misc);
  SELFTEST_CHECK(irq_find_mapping(misc, 11) == 19);
  SELFTEST_CHECK(irq_find_mapping(misc, 5) == static_cast<unsigned int>(get_c0_perfcount_int()));
  SELFTEST_CHECK(irq_domain_associate(misc, 45, 32) == -EINVAL);
  SELFTEST_CHECK(!irq_get_irq_data(45)->domain);
  return 0;
}

namespace {
volatile int rcu_ran;
volatile bool rcu_in_softirq;
void rcu_cb(rcu_head *) {
  rcu_ran = rcu_ran + 1;
  rcu_in_softirq = in_serving_softirq();
}
}  // namespace

// A callback runs only after a quiescent state, from the RCU softirq.
ZAVIK_SELFTEST(rcu_quiescent, selftest_stage::interrupts) {
  static rcu_head head;
  rcu_ran = 0;
  call_rcu(&head, rcu_cb);
  local_irq_enable();
  local_bh_disable();
  local_bh_enable();  // runs pending softirqs: nothing is ready
  SELFTEST_CHECK(rcu_ran == 0);
  rcu_sched_qs();  // a context switch
  SELFTEST_CHECK(rcu_ran == 0);
  local_bh_disable();
  local_bh_enable();
  local_irq_disable();
  SELFTEST_CHECK(rcu_ran == 1);
  SELFTEST_CHECK(rcu_in_softirq);
  return 0;
}

namespace {
volatile int bh_runs;
volatile bool bh_ran_in_softirq;
void bh_count(softirq_action *) {
  bh_runs = bh_runs + 1;
  bh_ran_in_softirq = in_serving_softirq();
}
}  // namespace

// A softirq raised inside nested disabled sections waits for the outermost
// enable (an inner enable and a nested guard leave it pending), then runs.
ZAVIK_SELFTEST(bh_nested_enable, selftest_stage::interrupts) {
  open_softirq(IRQ_POLL_SOFTIRQ, bh_count);
  bh_runs = 0;
  bh_ran_in_softirq = false;
  local_irq_enable();
  local_bh_disable();
  local_bh_disable();
  local_irq_disable();
  __raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
  local_irq_enable();
  local_bh_enable();
  int after_inner = bh_runs;
  { bh_guard nested; }
  int after_guard = bh_runs;
  bool pending = local_softirq_pending() & (1u << IRQ_POLL_SOFTIRQ);
  local_bh_enable();
  int after_outer = bh_runs;
  local_irq_disable();
  SELFTEST_CHECK(after_inner == 0 && after_guard == 0 && pending);
  SELFTEST_CHECK(after_outer == 1 && bh_ran_in_softirq);
  SELFTEST_CHECK(!(preempt_count() & SOFTIRQ_MASK));
  return 0;
}

namespace {
volatile u32 softirq_raised_at, softirq_ran_at;
void bench_softirq(softirq_action *) { softirq_ran_at = retired(); }
irqreturn_t bench_raise_handler(int irq, void *dev_id) {
  uart_handler(irq, dev_id);
  softirq_raised_at = retired();
  raise_softirq_irqoff(IRQ_POLL_SOFTIRQ);
  return IRQ_HANDLED;
}
}  // namespace

// Instructions from the UART asserting MISC line 3 to the handler's first
// instruction, and from a softirq raise in that handler to the softirq's run.
ZAVIK_SELFTEST(irq_bench, selftest_stage::interrupts) {
  static uart_dev dev;
  static irq_action act;
  dev = {};
  dev.handled_until = ~0u;
  act = {.handler = bench_raise_handler, .dev_id = &dev, .name = "bench"};
  open_softirq(IRQ_POLL_SOFTIRQ, bench_softirq);
  SELFTEST_CHECK(setup_irq(UART_IRQ, &act) == 0);
  softirq_ran_at = 0;
  local_irq_enable();
  retired_start();
  u32 start = retired();
  uart_raise();
  for (u32 passes = 100000; !softirq_ran_at && passes; passes--)
    barrier();
  local_irq_disable();
  SELFTEST_CHECK(dev.calls == 1 && softirq_ran_at);
  u32 to_handler = dev.first_retired - start;
  u32 to_softirq = softirq_ran_at - softirq_raised_at;
  pr_info("irq bench: MISC line to handler %u instructions (budget 400)\n", to_handler);
  pr_info("irq bench: softirq raise to run %u instructions\n", to_softirq);
  remove_irq(UART_IRQ, &act);
  SELFTEST_CHECK(to_handler < 400);
  return 0;
}

}  // namespace zavik
