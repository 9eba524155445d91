// The per-family register layout of the start-up blocks.
#include "soc/layout.h"

namespace zemu {

SocLayout soc_layout(SocFamily f, u32 revision_id) {
  SocLayout l{};
  l.reset_reg = 0x1C;
  l.ddr_flush_base = 0x9C;
  l.ddr_flush_channels = 5;  // GE0, GE1, USB, PCIe, wireless
  switch (f) {
    case SocFamily::AR71XX:
      l.reset_reg = 0x24;
      l.ddr_flush_channels = 4;  // GE0, GE1, USB, PCI
      l.ddr_pci_windows = true;
      l.has_pci_int = true;
      l.gpio_lines = 16;
      // 0x04: the Ethernet clock switch fields; 0x10, 0x14: GE0's and GE1's
      // interface clocks, which the kernel sets on each link speed change.
      l.pll_regs = {0x00, 0x04, 0x10, 0x14};
      break;
    case SocFamily::AR724X:
    case SocFamily::AR913X:
      l.ddr_flush_base = 0x7C;
      l.ddr_flush_channels = 4;
      // AR7240 has 18 lines, AR7241 and AR7242 20.
      l.gpio_lines = f == SocFamily::AR913X ? 22 : (revision_id & 0xFFF0) == 0x00C0 ? 18 : 20;
      // 0x04: the Ethernet clock switch fields. AR913x: 0x14, 0x18, GE0's
      // and GE1's interface clocks; AR724x: 0x10 the PCIe PLL, 0x2C GE0's
      // interface clock (AR7242).
      if (f == SocFamily::AR913X)
        l.pll_regs = {0x00, 0x04, 0x14, 0x18};
      else
        l.pll_regs = {0x00, 0x04, 0x10, 0x2C};
      break;
    case SocFamily::AR933X:
      l.bootstrap_reg = 0xAC;
      l.ddr_flush_base = 0x7C;
      l.ddr_flush_channels = 4;
      l.gpio_lines = 30;
      l.pll_regs = {0x00, 0x08};
      break;
    case SocFamily::AR934X:
      l.bootstrap_reg = 0xB0;
      l.has_cascade = true;
      l.gpio_lines = 23;
      // 0x10: PCIe PLL; 0x24: the switch's reference strap; 0x2C: GE0's interface clock
      l.pll_regs = {0x00, 0x04, 0x08, 0x10, 0x24, 0x2C};
      l.srif_regs = {0x1C0, 0x1C4, 0x240, 0x244, 0xC94};  // 0xC94: USB PHY tuning
      break;
    case SocFamily::QCA953X:
      l.has_cascade = true;
      l.gpio_lines = 18;
      l.pll_regs = {0x00, 0x04, 0x08, 0x10, 0x2C};  // 0x10: PCIe PLL; 0x2C: GE0's interface clock
      break;
    case SocFamily::QCA955X:
      l.bootstrap_reg = 0xB0;
      l.has_reset2 = true;
      l.has_cascade = l.has_ip3_cascade = true;
      l.gpio_lines = 24;
      // 0x0C: PCIe PLL; 0x28: GE0's interface clock; 0x48: the SGMII clock
      l.pll_regs = {0x00, 0x04, 0x08, 0x0C, 0x28, 0x48};
      l.srif_regs = {0xD94, 0xE54};  // the two USB PHYs' tuning words
      break;
    case SocFamily::TP9343:
    case SocFamily::QCA956X:
      l.bootstrap_reg = 0xB0;
      l.has_cascade = l.has_ip3_cascade = true;
      l.gpio_lines = 23;
      l.pll_regs = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x2C, 0x48};  // 0x2C: GE0's interface clock; 0x48: SGMII
      break;
  }
  bool newer = f != SocFamily::AR71XX && f != SocFamily::AR724X && f != SocFamily::AR913X && f != SocFamily::AR933X;
  l.gpio_oe_inverted = newer;
  l.gpio_func_6c = newer;
  // Output-function selectors, one byte per pin; TP9343 has none.
  l.gpio_out_select_words = newer && f != SocFamily::TP9343 ? (l.gpio_lines + 3) / 4 : 0;
  return l;
}

}  // namespace zemu
