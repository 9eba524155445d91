// The SoC clock tree: the reference, CPU, DDR and AHB rates computed from the
// PLL and clock-control registers by each family's rules, registered with the
// clock framework as "ref", "cpu", "ddr" and "ahb" plus the aliases "wdt" and
// "uart" that the watchdog and serial drivers look up. plat_time_init reports
// the rates and sets the count register's rate from them.
#include <asm/bootinfo.h>
#include <asm/mach-ath79/ath79.h>
#include <asm/time.h>
#include <zavik/clk.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/math64.h>
#include <zavik/panic.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

// Turns the boot-time contents of the PLL, bootstrap and clock-control registers into named
// clocks. plat_time_init calls ath79_clocks_init, which picks one family routine by SoC type; that
// routine works out the rates, registers them and adds the aliases last. Older families build
// fixed-rate or fixed-factor clocks directly, while the newer ones compute a CPU and a DDR PLL
// rate, choose a source per clock and pass a clk_select to ath79_add_selected. The registers are
// read once, so a PLL changed later is not reflected in the registered rates.
// ath79_get_sys_clk_rate reads a rate back by name and works once the clocks exist.
constexpr u32 MHZ = 1000 * 1000;

// The mask applies after the shift, so it has to be given right-aligned: field(0x1234, 4, 0xff) is
// 0x23.
u32 field(u32 word, u32 shift, u32 mask) { return (word >> shift) & mask; }

// a x b / c with the product in 64 bits; a zero divisor (a PLL register that
// was never programmed) gives 0 instead of a trap.
u64 mul_div(u64 a, u64 b, u32 c) { return c ? div_u64(a * b, c) : 0; }

// Registers a parentless clock of the given rate and a lookup entry under the same name with no
// device, which is what lets clk_get(nullptr, id) find it later. Either failure panics, because
// timekeeping depends on these clocks.
__init clk *ath79_add_sys_clkdev(const char *id, unsigned long rate) {
  clk *c = clk_register_fixed_rate(nullptr, id, nullptr, 0, rate);
  // Failure comes back as an error pointer, not as null, so a null test would miss it.
  if (IS_ERR(c))
    panic("failed to allocate %s clock structure", id);
  if (clk_register_clkdev(c, id, nullptr))
    panic("unable to register %s clock device", id);
  return c;
}

// A clock of rate ref x mult / div. Its lookup entry is the caller's to add.
__init clk *ath79_reg_ffclk(const char *name, unsigned int mult, unsigned int div) {
  // The parent is given by name, so the rate follows whatever the family routine registered as
  // "ref".
  clk *c = clk_register_fixed_factor(nullptr, name, "ref", 0, mult, div);
  if (IS_ERR(c))
    panic("failed to allocate %s clock structure", name);
  return c;
}

// Builds the factor clock and makes it findable by name; without the lookup entry,
// ath79_get_sys_clk_rate could not reach it.
__init void ath79_add_ffclk(const char *name, unsigned int mult, unsigned int div) {
  // A failed lookup entry shows as a panic at the first lookup of the name.
  (void)clk_register_clkdev(ath79_reg_ffclk(name, mult, div), name, nullptr);
}

// For families whose rates are worked out here in Hz: the four become independent fixed-rate
// clocks with no parent link between them.
__init void ath79_add_rates(unsigned long ref, unsigned long cpu, unsigned long ddr,
                            unsigned long ahb) {
  ath79_add_sys_clkdev("ref", ref);
  ath79_add_sys_clkdev("cpu", cpu);
  ath79_add_sys_clkdev("ddr", ddr);
  ath79_add_sys_clkdev("ahb", ahb);
}

// Both arguments name existing clocks. An alias is resolved through the target's lookup entry, so
// this has to run after the target is registered; the family routines call it last.
__init void ath79_add_aliases(const char *wdt, const char *uart) {
  (void)clk_add_alias("wdt", nullptr, wdt, nullptr);
  (void)clk_add_alias("uart", nullptr, uart, nullptr);
}

// The PLL output is the reference times the feedback field plus one, and CPU and DDR each divide
// that output. With a feedback field of 16 the PLL runs at 17 x 40 = 680 MHz; a CPU field of 0
// gives 680 MHz and a DDR field of 1 gives 340 MHz.
__init void ar71xx_clocks_init() {
  unsigned long ref = 40 * MHZ;
  u32 pll = ath79_pll_rr(AR71XX_PLL_REG_CPU_CONFIG);
  unsigned long freq = (field(pll, AR71XX_PLL_FB_SHIFT, AR71XX_PLL_FB_MASK) + 1) * ref;
  unsigned long cpu = freq / (field(pll, AR71XX_CPU_DIV_SHIFT, AR71XX_CPU_DIV_MASK) + 1);
  unsigned long ddr = freq / (field(pll, AR71XX_DDR_DIV_SHIFT, AR71XX_DDR_DIV_MASK) + 1);
  // AHB divides the CPU clock, not the PLL output, and by even numbers: at a CPU rate of 680 MHz a
  // field of 1 divides by (1 + 1) x 2 = 4, giving 170 MHz.
  unsigned long ahb = cpu / ((field(pll, AR71XX_AHB_DIV_SHIFT, AR71XX_AHB_DIV_MASK) + 1) * 2);

  ath79_add_rates(ref, cpu, ddr, ahb);
  ath79_add_aliases("ahb", "ahb");
}

// AR724x and AR913x: all three are fixed factors of the 40 MHz reference.
__init void ar724x_clocks_init() {
  u32 pll = ath79_pll_rr(AR724X_PLL_REG_CPU_CONFIG);
  // Multiplier and reference divider are used as read, without the plus one that the DDR and AHB
  // fields need. A multiplier of 20 and a reference field of 1 give div = 2 and a CPU rate of 40 x
  // 20 / 2 = 400 MHz; a DDR field of 0 keeps 400 MHz and an AHB field of 0 halves it to 200 MHz.
  u32 mult = field(pll, AR724X_PLL_FB_SHIFT, AR724X_PLL_FB_MASK);
  u32 div = field(pll, AR724X_PLL_REF_DIV_SHIFT, AR724X_PLL_REF_DIV_MASK) * 2;

  // Registered first because the three factor clocks below name "ref" as their parent.
  ath79_add_sys_clkdev("ref", 40 * MHZ);
  ath79_add_ffclk("cpu", mult, div);
  ath79_add_ffclk("ddr", mult, div * (field(pll, AR724X_DDR_DIV_SHIFT, AR724X_DDR_DIV_MASK) + 1));
  ath79_add_ffclk("ahb", mult,
                  div * (field(pll, AR724X_AHB_DIV_SHIFT, AR724X_AHB_DIV_MASK) + 1) * 2);
  ath79_add_aliases("ahb", "ahb");
}

// The reference is strapped at reset to 25 or 40 MHz, and the other clocks are factors of it.
__init void ar933x_clocks_init() {
  u32 bootstrap = ath79_reset_rr(AR933X_RESET_REG_BOOTSTRAP);
  unsigned long ref = (bootstrap & AR933X_BOOTSTRAP_REF_CLK_40) ? 40 * MHZ : 25 * MHZ;
  u32 ctrl = ath79_pll_rr(AR933X_PLL_REG_CLOCK_CTRL);

  ath79_add_sys_clkdev("ref", ref);
  // With the PLL bypassed the three clocks run at the reference rate, so the PLL configuration is
  // not consulted.
  if (ctrl & AR933X_PLL_CLOCK_CTRL_BYPASS) {
    ath79_add_ffclk("cpu", 1, 1);
    ath79_add_ffclk("ddr", 1, 1);
    ath79_add_ffclk("ahb", 1, 1);
  } else {
    u32 cfg = ath79_pll_rr(AR933X_PLL_REG_CPU_CONFIG);
    u32 ref_div = field(cfg, AR933X_PLL_CPU_CONFIG_REFDIV_SHIFT, AR933X_PLL_CPU_CONFIG_REFDIV_MASK);
    u32 mult = field(cfg, AR933X_PLL_CPU_CONFIG_NINT_SHIFT, AR933X_PLL_CPU_CONFIG_NINT_MASK);
    u32 out = field(cfg, AR933X_PLL_CPU_CONFIG_OUTDIV_SHIFT, AR933X_PLL_CPU_CONFIG_OUTDIV_MASK);
    // The output divider is an exponent: 1 divides by 2 and 2 divides by 4. A field of 0 is
    // treated as 1, so it divides by 2 as well, not by 1.
    if (!out)
      out = 1;
    // The divider common to the three clocks; each multiplies in its own post divider. With a 25
    // MHz reference, a multiplier of 32, ref_div 1 and out 1, t is 2 and a CPU field of 0 gives 25
    // x 32 / 2 = 400 MHz, while an AHB field of 1 gives 200 MHz.
    u32 t = ref_div * (1u << out);

    ath79_add_ffclk("cpu", mult,
                    t * (field(ctrl, AR933X_PLL_CLOCK_CTRL_CPU_DIV_SHIFT,
                               AR933X_PLL_CLOCK_CTRL_CPU_DIV_MASK) + 1));
    ath79_add_ffclk("ddr", mult,
                    t * (field(ctrl, AR933X_PLL_CLOCK_CTRL_DDR_DIV_SHIFT,
                               AR933X_PLL_CLOCK_CTRL_DDR_DIV_MASK) + 1));
    ath79_add_ffclk("ahb", mult,
                    t * (field(ctrl, AR933X_PLL_CLOCK_CTRL_AHB_DIV_SHIFT,
                               AR933X_PLL_CLOCK_CTRL_AHB_DIV_MASK) + 1));
  }
  // The serial port is tied to the reference on this family, not to AHB, so its rate does not
  // depend on the PLL or its bypass; the watchdog stays on AHB.
  ath79_add_aliases("ahb", "ref");
}

// The CPU/DDR/AHB selection shared by the newer families: each clock is the
// reference when bypassed, else one of the two PLLs through its post divider.
struct clk_select {
  // Raw clock-control word. ath79_add_selected takes the bypass bits and post dividers from it;
  // the PLL-select bits have already been used by the caller.
  u32 ctrl;
  unsigned long ref;
  // The three sources are PLL output rates in Hz, before the post divider.
  unsigned long cpu_src;  // PLL feeding cpu when not bypassed
  unsigned long ddr_src;
  unsigned long ahb_src;
};

// The bypass and post-divider bits are read with the AR934x layout whichever family calls, so a
// SoC that places them elsewhere needs its own routine. The PLL choice is left to the caller
// because the meaning of the select bits differs between families.
__init void ath79_add_selected(const clk_select &s) {
  unsigned long cpu = (s.ctrl & AR934X_PLL_CLK_CTRL_CPU_PLL_BYPASS)
                          ? s.ref
                          : s.cpu_src / (field(s.ctrl, AR934X_PLL_CLK_CTRL_CPU_POST_DIV_SHIFT,
                                               AR934X_PLL_CLK_CTRL_CPU_POST_DIV_MASK) + 1);
  // The divider field counts from zero: a 400 MHz source with a field of 1 gives 200 MHz. The
  // bypassed path skips the post divider too.
  unsigned long ddr = (s.ctrl & AR934X_PLL_CLK_CTRL_DDR_PLL_BYPASS)
                          ? s.ref
                          : s.ddr_src / (field(s.ctrl, AR934X_PLL_CLK_CTRL_DDR_POST_DIV_SHIFT,
                                               AR934X_PLL_CLK_CTRL_DDR_POST_DIV_MASK) + 1);
  unsigned long ahb = (s.ctrl & AR934X_PLL_CLK_CTRL_AHB_PLL_BYPASS)
                          ? s.ref
                          : s.ahb_src / (field(s.ctrl, AR934X_PLL_CLK_CTRL_AHB_POST_DIV_SHIFT,
                                               AR934X_PLL_CLK_CTRL_AHB_POST_DIV_MASK) + 1);
  ath79_add_rates(s.ref, cpu, ddr, ahb);
  // Serial port and watchdog both run from the reference on these families, whatever the AHB rate
  // is.
  ath79_add_aliases("ref", "ref");
}

// Each PLL can be described in one of two register blocks, so its settings are fetched from the
// block in use and brought to one form: integer and fractional multiplier, the number of fraction
// steps, and the two dividers.
__init void ar934x_clocks_init() {
  u32 bootstrap = ath79_reset_rr(AR934X_RESET_REG_BOOTSTRAP);
  u32 ref = (bootstrap & AR934X_BOOTSTRAP_REF_CLK_40) ? 40 * MHZ : 25 * MHZ;
  u32 pll, out_div, ref_div, nint, nfrac, frac;

  pll = ath79_srif_rr(AR934X_SRIF_CPU_DPLL2_REG);
  // This bit tells which block holds the live settings. Reading the other one would give a rate
  // the PLL is not running at.
  if (pll & AR934X_SRIF_DPLL2_LOCAL_PLL) {
    // The output divider has to be taken before pll is overwritten, since the remaining fields
    // come from a different register.
    out_div = field(pll, AR934X_SRIF_DPLL2_OUTDIV_SHIFT, AR934X_SRIF_DPLL2_OUTDIV_MASK);
    pll = ath79_srif_rr(AR934X_SRIF_CPU_DPLL1_REG);
    nint = field(pll, AR934X_SRIF_DPLL1_NINT_SHIFT, AR934X_SRIF_DPLL1_NINT_MASK);
    nfrac = field(pll, AR934X_SRIF_DPLL1_NFRAC_SHIFT, AR934X_SRIF_DPLL1_NFRAC_MASK);
    ref_div = field(pll, AR934X_SRIF_DPLL1_REFDIV_SHIFT, AR934X_SRIF_DPLL1_REFDIV_MASK);
    // The fraction has 18 bits in this block but 6 bits in the CPU configuration register below,
    // so frac must be set together with nfrac.
    frac = 1u << 18;
  } else {
    pll = ath79_pll_rr(AR934X_PLL_REG_CPU_CONFIG);
    out_div = field(pll, AR934X_PLL_CPU_CONFIG_OUTDIV_SHIFT, AR934X_PLL_CPU_CONFIG_OUTDIV_MASK);
    ref_div = field(pll, AR934X_PLL_CPU_CONFIG_REFDIV_SHIFT, AR934X_PLL_CPU_CONFIG_REFDIV_MASK);
    nint = field(pll, AR934X_PLL_CPU_CONFIG_NINT_SHIFT, AR934X_PLL_CPU_CONFIG_NINT_MASK);
    nfrac = field(pll, AR934X_PLL_CPU_CONFIG_NFRAC_SHIFT, AR934X_PLL_CPU_CONFIG_NFRAC_MASK);
    frac = 1u << 6;
  }
  u32 cpu_pll = ar934x_get_pll_freq(ref, ref_div, nint, nfrac, frac, out_div);

  // The DDR PLL makes its own choice of block, independent of the CPU PLL. Its fallback register
  // has a 10-bit fraction instead of 6 bits.
  pll = ath79_srif_rr(AR934X_SRIF_DDR_DPLL2_REG);
  if (pll & AR934X_SRIF_DPLL2_LOCAL_PLL) {
    out_div = field(pll, AR934X_SRIF_DPLL2_OUTDIV_SHIFT, AR934X_SRIF_DPLL2_OUTDIV_MASK);
    pll = ath79_srif_rr(AR934X_SRIF_DDR_DPLL1_REG);
    nint = field(pll, AR934X_SRIF_DPLL1_NINT_SHIFT, AR934X_SRIF_DPLL1_NINT_MASK);
    nfrac = field(pll, AR934X_SRIF_DPLL1_NFRAC_SHIFT, AR934X_SRIF_DPLL1_NFRAC_MASK);
    ref_div = field(pll, AR934X_SRIF_DPLL1_REFDIV_SHIFT, AR934X_SRIF_DPLL1_REFDIV_MASK);
    frac = 1u << 18;
  } else {
    pll = ath79_pll_rr(AR934X_PLL_REG_DDR_CONFIG);
    out_div = field(pll, AR934X_PLL_DDR_CONFIG_OUTDIV_SHIFT, AR934X_PLL_DDR_CONFIG_OUTDIV_MASK);
    ref_div = field(pll, AR934X_PLL_DDR_CONFIG_REFDIV_SHIFT, AR934X_PLL_DDR_CONFIG_REFDIV_MASK);
    nint = field(pll, AR934X_PLL_DDR_CONFIG_NINT_SHIFT, AR934X_PLL_DDR_CONFIG_NINT_MASK);
    nfrac = field(pll, AR934X_PLL_DDR_CONFIG_NFRAC_SHIFT, AR934X_PLL_DDR_CONFIG_NFRAC_MASK);
    frac = 1u << 10;
  }
  u32 ddr_pll = ar934x_get_pll_freq(ref, ref_div, nint, nfrac, frac, out_div);

  u32 ctrl = ath79_pll_rr(AR934X_PLL_REG_CPU_DDR_CLK_CTRL);
  // The CPU and DDR bits, when set, select the clock's own PLL; the AHB bit, when set, selects the
  // DDR PLL.
  ath79_add_selected({
      .ctrl = ctrl,
      .ref = ref,
      .cpu_src = (ctrl & AR934X_PLL_CLK_CTRL_CPUCLK_FROM_CPUPLL) ? cpu_pll : ddr_pll,
      .ddr_src = (ctrl & AR934X_PLL_CLK_CTRL_DDRCLK_FROM_DDRPLL) ? ddr_pll : cpu_pll,
      .ahb_src = (ctrl & AR934X_PLL_CLK_CTRL_AHBCLK_FROM_DDRPLL) ? ddr_pll : cpu_pll,
  });
}

// QCA953x always runs from a 25 MHz reference; the bootstrap is not read.
__init void qca953x_clocks_init() {
  u32 ref = 25 * MHZ;
  u32 p = ath79_pll_rr(QCA953X_PLL_REG_CPU_CONFIG);
  u32 r = field(p, QCA953X_PLL_CPU_CONFIG_REFDIV_SHIFT, QCA953X_PLL_CPU_CONFIG_REFDIV_MASK);
  // Integer and fractional parts are added before the output shift. 25 MHz / 64 is exactly 390625
  // Hz, so dividing the reference first loses nothing: NINT 26 and NFRAC 32 with r = 1 give 650 +
  // 12.5 = 662.5 MHz.
  u64 cpu_pll = mul_div(field(p, QCA953X_PLL_CPU_CONFIG_NINT_SHIFT, QCA953X_PLL_CPU_CONFIG_NINT_MASK),
                        ref, r) +
                mul_div(field(p, QCA953X_PLL_CPU_CONFIG_NFRAC_SHIFT, QCA953X_PLL_CPU_CONFIG_NFRAC_MASK),
                        ref / 64, r);
  cpu_pll >>= field(p, QCA953X_PLL_CPU_CONFIG_OUTDIV_SHIFT, QCA953X_PLL_CPU_CONFIG_OUTDIV_MASK);

  u32 q = ath79_pll_rr(QCA953X_PLL_REG_DDR_CONFIG);
  r = field(q, QCA953X_PLL_DDR_CONFIG_REFDIV_SHIFT, QCA953X_PLL_DDR_CONFIG_REFDIV_MASK);
  // The DDR fraction is in 1/1024 steps, made of the same ref / 64 and a further 16 in the
  // divisor: NFRAC 512 with r = 1 adds 390625 x 512 / 16 = 12.5 MHz.
  u64 ddr_pll = mul_div(field(q, QCA953X_PLL_DDR_CONFIG_NINT_SHIFT, QCA953X_PLL_DDR_CONFIG_NINT_MASK),
                        ref, r) +
                mul_div(field(q, QCA953X_PLL_DDR_CONFIG_NFRAC_SHIFT, QCA953X_PLL_DDR_CONFIG_NFRAC_MASK),
                        ref / 64, r * 16);
  ddr_pll >>= field(q, QCA953X_PLL_DDR_CONFIG_OUTDIV_SHIFT, QCA953X_PLL_DDR_CONFIG_OUTDIV_MASK);

  u32 ctrl = ath79_pll_rr(QCA953X_PLL_REG_CLK_CTRL);
  ath79_add_selected({
      .ctrl = ctrl,
      .ref = ref,
      .cpu_src = static_cast<unsigned long>((ctrl & AR934X_PLL_CLK_CTRL_CPUCLK_FROM_CPUPLL) ? cpu_pll : ddr_pll),
      .ddr_src = static_cast<unsigned long>((ctrl & AR934X_PLL_CLK_CTRL_DDRCLK_FROM_DDRPLL) ? ddr_pll : cpu_pll),
      .ahb_src = static_cast<unsigned long>((ctrl & AR934X_PLL_CLK_CTRL_AHBCLK_FROM_DDRPLL) ? ddr_pll : cpu_pll),
  });
}

__init void qca955x_clocks_init() {
  u32 bootstrap = ath79_reset_rr(AR934X_RESET_REG_BOOTSTRAP);
  u32 ref = (bootstrap & QCA955X_BOOTSTRAP_REF_CLK_40) ? 40 * MHZ : 25 * MHZ;

  // The same fractional-PLL rule as AR934x: a 6-bit CPU and a 10-bit DDR fraction.
  u32 p = ath79_pll_rr(QCA955X_PLL_REG_CPU_CONFIG);
  u32 cpu_pll = ar934x_get_pll_freq(
      ref, field(p, QCA953X_PLL_CPU_CONFIG_REFDIV_SHIFT, QCA953X_PLL_CPU_CONFIG_REFDIV_MASK),
      field(p, QCA953X_PLL_CPU_CONFIG_NINT_SHIFT, QCA953X_PLL_CPU_CONFIG_NINT_MASK),
      field(p, QCA953X_PLL_CPU_CONFIG_NFRAC_SHIFT, QCA953X_PLL_CPU_CONFIG_NFRAC_MASK), 64,
      field(p, QCA955X_PLL_CPU_CONFIG_OUTDIV_SHIFT, QCA955X_PLL_CPU_CONFIG_OUTDIV_MASK));

  u32 q = ath79_pll_rr(QCA955X_PLL_REG_DDR_CONFIG);
  u32 ddr_pll = ar934x_get_pll_freq(
      ref, field(q, QCA953X_PLL_DDR_CONFIG_REFDIV_SHIFT, QCA953X_PLL_DDR_CONFIG_REFDIV_MASK),
      field(q, QCA953X_PLL_DDR_CONFIG_NINT_SHIFT, QCA953X_PLL_DDR_CONFIG_NINT_MASK),
      field(q, QCA953X_PLL_DDR_CONFIG_NFRAC_SHIFT, QCA953X_PLL_DDR_CONFIG_NFRAC_MASK), 1024,
      field(q, QCA953X_PLL_DDR_CONFIG_OUTDIV_SHIFT, QCA953X_PLL_DDR_CONFIG_OUTDIV_MASK));

  // Bits 20 and 21 pick the other PLL than on AR934x.
  u32 ctrl = ath79_pll_rr(QCA955X_PLL_REG_CLK_CTRL);
  // With the CPU and DDR select bits clear, each clock uses its own PLL, the reverse of AR934x.
  // The AHB bit keeps its AR934x meaning.
  ath79_add_selected({
      .ctrl = ctrl,
      .ref = ref,
      .cpu_src = (ctrl & QCA955X_PLL_CLK_CTRL_CPUCLK_FROM_DDRPLL) ? ddr_pll : cpu_pll,
      .ddr_src = (ctrl & QCA955X_PLL_CLK_CTRL_DDRCLK_FROM_CPUPLL) ? cpu_pll : ddr_pll,
      .ahb_src = (ctrl & AR934X_PLL_CLK_CTRL_AHBCLK_FROM_DDRPLL) ? ddr_pll : cpu_pll,
  });
}

// TP9343 and QCA956x: integer part and a 5-bit fraction in units of 1 / (25 x 8192).
__init u32 qca956x_pll(u32 ref, u32 cfg, u32 cfg1, u32 ref_div_shift, u32 out_shift, u32 out_mask) {
  // The dividers come from cfg and the multiplier from cfg1. The shifts are parameters because the
  // CPU and DDR registers place the fields differently.
  return ar934x_get_pll_freq(ref, field(cfg, ref_div_shift, QCA956X_PLL_CPU_CONFIG_REFDIV_MASK),
                             field(cfg1, QCA956X_PLL_CONFIG1_NINT_SHIFT, QCA956X_PLL_CONFIG1_NINT_MASK),
                             field(cfg1, QCA956X_PLL_CONFIG1_NFRAC_L_SHIFT, QCA956X_PLL_CONFIG1_NFRAC_L_MASK),
                             25 * 8192, field(cfg, out_shift, out_mask));
}

// Select bits read as on QCA955x: set means the other PLL for CPU and DDR, and the DDR PLL for
// AHB.
__init void qca956x_clocks_init() {
  u32 bootstrap = ath79_reset_rr(AR934X_RESET_REG_BOOTSTRAP);
  u32 ref = (bootstrap & QCA956X_BOOTSTRAP_REF_CLK_40) ? 40 * MHZ : 25 * MHZ;

  u32 cpu_pll = qca956x_pll(ref, ath79_pll_rr(QCA956X_PLL_REG_CPU_CONFIG),
                            ath79_pll_rr(QCA956X_PLL_REG_CPU_CONFIG1),
                            QCA956X_PLL_CPU_CONFIG_REFDIV_SHIFT, QCA956X_PLL_CPU_CONFIG_OUTDIV_SHIFT,
                            QCA956X_PLL_CPU_CONFIG_OUTDIV_MASK);
  u32 ddr_pll = qca956x_pll(ref, ath79_pll_rr(QCA956X_PLL_REG_DDR_CONFIG),
                            ath79_pll_rr(QCA956X_PLL_REG_DDR_CONFIG1),
                            QCA956X_PLL_DDR_CONFIG_REFDIV_SHIFT, QCA956X_PLL_DDR_CONFIG_OUTDIV_SHIFT,
                            QCA956X_PLL_DDR_CONFIG_OUTDIV_MASK);

  u32 ctrl = ath79_pll_rr(QCA956X_PLL_REG_CLK_CTRL);
  ath79_add_selected({
      .ctrl = ctrl,
      .ref = ref,
      .cpu_src = (ctrl & QCA956X_PLL_CLK_CTRL_CPUCLK_FROM_DDRPLL) ? ddr_pll : cpu_pll,
      .ddr_src = (ctrl & QCA956X_PLL_CLK_CTRL_DDRCLK_FROM_CPUPLL) ? cpu_pll : ddr_pll,
      .ahb_src = (ctrl & AR934X_PLL_CLK_CTRL_AHBCLK_FROM_DDRPLL) ? ddr_pll : cpu_pll,
  });
}

}  // namespace

// Computes ref x (nint + nfrac / frac) / ref_div / 2^out_div. For ref 40 MHz, ref_div 1, nint 13,
// nfrac 32, frac 64 and out_div 0 the result is 520 + 20 = 540 MHz. The product ref_div x frac is
// 32 bits wide; with an 18-bit fraction that leaves room for ref_div up to 16383.
u32 ar934x_get_pll_freq(u32 ref, u32 ref_div, u32 nint, u32 nfrac, u32 frac, u32 out_div) {
  u64 ret = mul_div(ref, nint, ref_div) + mul_div(ref, nfrac, ref_div * frac);
  // The shift happens in 64 bits, before narrowing, so the PLL's inner rate may pass 4.29 GHz as
  // long as the divided result fits in 32 bits.
  return static_cast<u32>(ret >> out_div);
}

// The SoC type must already have been set by ath79_detect_sys_type. A type without rules stops the
// boot here, before plat_time_init looks up clocks that were not registered.
__init void ath79_clocks_init() {
  if (soc_is_ar71xx())
    ar71xx_clocks_init();
  else if (soc_is_ar724x() || soc_is_ar913x())
    ar724x_clocks_init();
  else if (soc_is_ar933x())
    ar933x_clocks_init();
  else if (soc_is_ar934x())
    ar934x_clocks_init();
  else if (soc_is_qca953x())
    qca953x_clocks_init();
  else if (soc_is_qca955x())
    qca955x_clocks_init();
  else if (soc_is_tp9343() || soc_is_qca956x())
    qca956x_clocks_init();
  else
    panic("ath79: no clock rules for SoC type %d", static_cast<int>(ath79_soc));
}

__init void plat_time_init() {
  // Has to come first: the lookups below panic if a clock is not registered.
  ath79_clocks_init();

  unsigned long cpu = ath79_get_sys_clk_rate("cpu");
  unsigned long ahb = ath79_get_sys_clk_rate("ahb");
  unsigned long ddr = ath79_get_sys_clk_rate("ddr");
  unsigned long ref = ath79_get_sys_clk_rate("ref");

  // The second number is the kHz remainder padded to three digits, so 390050000 Hz prints as
  // 390.050 and not 390.50.
  pr_info("Clocks: CPU:%lu.%03luMHz, DDR:%lu.%03luMHz, AHB:%lu.%03luMHz, Ref:%lu.%03luMHz\n",
          cpu / 1000000, (cpu / 1000) % 1000, ddr / 1000000, (ddr / 1000) % 1000, ahb / 1000000,
          (ahb / 1000) % 1000, ref / 1000000, (ref / 1000) % 1000);

  // The MIPS count register advances once every two CPU cycles here, so a 400 MHz CPU gives a 200
  // MHz timer. A wrong value would skew timekeeping and delays.
  mips_hpt_frequency = static_cast<unsigned int>(cpu / 2);
}

// Looks the clock up without a device, matching how the entries were added. A missing clock
// panics, so a caller need not test for an error value.
unsigned long ath79_get_sys_clk_rate(const char *id) {
  clk *c = clk_get(nullptr, id);
  if (IS_ERR(c))
    panic("unable to get %s clock, err=%d", id, PTR_ERR<int>(c));
  unsigned long rate = clk_get_rate(c);
  // The rate is read before the reference taken by clk_get is given back.
  clk_put(c);
  return rate;
}

}  // namespace zavik
