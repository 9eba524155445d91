// The qvlyn boards' SPI controller: register values the driver computes,
// kept apart so the host tests check them.
#pragma once

#include <zavik/types.h>

namespace zavik::qvlyn_spi {

constexpr u32 REG_FS = 0x00;
constexpr u32 REG_CTRL = 0x04;
constexpr u32 REG_IOC = 0x08;
constexpr u32 REG_RDS = 0x0c;
constexpr u32 IOC_DO = 1u << 0;
constexpr u32 IOC_CLK = 1u << 8;
constexpr u32 IOC_DO2 = 1u << 18;  // the third chip-select line, used as a second data line
constexpr u32 IOC_CS_ALL = 0x30000;  // the two select lines high: nothing selected
constexpr u32 CTRL_BASE = 0x40;

// Control value for an AHB clock rate: 0x40 plus the divider, at least 1.
constexpr u32 ctrl_for_rate(unsigned long ahb_rate) {
  unsigned long div = (ahb_rate - 1) / 66666668;
  return CTRL_BASE + static_cast<u32>(div ? div : 1);
}

// I/O-control base of a message: the select lines for the device.
constexpr u32 cs_base_for(unsigned chip_select, bool cs_high) {
  if (cs_high)
    return 0x30000;
  return chip_select == 2 ? 0x10000 : 0x20000;
}

// The four I/O-control data values of one byte sent two bits per clock:
// bit 0 carries the first bit of each pair, bit 18 the second.
constexpr u32 dual_word(u8 byte, unsigned pair, u32 base) {
  unsigned shift = 6 - 2 * pair;
  u32 v = base;
  if (byte & (2u << shift))
    v |= IOC_DO;
  if (byte & (1u << shift))
    v |= IOC_DO2;
  return v;
}

}  // namespace zavik::qvlyn_spi
