// Where the SoC's start-up register blocks sit and how they differ between
// the SoC families: register offsets, flush channels, GPIO lines and the PLL
// words that the clock tree reads.
#pragma once
#include <vector>

#include "board.h"

namespace zemu {

constexpr u32 kDdrBase = 0x18000000;
constexpr u32 kUartBase = 0x18020000;
constexpr u32 kGpioBase = 0x18040000;
constexpr u32 kPllBase = 0x18050000;
constexpr u32 kResetBase = 0x18060000;
constexpr u32 kSrifBase = 0x18116000;  // AR934x and QCA955x
constexpr u32 kUsbConfigBase = 0x18030000;
constexpr u32 kMiiBase = 0x18070000;
constexpr u32 kBlockSize = 0x100;
constexpr u32 kDdrBlockSize = 0x200;  // up to the wireless MAC's access word at +0x108
constexpr u32 kSrifSize = 0x1000;

// Reset-block registers shared by every family.
constexpr u32 kRstWdtCtrl = 0x08;
constexpr u32 kRstWdtTimer = 0x0C;
constexpr u32 kRstMiscStatus = 0x10;
constexpr u32 kRstMiscEnable = 0x14;
constexpr u32 kRstRevisionId = 0x90;
constexpr u32 kRstCascadeStatus = 0xAC;  // AR934x and later: IP2/IP3 sources
constexpr u32 kRstReset2 = 0xC4;         // QCA955x
constexpr u32 kRstPciIntStatus = 0x18;   // AR71xx: PCI interrupts, levels
constexpr u32 kRstPciIntEnable = 0x1C;
constexpr u32 kResetFullChip = 1u << 24;

// MISC interrupt lines of the sources modelled here.
constexpr unsigned kMiscGpio = 2;
constexpr unsigned kMiscUart = 3;

// IP2/IP3 cascade status bits: IP2 wireless 0-3 and PCIe 4-8; IP3 USB 1 (24),
// USB 2 (28) and the second PCIe root complex (12-16).
constexpr u32 kCascadeIp2Mask = 0x000001FF;
constexpr u32 kCascadeIp3Mask = 0x1101F000;

struct SocLayout {
  u32 reset_reg;              // device reset register in the reset block
  bool has_reset2;            // second reset register at +0xC4
  u32 bootstrap_reg;          // bootstrap register in the reset block, 0: none
  bool has_cascade;           // IP2 cascade status at +0xAC
  bool has_ip3_cascade;       // IP3 hangs off the same status register
  bool has_pci_int;           // AR71xx PCI interrupt status/enable at +0x18/+0x1C (IP2)
  u32 ddr_flush_base;         // first write-buffer flush register in the DDR block
  unsigned ddr_flush_channels;
  bool ddr_pci_windows;       // eight PCI window registers at DDR + 0x7C
  unsigned gpio_lines;
  bool gpio_oe_inverted;      // an output-enable bit set means input
  bool gpio_func_6c;          // pin functions at +0x6C (else +0x28 and +0x30)
  unsigned gpio_out_select_words;  // output-function selector words from +0x2C
  std::vector<u32> pll_regs;  // PLL-block words: those the clock tree reads, the Ethernet clocks
  std::vector<u32> srif_regs; // SRIF offsets (AR934x)
};

// The revision ID picks the GPIO line count within the AR724x family.
SocLayout soc_layout(SocFamily f, u32 revision_id);

}  // namespace zemu
