// Software PHY registers: the clause-22 register values a PHY with a given
// fixed link would show.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/mii.h>
#include <zavik/phy_fixed.h>
#include <zavik/phy_mode.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

// Answers PHY register reads from a link status in memory, with no hardware behind it. Speed and
// duplex each select a table row, numbered by these values; the rows are ANDed, and link and pause
// bits are added. Nothing is kept between calls, so a read reflects the status passed in.
enum { SWMII_SPEED_10 = 0, SWMII_SPEED_100, SWMII_SPEED_1000, SWMII_DUPLEX_HALF = 0, SWMII_DUPLEX_FULL };

// Per speed and per duplex; a register reads the AND of the two.
struct swmii_regs {
  u16 bmcr;
  u16 bmsr;
  u16 lpa;
  u16 lpagb;
};

// At 100 full duplex, lpa is 0x0180 & 0x0140 = 0x0100; at half duplex it is 0x0180 & 0x00a0 =
// 0x0080.
constexpr swmii_regs speed_regs[] = {
    {0x0100, 0x0000, 0x0060, 0x0000},  // 10
    {0x2100, 0x6000, 0x0180, 0x0000},  // 100
    {0x0140, 0x0100, 0x0000, 0x0c00},  // 1000
};
constexpr swmii_regs duplex_regs[] = {
    {0xfeff, 0x2100, 0x00a0, 0x0400},  // half
    {0xffff, 0x4100, 0x0140, 0x0800},  // full
};

int swphy_decode_speed(int speed) {
  switch (speed) {
    case SPEED_1000:
      return SWMII_SPEED_1000;
    case SPEED_100:
      return SWMII_SPEED_100;
    case SPEED_10:
      return SWMII_SPEED_10;
    default:
      return -EINVAL;
  }
}

}  // namespace

// The speed matters only while the link is up; a status with the link down passes with any speed.
int swphy_validate_state(const fixed_phy_status *state) {
  if (state->link && swphy_decode_speed(state->speed) < 0) {
    pr_warn("swphy: unknown speed\n");
    return -EINVAL;
  }
  return 0;
}

int swphy_read_reg(int reg, const fixed_phy_status *state) {
  if (reg > 29)  // 30 and 31: vendor registers it does not have
    return -1;
  int speed_index = swphy_decode_speed(state->speed);
  if (WARN_ON(speed_index < 0))
    return 0;
  int duplex_index = state->duplex ? SWMII_DUPLEX_FULL : SWMII_DUPLEX_HALF;

  // Abilities are shown even with the link down; the control and partner registers then read as 0.
  u16 bmsr = BMSR_ANEGCAPABLE | (speed_regs[speed_index].bmsr & duplex_regs[duplex_index].bmsr);
  u16 bmcr = 0, lpa = 0, lpagb = 0;
  if (state->link) {
    bmsr |= BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
    bmcr = speed_regs[speed_index].bmcr & duplex_regs[duplex_index].bmcr;
    lpa = speed_regs[speed_index].lpa & duplex_regs[duplex_index].lpa;
    lpagb = speed_regs[speed_index].lpagb & duplex_regs[duplex_index].lpagb;
    if (state->pause)
      lpa |= ADVERTISE_PAUSE_CAP;
    if (state->asym_pause)
      lpa |= ADVERTISE_PAUSE_ASYM;
  }

  switch (reg) {
    case MII_BMCR:
      return bmcr;
    case MII_BMSR:
      return bmsr;
    case MII_PHYSID1:
    case MII_PHYSID2:
      return 0;
    case MII_LPA:
      return lpa;
    case MII_STAT1000:
      return lpagb;
    case MII_MMD_CTRL:  // no MMD emulation
    case MII_MMD_DATA:
      return -1;
    default:
      // Other registers up to 29 read as all ones.
      return 0xffff;
  }
}

}  // namespace zavik
