// The bridge's glue to switch drivers: offload forwarding marks shared by
// the ports of one switch (a frame the switch already forwarded is not sent
// to its ports again), port flags offered to the hardware, and user-added
// FDB entries handed to the port's driver.
#include "br_private.h"

#include <net/neighbour.h>
#include <net/switchdev.h>
#include <zavik/errno.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

// The port flags a switch may take over.
constexpr u32 BR_SWITCHDEV_FLAGS = BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD;

int br_switchdev_mark_get(net_bridge *br, net_device *dev) {
  net_bridge_port *p;
  // A port of the same switch already in the bridge lends its mark.
  list_for_each_entry(p, &br->port_list, list) {
    if (p->dev != dev && p->offload_fwd_mark && switchdev_port_same_parent_id(dev, p->dev))
      return p->offload_fwd_mark;
  }
  return ++br->offload_fwd_mark;
}

}  // namespace

int nbp_switchdev_mark_set(net_bridge_port *p) {
  ASSERT_RTNL();
  switchdev_attr attr{};
  attr.orig_dev = p->dev;
  attr.id = SWITCHDEV_ATTR_ID_PORT_PARENT_ID;
  int err = switchdev_port_attr_get(p->dev, &attr);
  if (err) {
    // Not a switch port: no mark.
    return err == -EOPNOTSUPP ? 0 : err;
  }
  p->offload_fwd_mark = br_switchdev_mark_get(p->br, p->dev);
  return 0;
}

void nbp_switchdev_frame_mark(const net_bridge_port *p, skbuff *skb) {
  if (skb->offload_fwd_mark && !WARN_ON_ONCE(!p->offload_fwd_mark))
    BR_INPUT_SKB_CB(skb)->offload_fwd_mark = p->offload_fwd_mark;
}

bool nbp_switchdev_allowed_egress(const net_bridge_port *p, const skbuff *skb) {
  return !skb->offload_fwd_mark || BR_INPUT_SKB_CB(skb)->offload_fwd_mark != p->offload_fwd_mark;
}

int br_switchdev_set_port_flag(net_bridge_port *p, u32 flags, u32 mask) {
  // Flags the hardware cannot hold are the software's alone.
  if (mask & ~BR_SWITCHDEV_FLAGS)
    return 0;
  switchdev_attr attr{};
  attr.orig_dev = p->dev;
  attr.id = SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS_SUPPORT;
  int err = switchdev_port_attr_get(p->dev, &attr);
  if (err == -EOPNOTSUPP)
    return 0;
  if (err)
    return err;
  if (!(attr.u.brport_flags_support & mask)) {
    pr_warn("%s: bridge flag offload is not supported %u(%s)\n", p->br->dev->name, static_cast<unsigned>(p->port_no),
            p->dev->name);
    return -EOPNOTSUPP;
  }
  attr.id = SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS;
  attr.flags = SWITCHDEV_F_DEFER;
  attr.u.brport_flags = flags;
  err = switchdev_port_attr_set(p->dev, &attr);
  if (err) {
    pr_warn("%s: error setting offload flag on port %u(%s)\n", p->br->dev->name, static_cast<unsigned>(p->port_no),
            p->dev->name);
    return err;
  }
  return 0;
}

void br_switchdev_fdb_notify(const net_bridge_fdb_entry *fdb, int type) {
  if (!fdb->added_by_user() || !fdb->dst)
    return;
  switchdev_notifier_fdb_info info{};
  info.addr = fdb->addr;
  info.vid = fdb->vlan_id;
  switch (type) {
  case RTM_NEWNEIGH:
    (void)call_switchdev_notifiers(SWITCHDEV_FDB_ADD_TO_DEVICE, fdb->dst->dev, &info.info);
    break;
  case RTM_DELNEIGH:
    (void)call_switchdev_notifiers(SWITCHDEV_FDB_DEL_TO_DEVICE, fdb->dst->dev, &info.info);
    break;
  }
}

}  // namespace zavik
