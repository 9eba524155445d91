// Self-tests of the interrupt entry on the processor: a software interrupt
// taken on the interrupt stack with the frame made current, the wait-region
// rollback, a nested entry that stays on the interrupt stack, and the
// instructions of a bare interrupt entry and exit (cpu_irq_bench).
#include <asm/irq_cpu.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zavik/interrupt.h>
#include <zavik/irq.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>

ZAVIK_ASM_DATA char rollback_handle_int[];
ZAVIK_ASM_DATA char handle_int[];

namespace zavik {
namespace {

struct irq_probe {
  unsigned calls;
  unsigned long sp;       // a stack address inside the handler
  unsigned long epc;      // the interrupted EPC in the current frame
  pt_regs *regs;          // thread_info.regs inside the handler
  bool set_resched;       // ask for a reschedule (ends the wait region at once)
  bool nest;              // enter once more from inside the handler (line 1)
} probe, nested;

unsigned long stack_address() { return reinterpret_cast<unsigned long>(__builtin_frame_address(0)); }

// Enters entry as if an interrupt had been taken at epc; returns when the
// exception return comes back to epc, which is the instruction after the call.
noinline void fake_interrupt(const char *entry) {
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t.set noat\n"
      "\tla $8, 1f\n"
      "\tmtc0 $8, $14\n"
      "\tmfc0 $8, $12\n"
      "\tori $8, $8, 2\n"  // exception level, as the processor sets it
      "\tmtc0 $8, $12\n"
      "\tehb\n"
      "\tjr %0\n"
      "\t nop\n"
      "1:\n"
      "\t.set pop"
      :
      : "r"(entry)
      : "$8", "$31", "memory");
}

// Enters the rollback entry as if the interrupt had been taken at epc inside
// (or just behind) the wait region; the region's return comes back here.
noinline void fake_wait_interrupt(unsigned long epc) {
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t.set noat\n"
      "\tmtc0 %0, $14\n"
      "\tmfc0 $8, $12\n"
      "\tori $8, $8, 2\n"
      "\tmtc0 $8, $12\n"
      "\tehb\n"
      "\tjalr %1\n"  // ra: where the wait region's jr ra returns
      "\t nop\n"
      "\t.set pop"
      :
      : "r"(epc), "r"(rollback_handle_int)
      : "$8", "$31", "memory");
}

irqreturn_t line1_handler(int, void *) {
  write_c0_cause(read_c0_cause() & ~CAUSEF_IP1);
  nested.calls++;
  nested.sp = stack_address();
  nested.regs = current_thread_info()->regs;
  return IRQ_HANDLED;
}

irqreturn_t line0_handler(int, void *) {
  write_c0_cause(read_c0_cause() & ~CAUSEF_IP0);
  probe.calls++;
  probe.sp = stack_address();
  probe.regs = current_thread_info()->regs;
  probe.epc = probe.regs ? probe.regs->cp0_epc : 0;  // none when the dispatcher is called directly
  if (probe.set_resched)
    set_thread_flag(TIF_NEED_RESCHED);
  if (probe.nest) {
    write_c0_cause(read_c0_cause() | CAUSEF_IP1);
    fake_interrupt(handle_int);
  }
  return IRQ_HANDLED;
}

irq_action line0_action = {.handler = line0_handler, .name = "selftest0"};
irq_action line1_action = {.handler = line1_handler, .name = "selftest1"};

bool on_irq_stack(unsigned long sp) { return (sp & ~static_cast<unsigned long>(THREAD_SIZE - 1)) == irq_stack[0]; }

struct line_guard {
  int err0, err1;
  line_guard() : err0(setup_irq(0, &line0_action)), err1(setup_irq(1, &line1_action)) {}
  ~line_guard() {
    if (!err0)
      remove_irq(0, &line0_action);
    if (!err1)
      remove_irq(1, &line1_action);
  }
};

}  // namespace

ZAVIK_SELFTEST(irq_entry, selftest_stage::interrupts) {
  line_guard lines;
  SELFTEST_CHECK_EQ(lines.err0, 0);
  SELFTEST_CHECK_EQ(lines.err1, 0);
  SELFTEST_CHECK(irq_stack[0]);
  thread_info *ti = current_thread_info();
  pt_regs *regs_before = ti->regs;

  // A real software interrupt: pending while masked, taken once enabled.
  probe = {};
  write_c0_cause(read_c0_cause() | CAUSEF_IP0);
  SELFTEST_CHECK_EQ(probe.calls, 0);
  local_irq_enable();
  local_irq_disable();
  SELFTEST_CHECK_EQ(probe.calls, 1);
  SELFTEST_CHECK(on_irq_stack(probe.sp));
  SELFTEST_CHECK(!on_irq_stack(reinterpret_cast<unsigned long>(probe.regs)));  // the frame is on the task stack
  SELFTEST_CHECK(ti->regs == regs_before);  // put back on the way out

  // An entry from inside the handler stays on the interrupt stack, below the outer one.
  probe = {};
  nested = {};
  probe.nest = true;
  write_c0_cause(read_c0_cause() | CAUSEF_IP0);
  fake_interrupt(handle_int);
  SELFTEST_CHECK_EQ(probe.calls, 1);
  SELFTEST_CHECK_EQ(nested.calls, 1);
  SELFTEST_CHECK(on_irq_stack(nested.sp));
  SELFTEST_CHECK(nested.sp < probe.sp);
  SELFTEST_CHECK(on_irq_stack(reinterpret_cast<unsigned long>(nested.regs)));
  SELFTEST_CHECK(ti->regs == regs_before);
  return 0;
}

// An interrupt anywhere in the eight words of __r4k_wait resumes at its start
// (so the flag is tested again); one on the return just behind is left alone.
ZAVIK_SELFTEST(irq_wait_rollback, selftest_stage::interrupts) {
  line_guard lines;
  SELFTEST_CHECK_EQ(lines.err0, 0);
  unsigned long start = reinterpret_cast<unsigned long>(&__r4k_wait);
  SELFTEST_CHECK_EQ(start & 0x1f, 0);
  static const struct {
    unsigned long offset, resumed;
  } cases[] = {{0x00, 0x00}, {0x08, 0x00}, {0x1c, 0x00}, {0x20, 0x20}};
  for (const auto &c : cases) {
    probe = {};
    probe.set_resched = true;  // the restarted region returns at once
    write_c0_cause(read_c0_cause() | CAUSEF_IP0);
    fake_wait_interrupt(start + c.offset);
    clear_thread_flag(TIF_NEED_RESCHED);
    SELFTEST_CHECK_EQ(probe.calls, 1);
    SELFTEST_CHECK_EQ(probe.epc, start + c.resumed);
  }
  return 0;
}

// The idle step and both wait routines sleep in WAIT until the timer
// interrupt arrives, and return with interrupts enabled after it was taken.
namespace {

unsigned timer_calls;
irqreturn_t timer_handler(int, void *) {
  write_c0_compare(read_c0_compare());  // acknowledges the timer
  timer_calls++;
  return IRQ_HANDLED;
}
irq_action timer_action = {.handler = timer_handler, .name = "selftest-timer"};

}  // namespace

ZAVIK_SELFTEST(idle_wait, selftest_stage::interrupts) {
  int err = setup_irq(static_cast<unsigned int>(cp0_compare_irq), &timer_action);
  SELFTEST_CHECK_EQ(err, 0);
  void (*const routines[])() = {arch_cpu_idle, r4k_wait, r4k_wait_irqoff};
  write_c0_perfctl0((1u << 5) | 0xf);  // retired instructions
  for (void (*routine)() : routines) {
    timer_calls = 0;
    u32 start = read_c0_count();
    write_c0_compare(start + 20000);
    u32 insns = read_c0_perfcnt0();
    routine();
    insns = read_c0_perfcnt0() - insns;
    bool enabled = !irqs_disabled();
    local_irq_disable();
    u32 slept = read_c0_count() - start;
    if (timer_calls != 1 || !enabled || slept < 20000 || insns > 1000) {
      selftest_fail("wait routine %p: %u timer interrupts, interrupts %s, %u counts, %u instructions",
                    reinterpret_cast<void *>(routine), timer_calls, enabled ? "on" : "off", slept, insns);
      remove_irq(static_cast<unsigned int>(cp0_compare_irq), &timer_action);
      return 1;
    }
  }
  remove_irq(static_cast<unsigned int>(cp0_compare_irq), &timer_action);
  return 0;
}

// Instructions of an interrupt entry and exit: a software interrupt taken and
// returned from, less the same dispatch called directly.
namespace {

u32 retired() { return read_c0_perfcnt0(); }

}  // namespace

ZAVIK_SELFTEST(cpu_irq_bench, selftest_stage::interrupts) {
  line_guard lines;
  SELFTEST_CHECK_EQ(lines.err0, 0);
  constexpr u32 rounds = 1000;
  write_c0_perfctl0((1u << 5) | 0xf);  // retired instructions, every mode

  local_irq_enable();
  // A warm-up round first: the random driver's input from the first few
  // hundred interrupts ends in a one-time fast-seeding step and its message.
  for (u32 i = 0; i < rounds; i++)
    write_c0_cause(read_c0_cause() | CAUSEF_IP0);
  u32 t0 = retired();
  for (u32 i = 0; i < rounds; i++)
    write_c0_cause(read_c0_cause() | CAUSEF_IP0);  // taken at once
  u32 taken = retired() - t0;
  local_irq_disable();

  t0 = retired();
  for (u32 i = 0; i < rounds; i++) {
    write_c0_cause(read_c0_cause() | CAUSEF_IP0);
    plat_irq_dispatch();
  }
  u32 called = retired() - t0;

  u32 per_irq = (taken - called) / rounds;
  pr_info("cpu bench: interrupt entry and exit %u instructions (budget 150)\n", per_irq);
  SELFTEST_CHECK(per_irq < 150);
  return 0;
}

}  // namespace zavik
