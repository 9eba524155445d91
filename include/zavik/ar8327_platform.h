// Board data of an AR8327/AR8337 switch: the platform data of its MDIO
// address-0 device, read by the switch driver.
#pragma once

#include <zavik/types.h>

namespace zavik {

enum ar8327_pad_mode : u32 {
  AR8327_PAD_NC = 0,
  AR8327_PAD_MAC2MAC_MII = 1,
  AR8327_PAD_MAC2MAC_GMII = 2,
  AR8327_PAD_MAC_SGMII = 3,
  AR8327_PAD_MAC2PHY_MII = 4,
  AR8327_PAD_MAC2PHY_GMII = 5,
  AR8327_PAD_MAC_RGMII = 6,
  AR8327_PAD_PHY_GMII = 7,
  AR8327_PAD_PHY_RGMII = 8,
  AR8327_PAD_PHY_MII = 9,
};

struct ar8327_pad_setup {
  ar8327_pad_mode mode;
  bool rx_clock_select;
  bool tx_clock_select;
  bool pipe_rx_clock_select;
  bool tx_delay_enable;
  bool rx_delay_enable;
  bool sgmii_delay_enable;
  u8 tx_delay;  // 2 bits
  u8 rx_delay;  // 2 bits
  bool no_mac06_swap;
};

struct ar8327_sgmii_setup {
  u32 sgmii_control;
  bool serdes_autoneg;
};

inline constexpr u8 AR8327_SPEED_10 = 0, AR8327_SPEED_100 = 1, AR8327_SPEED_1000 = 2;

struct ar8327_port_setup {
  u8 forced : 1;
  u8 speed : 2;
  u8 tx_pause : 1;
  u8 rx_pause : 1;
  u8 duplex : 1;
};

struct ar8327_led_setup {
  u32 led_control0, led_control1, led_control2, led_control3;
  bool open_drain;
};

struct ar8327_led_desc {
  const char *name;
  const char *default_trigger;
  bool active_low;
  u8 slot;  // 0 to 14
  u8 mode;  // 0 hardware, 1 software
};

struct ar8327_platform_data {
  ar8327_pad_setup *pad0;
  ar8327_pad_setup *pad5;
  ar8327_pad_setup *pad6;
  ar8327_sgmii_setup *sgmii;
  ar8327_port_setup port0;
  ar8327_port_setup port6;
  ar8327_led_setup *led_setup;
  int (*get_port_link)(unsigned port);  // 1 up, 0 down, or a negative error
  unsigned led_count;
  ar8327_led_desc *led_list;
};

}  // namespace zavik
