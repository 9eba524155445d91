// The driver's ethtool operation table. Devices start with the core's empty
// table; the ethtool requests fill in and call its slots.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct net_device;

// What a device offers for packet time stamps.
struct ethtool_ts_info {
  u32 cmd;
  u32 so_timestamping;
  s32 phc_index;
  u32 tx_types;
  u32 tx_reserved[3];
  u32 rx_filters;
  u32 rx_reserved[3];
};
inline constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 0x02;
inline constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE = 0x08;
inline constexpr u32 SOF_TIMESTAMPING_SOFTWARE = 0x10;

struct ethtool_ops {
  u32 (*get_link)(net_device *dev);
  int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
};

}  // namespace zavik
