// The SoC clock tree of every family, computed from PLL, clock-control and
// bootstrap register values and registered as "ref", "cpu", "ddr", "ahb" with
// the "wdt" and "uart" aliases.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <asm/mach-ath79/ath79.h>
#include <asm/bootinfo.h>
#include <asm/time.h>
#include <host/clk.h>
#include <host/services.h>
#include <host/printk.h>
#include <zavik/clk.h>
#include <zavik/err.h>
#include <zavik/printk.h>

#include "../../drivers/clk/clk.h"

namespace zavik {
namespace {

constexpr unsigned long MHZ = 1000000;

struct reg_value {
  u32 phys;
  u32 value;
};

constexpr u32 PLL(u32 off) { return AR71XX_PLL_BASE + off; }
constexpr u32 RST(u32 off) { return AR71XX_RESET_BASE + off; }
constexpr u32 SRIF(u32 off) { return AR934X_SRIF_BASE + off; }

struct clock_case {
  const char *what;
  ath79_soc_type soc;
  std::vector<reg_value> regs;
  unsigned long ref, cpu, ddr, ahb;
  const char *wdt, *uart;  // clocks behind the aliases
  bool fixed_factor;       // cpu/ddr/ahb as fixed factors of "ref"
};

void PrintTo(const clock_case &c, std::ostream *os) { *os << c.what; }

std::string clock_name(const char *id) {
  clk *c = clk_get(nullptr, id);
  if (IS_ERR(c))
    return "(none)";
  std::string name = __clk_get_name(c);
  clk_put(c);
  return name;
}

// The parent of a registered clock, "" for a root.
std::string parent_name(const char *id) {
  clk *parent = clk_get_parent(__clk_lookup(id));
  return parent ? __clk_get_name(parent) : "";
}

// Clock names in the order the tree dump lists them: roots newest first,
// each followed by its children, newest first.
std::vector<std::string> dump_order() {
  static host::seq_buffer buf;
  buf = {};
  clk_dump_show(host::seq_open(&buf), all_lists);
  std::vector<std::string> names;
  std::string text = buf.buf;
  for (size_t pos = 0; (pos = text.find("\": { ", pos)) != std::string::npos; pos++) {
    size_t start = text.rfind('"', pos - 1) + 1;
    names.push_back(text.substr(start, pos - start));
  }
  return names;
}

class ClockTest : public ::testing::TestWithParam<clock_case> {
 protected:
  void SetUp() override {
    host::soc_reset();
    host::clk_reset();
  }
  void TearDown() override { host::clk_reset(); }
};

TEST_P(ClockTest, RatesNamesAndAliases) {
  const clock_case &c = GetParam();
  ath79_soc = c.soc;
  for (const reg_value &r : c.regs)
    host::soc_set(r.phys, r.value);

  ath79_clocks_init();

  EXPECT_EQ(ath79_get_sys_clk_rate("ref"), c.ref);
  EXPECT_EQ(ath79_get_sys_clk_rate("cpu"), c.cpu);
  EXPECT_EQ(ath79_get_sys_clk_rate("ddr"), c.ddr);
  EXPECT_EQ(ath79_get_sys_clk_rate("ahb"), c.ahb);
  EXPECT_EQ(clock_name("wdt"), c.wdt);
  EXPECT_EQ(clock_name("uart"), c.uart);

  // "ref" first, then cpu, ddr, ahb: fixed factors of "ref" or roots of their own.
  EXPECT_EQ(parent_name("ref"), "");
  for (const char *id : {"cpu", "ddr", "ahb"})
    EXPECT_EQ(parent_name(id), c.fixed_factor ? "ref" : "") << id;
  if (c.fixed_factor)
    EXPECT_EQ(dump_order(), (std::vector<std::string>{"ref", "ahb", "ddr", "cpu"}));
  else
    EXPECT_EQ(dump_order(), (std::vector<std::string>{"ahb", "ddr", "cpu", "ref"}));
}

const clock_case clock_cases[] = {
    {"ar71xx_480", ATH79_SOC_AR7161, {{PLL(0), 0x00000058}}, 40 * MHZ, 480 * MHZ, 480 * MHZ, 240 * MHZ,
     "ahb", "ahb", false},
    {"ar71xx_dividers", ATH79_SOC_AR7130, {{PLL(0), (15u << 3) | (1u << 18) | (1u << 20)}}, 40 * MHZ,
     640 * MHZ, 320 * MHZ, 160 * MHZ, "ahb", "ahb", false},
    {"ar724x", ATH79_SOC_AR7241, {{PLL(0), 20u | (1u << 10) | (1u << 22)}}, 40 * MHZ, 400 * MHZ,
     200 * MHZ, 200 * MHZ, "ahb", "ahb", true},
    {"ar913x", ATH79_SOC_AR9132, {{PLL(0), 44u | (1u << 10) | (1u << 22) | (1u << 19)}}, 40 * MHZ,
     880 * MHZ, 440 * MHZ, 220 * MHZ, "ahb", "ahb", true},
    {"ar933x_40",
     ATH79_SOC_AR9331,
     {{RST(0xac), 1}, {PLL(0), (1u << 16) | (20u << 10) | (1u << 23)}, {PLL(8), (1u << 10) | (1u << 15)}},
     40 * MHZ, 400 * MHZ, 200 * MHZ, 200 * MHZ, "ahb", "ref", true},
    // An output divider of 0 counts as 1.
    {"ar933x_25_outdiv0",
     ATH79_SOC_AR9330,
     {{RST(0xac), 0}, {PLL(0), (1u << 16) | (32u << 10)}, {PLL(8), (1u << 10) | (3u << 15)}},
     25 * MHZ, 400 * MHZ, 200 * MHZ, 100 * MHZ, "ahb", "ref", true},
    {"ar933x_bypass",
     ATH79_SOC_AR9331,
     {{RST(0xac), 0}, {PLL(0), 0xffffffff}, {PLL(8), AR933X_PLL_CLOCK_CTRL_BYPASS}},
     25 * MHZ, 25 * MHZ, 25 * MHZ, 25 * MHZ, "ahb", "ref", true},
    // The AR9344 board of the emulator: CPU 560, DDR 400, AHB 200 from a 40 MHz reference.
    {"ar934x_pll",
     ATH79_SOC_AR9344,
     {{RST(0xb0), 1u << 4},
      {PLL(0), (1u << 12) | (14u << 6)},
      {PLL(4), (1u << 16) | (20u << 10)},
      {PLL(8), (1u << 20) | (1u << 21) | (1u << 24) | (1u << 10) | (3u << 15)}},
     40 * MHZ, 560 * MHZ, 400 * MHZ, 200 * MHZ, "ref", "ref", false},
    // Local SRIF PLL: 18-bit fraction (0.5) and output divider 1; DDR from the CPU PLL.
    {"ar934x_srif",
     ATH79_SOC_AR9342,
     {{RST(0xb0), 1u << 4},
      {SRIF(0x1c4), (1u << 30) | (1u << 13)},
      {SRIF(0x1c0), (1u << 27) | (28u << 18) | (1u << 17)},
      {PLL(4), (1u << 16) | (20u << 10)},
      {PLL(8), (1u << 20) | (1u << 10) | (4u << 15)}},
     40 * MHZ, 570 * MHZ, 285 * MHZ, 114 * MHZ, "ref", "ref", false},
    // 25 MHz reference, 6-bit CPU fraction of 32/64, bypassed AHB.
    {"ar934x_25_bypass",
     ATH79_SOC_AR9341,
     {{RST(0xb0), 0},
      {PLL(0), (1u << 12) | (20u << 6) | 32u},
      {PLL(4), (1u << 16) | (32u << 10)},
      {PLL(8), (1u << 20) | (1u << 21) | AR934X_PLL_CLK_CTRL_AHB_PLL_BYPASS | (1u << 10)}},
     25 * MHZ, 512500000, 400 * MHZ, 25 * MHZ, "ref", "ref", false},
    // The bootstrap's 40 MHz bit is ignored: QCA953x always runs from 25 MHz.
    {"qca953x",
     ATH79_SOC_QCA9533,
     {{RST(0xb0), 0xffffffff},
      {PLL(0), (1u << 12) | (26u << 6)},
      {PLL(4), (1u << 16) | (24u << 10) | 512u},
      {PLL(8), (1u << 20) | (1u << 21) | (1u << 24) | (1u << 10) | (3u << 15)}},
     25 * MHZ, 650 * MHZ, 306250000, 153125000, "ref", "ref", false},
    {"qca955x",
     ATH79_SOC_QCA9558,
     {{RST(0xb0), 1u << 4},
      {PLL(0), (1u << 12) | (18u << 6)},
      {PLL(4), (1u << 16) | (15u << 10)},
      {PLL(8), (1u << 24) | (2u << 15)}},
     40 * MHZ, 720 * MHZ, 600 * MHZ, 200 * MHZ, "ref", "ref", false},
    // Bits 20 and 21 swap the PLLs: cpu from the DDR PLL, ddr from the CPU PLL.
    {"qca955x_swapped",
     ATH79_SOC_QCA9556,
     {{RST(0xb0), 0},
      {PLL(0), (1u << 12) | (32u << 6) | 16u},
      {PLL(4), (1u << 16) | (24u << 10) | 256u},
      {PLL(8), (1u << 20) | (1u << 21) | (1u << 10) | (3u << 15)}},
     25 * MHZ, 606250000, 403125000, 201562500, "ref", "ref", false},
    {"qca956x",
     ATH79_SOC_QCA956X,
     {{RST(0xb0), 1u << 2},
      {PLL(0), 1u << 12},
      {PLL(4), 19u << 18},
      {PLL(8), (1u << 16) | (1u << 23)},
      {PLL(12), 30u << 18},
      {PLL(16), (1u << 24) | (2u << 15)}},
     40 * MHZ, 760 * MHZ, 600 * MHZ, 200 * MHZ, "ref", "ref", false},
    // TP9343 shares the rules; 25 MHz, the 5-bit fraction, cpu from the DDR PLL.
    {"tp9343",
     ATH79_SOC_TP9343,
     {{RST(0xb0), 0},
      {PLL(0), 1u << 12},
      {PLL(4), (30u << 18) | 16u},
      {PLL(8), 1u << 16},
      {PLL(12), 24u << 18},
      {PLL(16), (1u << 21) | (1u << 20) | (1u << 5)}},
     25 * MHZ, 300 * MHZ, 750001953, 750001953, "ref", "ref", false},
};

INSTANTIATE_TEST_SUITE_P(EveryFamily, ClockTest, ::testing::ValuesIn(clock_cases),
                         [](const ::testing::TestParamInfo<clock_case> &info) { return info.param.what; });

TEST(Ar934xPllFreq, ProductsInSixtyFourBits) {
  // 40 MHz x 511 does not fit 32 bits before the division.
  EXPECT_EQ(ar934x_get_pll_freq(40 * MHZ, 8, 511, 0, 64, 1), 1277500000u);
  EXPECT_EQ(ar934x_get_pll_freq(25 * MHZ, 1, 24, (1u << 18) - 1, 1u << 18, 0), 624999904u);
  // A reference divider that was never programmed gives 0, not a trap.
  EXPECT_EQ(ar934x_get_pll_freq(40 * MHZ, 0, 20, 0, 64, 0), 0u);
}

TEST(PlatTimeInit, ReportsTheRatesAndSetsTheCountRate) {
  host::soc_reset();
  host::clk_reset();
  host::reset_printk();
  ath79_soc = ATH79_SOC_QCA9533;
  host::soc_set(PLL(0), (1u << 12) | (26u << 6) | 10u);
  host::soc_set(PLL(4), (1u << 16) | (24u << 10));
  host::soc_set(PLL(8), (1u << 20) | (1u << 21) | (1u << 24) | (1u << 10) | (3u << 15));
  plat_time_init();
  EXPECT_STREQ(host::printk_messages.text,
               KERN_INFO "Clocks: CPU:653.906MHz, DDR:300.000MHz, AHB:150.000MHz, Ref:25.000MHz\n");
  EXPECT_EQ(mips_hpt_frequency, 326953125u);
}

TEST(ClockLookup, MissingClockPanics) {
  host::clk_reset();
  EXPECT_DEATH(ath79_get_sys_clk_rate("cpu"), "unable to get cpu clock, err=-2");
}

TEST(ClockInit, UnknownSocStopsTheSystem) {
  host::clk_reset();
  ath79_soc = ATH79_SOC_UNKNOWN;
  EXPECT_DEATH(ath79_clocks_init(), "no clock rules");
}

}  // namespace
}  // namespace zavik
