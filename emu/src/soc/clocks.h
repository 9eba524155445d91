// The clock tree of each SoC family: the reference, CPU, DDR and AHB rates
// that the bootstrap strap and the PLL and clock-control registers give, and
// the watchdog and UART clocks taken from them. The processor model runs at
// the CPU rate (so Count runs at half of it).
#pragma once
#include <functional>

#include "board.h"

namespace zemu {

struct SocClocks {
  u64 ref = 0, cpu = 0, ddr = 0, ahb = 0;
  u64 wdt = 0;   // the watchdog counter's clock
  u64 uart = 0;  // the UART's input clock
};

// Reads the 32-bit register at a physical address.
using RegRead = std::function<u32(u32 pa)>;

// The rates the registers give, read through `read` in the order the
// family's rules name them. A zero divider gives a zero rate.
SocClocks soc_clocks(SocFamily f, const RegRead& read);

// The rates a board profile's register values give, before any machine
// exists; registers the profile does not list read 0.
SocClocks board_clocks(const BoardProfile& b);

}  // namespace zemu
