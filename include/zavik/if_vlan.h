// 802.1Q and 802.1ad VLAN devices: the private record of a VLAN device, the
// VLAN state a real device carries (its groups of VLAN devices and the VID
// filter references), and the helpers the core, the bridge and drivers call.
// The out-of-band tag of a packet is in skbuff (vlan_proto, vlan_tci).
#pragma once

#include <net/dev_core.h>
#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/seqlock.h>
#include <zavik/skbuff.h>

namespace zavik {

struct proc_dir_entry;

inline constexpr unsigned int VLAN_N_VID = 4096;
inline constexpr u16 VLAN_PRIO_MASK = 0xe000;
inline constexpr int VLAN_PRIO_SHIFT = 13;
inline constexpr u16 VLAN_CFI_MASK = 0x1000;  // the tag-present bit of an out-of-band TCI

// vlan_dev_priv flags (also the ioctl's and route netlink's flag bits).
inline constexpr u32 VLAN_FLAG_REORDER_HDR = 0x1;
inline constexpr u32 VLAN_FLAG_GVRP = 0x2;
inline constexpr u32 VLAN_FLAG_LOOSE_BINDING = 0x4;
inline constexpr u32 VLAN_FLAG_MVRP = 0x8;
inline constexpr u32 VLAN_FLAG_ALL = 0xf;

// One egress mapping: a packet priority and its tag priority in TCI position.
struct vlan_priority_tci_mapping {
  u32 priority;
  u16 vlan_qos;  // bits 15-13
  vlan_priority_tci_mapping *next;
};

// A VLAN device's counters (one processor: one block).
struct vlan_pcpu_stats {
  u64 rx_packets, rx_bytes, rx_multicast, tx_packets, tx_bytes;
  seqcount_t syncp;
  u32 rx_errors, tx_dropped;
};

struct vlan_dev_priv {
  unsigned int nr_ingress_mappings;
  u32 ingress_priority_map[8];  // by the received tag's priority
  unsigned int nr_egress_mappings;  // mappings with a non-zero vlan_qos
  vlan_priority_tci_mapping *egress_priority_map[16];  // by packet priority & 15
  __be16 vlan_proto;
  u16 vlan_id;
  u16 flags;
  net_device *real_dev;
  unsigned char real_dev_addr[6];
  proc_dir_entry *dent;
  vlan_pcpu_stats *pcpu_stats;
  unsigned int nest_level;
};

inline vlan_dev_priv *vlan_dev_priv_of(const net_device *dev) { return static_cast<vlan_dev_priv *>(netdev_priv(dev)); }
inline bool is_vlan_dev(const net_device *dev) { return dev->priv_flags & IFF_802_1Q_VLAN; }

// The VLAN devices of one real device: per protocol (0 = 802.1Q, 1 = 802.1ad)
// 8 blocks of 512 pointers covering VIDs 0 to 4095, each block allocated
// when the first device of its range registers.
inline constexpr unsigned int VLAN_PROTO_NUM = 2;
inline constexpr unsigned int VLAN_GROUP_ARRAY_SPLIT_PARTS = 8;
inline constexpr unsigned int VLAN_GROUP_ARRAY_PART_LEN = VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS;
struct vlan_group {
  unsigned int nr_vlan_devs;
  net_device **vlan_devices_arrays[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

// One VID a real device filters, with the users that asked for it.
struct vlan_vid_info {
  list_head list;
  __be16 proto;
  u16 vid;
  int refcount;
};

// The VLAN state of a real device (net_device::vlan_info), made by the first
// vlan_vid_add and freed after a grace period when its last VID goes.
struct vlan_info {
  net_device *real_dev;
  vlan_group grp;
  list_head vid_list;
  unsigned int nr_vids;
  rcu_head rcu;
};

// The device of (proto, vid) in the group, or NULL (under RCU or RTNL).
net_device *__vlan_group_get_device(vlan_group *vg, unsigned int pidx, u16 vlan_id);
net_device *vlan_group_get_device(vlan_group *vg, __be16 vlan_proto, u16 vlan_id);
// The group's protocol index of proto (0 for 802.1Q, 1 for 802.1ad).
int vlan_proto_idx(__be16 proto);

// The first device below dev that is not a VLAN device.
net_device *vlan_dev_real_dev(const net_device *dev);
u16 vlan_dev_vlan_id(const net_device *dev);
__be16 vlan_dev_vlan_proto(const net_device *dev);
// RTNL: dev has VLAN state with at least one VLAN device.
bool vlan_uses_dev(const net_device *dev);
// The VLAN device of (proto, vid) on dev or, walking up its masters, on the
// first of them that has VLAN state; NULL when none (under RCU).
net_device *__vlan_find_dev_deep_rcu(net_device *dev, __be16 vlan_proto, u16 vlan_id);

// The VID filter references of a real device (RTNL). vlan_vid_add returns 0,
// -ENOMEM, -ENODEV when hardware filtering needs a device that is not up and
// present, or the driver's error.
[[nodiscard]] int vlan_vid_add(net_device *dev, __be16 proto, u16 vid);
void vlan_vid_del(net_device *dev, __be16 proto, u16 vid);
// Every VID of by_dev added to dev (undone on failure), or deleted from it.
[[nodiscard]] int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev);
void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev);

// Receive steering of a frame with an out-of-band tag: true when the frame now
// belongs to a VLAN device (its dev is that device); false otherwise, with
// *skbp NULL when the frame was consumed.
bool vlan_do_receive(skbuff **skbp);

}  // namespace zavik
