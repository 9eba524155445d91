// The processor profiles of the SoCs' cores and the table of board profiles.
#include "board.h"

#include "soc/layout.h"
#include "uart.h"

namespace zemu {

// Both cores: 64 KiB 4-way instruction cache and 32 KiB 4-way data cache with
// 32-byte lines, performance counters, watch registers and EJTAG, no FPU, no
// MIPS16e; MIPS32r2 (AR=1) with a standard TLB (MT=1), big-endian.
// Config0 K0 resets to 2 (uncached); Config3 reports vectored interrupts, and
// on the 74Kc the DSP extension, revision 2 (the 24Kc has none).
constexpr u32 kConfig0 = 0x80000000u | (1u << 15) | (1u << 10) | (1u << 7) | 2u;
constexpr u32 kCacheGeometry = (3u << 22) | (4u << 19) | (3u << 16) | (2u << 13) | (4u << 10) | (3u << 7);
constexpr u32 kConfig1Options = (1u << 4) | (1u << 3) | (1u << 1);  // PC, WR, EP

const CpuProfile kCpu24Kc = {
    .name = "24Kc",
    .prid = 0x00019374,
    .config0 = kConfig0,
    .config1 = 0x80000000u | ((16u - 1) << 25) | kCacheGeometry | kConfig1Options,
    .config2 = 0x80000000u,
    .config3 = 0x00000020u,
    .config7 = 0x00000000u,  // WII clear: wait needs interrupts enabled to be useful
    .intctl = 0xFC000000u,   // timer and performance counter on IP7
    .tlb_entries = 16,
    .watch_pairs = 4,
    .watch_lo_mask = {4, 4, 3, 3},  // two instruction and two data watch pairs
    .pagemask_mask = 0x1FFFE000u,
};

const CpuProfile kCpu74Kc = {
    .name = "74Kc",
    .prid = 0x0001974C,
    .config0 = kConfig0,
    .config1 = 0x80000000u | ((32u - 1) << 25) | kCacheGeometry | kConfig1Options,
    .config2 = 0x80000000u,
    .config3 = 0x00000020u | kConfig3Dsp | kConfig3Dsp2,
    .config7 = 0x80000000u,  // WII: a pending interrupt ends wait even with IE clear
    .intctl = 0xFC000000u,
    .tlb_entries = 32,
    .watch_pairs = 4,
    .watch_lo_mask = {4, 4, 3, 3},
    .pagemask_mask = 0x1FFFE000u,
};

namespace {

constexpr u32 kMiB = 1u << 20;
constexpr u32 kPll = kPllBase;

// AR9344 at CPU 560 MHz, DDR 400 MHz, AHB 200 MHz (see generic-ar9344).
const std::vector<RegisterValue> kAr9344Pll = {
    {kPll + 0x00, 0x00001380}, {kPll + 0x04, 0x00012800}, {kPll + 0x08, 0x01308000}};

// QCA9558 at CPU 720 MHz, DDR 600 MHz, AHB 200 MHz (see generic-qca9558).
const std::vector<RegisterValue> kQca9558Pll = {
    {kPll + 0x00, 0x00001480}, {kPll + 0x04, 0x00013C00}, {kPll + 0x08, 0x01010000}};

// One generic board per SoC family (the kernel's generic machine record).
// Each profile's comment gives the rates its PLL values produce.
// The qvlyn boards' PCI slots: which pin of which slot drives which of the
// controller's three interrupt inputs (the kernel's board map: input n is
// interrupt 40 + n).
const std::vector<PciIntxRoute> kQvlynPciIntx = {
    {17, 1, 2}, {18, 1, 0}, {18, 2, 1}, {19, 1, 1}, {19, 2, 2}, {20, 1, 2},
    {20, 2, 0}, {21, 1, 0}, {22, 1, 1}, {22, 2, 2}, {23, 1, 2}, {23, 2, 0},
};

const std::vector<BoardProfile>& table() {
  static const std::vector<BoardProfile> boards = {
      {
          // CPU 680 MHz, DDR 340 MHz, AHB 170 MHz, Ref 40 MHz: PLL 40 MHz x 17,
          // CPU divider 1, DDR divider 2, AHB = CPU / 4.
          .name = "generic-ar7161",
          .description = "generic AR7161 board",
          .soc = SocFamily::AR71XX,
          .revision_id = 0x000000AA,  // AR7161 (minor 2), revision 2
          .cpu = &kCpu24Kc,
          .ram_size = 64 * kMiB,
          .bootstrap = 0,
          .pll_regs = {{kPll + 0x00, 0x00140080}},
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // CPU 400 MHz, DDR 400 MHz, AHB 200 MHz, Ref 40 MHz: 40 MHz x 20 / 2.
          .name = "generic-ar7241",
          .description = "generic AR7241 board",
          .soc = SocFamily::AR724X,
          .revision_id = 0x00000101,  // AR7241, revision 1
          .cpu = &kCpu24Kc,
          .ram_size = 32 * kMiB,
          .bootstrap = 0,
          .pll_regs = {{kPll + 0x00, 0x00000414}},
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // CPU 400 MHz, DDR 400 MHz, AHB 200 MHz, Ref 40 MHz: 40 MHz x 20 / 2.
          .name = "generic-ar9132",
          .description = "generic AR9132 board",
          .soc = SocFamily::AR913X,
          .revision_id = 0x000000B9,  // AR9132 (minor 1), revision 2
          .cpu = &kCpu24Kc,
          .ram_size = 32 * kMiB,
          .bootstrap = 0,
          .pll_regs = {{kPll + 0x00, 0x00000414}},
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // CPU 400 MHz, DDR 400 MHz, AHB 200 MHz, Ref 25 MHz: 25 MHz x 32 /
          // (reference divider 1 x output divider 2); AHB divider 2.
          .name = "generic-ar9331",
          .description = "generic AR9331 board",
          .soc = SocFamily::AR933X,
          .revision_id = 0x00001111,  // AR9331, revision 1
          .cpu = &kCpu24Kc,
          .ram_size = 32 * kMiB,
          .bootstrap = 0x00000000,  // 25 MHz reference
          .pll_regs = {{kPll + 0x00, 0x00818000}, {kPll + 0x08, 0x00008000}},
          .chips = {&kConsoleUartAr933x},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // CPU 560 MHz, DDR 400 MHz, AHB 200 MHz, Ref 40 MHz: CPU PLL 40 MHz
          // x 14, DDR PLL x 10; CPU from the CPU PLL, DDR from the DDR PLL,
          // AHB = DDR PLL / 2. The SRIF PLLs are not in use.
          .name = "generic-ar9344",
          .description = "generic AR9344 board",
          .soc = SocFamily::AR934X,
          .revision_id = 0x00002124,  // AR9344, revision 4
          .cpu = &kCpu74Kc,
          .ram_size = 64 * kMiB,
          .bootstrap = 0x00000010,  // 40 MHz reference, no PCIe root complex
          .pll_regs = kAr9344Pll,
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // CPU 650 MHz, DDR 400 MHz, AHB 200 MHz, Ref 25 MHz: CPU PLL 25 MHz
          // x 26, DDR PLL x 16; AHB = DDR PLL / 2.
          .name = "generic-qca9533",
          .description = "generic QCA9533 board",
          .soc = SocFamily::QCA953X,
          .revision_id = 0x00000160,  // QCA9533 version 2, revision 0
          .cpu = &kCpu24Kc,
          .ram_size = 32 * kMiB,
          .bootstrap = 0,  // not read: the reference is always 25 MHz
          .pll_regs = {{kPll + 0x00, 0x00001680}, {kPll + 0x04, 0x00014000}, {kPll + 0x08, 0x01308000}},
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // CPU 720 MHz, DDR 600 MHz, AHB 200 MHz, Ref 40 MHz: CPU PLL 40 MHz
          // x 18, DDR PLL x 15; AHB = DDR PLL / 3.
          .name = "generic-qca9558",
          .description = "generic QCA9558 board",
          .soc = SocFamily::QCA955X,
          .revision_id = 0x00001130,  // QCA9558, revision 0
          .cpu = &kCpu74Kc,
          .ram_size = 128 * kMiB,
          .bootstrap = 0x00000010,  // 40 MHz reference
          .pll_regs = kQca9558Pll,
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // CPU 750 MHz, DDR 400 MHz, AHB 250 MHz, Ref 25 MHz: CPU PLL 25 MHz
          // x 30, DDR PLL x 16; AHB = CPU PLL / 3.
          .name = "generic-tp9343",
          .description = "generic TP9343 board",
          .soc = SocFamily::TP9343,
          .revision_id = 0x00000150,  // TP9343, revision 0
          .cpu = &kCpu74Kc,
          .ram_size = 32 * kMiB,
          .bootstrap = 0x00000000,  // 25 MHz reference
          .pll_regs = {{kPll + 0x00, 0x00001000},
                       {kPll + 0x04, 0x00780000},
                       {kPll + 0x08, 0x00010000},
                       {kPll + 0x0C, 0x00400000},
                       {kPll + 0x10, 0x00010000}},
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // CPU 775 MHz, DDR 650 MHz, AHB 258.333 MHz, Ref 25 MHz: CPU PLL
          // 25 MHz x 31, DDR PLL x 26; AHB = CPU PLL / 3.
          .name = "generic-qca9563",
          .description = "generic QCA9563 board",
          .soc = SocFamily::QCA956X,
          .revision_id = 0x00001150,  // QCA956x, revision 0
          .cpu = &kCpu74Kc,
          .ram_size = 128 * kMiB,
          .bootstrap = 0x00000000,  // 25 MHz reference
          .pll_regs = {{kPll + 0x00, 0x00001000},
                       {kPll + 0x04, 0x007C0000},
                       {kPll + 0x08, 0x00010000},
                       {kPll + 0x0C, 0x00680000},
                       {kPll + 0x10, 0x00010000}},
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // For tests: an AR934x whose revision ID names no known SoC, which
          // the kernel must refuse. Clocks as generic-ar9344.
          .name = "test-unknown-soc",
          .description = "test board: AR934x with an unknown revision ID",
          .soc = SocFamily::AR934X,
          .revision_id = 0x00001FF0,
          .cpu = &kCpu74Kc,
          .ram_size = 64 * kMiB,
          .bootstrap = 0x00000010,
          .pll_regs = kAr9344Pll,
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
      },
      {
          // A qvlyn board: the AR7161 of generic-ar7161 (CPU 680 MHz, DDR
          // 340 MHz, AHB 170 MHz, Ref 40 MHz) with the board CPLD on the SPI bus.
          .name = "qvlyn",
          .description = "qvlyn board: AR7161 with the board CPLD on SPI",
          .soc = SocFamily::AR71XX,
          .revision_id = 0x000000AA,
          .cpu = &kCpu24Kc,
          .ram_size = 64 * kMiB,
          .bootstrap = 0,
          .pll_regs = {{kPll + 0x00, 0x00140080}},
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
          .qvlyn_cpld = true,
          .nor_chip = "pm25lv512",
          .nand = NandWiring::QvlynCpld,
          .pci_intx = kQvlynPciIntx,
      },
      // Boot-loader boards: the loader names the board on the command line;
      // the configuration blocks come with the flash image ("--flash", made
      // by tools/qv-flash-image.py).
      {
          .name = "qvlyn-f",
          .description = "qvlyn-f board: AR7161 with the board CPLD, two Ethernet ports",
          .soc = SocFamily::AR71XX,
          .revision_id = 0x000000AA,
          .cpu = &kCpu24Kc,
          .ram_size = 64 * kMiB,
          .bootstrap = 0,
          .pll_regs = {{kPll + 0x00, 0x00140080}},
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
          .qvlyn_cpld = true,
          .nor_chip = "pm25lv512",
          .board_id = "qvlyn-f",
          .nand = NandWiring::QvlynCpld,
          .pci_intx = kQvlynPciIntx,
      },
      {
          // Clocks as generic-ar7241; an AR7240 (18 GPIO lines).
          .name = "qvpim",
          .description = "qvpim board: AR7240 with NAND and LEDs behind a GPIO latch",
          .soc = SocFamily::AR724X,
          .revision_id = 0x000000C0,  // AR7240, revision 0
          .cpu = &kCpu24Kc,
          .ram_size = 32 * kMiB,
          .bootstrap = 0,
          .pll_regs = {{kPll + 0x00, 0x00000414}},
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
          .board_id = "qvpim",
          // Behind the latch: each LED's latch bit is its pin.
          .leds = {{"qvpim:green:act", 12, true, true},
                   {"qvpim:green:port1", 17, true, true},
                   {"qvpim:green:port2", 16, true, true},
                   {"qvpim:green:port3", 15, true, true},
                   {"qvpim:green:port4", 14, true, true},
                   {"qvpim:green:port5", 13, true, true}},
          .nand = NandWiring::QvpimGpio,
      },
      {
          // Clocks as generic-ar9344.
          .name = "qvsil",
          .description = "qvsil board: AR9344 running from SPI NOR flash",
          .soc = SocFamily::AR934X,
          .revision_id = 0x00002124,
          .cpu = &kCpu74Kc,
          .ram_size = 64 * kMiB,
          .bootstrap = 0x00000010,
          .pll_regs = kAr9344Pll,
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
          .board_id = "qvsil",
          .loader_console = false,
          .leds = {{"qv:green:user", 14, true}},
      },
      {
          // Clocks as generic-ar9344.
          .name = "qvfen-c",
          .description = "qvfen-c board: AR9344 with the system on NAND flash",
          .soc = SocFamily::AR934X,
          .revision_id = 0x00002124,
          .cpu = &kCpu74Kc,
          .ram_size = 64 * kMiB,
          .bootstrap = 0x00000010,
          .pll_regs = kAr9344Pll,
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
          .board_id = "qvfen-c",
          .loader_console = false,
          .nand = NandWiring::Ar934xNfc,
      },
      {
          // Clocks as generic-qca9558.
          .name = "qvkesa",
          .description = "qvkesa board: QCA9558 with the system on NAND flash",
          .soc = SocFamily::QCA955X,
          .revision_id = 0x00001130,
          .cpu = &kCpu74Kc,
          .ram_size = 128 * kMiB,
          .bootstrap = 0x00000010,
          .pll_regs = kQca9558Pll,
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
          .board_id = "qvkes-a",
          .loader_console = false,
          .nand = NandWiring::Qca955xNfc,
      },
      {
          // Clocks as generic-ar9344; the NAND chip on GPIO pins behind the
          // board's latch.
          .name = "qvtama",
          .description = "qvtama board: AR9344 with NAND on GPIO pins behind a latch",
          .soc = SocFamily::AR934X,
          .revision_id = 0x00002124,
          .cpu = &kCpu74Kc,
          .ram_size = 64 * kMiB,
          .bootstrap = 0x00000010,
          .pll_regs = kAr9344Pll,
          .chips = {&kConsoleUart16550},
          .bootloader_board = nullptr,
          .ethaddr = nullptr,
          .board_id = "qvtam-a",
          .loader_console = false,
          .nand = NandWiring::QvtamaGpio,
      },
  };
  return boards;
}

}  // namespace

const std::vector<BoardProfile>& board_profiles() { return table(); }

const BoardProfile* find_board(const std::string& name) {
  for (const auto& b : table())
    if (name == b.name)
      return &b;
  return nullptr;
}

const char* default_board_name() { return "generic-ar9344"; }

const char* soc_family_name(SocFamily f) {
  switch (f) {
    case SocFamily::AR71XX: return "AR71xx";
    case SocFamily::AR724X: return "AR724x";
    case SocFamily::AR913X: return "AR913x";
    case SocFamily::AR933X: return "AR933x";
    case SocFamily::AR934X: return "AR934x";
    case SocFamily::QCA953X: return "QCA953x";
    case SocFamily::QCA955X: return "QCA955x";
    case SocFamily::TP9343: return "TP9343";
    case SocFamily::QCA956X: return "QCA956x";
  }
  return "?";
}

}  // namespace zemu
