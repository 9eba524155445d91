// The SoC layer against a register file: revision-ID decoding for every
// family, the device reset and DDR flush operations, pin functions and the
// early console's character output.
#include <gtest/gtest.h>

#include <string>

#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/pci.h>
#include <host/ath79_pci.h>
#include <host/printk.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>

namespace zavik {
namespace {

constexpr u32 REV_ID = AR71XX_RESET_BASE + AR71XX_RESET_REG_REV_ID;

// Fixture with a fresh register file and an empty message buffer for each test. The SoC type is a
// global that SetUp leaves alone, so a test has to choose it first, either with identify(), which
// goes through the revision decoding, or with as_soc(), which sets the type directly.
class SocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::soc_reset();
    host::reset_printk();
  }
  void identify(u32 id) {
    host::soc_set(REV_ID, id);
    ath79_detect_sys_type();
  }
  // Skips the decoding, so the revision and the system type string keep whatever values they had.
  void as_soc(ath79_soc_type soc) { ath79_soc = soc; }
};

// soc_rev is the stored revision and need not equal the "rev" in the text: 0x160 is reported as
// "ver 2 rev 0" but stores 2.
struct rev_case {
  u32 id;
  ath79_soc_type soc;
  const char *text;
  unsigned soc_rev;
};

TEST_F(SocTest, RevisionIdOfEveryFamily) {
  // In the AR71xx rows the low two bits choose the model and the next two are the revision: 0xae
  // ends in binary 1110, which gives model 2 (AR7161) and revision 3. An unknown model inside a
  // known family, as in 0xa3 and 0xba, is still named and does not panic.
  const rev_case cases[] = {
      {0x000000a0, ATH79_SOC_AR7130, "Atheros AR7130 rev 0", 0},
      {0x000000a5, ATH79_SOC_AR7141, "Atheros AR7141 rev 1", 1},
      {0x000000ae, ATH79_SOC_AR7161, "Atheros AR7161 rev 3", 3},
      {0x000000a3, ATH79_SOC_UNKNOWN, "Atheros AR???? rev 0", 0},
      {0x000000c1, ATH79_SOC_AR7240, "Atheros AR7240 rev 1", 1},
      {0x00000102, ATH79_SOC_AR7241, "Atheros AR7241 rev 2", 2},
      {0x00001103, ATH79_SOC_AR7242, "Atheros AR7242 rev 3", 3},
      {0x000000b4, ATH79_SOC_AR9130, "Atheros AR9130 rev 1", 1},
      {0x000000b9, ATH79_SOC_AR9132, "Atheros AR9132 rev 2", 2},
      {0x000000ba, ATH79_SOC_UNKNOWN, "Atheros AR???? rev 2", 2},
      {0x00000111, ATH79_SOC_AR9330, "Atheros AR9330 rev 1", 1},
      {0x00001112, ATH79_SOC_AR9331, "Atheros AR9331 rev 2", 2},
      {0x00000121, ATH79_SOC_AR9341, "Atheros AR9341 rev 1", 1},
      {0x0000112a, ATH79_SOC_AR9342, "Atheros AR9342 rev 10", 10},
      {0x00002122, ATH79_SOC_AR9344, "Atheros AR9344 rev 2", 2},
      {0x00000141, ATH79_SOC_QCA9533, "Qualcomm Atheros QCA9533 ver 1 rev 1", 1},
      {0x00000160, ATH79_SOC_QCA9533, "Qualcomm Atheros QCA9533 ver 2 rev 0", 2},
      {0x00000130, ATH79_SOC_QCA9556, "Qualcomm Atheros QCA9556 ver 1 rev 0", 0},
      {0x00001131, ATH79_SOC_QCA9558, "Qualcomm Atheros QCA9558 ver 1 rev 1", 1},
      {0x00000153, ATH79_SOC_TP9343, "Qualcomm Atheros TP9343 rev 3", 3},
      {0x00001155, ATH79_SOC_QCA956X, "Qualcomm Atheros QCA956X ver 1 rev 5", 5},
  };
  for (const rev_case &c : cases) {
    SCOPED_TRACE(c.text);
    // The message buffer is compared as a whole below, so it must not keep the line of the
    // previous row.
    host::reset_printk();
    identify(c.id);
    EXPECT_EQ(ath79_soc, c.soc);
    EXPECT_EQ(ath79_soc_rev, c.soc_rev);
    EXPECT_STREQ(get_system_type(), c.text);
    EXPECT_EQ(std::string(host::printk_messages.text), std::string(KERN_INFO "SoC: ") + c.text + "\n");
  }
}

TEST_F(SocTest, UnknownMajorPanics) {
  // An unknown family stops the system, unlike an unknown model within a known one. EXPECT_DEATH
  // runs its statement in a child process, so nothing it changes reaches the test itself.
  EXPECT_DEATH(identify(0x00003120), "ath79: unknown SoC, id:0x00003120");
  EXPECT_DEATH(identify(0x00000000), "ath79: unknown SoC, id:0x00000000");
}

TEST_F(SocTest, ResetRegisterPerFamily) {
  const struct {
    ath79_soc_type soc;
    u32 reg;
  } cases[] = {
      {ATH79_SOC_AR7161, AR71XX_RESET_REG_RESET_MODULE},
      {ATH79_SOC_AR7240, AR724X_RESET_REG_RESET_MODULE},
      {ATH79_SOC_AR9132, AR724X_RESET_REG_RESET_MODULE},
      {ATH79_SOC_AR9344, AR724X_RESET_REG_RESET_MODULE},
      {ATH79_SOC_QCA9558, AR724X_RESET_REG_RESET_MODULE},
      {ATH79_SOC_QCA956X, AR724X_RESET_REG_RESET_MODULE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.soc);
    host::soc_reset();
    as_soc(c.soc);
    const u32 reg = AR71XX_RESET_BASE + c.reg;
    // The starting bits show that the other bits survive: setting 0x03 turns 0xf0 into 0xf3, and
    // clearing 0x30 then leaves 0xc3.
    host::soc_set(reg, 0x00f0);

    // Each write is read back at once.
    auto expect_read_back = [reg] {
      size_t n = host::soc_log_size();
      ASSERT_GE(n, 2u);
      EXPECT_TRUE(host::soc_log_at(n - 2).write);
      EXPECT_EQ(host::soc_log_at(n - 2).phys, reg);
      EXPECT_FALSE(host::soc_log_at(n - 1).write);
      EXPECT_EQ(host::soc_log_at(n - 1).phys, reg);
    };
    ath79_device_reset_set(0x0003);
    EXPECT_EQ(host::soc_get(reg), 0x00f3u);
    expect_read_back();
    ath79_device_reset_clear(0x0030);
    EXPECT_EQ(host::soc_get(reg), 0x00c3u);
    expect_read_back();
    // The mask does not filter the result.
    EXPECT_EQ(ath79_device_reset_get(0x1), 0x00c3u);

    // Interrupts are restored afterwards.
    EXPECT_FALSE(irqs_disabled());
  }
}

TEST_F(SocTest, ResetOperationsOnUnknownSocPanic) {
  as_soc(ATH79_SOC_UNKNOWN);
  EXPECT_DEATH(ath79_device_reset_set(1), "Reset register not defined for this SOC");
  EXPECT_DEATH(ath79_device_reset_get(1), "Reset register not defined for this SOC");
  // AR9344 has the first reset register but not the second, so the type is valid here and only the
  // operation is refused.
  as_soc(ATH79_SOC_AR9344);
  EXPECT_DEATH(ath79_device_reset2_clear(1), "Reset register not defined for this SOC");
}

TEST_F(SocTest, SecondResetRegisterOnQca955x) {
  as_soc(ATH79_SOC_QCA9556);
  const u32 reg = AR71XX_RESET_BASE + QCA955X_RESET_REG_RESET2;
  host::soc_set(reg, 0xff);
  ath79_device_reset2_clear(0x0f);
  EXPECT_EQ(host::soc_get(reg), 0xf0u);
}

// A flush register that stays busy for a few reads after each start.
struct busy_flush {
  int busy_reads_left = 0;
  int starts = 0;
  static u32 on_write(u32, u32 value, void *ctx) {
    auto *f = static_cast<busy_flush *>(ctx);
    f->starts++;
    f->busy_reads_left = 3;
    return value;
  }
  static u32 on_read(u32, u32, void *ctx) {
    auto *f = static_cast<busy_flush *>(ctx);
    // The counter is tested before it is lowered, so three reads after a start return busy and the
    // fourth returns 0. Later reads push it below zero and still return 0 until the next start
    // sets it to 3 again.
    return f->busy_reads_left-- > 0 ? DDR_FLUSH_BUSY : 0;
  }
};

TEST_F(SocTest, DdrFlushWaitsTwiceForTheBusyBit) {
  const struct {
    ath79_soc_type soc;
    u32 base;
  } cases[] = {
      {ATH79_SOC_AR7161, AR71XX_DDR_REG_FLUSH_BASE}, {ATH79_SOC_AR7241, AR724X_DDR_REG_FLUSH_BASE},
      {ATH79_SOC_AR9132, AR724X_DDR_REG_FLUSH_BASE}, {ATH79_SOC_AR9331, AR724X_DDR_REG_FLUSH_BASE},
      {ATH79_SOC_AR9344, AR71XX_DDR_REG_FLUSH_BASE}, {ATH79_SOC_QCA9533, AR71XX_DDR_REG_FLUSH_BASE},
      {ATH79_SOC_QCA9558, AR71XX_DDR_REG_FLUSH_BASE}, {ATH79_SOC_QCA956X, AR71XX_DDR_REG_FLUSH_BASE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.soc);
    host::soc_reset();
    as_soc(c.soc);
    // Has to follow as_soc, because the flush registers start at a different offset depending on
    // the SoC type.
    ath79_ddr_ctrl_init();
    // Flush registers are one word apart, so number 3 lies 12 bytes after the family's base.
    const u32 reg = AR71XX_DDR_CTRL_BASE + c.base + 4 * 3;
    busy_flush flush;
    host::soc_on_write(reg, busy_flush::on_write, &flush);
    host::soc_on_read(reg, busy_flush::on_read, &flush);

    ath79_ddr_wb_flush(3);
    EXPECT_EQ(flush.starts, 2);
    EXPECT_EQ(host::soc_write_value(reg, 0), 1u);
    // Each round polls until the bit drops: 3 busy reads and one clear one.
    size_t reads = 0;
    // The log holds accesses to other registers too, so only reads of this flush register are
    // counted. Two rounds of 3 busy reads and 1 clear read make 8.
    for (size_t i = 0; i < host::soc_log_size(); i++)
      reads += !host::soc_log_at(i).write && host::soc_log_at(i).phys == reg;
    EXPECT_EQ(reads, 8u);
  }
}

TEST_F(SocTest, PciWindowsOnlyWhereTheyExist) {
  as_soc(ATH79_SOC_AR7161);
  ath79_ddr_ctrl_init();
  ath79_ddr_set_pci_windows();
  // The first seven windows rise in steps of 0x01000000 from 0x10000000 to 0x16000000. The eighth,
  // 28 bytes after the first, breaks the pattern and holds 0x07000000 instead.
  for (u32 n = 0; n < 7; n++)
    EXPECT_EQ(host::soc_get(AR71XX_DDR_CTRL_BASE + 0x7c + 4 * n), 0x10000000 + n * 0x01000000);
  EXPECT_EQ(host::soc_get(AR71XX_DDR_CTRL_BASE + 0x7c + 28), 0x07000000u);

  as_soc(ATH79_SOC_AR7241);
  // The control setup is repeated after the type changes. AR7241 has no such windows, and asking
  // for them stops the system.
  ath79_ddr_ctrl_init();
  EXPECT_DEATH(ath79_ddr_set_pci_windows(), "");
}

TEST_F(SocTest, PinFunctionRegisterPerType) {
  as_soc(ATH79_SOC_AR9331);
  host::soc_set(AR71XX_GPIO_BASE + AR71XX_GPIO_REG_FUNC, 0xf0);
  // The first argument is the set mask and the second the clear mask: 0xf0 without 0x30 is 0xc0,
  // and with 0x01 added it is 0xc1.
  ath79_gpio_function_setup(0x01, 0x30);
  EXPECT_EQ(host::soc_get(AR71XX_GPIO_BASE + AR71XX_GPIO_REG_FUNC), 0xc1u);
  ath79_gpio_function2_setup(0x2, 0);
  EXPECT_EQ(host::soc_get(AR71XX_GPIO_BASE + AR71XX_GPIO_REG_FUNC2), 0x2u);

  // This family keeps its function word at another offset, so the value written for AR9331 above
  // plays no part in the result.
  as_soc(ATH79_SOC_AR9341);
  ath79_gpio_function_enable(0x100);
  ath79_gpio_function_disable(0x1);
  EXPECT_EQ(host::soc_get(AR71XX_GPIO_BASE + AR934X_GPIO_REG_FUNC), 0x100u);
  // The write is read back.
  host::soc_access last = host::soc_log_at(host::soc_log_size() - 1);
  EXPECT_FALSE(last.write);
  EXPECT_EQ(last.phys, AR71XX_GPIO_BASE + AR934X_GPIO_REG_FUNC);
  // On these SoCs +0x30 holds output selectors: the second function word is refused.
  EXPECT_DEATH(ath79_gpio_function2_setup(0x2, 0), "");

  as_soc(ATH79_SOC_UNKNOWN);
  EXPECT_DEATH(ath79_gpio_function_enable(1), "");
}

// The same request for an output clears the pin's bit on some SoCs and sets it on others. Each
// register starts with the opposite value, so a wrong sense would leave the bit unchanged and be
// noticed: pin 5 turns 0xffff into 0xffdf on AR9344, and 0 into 0x20 on AR7241.
TEST_F(SocTest, DirectionSenseDependsOnTheSoc) {
  const u32 oe = AR71XX_GPIO_BASE + AR71XX_GPIO_REG_OE;
  as_soc(ATH79_SOC_AR9344);
  host::soc_set(oe, 0xffff);
  EXPECT_EQ(ath79_gpio_direction_select(5, true), 0);
  EXPECT_EQ(host::soc_get(oe), 0xffdfu);

  as_soc(ATH79_SOC_AR7241);
  host::soc_set(oe, 0);
  ath79_gpio_direction_select(5, true);
  EXPECT_EQ(host::soc_get(oe), 0x20u);
  ath79_gpio_direction_select(5, false);
  EXPECT_EQ(host::soc_get(oe), 0u);

  // QCA955x, TP9343 and QCA956x share the inverted sense of AR934x, as their
  // GPIO controller does: an output clears the bit.
  for (auto soc : {ATH79_SOC_QCA9558, ATH79_SOC_TP9343, ATH79_SOC_QCA956X}) {
    as_soc(soc);
    host::soc_set(oe, 0xffff);
    ath79_gpio_direction_select(2, true);
    EXPECT_EQ(host::soc_get(oe), 0xfffbu) << soc;
  }
}

TEST_F(SocTest, OutputSelectWritesOneByteLane) {
  as_soc(ATH79_SOC_AR9344);
  const u32 reg = AR71XX_GPIO_BASE + 0x30;
  host::soc_set(reg, 0x11223344);
  // Each register holds the selectors of four pins, one byte each. Pin 6 is lane 6 % 4 = 2, bits
  // 16 to 23, so 0x22 becomes 0x2b and the other three bytes stay. The last access must again be a
  // read.
  ath79_gpio_output_select(6, 0x2b);
  EXPECT_EQ(host::soc_get(reg), 0x112b3344u);
  EXPECT_FALSE(host::soc_log_at(host::soc_log_size() - 1).write);

  as_soc(ATH79_SOC_TP9343);
  EXPECT_DEATH(ath79_gpio_output_select(6, 0x2b), "");
}

// ---- Early console ----------------------------------------------------------

std::string uart_output(u32 data_reg) {
  std::string out;
  for (size_t i = 0; i < host::soc_write_count(data_reg); i++)
    out += static_cast<char>(host::soc_write_value(data_reg, i) & 0xff);
  return out;
}

TEST_F(SocTest, EarlyConsoleOn8250Uart) {
  // The output routine is picked on the first character and then kept in this global pointer.
  // Clearing it makes the next prom_putchar detect the UART again instead of using the choice of
  // an earlier test.
  early_putchar_fn = nullptr;
  // The console reads the revision ID itself, so the register has to be set here; as_soc would
  // have no effect on its choice.
  host::soc_set(REV_ID, 0x00002122);
  // Both transmitter bits are set from the start, otherwise the routine would wait for them
  // forever.
  host::soc_set(AR71XX_UART_BASE + UART_REG_LSR, UART_LSR_THRE | UART_LSR_TEMT);
  prom_putchar('o');
  prom_putchar('k');
  EXPECT_EQ(uart_output(AR71XX_UART_BASE + UART_REG_TX), "ok");
  // The newer families need no pin function for the UART.
  EXPECT_EQ(host::soc_write_count(AR71XX_GPIO_BASE + AR71XX_GPIO_REG_FUNC), 0u);
}

TEST_F(SocTest, EarlyConsoleEnablesUartPinsOnOlderFamilies) {
  const struct {
    u32 id;
    u32 func_bit;
  } cases[] = {{0x000000a2, AR71XX_GPIO_FUNC_UART_EN},
               {0x000000b1, AR71XX_GPIO_FUNC_UART_EN},
               {0x00000101, AR724X_GPIO_FUNC_UART_EN}};
  for (const auto &c : cases) {
    host::soc_reset();
    early_putchar_fn = nullptr;
    host::soc_set(REV_ID, c.id);
    // A bit that is already set shows that the UART enable bit is added to the register and does
    // not replace its contents.
    host::soc_set(AR71XX_GPIO_BASE + AR71XX_GPIO_REG_FUNC, 0x80000000);
    host::soc_set(AR71XX_UART_BASE + UART_REG_LSR, UART_LSR_THRE | UART_LSR_TEMT);
    prom_putchar('x');
    EXPECT_EQ(host::soc_get(AR71XX_GPIO_BASE + AR71XX_GPIO_REG_FUNC), 0x80000000 | c.func_bit);
    EXPECT_EQ(uart_output(AR71XX_UART_BASE + UART_REG_TX), "x");
  }
}

// The 8250 routine waits until both transmitter bits are set, before and after.
TEST_F(SocTest, EarlyConsoleWaitsForTheTransmitter) {
  early_putchar_fn = nullptr;
  host::soc_set(REV_ID, 0x00002122);
  struct lsr {
    int reads = 0;
    static u32 read(u32, u32, void *ctx) {
      auto *l = static_cast<lsr *>(ctx);
      // Only THRE for two reads, then both bits.
      return ++l->reads % 3 ? UART_LSR_THRE : UART_LSR_THRE | UART_LSR_TEMT;
    }
  } status;
  host::soc_on_read(AR71XX_UART_BASE + UART_REG_LSR, lsr::read, &status);
  prom_putchar('z');
  EXPECT_EQ(status.reads, 6);
  EXPECT_EQ(uart_output(AR71XX_UART_BASE + UART_REG_TX), "z");
}

TEST_F(SocTest, EarlyConsoleOnAr933xUart) {
  early_putchar_fn = nullptr;
  host::soc_set(REV_ID, 0x00001111);
  const u32 data = AR71XX_UART_BASE + AR933X_UART_DATA_REG;
  // On this UART the ready flag is read from the data register itself, so it is set there before
  // the character is sent.
  host::soc_set(data, AR933X_UART_DATA_TX_CSR);
  prom_putchar('A');
  ASSERT_EQ(host::soc_write_count(data), 1u);
  // The character is written together with bit 9, so 'A' (0x41) goes out as 0x241.
  EXPECT_EQ(host::soc_write_value(data, 0), 0x200u | 'A');
  EXPECT_EQ(host::soc_get(AR71XX_GPIO_BASE + AR71XX_GPIO_REG_FUNC), AR724X_GPIO_FUNC_UART_EN);
}

TEST_F(SocTest, EarlyConsoleStaysSilentOnUnknownSoc) {
  early_putchar_fn = nullptr;
  host::soc_set(REV_ID, 0x00003333);
  // The early console does not panic on an unknown ID, unlike ath79_detect_sys_type. Two
  // characters but a single read in the log show that the silent choice is kept and the ID is not
  // read again.
  prom_putchar('q');
  prom_putchar('r');
  // Only the revision ID was read: no UART and no GPIO access.
  ASSERT_EQ(host::soc_log_size(), 1u);
  EXPECT_EQ(host::soc_log_at(0).phys, REV_ID);
}

}  // namespace
}  // namespace zavik

// ---- PCI host controllers -------------------------------------------------------

namespace zavik {
namespace {

// Adds a clean list of PCI controllers to the SoC fixture. SetUp overrides the one in SocTest, so
// it has to call that one itself to get the fresh registers and message buffer.
class PciTest : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    host::pci_reset();
  }
};

constexpr unsigned long MiB = 1024 * 1024;

TEST_F(PciTest, ControllersPerSocType) {
  as_soc(ATH79_SOC_AR7161);
  EXPECT_EQ(ath79_register_pci(), 0);
  ASSERT_EQ(host::pci_controller_count(), 1u);
  EXPECT_TRUE(host::pci_controller_at(0).ar71xx);
  EXPECT_TRUE(host::pci_swizzles_installed);

  // Registered controllers add up, so the list is emptied before each SoC type to make the counts
  // below belong to one call.
  host::pci_reset();
  as_soc(ATH79_SOC_AR7242);
  EXPECT_EQ(ath79_register_pci(), 0);
  ASSERT_EQ(host::pci_controller_count(), 1u);
  const host::pci_controller &rc = host::pci_controller_at(0);
  // A single controller on this family is registered with id -1, while the QCA955x pair further
  // down is numbered 0 and 1.
  EXPECT_EQ(rc.id, -1);
  EXPECT_EQ(rc.cfg_base, 0x14000000ul);
  EXPECT_EQ(rc.ctrl_base, 0x180f0000ul);
  EXPECT_EQ(rc.crp_base, 0x180c0000ul);
  EXPECT_EQ(rc.mem_base, 0x10000000ul);
  EXPECT_EQ(rc.mem_size, 64 * MiB);
  EXPECT_EQ(rc.irq, 2);
  EXPECT_FALSE(host::pci_swizzles_installed);

  host::pci_reset();
  as_soc(ATH79_SOC_QCA9558);
  EXPECT_EQ(ath79_register_pci(), 0);
  ASSERT_EQ(host::pci_controller_count(), 2u);
  EXPECT_EQ(host::pci_controller_at(0).id, 0);
  EXPECT_EQ(host::pci_controller_at(0).irq, 46);
  EXPECT_EQ(host::pci_controller_at(0).mem_size, 32 * MiB);
  EXPECT_EQ(host::pci_controller_at(1).id, 1);
  EXPECT_EQ(host::pci_controller_at(1).cfg_base, 0x16000000ul);
  EXPECT_EQ(host::pci_controller_at(1).ctrl_base, 0x18280000ul);
  EXPECT_EQ(host::pci_controller_at(1).crp_base, 0x18250000ul);
  EXPECT_EQ(host::pci_controller_at(1).mem_base, 0x12000000ul);
  EXPECT_EQ(host::pci_controller_at(1).io_base, 1ul);
  EXPECT_EQ(host::pci_controller_at(1).irq, 50);

  host::pci_reset();
  // The one controller here has id 0 but uses the configuration base and interrupt that the second
  // controller has on QCA955x.
  as_soc(ATH79_SOC_QCA956X);
  EXPECT_EQ(ath79_register_pci(), 0);
  ASSERT_EQ(host::pci_controller_count(), 1u);
  EXPECT_EQ(host::pci_controller_at(0).id, 0);
  EXPECT_EQ(host::pci_controller_at(0).cfg_base, 0x16000000ul);
  EXPECT_EQ(host::pci_controller_at(0).irq, 50);
}

TEST_F(PciTest, Ar934xRootComplexNeedsItsStrap) {
  as_soc(ATH79_SOC_AR9344);
  // Without the bootstrap bit the port is not a root complex. That is a normal setup, so the call
  // returns -ENODEV but registers nothing and prints nothing.
  EXPECT_EQ(ath79_register_pci(), -ENODEV);
  EXPECT_EQ(host::pci_controller_count(), 0u);
  EXPECT_EQ(host::printk_messages.count, 0);

  host::soc_set(AR71XX_RESET_BASE + AR934X_RESET_REG_BOOTSTRAP, AR934X_BOOTSTRAP_PCIE_RC);
  EXPECT_EQ(ath79_register_pci(), 0);
  ASSERT_EQ(host::pci_controller_count(), 1u);
  EXPECT_EQ(host::pci_controller_at(0).irq, 46);
}

TEST_F(PciTest, SocsWithoutPciAndFailedRegistration) {
  for (ath79_soc_type soc : {ATH79_SOC_AR9331, ATH79_SOC_AR9341, ATH79_SOC_TP9343}) {
    as_soc(soc);
    EXPECT_EQ(ath79_register_pci(), -ENODEV);
  }
  EXPECT_EQ(host::pci_controller_count(), 0u);
  EXPECT_EQ(host::printk_messages.count, 0);

  as_soc(ATH79_SOC_QCA9533);
  // A failed registration returns the same -ENODEV as a SoC without PCI; only the error message
  // tells the two apart.
  host::pci_registration_fails = true;
  EXPECT_EQ(ath79_register_pci(), -ENODEV);
  EXPECT_STREQ(host::printk_messages.text, KERN_ERR "unable to register PCI controller device\n");
}

}  // namespace
}  // namespace zavik
