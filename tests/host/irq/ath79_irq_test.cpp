// The SoC's interrupt controllers on the host register file: the processor
// lines served highest first with their write-buffer flushes, the MISC
// controller of each family, and the IP2/IP3 cascades.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <asm/irq_cpu.h>
#include <asm/irqflags.h>
#include <asm/traps.h>
#include <asm/mach-ath79/ath79.h>
#include <host/cp0.h>
#include <host/printk.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>

#include "irq_host.h"

namespace zavik {
}

using namespace zavik;

namespace {

constexpr u32 kMiscStatus = AR71XX_RESET_BASE + AR71XX_RESET_REG_MISC_INT_STATUS;
constexpr u32 kMiscEnable = AR71XX_RESET_BASE + AR71XX_RESET_REG_MISC_INT_ENABLE;
constexpr u32 kCascade = AR71XX_RESET_BASE + AR934X_RESET_REG_PCIE_WMAC_INT_STATUS;

// What happened, in order: "h<irq>" for a handler, "f<channel>" for a flush.
std::vector<std::string> events;
// Set by boot() and read by on_flush_write(), which needs it to turn a register address back into
// a channel number.
u32 flush_base;

irqreturn_t record(int irq, void *) {
  events.push_back("h" + std::to_string(irq));
  return IRQ_HANDLED;
}

// A flush register: reports each start and is never busy.
u32 on_flush_write(u32 phys, u32 value, void *) {
  // Registers are four bytes apart, so a write at flush_base + 12 is logged as "f3". Sharing one
  // list with record() is what lets a test check a flush against the handler it must precede.
  events.push_back("f" + std::to_string((phys - AR71XX_DDR_CTRL_BASE - flush_base) / 4));
  (void)value;
  return 0;
}

// Each test calls boot() with its own SoC, requests lines, sets the status registers and then
// raises exception(). The order of entries in events is the main result.
class Ath79Irq : public ::testing::Test {
 protected:
  void boot(ath79_soc_type soc) {
    // Must come first: the soc_is_*() checks below choose the flush base from it.
    ath79_soc = soc;
    host::soc_reset();
    host::reset_printk();
    irq_host::reset();
    irq_err_count = 0;
    events.clear();
    ath79_ddr_ctrl_init();
    flush_base = (soc_is_ar724x() || soc_is_ar913x() || soc_is_ar933x()) ? AR724X_DDR_REG_FLUSH_BASE
                                                                         : AR71XX_DDR_REG_FLUSH_BASE;
    // The hooks go in after flush_base is chosen, since both the hooked addresses and the channel
    // arithmetic depend on it.
    for (u32 ch = 0; ch < 5; ch++)
      host::soc_on_write(AR71XX_DDR_CTRL_BASE + flush_base + 4 * ch, on_flush_write, nullptr);
    host::reset_cp0();
    host::cp0.writable[12][0] = ~0u;
    host::cp0.writable[13][0] = ~0u;
    // Status starts with all eight line masks and the global enable set, so a line found masked
    // after boot was masked by the init code and not by the reset.
    host::cp0.value[12][0] = 0xff01;
    // Both software interrupt bits start pending, which gives the init code something to clear.
    host::cp0.value[13][0] = 0x0300;
    late_time_init_hook = nullptr;
    early_irq_init();
    irq_free_descs(0, NR_IRQS);
    // Each test boots again: the previous boot's domains and cascades let go.
    for (unsigned int i = 0; i < NR_IRQS; i++) {
      irq_to_desc(i)->irq_data.domain = nullptr;
      irq_to_desc(i)->action = nullptr;
    }
    arch_init_irq();
  }
  void TearDown() override {
    // Frees from the head of each line's action list with that action's own dev_id, and stops at
    // an action without a name. Tests that boot twice call this themselves; the later automatic
    // call then finds nothing left to free.
    for (unsigned int i = 0; i < NR_IRQS; i++)
      while (irq_to_desc(i)->action && irq_to_desc(i)->action->name)
        free_irq(i, irq_to_desc(i)->action->dev_id);
  }
  // An interrupt exception with these processor lines pending.
  void exception(u32 lines) {
    // Line n is Cause bit 8 + n, so 1 << 6 becomes bit 14. Interrupts are then turned off around
    // the dispatch, as they are on a real exception entry.
    host::cp0.value[13][0] = lines << 8;
    unsigned long flags = arch_local_irq_save();
    plat_irq_dispatch();
    arch_local_irq_restore(flags);
    host::cp0.value[13][0] = 0;
  }
  // Only the addresses matter: they are distinct dev_id cookies for request_irq() and free_irq().
  int dev_a, dev_b;
};

}  // namespace

TEST_F(Ath79Irq, ProcessorLinesStartMaskedAndMiscIsWired) {
  boot(ATH79_SOC_AR9344);
  EXPECT_EQ(host::cp0.value[13][0] & CPU_IRQ_SOFT_BITS, 0u);
  EXPECT_EQ(host::cp0.value[12][0] & 0xff00, (1u << 14) | (1u << 10)) << "only the chained lines 6 and 2 run";
  EXPECT_EQ(host::soc_get(kMiscEnable), 0u);
  EXPECT_EQ(get_c0_perfcount_int(), 13);
  EXPECT_STREQ(irq_get_chip(7)->name, "MIPS");
  EXPECT_STREQ(irq_get_chip(39)->name, "MISC");
  EXPECT_EQ(irq_to_desc(9)->irq_data.hwirq, 1u);
}

TEST_F(Ath79Irq, MiscLinesRunLowestFirstAndOnlyWhenEnabled) {
  boot(ATH79_SOC_AR9344);
  ASSERT_EQ(request_irq(13, record, 0, "perf", &dev_a), 0);
  EXPECT_EQ(host::soc_get(kMiscEnable), 1u << 5);
  host::soc_set(kMiscStatus, (1u << 1) | (1u << 5));
  exception(1u << 6);
  EXPECT_EQ(events, std::vector<std::string>({"h13"})) << "line 1 is not enabled";
  EXPECT_EQ(kstat_irqs(13), 1u);
  EXPECT_EQ(host::soc_get(kMiscStatus), 1u << 1) << "the acknowledge cleared exactly bit 5";
  EXPECT_EQ(host::soc_get(kMiscEnable), 1u << 5) << "unmasked again";

  ASSERT_EQ(request_irq(9, record, 0, "one", &dev_b), 0);
  events.clear();
  // The first exception acknowledged bit 5, so the status has to be set again before the second.
  host::soc_set(kMiscStatus, (1u << 1) | (1u << 5));
  exception(1u << 6);
  EXPECT_EQ(events, std::vector<std::string>({"h9", "h13"}));
  EXPECT_TRUE(host::cp0.value[12][0] & (1u << 14)) << "line 6 enabled again on exit";
}

TEST_F(Ath79Irq, Ar71xxMiscNeverWritesTheStatusRegister) {
  boot(ATH79_SOC_AR7161);
  ASSERT_EQ(request_irq(10, record, 0, "gpio", &dev_a), 0);
  host::soc_set(kMiscStatus, 1u << 2);
  // Counted after the test's own store, so the comparison covers only what the dispatch does.
  size_t writes = host::soc_write_count(kMiscStatus);
  exception(1u << 6);
  EXPECT_EQ(events, std::vector<std::string>({"h10"}));
  EXPECT_EQ(host::soc_write_count(kMiscStatus), writes);
}

TEST_F(Ath79Irq, MiscWithNothingEnabledPendingIsSpurious) {
  boot(ATH79_SOC_AR9344);
  host::soc_set(kMiscStatus, 1u << 3);
  exception(1u << 6);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(static_cast<int>(irq_err_count), 1);
  EXPECT_TRUE(host::cp0.value[12][0] & (1u << 14));
  // No line is pending at all here, a second route to the spurious count, which goes from 1 to 2.
  exception(0);
  EXPECT_EQ(static_cast<int>(irq_err_count), 2) << "an exception with no line pending";
}

TEST_F(Ath79Irq, Ar934xIp2DispatchesPcieThenWirelessWithTheirFlushes) {
  boot(ATH79_SOC_AR9344);
  ASSERT_EQ(request_irq(46, record, 0, "pcie", &dev_a), 0);
  ASSERT_EQ(request_irq(47, record, 0, "wmac", &dev_b), 0);
  host::soc_set(kCascade, 0x11);
  exception(1u << 2);
  EXPECT_EQ(events, std::vector<std::string>({"f3", "f3", "h46", "f4", "f4", "h47"}))
      << "each flush runs twice, before its source's handler";
  host::soc_set(kCascade, 0);
  events.clear();
  exception(1u << 2);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(static_cast<int>(irq_err_count), 1);
}

TEST_F(Ath79Irq, DisablingACascadedSourceDisablesItsParentLine) {
  boot(ATH79_SOC_AR9344);
  ASSERT_EQ(request_irq(46, record, 0, "pcie", &dev_a), 0);
  ASSERT_EQ(request_irq(47, record, 0, "wmac", &dev_b), 0);
  disable_irq(46);
  EXPECT_FALSE(host::cp0.value[12][0] & (1u << 10));
  enable_irq(46);
  EXPECT_TRUE(host::cp0.value[12][0] & (1u << 10));
}

TEST_F(Ath79Irq, HighestLineFirstWithTheLineTwoFlushBetween) {
  boot(ATH79_SOC_AR7241);
  ASSERT_EQ(request_irq(7, record, 0, "timer", &dev_a), 0);
  ASSERT_EQ(request_irq(2, record, 0, "pci", &dev_b), 0);
  exception((1u << 7) | (1u << 2));
  EXPECT_EQ(events, std::vector<std::string>({"h7", "f3", "f3", "h2"}));
  EXPECT_TRUE(host::cp0.value[12][0] & (1u << 15)) << "the per-CPU flow ends with eoi";
}

// The processor line's own flow masks the line around its handler and
// unmasks it at the end; a line given another chip or another flow handler
// runs what it was given.
u32 status_in_handler;
// Samples Status while the handler runs, the only moment when the flow's masking can be seen.
irqreturn_t note_status(int, void *) {
  status_in_handler = host::cp0.value[12][0];
  return IRQ_HANDLED;
}

TEST_F(Ath79Irq, ProcessorLineRunsTheFlowAndChipItHas) {
  struct Case {
    const char *what;
    void (*setup)();
    bool masked_in_handler;
  } cases[] = {
      {"per-CPU flow on the processor chip", [] {}, true},
      {"another chip", [] { irq_set_chip(5, &dummy_irq_chip); }, false},
      {"another flow handler", [] { irq_set_handler(5, handle_simple_irq); }, false},
  };
  for (const Case &c : cases) {
    boot(ATH79_SOC_AR9344);
    ASSERT_EQ(request_irq(5, note_status, 0, "eth", &dev_a), 0) << c.what;
    // Runs after request_irq() so that the replaced chip or flow handler is the one in place when
    // the exception arrives.
    c.setup();
    const u32 sum = kstat.irqs_sum;
    // Zero reads as "masked", so a handler that never ran would pass the first case's mask check;
    // the count of 1 below is what rules that out.
    status_in_handler = 0;
    exception(1u << 5);
    EXPECT_EQ((status_in_handler & (1u << 13)) == 0, c.masked_in_handler) << c.what;
    EXPECT_TRUE(host::cp0.value[12][0] & (1u << 13)) << c.what << ": enabled again after";
    EXPECT_EQ(kstat_irqs_cpu(5, 0), 1u) << c.what;
    EXPECT_EQ(kstat.irqs_sum, sum + 1) << c.what;
    TearDown();
  }
}

TEST_F(Ath79Irq, Qca955xIp3AndQca956xWithoutFlushes) {
  boot(ATH79_SOC_QCA9558);
  ASSERT_EQ(request_irq(48, record, 0, "usb1", &dev_a), 0);
  ASSERT_EQ(request_irq(50, record, 0, "pcie2", &dev_b), 0);
  host::soc_set(kCascade, (1u << 24) | (1u << 12));
  exception(1u << 3);
  EXPECT_EQ(events, std::vector<std::string>({"f2", "f2", "h48", "f3", "f3", "h50"}));
  TearDown();

  boot(ATH79_SOC_QCA956X);
  // boot() clears the hook before arch_init_irq(), so the value seen here was set during this
  // boot.
  EXPECT_EQ(late_time_init_hook, qca956x_enable_timer_cb);
  ASSERT_EQ(request_irq(47, record, 0, "wmac", &dev_a), 0);
  host::soc_set(kCascade, 0x1);
  exception(1u << 2);
  // The flush hooks are installed for this SoC too, so a flush of any of the five channels would
  // show up as an extra "f" entry.
  EXPECT_EQ(events, std::vector<std::string>({"h47"}));
}
