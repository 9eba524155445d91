// What the files of the VLAN facility share: the namespace record with the
// ioctl's naming scheme, the ioctl's argument record, and the functions of
// the device, registration, netlink and proc files.
#pragma once

#include <zavik/if_vlan.h>

namespace zavik {

struct net;
struct netlink_ext_ack;
struct rtnl_link_ops;

// How the ioctl names a new device (vlan_net::name_type).
enum : u16 {
  VLAN_NAME_TYPE_PLUS_VID = 0,             // "vlan0005"
  VLAN_NAME_TYPE_RAW_PLUS_VID = 1,         // "eth0.0005"
  VLAN_NAME_TYPE_PLUS_VID_NO_PAD = 2,      // "vlan5"
  VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD = 3,  // "eth0.5", the default
  VLAN_NAME_TYPE_HIGHEST = 4,
};

struct vlan_net {
  proc_dir_entry *proc_vlan_dir;   // never made: device files go to the top of /proc
  proc_dir_entry *proc_vlan_conf;  // never made
  u16 name_type;
};
vlan_net *vlan_net_of(const net *n);

// The VLAN ioctl's argument record (host byte order).
enum : int {
  ADD_VLAN_CMD,
  DEL_VLAN_CMD,
  SET_VLAN_INGRESS_PRIORITY_CMD,
  SET_VLAN_EGRESS_PRIORITY_CMD,
  GET_VLAN_INGRESS_PRIORITY_CMD,
  GET_VLAN_EGRESS_PRIORITY_CMD,
  SET_VLAN_NAME_TYPE_CMD,
  SET_VLAN_FLAG_CMD,
  GET_VLAN_REALDEV_NAME_CMD,
  GET_VLAN_VID_CMD,
};
struct vlan_ioctl_args {
  s32 cmd;
  char device1[24];
  union {
    char device2[24];
    s32 VID;
    u32 skb_priority;
    u32 name_type;
    u32 bind_type;
    u32 flag;
  } u;
  s16 vlan_qos;
};
static_assert(sizeof(vlan_ioctl_args) == 56 && __builtin_offsetof(vlan_ioctl_args, vlan_qos) == 52,
              "the VLAN ioctl record is 56 bytes with the tag priority at 52");

// vlan_dev.cpp
void vlan_setup(net_device *dev);
void vlan_dev_set_ingress_priority(const net_device *dev, u32 skb_prio, u16 vlan_prio);
[[nodiscard]] int vlan_dev_set_egress_priority(const net_device *dev, u32 skb_prio, u16 vlan_prio);
// The tag priority bits (15-13) the egress map gives a packet priority.
u16 vlan_dev_get_egress_qos_mask(const net_device *dev, u32 skb_prio);
[[nodiscard]] int vlan_dev_change_flags(const net_device *dev, u32 flags, u32 mask);
void vlan_dev_get_realdev_name(const net_device *dev, char *result);
bool vlan_dev_inherit_address(net_device *dev, net_device *real_dev);
void vlan_dev_uninit(net_device *dev);
// Header length and operations after the real device's tag offload.
void vlan_dev_set_header_ops(net_device *dev);

// vlan.cpp
[[nodiscard]] int vlan_check_real_dev(net_device *real_dev, __be16 protocol, u16 vlan_id);
[[nodiscard]] int register_vlan_dev(net_device *dev, netlink_ext_ack *extack);
void unregister_vlan_dev(net_device *dev, list_head *head);

// vlan_netlink.cpp
extern rtnl_link_ops vlan_link_ops;
[[nodiscard]] int vlan_netlink_init();

// vlanproc.cpp
[[nodiscard]] int vlan_proc_add_dev(net_device *vlandev);
void vlan_proc_rem_dev(net_device *vlandev);
int vlan_proc_init(net *n);
void vlan_proc_cleanup(net *n);

// vlan_core.cpp
extern packet_offload vlan_packet_offloads[2];

}  // namespace zavik
