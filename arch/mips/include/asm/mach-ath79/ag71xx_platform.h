// Records of the SoC Ethernet MAC and MDIO drivers that the board code fills.
#pragma once

#include <zavik/phy_mode.h>
#include <zavik/types.h>

namespace zavik {

struct device;

struct ag71xx_switch_platform_data {
  u8 phy4_mii_en;
  u8 phy_poll_mask;
};

// Bits of ag71xx_platform_data::flags.
inline constexpr u8 AG71XX_FLAG_HAS_GBIT = 0x80;
inline constexpr u8 AG71XX_FLAG_AR91XX = 0x40;
inline constexpr u8 AG71XX_FLAG_AR7240 = 0x20;
inline constexpr u8 AG71XX_FLAG_AR724X = 0x10;

struct ag71xx_platform_data {
  phy_interface_t phy_if_mode;
  u32 phy_mask;
  int speed;
  int duplex;
  u32 reset_bit;
  u8 mac_addr[6];
  device *mii_bus_dev;
  u8 flags;        // AG71XX_FLAG_*
  u8 board_flags;  // per-board driver options (0x01, 0x02, 0x04)
  ag71xx_switch_platform_data *switch_data;
  void (*ddr_flush)();
  void (*set_speed)(int speed);
  unsigned max_frame_len;
  unsigned desc_pktlen_mask;
};

// Bits of ag71xx_mdio_platform_data::flags.
inline constexpr u8 AG71XX_MDIO_BUILTIN_SWITCH = 0x80;
inline constexpr u8 AG71XX_MDIO_AR7240 = 0x40;
inline constexpr u8 AG71XX_MDIO_AR9330 = 0x20;
inline constexpr u8 AG71XX_MDIO_AR934X = 0x10;

struct ag71xx_mdio_platform_data {
  u32 phy_mask;
  u8 flags;
  unsigned long mdio_clock;
  unsigned long ref_clock;
};

}  // namespace zavik
