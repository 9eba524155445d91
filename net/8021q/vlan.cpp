// The 802.1Q facility: registering and unregistering VLAN devices on their
// real device, following the real device's events, the VLAN socket ioctl and
// start-up.
#include <net/net_namespace.h>
#include <zavik/capability.h>
#include <zavik/etherdevice.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/net.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

#include "vlan.h"

#undef RTNL_SRC
// Ties VLAN devices to the real device beneath them through a table on that device, indexed by
// protocol and VID. Registration reserves the VID, registers and links the device and enters it in
// the table last; unregistration takes these steps back. A notifier looks up the same table to
// pass the real device's state, address, MTU and feature changes on to its VLAN devices. The ioctl
// handler creates, deletes and configures devices by name. Changes to the table rely on the RTNL
// lock, and the start-up function hooks these parts into the network stack.
#define RTNL_SRC "net/8021q/vlan"

namespace zavik {

unsigned int vlan_net_id;

vlan_net *vlan_net_of(const net *n) { return static_cast<vlan_net *>(net_generic_ptr(n, vlan_net_id)); }

namespace {

// The table has two levels, and a block of slots is allocated when a VID in its range is first
// used. If a block had 512 slots, VID 1000 would be slot 488 of block 1. The block is zeroed
// before rcu_assign_pointer publishes it, so readers find empty slots. It stays with the group if
// registration fails later.
int vlan_group_prealloc_vid(vlan_group *vg, __be16 vlan_proto, u16 vlan_id) {
  int pidx = vlan_proto_idx(vlan_proto);
  if (pidx < 0)
    return -EINVAL;
  net_device ***array = &vg->vlan_devices_arrays[pidx][vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
  if (*array)
    return 0;
  auto **block = static_cast<net_device **>(kzalloc(sizeof(net_device *) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL));
  if (!block)
    return -ENOBUFS;
  rcu_assign_pointer(*array, block);
  return 0;
}

// Requires a known protocol and a block already made by vlan_group_prealloc_vid, as neither is
// checked here. A null dev empties the slot.
void vlan_group_set_device(vlan_group *vg, __be16 vlan_proto, u16 vlan_id, net_device *dev) {
  int pidx = vlan_proto_idx(vlan_proto);
  net_device **array = vg->vlan_devices_arrays[pidx][vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
  array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN] = dev;
}

// Calls fn for every VLAN device on the group, both protocols, VID order.
template <typename F>
void for_each_vlan_dev(vlan_group *grp, F fn) {
  // The loop goes on reading grp up to the last VID, so fn must not do anything that frees the
  // group.
  for (unsigned int p = 0; p < VLAN_PROTO_NUM; p++)
    for (unsigned int vid = 0; vid < VLAN_N_VID; vid++)
      if (net_device *vlandev = __vlan_group_get_device(grp, p, static_cast<u16>(vid)))
        fn(vlandev);
}

}  // namespace

// Emptying the slot before the device is queued stops table lookups from finding a device that is
// going away. A caller removing several devices passes a list and finishes with
// unregister_netdevice_many; the ioctl passes null. real_dev is kept in a local because it is
// needed to the end, where dev_put drops the reference taken at registration.
void unregister_vlan_dev(net_device *dev, list_head *head) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  net_device *real_dev = vlan->real_dev;
  u16 vlan_id = vlan->vlan_id;
  ASSERT_RTNL();
  vlan_info *vi = real_dev->vlan_info;
  BUG_ON(!vi);
  vi->grp.nr_vlan_devs--;
  vlan_group_set_device(&vi->grp, vlan->vlan_proto, vlan_id, nullptr);
  netdev_upper_dev_unlink(real_dev, dev);
  // The device is still registered: its uninit runs later, when it goes.
  unregister_netdevice_queue(dev, head);
  // The state may be freed here, after a grace period, with its groups.
  vlan_vid_del(real_dev, vlan->vlan_proto, vlan_id);
  dev_put(real_dev);
}

int vlan_check_real_dev(net_device *real_dev, __be16 protocol, u16 vlan_id) {
  if (real_dev->features & NETIF_F_VLAN_CHALLENGED) {
    pr_info("8021q: VLANs not supported on %s\n", real_dev->name);
    return -EOPNOTSUPP;
  }
  vlan_info *vi = real_dev->vlan_info;
  if (vi && vlan_group_get_device(&vi->grp, protocol, vlan_id))
    return -EEXIST;
  return 0;
}

int register_vlan_dev(net_device *dev, netlink_ext_ack *) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  net_device *real_dev = vlan->real_dev;
  u16 vlan_id = vlan->vlan_id;
  int err = vlan_vid_add(real_dev, vlan->vlan_proto, vlan_id);
  if (err)
    return err;
  // Read only after vlan_vid_add has succeeded, because a real device without VLANs may have no
  // vlan_info before that.
  vlan_info *vi = real_dev->vlan_info;
  vlan_group *grp = &vi->grp;
  err = vlan_group_prealloc_vid(grp, vlan->vlan_proto, vlan_id);
  if (err < 0)
    goto out_vid_del;
  vlan->nest_level = static_cast<unsigned int>(dev_get_nest_level(real_dev) + 1);
  err = register_netdevice(dev);
  if (err < 0)
    goto out_vid_del;
  err = netdev_upper_dev_link(real_dev, dev);
  if (err)
    goto out_unregister_netdev;
  // This reference keeps the real device alive for as long as the VLAN device points to it. It is
  // taken after the last step that can fail, so the error path has none to drop.
  dev_hold(real_dev);
  netif_stacked_transfer_operstate(real_dev, dev);
  linkwatch_fire_event(dev);
  // The device is entered last: until then receive steering does not see it.
  vlan_group_set_device(grp, vlan->vlan_proto, vlan_id, dev);
  grp->nr_vlan_devs++;
  return 0;

// The labels undo the steps in reverse and fall through: a failed link unregisters the device and
// then releases the VID. Freeing dev is left to the caller.
out_unregister_netdev:
  unregister_netdevice(dev);
out_vid_del:
  vlan_vid_del(real_dev, vlan->vlan_proto, vlan_id);
  return err;
}

// ---- Real-device events -------------------------------------------------------------------

namespace {

// real_dev_addr holds the real device's address as last seen. If that changes from A to B, a VLAN
// device using B no longer needs its filter entry, one using A now needs one, and one using some
// other address C needs no change.
void vlan_sync_address(net_device *dev, net_device *vlandev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(vlandev);
  // Nothing changed since the VLAN device last looked.
  if (ether_addr_equal(vlan->real_dev_addr, dev->dev_addr))
    return;
  if (vlan_dev_inherit_address(vlandev, dev))
    goto out;
  // The VLAN address differed from the old real address and equals the new
  // one: the real device's filter no longer needs it.
  if (!ether_addr_equal(vlandev->dev_addr, vlan->real_dev_addr) && ether_addr_equal(vlandev->dev_addr, dev->dev_addr))
    dev_uc_del(dev, vlandev->dev_addr);
  // It equalled the old address and differs from the new one: now it does.
  if (ether_addr_equal(vlandev->dev_addr, vlan->real_dev_addr) && !ether_addr_equal(vlandev->dev_addr, dev->dev_addr))
    (void)dev_uc_add(dev, vlandev->dev_addr);
out:
  // Reached on the inherit path as well, since the next change is judged against this copy.
  ether_addr_copy(vlan->real_dev_addr, dev->dev_addr);
}

void vlan_transfer_features(net_device *dev, net_device *vlandev) {
  vlandev->gso_max_size = dev->gso_max_size;
  vlandev->gso_max_segs = dev->gso_max_segs;
  vlan_dev_set_header_ops(vlandev);
  netdev_update_features(vlandev);
}

int __vlan_device_event(net_device *dev, unsigned long event) {
  int err = 0;
  switch (event) {
  case NETDEV_CHANGENAME:
    // The entry goes by the device's name, so a rename is handled by removing it and adding it
    // again.
    vlan_proc_rem_dev(dev);
    err = vlan_proc_add_dev(dev);
    break;
  case NETDEV_REGISTER:
    err = vlan_proc_add_dev(dev);
    break;
  case NETDEV_UNREGISTER:
    vlan_proc_rem_dev(dev);
    break;
  }
  return err;
}

int vlan_device_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  // A VLAN device can itself carry VLANs, so after its own handling the event goes on to the
  // real-device part below.
  if (is_vlan_dev(dev)) {
    int err = __vlan_device_event(dev, event);
    if (err)
      return notifier_from_errno(err);
  }
  if (event == NETDEV_UP && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER)) {
    pr_info("8021q: adding VLAN 0 to HW filter on device %s\n", dev->name);
    (void)vlan_vid_add(dev, htons(ETH_P_8021Q), 0);
  }
  if (event == NETDEV_DOWN && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER))
    vlan_vid_del(dev, htons(ETH_P_8021Q), 0);

  // Fetched after the VID 0 steps because adding a VID may create this state and deleting the last
  // one may free it.
  vlan_info *vi = dev->vlan_info;
  if (!vi)
    return NOTIFY_DONE;
  vlan_group *grp = &vi->grp;

  switch (event) {
  case NETDEV_CHANGE:
    for_each_vlan_dev(grp, [&](net_device *vlandev) { netif_stacked_transfer_operstate(dev, vlandev); });
    break;
  case NETDEV_CHANGEADDR:
    for_each_vlan_dev(grp, [&](net_device *vlandev) {
      if (vlandev->flags & IFF_UP)
        vlan_sync_address(dev, vlandev);
    });
    break;
  case NETDEV_CHANGEMTU:
    // The MTU is only ever lowered here. If the real device drops to 1400, a VLAN device at 1500
    // follows and one at 1300 stays; raising the real MTU changes nothing.
    for_each_vlan_dev(grp, [&](net_device *vlandev) {
      if (vlandev->mtu > dev->mtu)
        (void)dev_set_mtu(vlandev, static_cast<int>(dev->mtu));
    });
    break;
  case NETDEV_FEAT_CHANGE:
    for_each_vlan_dev(grp, [&](net_device *vlandev) { vlan_transfer_features(dev, vlandev); });
    break;
  case NETDEV_DOWN: {
    LIST_HEAD(close_list);
    for_each_vlan_dev(grp, [&](net_device *vlandev) {
      if (!(vlandev->flags & IFF_UP))
        return;
      if (vlan_dev_priv_of(vlandev)->flags & VLAN_FLAG_LOOSE_BINDING)
        return;
      list_add(&vlandev->close_list, &close_list);
    });
    // False leaves the devices on close_list, which the loop below needs to pass on their state.
    // That loop unlinks entries as it goes, hence the safe iteration.
    dev_close_many(&close_list, false);
    net_device *vlandev, *tmp;
    list_for_each_entry_safe(vlandev, tmp, &close_list, close_list) {
      netif_stacked_transfer_operstate(dev, vlandev);
      list_del_init(&vlandev->close_list);
    }
    break;
  }
  case NETDEV_UP:
    for_each_vlan_dev(grp, [&](net_device *vlandev) {
      if (vlandev->flags & IFF_UP)
        return;
      // A loosely bound device is not brought up with its real device, but it still takes over the
      // operational state below.
      if (!(vlan_dev_priv_of(vlandev)->flags & VLAN_FLAG_LOOSE_BINDING))
        (void)dev_change_flags(vlandev, vlandev->flags | IFF_UP);
      netif_stacked_transfer_operstate(dev, vlandev);
    });
    break;
  case NETDEV_UNREGISTER: {
    // Only a real device that is going takes its VLAN devices with it.
    if (dev->reg_state != NETREG_UNREGISTERING)
      break;
    LIST_HEAD(list);
    // Written out instead of using for_each_vlan_dev because the walk must stop once the group may
    // be gone. For the same reason, last is worked out before the call: vi may not be read after
    // the final VID is released.
    for (unsigned int p = 0; p < VLAN_PROTO_NUM; p++) {
      for (unsigned int vid = 0; vid < VLAN_N_VID; vid++) {
        net_device *vlandev = __vlan_group_get_device(grp, p, static_cast<u16>(vid));
        if (!vlandev)
          continue;
        // The last unregistration frees the state and its groups.
        bool last = vi->nr_vids == 1;
        unregister_vlan_dev(vlandev, &list);
        if (last)
          goto unregistered;
      }
    }
  unregistered:
    unregister_netdevice_many(&list);
    break;
  }
  case NETDEV_PRE_TYPE_CHANGE:
    // Refused while VLAN devices exist on the device.
    if (grp->nr_vlan_devs)
      return NOTIFY_BAD;
    break;
  case NETDEV_NOTIFY_PEERS:
  case NETDEV_BONDING_FAILOVER:
  case NETDEV_RESEND_IGMP:
    // Raising the event again with the VLAN device as its subject brings it back through this
    // notifier, so VLANs stacked on that device are reached too.
    for_each_vlan_dev(grp, [&](net_device *vlandev) { call_netdevice_notifiers(event, vlandev); });
    break;
  }
  return NOTIFY_DONE;
}

notifier_block vlan_notifier_block = {.notifier_call = vlan_device_event, .next = nullptr, .priority = 0};

// ---- The VLAN ioctl ---------------------------------------------------------------------------

// Creates a VLAN device with VID vlan_id on real_dev, named by the
// namespace's naming scheme.
int register_vlan_device(net_device *real_dev, u16 vlan_id) {
  net *n = dev_net(real_dev);
  vlan_net *vn = vlan_net_of(n);
  // VID 4095 is reserved by 802.1Q, so 4094 is the highest accepted; 0 is let through.
  if (vlan_id >= VLAN_N_VID - 1)
    return -ERANGE;
  int err = vlan_check_real_dev(real_dev, htons(ETH_P_8021Q), vlan_id);
  if (err < 0)
    return err;
  char name[IFNAMSIZ];
  // For VID 5 on eth0 the cases give, in order, eth0.0005, vlan5, eth0.5 and, by default,
  // vlan0005.
  switch (vn->name_type) {
  case VLAN_NAME_TYPE_RAW_PLUS_VID:
    snprintf(name, IFNAMSIZ, "%s.%.4i", real_dev->name, vlan_id);
    break;
  case VLAN_NAME_TYPE_PLUS_VID_NO_PAD:
    snprintf(name, IFNAMSIZ, "vlan%i", vlan_id);
    break;
  case VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD:
    snprintf(name, IFNAMSIZ, "%s.%i", real_dev->name, vlan_id);
    break;
  default:
    snprintf(name, IFNAMSIZ, "vlan%.4i", vlan_id);
    break;
  }
  net_device *new_dev = alloc_netdev_mqs(sizeof(vlan_dev_priv), name, NET_NAME_UNKNOWN, vlan_setup, 1, 1);
  if (!new_dev)
    return -ENOBUFS;
  new_dev->mtu = real_dev->mtu;
  vlan_dev_priv *vlan = vlan_dev_priv_of(new_dev);
  // These private fields must be filled in before register_vlan_dev, which takes the real device,
  // protocol and VID from them.
  vlan->vlan_proto = htons(ETH_P_8021Q);
  vlan->vlan_id = vlan_id;
  vlan->real_dev = real_dev;
  vlan->dent = nullptr;
  vlan->flags = VLAN_FLAG_REORDER_HDR;
  new_dev->rtnl_link_ops = &vlan_link_ops;
  err = register_vlan_dev(new_dev, nullptr);
  if (err < 0) {
    // A device whose registration failed part way is freed here; one that
    // was registered is freed by its unregistration.
    if (new_dev->reg_state == NETREG_UNINITIALIZED || new_dev->reg_state == NETREG_UNREGISTERED)
      free_netdev(new_dev);
    return err;
  }
  return 0;
}

// The namespace's owner is the initial user namespace (the only one).
bool net_admin(const net *) { return ns_capable(&init_user_ns, CAP_NET_ADMIN); }

int vlan_ioctl_handler(net *n, void __user *arg) {
  vlan_ioctl_args args;
  if (copy_from_user(&args, arg, sizeof(args)))
    return -EFAULT;
  // Forces both names to end within their arrays, whatever the caller passed in.
  args.device1[23] = 0;
  args.u.device2[23] = 0;

  // Held from the lookup to the end, because __dev_get_by_name takes no reference and dev stays
  // valid only under this lock.
  rtnl_lock();
  net_device *dev = nullptr;
  int err = 0;
  switch (args.cmd) {
  case ADD_VLAN_CMD:
  case DEL_VLAN_CMD:
  case SET_VLAN_INGRESS_PRIORITY_CMD:
  case SET_VLAN_EGRESS_PRIORITY_CMD:
  case SET_VLAN_FLAG_CMD:
  case GET_VLAN_REALDEV_NAME_CMD:
  case GET_VLAN_VID_CMD:
    dev = __dev_get_by_name(n, args.device1);
    if (!dev) {
      err = -ENODEV;
      goto out;
    }
    // Commands other than ADD work on the private data of a VLAN device, which another kind of
    // device does not have.
    if (args.cmd != ADD_VLAN_CMD && !is_vlan_dev(dev)) {
      err = -EINVAL;
      goto out;
    }
    break;
  default:
    break;
  }

  switch (args.cmd) {
  case SET_VLAN_INGRESS_PRIORITY_CMD:
    if (!net_admin(n)) {
      err = -EPERM;
      break;
    }
    vlan_dev_set_ingress_priority(dev, args.u.skb_priority, static_cast<u16>(args.vlan_qos));
    break;
  case SET_VLAN_EGRESS_PRIORITY_CMD:
    if (!net_admin(n)) {
      err = -EPERM;
      break;
    }
    err = vlan_dev_set_egress_priority(dev, args.u.skb_priority, static_cast<u16>(args.vlan_qos));
    break;
  case SET_VLAN_FLAG_CMD:
    if (!net_admin(n)) {
      err = -EPERM;
      break;
    }
    // Here vlan_qos is an on/off switch: nonzero passes the flag bits as the new value, zero
    // passes 0, and the third argument names the bits concerned in both cases.
    err = vlan_dev_change_flags(dev, args.vlan_qos ? args.u.flag : 0, args.u.flag);
    break;
  case SET_VLAN_NAME_TYPE_CMD:
    if (!net_admin(n)) {
      err = -EPERM;
      break;
    }
    // The scheme is read when a device is created, so devices that already exist keep their names.
    if (args.u.name_type < VLAN_NAME_TYPE_HIGHEST)
      vlan_net_of(n)->name_type = static_cast<u16>(args.u.name_type);
    else
      err = -EINVAL;
    break;
  case ADD_VLAN_CMD:
    if (!net_admin(n)) {
      err = -EPERM;
      break;
    }
    err = register_vlan_device(dev, static_cast<u16>(args.u.VID));
    break;
  case DEL_VLAN_CMD:
    if (!net_admin(n)) {
      err = -EPERM;
      break;
    }
    unregister_vlan_dev(dev, nullptr);
    break;
  case GET_VLAN_REALDEV_NAME_CMD:
    vlan_dev_get_realdev_name(dev, args.u.device2);
    if (copy_to_user(arg, &args, sizeof(args)))
      err = -EFAULT;
    break;
  case GET_VLAN_VID_CMD:
    args.u.VID = vlan_dev_vlan_id(dev);
    if (copy_to_user(arg, &args, sizeof(args)))
      err = -EFAULT;
    break;
  default:
    err = -EOPNOTSUPP;
    break;
  }
out:
  rtnl_unlock();
  return err;
}

// ---- Start-up ---------------------------------------------------------------------------

int vlan_init_net(net *n) {
  vlan_net_of(n)->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
  return 0;
}

void vlan_exit_net(net *n) { vlan_proc_cleanup(n); }

// Registering this sets vlan_net_id and provides a vlan_net for each namespace, so vlan_net_of may
// be used only after that.
pernet_operations vlan_net_ops = {.list = {},
                                  .init = vlan_init_net,
                                  .exit = vlan_exit_net,
                                  .exit_batch = nullptr,
                                  .id = &vlan_net_id,
                                  .size = sizeof(vlan_net)};

}  // namespace

// The per-namespace state comes first because the later parts use it. The packet handlers and the
// ioctl hook come last, once the steps that can fail are done, so the error path never has to
// remove them.
int vlan_proto_init() {
  pr_info("8021q: %s v%s\n", "802.1Q VLAN Support", "1.8");
  int err = register_pernet_subsys(&vlan_net_ops);
  if (err < 0)
    return err;
  err = register_netdevice_notifier(&vlan_notifier_block);
  if (err < 0)
    goto err2;
  err = vlan_netlink_init();
  if (err < 0)
    goto err4;
  for (packet_offload &po : vlan_packet_offloads)
    dev_add_offload(&po);
  vlan_ioctl_set(vlan_ioctl_handler);
  return 0;

// Falls through to err2, so a netlink failure removes the notifier first and then the namespace
// state it may use.
err4:
  unregister_netdevice_notifier(&vlan_notifier_block);
err2:
  unregister_pernet_subsys(&vlan_net_ops);
  return err;
}
#if defined(ZAVIK_TARGET)
// Directly after the bridge's start-up, which is in the same level.
__define_initcall_ordered(vlan_proto_init, 6, "501");
#endif

}  // namespace zavik
