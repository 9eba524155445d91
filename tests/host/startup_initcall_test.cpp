// Start-up services around the initcalls and the early console: running one
// initcall (blacklist, debug timing, repairs), the delay-loop preset and the
// "early" console on the SoC UART.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <asm/mach-ath79/ath79.h>
#include <asm/setup.h>
#include <host/kallsyms.h>
#include <host/printk.h>
#include <host/services.h>
#include <host/startup.h>
#include <zavik/console.h>
#include <zavik/init.h>
#include <zavik/sched.h>
#include <zavik/irqflags.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>

#include "../../init/internal.h"

namespace zavik {
namespace {

int calls_a, calls_b, calls_c;
int initcall_a() {
  calls_a++;
  return 0;
}
int initcall_b() {
  calls_b++;
  return -5;
}
int initcall_c() {
  calls_c++;
  host::ktime_now += 1000 * 1000;  // takes 1 ms
  return 3;
}
int initcall_leaves_irqs_off() {
  local_irq_disable();
  return 0;
}
int initcall_leaves_preempt_raised() {
  preempt_count_add(1);
  return 0;
}

unsigned long addr(int (*fn)()) { return reinterpret_cast<unsigned long>(fn); }

class InitcallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::kallsyms_reset();
    host::kallsyms_add("initcall_a", addr(initcall_a), 1, nullptr);
    host::kallsyms_add("initcall_b", addr(initcall_b), 1, nullptr);
    host::kallsyms_add("initcall_c", addr(initcall_c), 1, nullptr);
    host::kallsyms_add("initcall_leaves_irqs_off", addr(initcall_leaves_irqs_off), 1, nullptr);
    host::reset_printk();
    host::reset_warnings();
    calls_a = calls_b = calls_c = 0;
    initcall_debug = false;
    console_loglevel = 7;
  }
};

TEST_F(InitcallTest, ResultIsPassedOn) {
  EXPECT_EQ(do_one_initcall(initcall_b), -5);
  EXPECT_EQ(calls_b, 1);
  EXPECT_EQ(host::warnings.count, 0);
}

TEST_F(InitcallTest, BlacklistedInitcallsDoNotRun) {
  char value[] = "initcall_a,initcall_b";
  EXPECT_EQ(initcall_blacklist(value), 0);
  EXPECT_EQ(do_one_initcall(initcall_a), -EPERM);
  EXPECT_EQ(do_one_initcall(initcall_b), -EPERM);
  EXPECT_EQ(do_one_initcall(initcall_c), 3);
  EXPECT_EQ(calls_a + calls_b, 0);
  EXPECT_EQ(calls_c, 1);
  const std::string out = host::printk_messages.text;
  EXPECT_NE(out.find(KERN_DEBUG "blacklisting initcall initcall_a\n"), std::string::npos);
  EXPECT_NE(out.find(KERN_DEBUG "blacklisting initcall initcall_b\n"), std::string::npos);
  EXPECT_NE(out.find(KERN_DEBUG "initcall initcall_b blacklisted\n"), std::string::npos);
}

// The caller's process number follows "@".
TEST_F(InitcallTest, DebugReportsTimeInUnitsOf1024Nanoseconds) {
  initcall_debug = true;
  const int saved_pid = current->pid;
  current->pid = 7;
  EXPECT_EQ(do_one_initcall(initcall_c), 3);
  current->pid = saved_pid;
  EXPECT_STREQ(host::printk_messages.text,
               KERN_DEBUG "calling  initcall_c+0x0/0x1 @ 7\n"
               KERN_DEBUG "initcall initcall_c+0x0/0x1 returned 3 after 976 usecs\n");
}

TEST_F(InitcallTest, UnbalancedNestingIsReportedAndPutBack) {
  const u32 before = preempt_count();
  EXPECT_EQ(do_one_initcall(initcall_leaves_preempt_raised), 0);
  EXPECT_EQ(preempt_count(), before);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_NE(std::string(host::warnings.message).find(" returned with preemption imbalance \n"),
            std::string::npos);
}

TEST_F(InitcallTest, InterruptsLeftDisabledAreReportedAndEnabled) {
  EXPECT_EQ(do_one_initcall(initcall_leaves_irqs_off), 0);
  EXPECT_FALSE(irqs_disabled());
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_NE(std::string(host::warnings.message).find(" returned with disabled interrupts \n"),
            std::string::npos);
  EXPECT_STREQ(host::warnings.file, "init/main");
  EXPECT_EQ(host::warnings.line, 862);
}

TEST_F(InitcallTest, PresetDelayValueSkipsTheMeasurement) {
  char value[] = "4096";
  lpj_setup(value);
  unsigned long loops_before = host::delay_loops;
  calibrate_delay();
  EXPECT_EQ(loops_per_jiffy, 4096ul);
  EXPECT_EQ(host::delay_loops, loops_before);
  EXPECT_STREQ(host::printk_messages.text,
               KERN_INFO "Calibrating delay loop (skipped) preset value.. 0.81 BogoMIPS (lpj=4096)\n");
}

// ---- The early console ------------------------------------------------------------

std::string uart_output(size_t from = 0) {
  const u32 tx = AR71XX_UART_BASE + UART_REG_TX;
  std::string out;
  for (size_t i = from; i < host::soc_write_count(tx); i++)
    out += static_cast<char>(host::soc_write_value(tx, i));
  return out;
}

TEST(EarlyConsole, WritesTheLogWithCarriageReturns) {
  host::soc_reset();
  early_putchar_fn = nullptr;
  host::soc_set(AR71XX_RESET_BASE + AR71XX_RESET_REG_REV_ID, 0x00002122);
  host::soc_set(AR71XX_UART_BASE + UART_REG_LSR, UART_LSR_THRE | UART_LSR_TEMT);

  setup_early_printk();
  ASSERT_NE(early_console, nullptr);
  EXPECT_STREQ(early_console->name, "early");
  EXPECT_TRUE(early_console->flags & console_flag_boot);
  // Registered with the replay flag: the log so far went out on the UART.
  EXPECT_NE(uart_output().find("bootconsole [early0] enabled\r\n"), std::string::npos);

  // Stops at the count, and at a NUL before it.
  size_t from = host::soc_write_count(AR71XX_UART_BASE + UART_REG_TX);
  early_console->write(early_console, "a\nbXYZ", 3);
  EXPECT_EQ(uart_output(from), "a\r\nb");
  early_console->write(early_console, "abc", 10);
  EXPECT_EQ(uart_output(from), "a\r\nbabc");

  // Registered once: a second call changes nothing.
  console *first = early_console;
  setup_early_printk();
  EXPECT_EQ(early_console, first);
}

}  // namespace
}  // namespace zavik
