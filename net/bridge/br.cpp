// The bridge module's start-up, the device notifier that keeps bridges in
// step with their ports' devices, the switch-offload notifier and the
// namespace exit.
#include "br_private.h"

#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/stp.h>
#include <net/switchdev.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/net.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>

namespace zavik {

namespace {

// Registers the bridge's protocol, notifiers and link type at boot and then reacts to events on
// bridge ports. br_device_event maps a port device to its bridge and passes on MTU, address,
// carrier, feature and state changes, while br_switchdev_event carries forwarding entries between
// switch hardware and the bridge's table. br_init brings the parts up in dependency order and
// unwinds them in reverse on failure. br_net_exit deletes a namespace's bridges in one batch under
// the RTNL.
int br_device_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (event == NETDEV_REGISTER && netif_is_bridge_master(dev)) {
    int err = br_sysfs_addbr(dev);
    if (err)
      return notifier_from_errno(err);
    return NOTIFY_DONE;
  }
  net_bridge_port *p = br_port_get_rtnl(dev);
  if (!p)
    return NOTIFY_DONE;
  net_bridge *br = p->br;
  switch (event) {
  // The port's new MTU may move the limit for the whole bridge. br_change_mtu refuses just values
  // above br_min_mtu, so this one passes.
  case NETDEV_CHANGEMTU:
    (void)dev_set_mtu(br->dev, br_min_mtu(br));
    break;
  case NETDEV_CHANGEADDR: {
    bool changed;
    {
      bh_guard lock;  // the bridge lock
      br_fdb_changeaddr(p, dev->dev_addr);
      changed = br_stp_recalculate_bridge_id(br);
    }
    // Notifier callbacks may sleep, so the bridge's own address change is announced after the
    // guard's scope has ended.
    if (changed)
      call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
    break;
  }
  case NETDEV_CHANGE:
    br_port_carrier_check(p);
    break;
  case NETDEV_FEAT_CHANGE:
    netdev_update_features(br->dev);
    break;
  case NETDEV_DOWN: {
    bh_guard lock;
    if (br->dev->flags & IFF_UP)
      br_stp_disable_port(p);
    break;
  }
  case NETDEV_UP:
    // An administratively up port joins STP only if the bridge runs and the link is operational;
    // otherwise a later NETDEV_CHANGE lets br_port_carrier_check deal with it.
    if (netif_running(br->dev) && netif_oper_up(dev)) {
      bh_guard lock;
      br_stp_enable_port(p);
    }
    break;
  case NETDEV_UNREGISTER:
    (void)br_del_if(br, dev);
    // br_del_if has taken the port away, so p must not reach the link notification below.
    return NOTIFY_DONE;
  case NETDEV_CHANGENAME: {
    int err = br_sysfs_renameif(p);
    if (err)
      return notifier_from_errno(err);
    break;
  }
  case NETDEV_PRE_TYPE_CHANGE:
    // A port must stay an Ethernet device.
    return NOTIFY_BAD;
  case NETDEV_RESEND_IGMP:
    call_netdevice_notifiers(event, br->dev);
    break;
  }
  if (event == NETDEV_CHANGEADDR || event == NETDEV_UP || event == NETDEV_CHANGE || event == NETDEV_DOWN)
    br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
  return NOTIFY_DONE;
}

notifier_block br_device_notifier = {.notifier_call = br_device_event};

int br_switchdev_event(notifier_block *, unsigned long event, void *ptr) {
  auto *info = static_cast<switchdev_notifier_fdb_info *>(ptr);
  net_device *dev = info->info.dev;
  net_bridge_port *p = br_port_get_rtnl(dev);
  if (!p)
    return NOTIFY_DONE;
  net_bridge *br = p->br;
  int err = 0;
  switch (event) {
  case SWITCHDEV_FDB_ADD_TO_BRIDGE:
    err = br_fdb_external_learn_add(br, p, info->addr, info->vid);
    // The entry is marked as offloaded only once it has been added; a failed add goes back to the
    // driver as an errno.
    if (!err)
      br_fdb_offloaded_set(br, p, info->addr, info->vid);
    break;
  case SWITCHDEV_FDB_DEL_TO_BRIDGE:
    err = br_fdb_external_learn_del(br, p, info->addr, info->vid);
    break;
  case SWITCHDEV_FDB_OFFLOADED:
    br_fdb_offloaded_set(br, p, info->addr, info->vid);
    break;
  }
  return err ? notifier_from_errno(err) : NOTIFY_DONE;
}

notifier_block br_switchdev_notifier = {.notifier_call = br_switchdev_event};

// br_dev_delete only queues each bridge on the list, and unregister_netdevice_many then
// unregisters them together, sharing the costly waits. The safe iterator keeps the next device at
// hand in case the current one goes.
void br_net_exit(net *n) {
  LIST_HEAD(list);
  rtnl_lock();
  net_device *dev, *aux;
  for_each_netdev_safe(n, dev, aux) {
    if (dev->priv_flags & IFF_EBRIDGE)
      br_dev_delete(dev, &list);
  }
  unregister_netdevice_many(&list);
  rtnl_unlock();
}

pernet_operations br_net_ops = {.exit = br_net_exit};

const stp_proto br_stp_proto = {.group_address = {}, .rcv = br_stp_rcv, .data = nullptr};

// The link type comes last because it lets user space create bridges; the labels undo what
// succeeded, newest first.
int br_netlink_init() {
  int err = br_mdb_init();
  if (err)
    return err;
  err = br_netlink_af_register();
  if (err)
    goto out_mdb;
  err = rtnl_link_register(&br_link_ops);
  if (err)
    goto out_af;
  return 0;
out_af:
  br_netlink_af_unregister();
out_mdb:
  br_mdb_uninit();
  return err;
}

int __init br_init() {
  int err = stp_proto_register(&br_stp_proto);
  if (err < 0) {
    pr_err("bridge: can't register sap for STP\n");
    return err;
  }
  err = br_fdb_init();
  if (err)
    goto err_out;
  err = register_pernet_subsys(&br_net_ops);
  if (err)
    goto err_out1;
  err = register_netdevice_notifier(&br_device_notifier);
  if (err)
    goto err_out2;
  err = register_switchdev_notifier(&br_switchdev_notifier);
  if (err)
    goto err_out3;
  err = br_netlink_init();
  if (err)
    goto err_out4;
  brioctl_set(br_ioctl_deviceless_stub);
  return 0;
// Each label falls through to the next. If the switchdev notifier fails, for example, err_out3
// removes the device notifier, then the namespace operations, the FDB and the STP handler.
err_out4:
  unregister_switchdev_notifier(&br_switchdev_notifier);
err_out3:
  unregister_netdevice_notifier(&br_device_notifier);
err_out2:
  unregister_pernet_subsys(&br_net_ops);
err_out1:
  br_fdb_fini();
err_out:
  stp_proto_unregister(&br_stp_proto);
  return err;
}

}  // namespace

device_initcall(br_init);

}  // namespace zavik
