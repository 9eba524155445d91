// The path record of the hardware flow-offload query that a flow-offload
// module asks of each device on a flow's path (ndo_flow_offload_check):
// each virtual device fills in what it adds and hands the path to the device
// below it.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/types.h>

namespace zavik {

struct net_device;

inline constexpr u32 FLOW_OFFLOAD_PATH_ETHERNET = 0x1;  // eth_src and eth_dest are set
inline constexpr u32 FLOW_OFFLOAD_PATH_VLAN = 0x2;      // vlan_proto and vlan_id are set

struct flow_offload_hw_path {
  net_device *dev;
  u32 flags;
  u8 eth_src[6];
  u8 eth_dest[6];
  u16 vlan_id;
  __be16 vlan_proto;
};

}  // namespace zavik
