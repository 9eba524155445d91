// The driver's ethtool operation table. Devices start with the core's empty
// table; the ethtool requests fill in and call its slots.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct net_device;

struct ethtool_ops {
  u32 (*get_link)(net_device *dev);
};

}  // namespace zavik
