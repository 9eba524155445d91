// Route-netlink requests that device operations answer: forwarding-database
// entries and bridge port settings of the bridge family, with the default
// operations of plain Ethernet devices (their unicast and multicast address
// lists), and the per-device statistics messages with their filter masks.
#include "rtnetlink_internal.h"

#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/printk.h>
#include <zavik/socket.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Answers route-netlink requests by finding the device and passing the work to its net_device_ops
// or its master's. Changes go to the master, the device itself or both, as the request's flags
// say, and a served target's flag is cleared. Dumps keep their position in cb->args and continue
// where the last buffer filled up, so a filler must leave its cursor on the first entry not sent.
// Requests and dumps run under the rtnl mutex, which keeps device pointers valid without
// references.
constexpr u16 VLAN_VID_MASK = 0x0fff;

// 01:80:C2:00:00:00 to 01:80:C2:00:00:0F: groups a bridge never forwards,
// kept with the unicast entries.
bool is_link_local_ether_addr(const unsigned char *a) {
  return a[0] == 0x01 && a[1] == 0x80 && a[2] == 0xc2 && a[3] == 0 && a[4] == 0 && (a[5] & 0xf0) == 0;
}

bool is_bridge_port(const net_device *dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }

// ---- Forwarding-database messages ---------------------------------------------------------------------------------

int fdb_fill(skbuff *skb, net_device *dev, const u8 *addr, u16 vid, u32 portid, u32 seq, int type, u8 flags,
             int nlflags, u16 ndm_state) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), nlflags);
  if (!nlh)
    return -EMSGSIZE;
  auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
  *ndm = {};
  ndm->ndm_family = PF_BRIDGE;
  ndm->ndm_flags = flags;
  ndm->ndm_ifindex = dev->ifindex;
  ndm->ndm_state = ndm_state;
  // Id 0 means no VLAN and leaves the attribute out. nlmsg_cancel trims the half-written message,
  // so the buffer ends after the last complete one.
  if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr) || (vid && nla_put_u16(skb, NDA_VLAN, vid))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Counts the VLAN attribute even when it is absent, so the buffer is large enough in both cases.
// With a 12-byte ndmsg: 12, plus 12 for the address (4 + 6 rounded up to a multiple of 4), plus 8
// for the id, makes 32.
constexpr size_t fdb_nlmsg_size() {
  return NLMSG_ALIGN(sizeof(ndmsg)) + nla_total_size(ETH_ALEN) + nla_total_size(sizeof(u16));
}

void fdb_notify(net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state) {
  net *n = dev_net(dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(fdb_nlmsg_size(), GFP_ATOMIC);
  if (skb) {
    err = fdb_fill(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0, ndm_state);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_NEIGH, err);
}

// The VLAN id of a request: 0 without the attribute, else 1 to 4094.
int fdb_vid_parse(const nlattr *vlan_attr, u16 *vid) {
  *vid = 0;
  if (!vlan_attr)
    return 0;
  if (nla_len(vlan_attr) != sizeof(u16)) {
    pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid vlan\n");
    return -EINVAL;
  }
  u16 v = nla_get_u16(vlan_attr);
  // The mask, 4095, is a reserved id and also the upper limit: 4094 passes, 4095 and 5000 are
  // refused, and 0 is refused because a vid of 0 stands for no VLAN.
  if (!v || v >= VLAN_VID_MASK) {
    pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid vlan id %d\n", v);
    return -EINVAL;
  }
  *vid = v;
  return 0;
}

// What add and delete share: the header, the device, the address and the
// VLAN id, each checked with the request's own texts.
struct fdb_request {
  // ndm and addr point into the request message, so they live as long as it does, and flags
  // cleared through ndm change the message itself.
  ndmsg *ndm;
  net_device *dev;
  const u8 *addr;
  u16 vid;
};

int fdb_parse(skbuff *skb, nlmsghdr *nlh, nlattr **tb, const char *what, const char *not_ether,
              netlink_ext_ack *extack, fdb_request *r) {
  // No policy is given, so the lengths of the address and the VLAN attribute are checked by hand
  // before they are read.
  int err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr, extack);
  if (err < 0)
    return err;
  r->ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
  if (!r->ndm->ndm_ifindex) {
    pr_info("PF_BRIDGE: %s with invalid ifindex\n", what);
    return -EINVAL;
  }
  r->dev = __dev_get_by_index(sock_net(skb->sk), r->ndm->ndm_ifindex);
  if (!r->dev) {
    pr_info("PF_BRIDGE: %s with unknown ifindex\n", what);
    return -ENODEV;
  }
  if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
    pr_info("PF_BRIDGE: %s with invalid address\n", what);
    return -EINVAL;
  }
  if (r->dev->type != ARPHRD_ETHER) {
    NL_SET_ERR_MSG(extack, not_ether);
    return -EINVAL;
  }
  r->addr = static_cast<const u8 *>(nla_data(tb[NDA_LLADDR]));
  return fdb_vid_parse(tb[NDA_VLAN], &r->vid);
}

// The master (bridge) of a port whose request goes to the master: flags 0
// or NTF_MASTER.
net_device *fdb_master(const fdb_request &r) {
  // For a bridge port, flags 0 and NTF_MASTER give the master, and NTF_SELF alone gives null. A
  // device that is not a port gives null whatever the flags, so with flags 0 the caller ends in
  // -EOPNOTSUPP.
  if ((r.ndm->ndm_flags && !(r.ndm->ndm_flags & NTF_MASTER)) || !is_bridge_port(r.dev))
    return nullptr;
  return netdev_master_upper_dev_get(r.dev);
}

int rtnl_fdb_add(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  nlattr *tb[NDA_MAX + 1];
  fdb_request r;
  int err = fdb_parse(skb, nlh, tb, "RTM_NEWNEIGH", "FDB add only supported for Ethernet devices", extack, &r);
  if (err)
    return err;
  void **vtb = reinterpret_cast<void **>(tb);
  err = -EOPNOTSUPP;
  if (net_device *br_dev = fdb_master(r)) {
    const net_device_ops *ops = br_dev->netdev_ops;
    // A master without the operation cannot take the entry.
    if (!ops || !ops->ndo_fdb_add)
      return -EOPNOTSUPP;
    err = ops->ndo_fdb_add(r.ndm, vtb, r.dev, r.addr, r.vid, nlh->nlmsg_flags);
    if (err)
      return err;
    // The bit of a served target is cleared in the request, so those still set name what is
    // undone. With NTF_MASTER | NTF_SELF, a failure in the self step leaves the master's entry in
    // place and NTF_SELF set.
    r.ndm->ndm_flags &= static_cast<u8>(~NTF_MASTER);
  }
  if (r.ndm->ndm_flags & NTF_SELF) {
    const net_device_ops *ops = r.dev->netdev_ops;
    if (ops && ops->ndo_fdb_add)
      err = ops->ndo_fdb_add(r.ndm, vtb, r.dev, r.addr, r.vid, nlh->nlmsg_flags);
    else
      err = ndo_dflt_fdb_add(r.ndm, tb, r.dev, r.addr, r.vid, nlh->nlmsg_flags);
    if (!err) {
      fdb_notify(r.dev, r.addr, r.vid, RTM_NEWNEIGH, r.ndm->ndm_state);
      r.ndm->ndm_flags &= static_cast<u8>(~NTF_SELF);
    }
  }
  return err;
}

int rtnl_fdb_del(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  // The dispatcher has checked CAP_NET_ADMIN against the socket's namespace; this one asks for it
  // in the initial user namespace.
  if (!netlink_capable(skb, CAP_NET_ADMIN))
    return -EPERM;
  nlattr *tb[NDA_MAX + 1];
  fdb_request r;
  int err = fdb_parse(skb, nlh, tb, "RTM_DELNEIGH", "FDB delete only supported for Ethernet devices", extack, &r);
  if (err)
    return err;
  void **vtb = reinterpret_cast<void **>(tb);
  err = -EOPNOTSUPP;
  if (net_device *br_dev = fdb_master(r)) {
    const net_device_ops *ops = br_dev->netdev_ops;
    // A master without the operation leaves err at -EOPNOTSUPP, and the test below returns it.
    if (ops && ops->ndo_fdb_del)
      err = ops->ndo_fdb_del(r.ndm, vtb, r.dev, r.addr, r.vid);
    if (err)
      return err;
    r.ndm->ndm_flags &= static_cast<u8>(~NTF_MASTER);
  }
  if (r.ndm->ndm_flags & NTF_SELF) {
    const net_device_ops *ops = r.dev->netdev_ops;
    if (ops && ops->ndo_fdb_del)
      err = ops->ndo_fdb_del(r.ndm, vtb, r.dev, r.addr, r.vid);
    else
      err = ndo_dflt_fdb_del(r.ndm, tb, r.dev, r.addr, r.vid);
    if (!err) {
      fdb_notify(r.dev, r.addr, r.vid, RTM_DELNEIGH, r.ndm->ndm_state);
      r.ndm->ndm_flags &= static_cast<u8>(~NTF_SELF);
    }
  }
  return err;
}

// Emits every address of list from the dump's address cursor on.
int fdb_dump_list(skbuff *skb, netlink_callback *cb, net_device *dev, int *idx, netdev_hw_addr_list *list) {
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  netdev_hw_addr *ha;
  list_for_each_entry(ha, &list->list, list) {
    // The counter runs over both address lists of a device, and args[2] says how many are already
    // out. With 3 unicast and 2 multicast addresses and args[2] 4, the unicast list and the first
    // multicast address are passed over. An address that does not fit is not counted, so the next
    // round starts with it.
    if (*idx >= cb->args[2]) {
      int err = fdb_fill(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI, NUD_PERMANENT);
      if (err < 0)
        return err;
    }
    *idx += 1;
  }
  return 0;
}

int rtnl_fdb_dump(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  int brport_idx = 0, br_idx = 0;
  // A bare neighbour header (with or without one u32 attribute) asks for
  // everything; a link header may name a port and a bridge.
  int len = nlmsg_len(cb->nlh);
  // With a 12-byte ndmsg, lengths 12 and 20 (4 bytes of attribute header and 4 of value more) are
  // neighbour requests; other lengths must hold the 16-byte ifinfomsg.
  if (len != static_cast<int>(sizeof(ndmsg)) && len != static_cast<int>(sizeof(ndmsg)) + nla_attr_size(sizeof(u32))) {
    nlattr *tb[IFLA_MAX + 1];
    if (len < static_cast<int>(sizeof(ifinfomsg)) ||
        rtnl_nla_parse_ifla(tb, nlmsg_attrdata(cb->nlh, sizeof(ifinfomsg)),
                            nlmsg_attrlen(cb->nlh, sizeof(ifinfomsg)), nullptr) < 0)
      return -EINVAL;
    if (tb[IFLA_MASTER])
      br_idx = static_cast<int>(nla_get_u32(tb[IFLA_MASTER]));
    brport_idx = static_cast<const ifinfomsg *>(nlmsg_data(cb->nlh))->ifi_index;
  }
  net_device *br_dev = nullptr;
  const net_device_ops *ops = nullptr;
  if (br_idx) {
    br_dev = __dev_get_by_index(n, br_idx);
    if (!br_dev)
      return -ENODEV;
    ops = br_dev->netdev_ops;
  }
  int h, idx = 0, fidx = 0;
  // args[0] is the hash bucket, args[1] the device within it and args[2] the address within the
  // device. s_idx drops to 0 after the resumed bucket, so later buckets are taken from their first
  // device.
  int s_h = static_cast<int>(cb->args[0]), s_idx = static_cast<int>(cb->args[1]);
  for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    net_device *dev;
    hlist_for_each_entry(dev, &n->dev_index_head[h], index_hlist) {
      // Devices filtered out do not count in idx; the filter is the same in each round, so the
      // position still matches.
      if (brport_idx && dev->ifindex != brport_idx)
        continue;
      const net_device_ops *cops = nullptr;
      net_device *bridge = br_dev;
      if (!br_idx) {
        if (is_bridge_port(dev)) {
          bridge = netdev_master_upper_dev_get(dev);
          cops = bridge ? bridge->netdev_ops : nullptr;
        }
      } else {
        if (dev != br_dev && !is_bridge_port(dev))
          continue;
        // The test above left the named bridge and bridge ports; this one drops the ports of other
        // masters, while devices that are bridges themselves stay.
        if (br_dev != netdev_master_upper_dev_get(dev) && !(dev->priv_flags & IFF_EBRIDGE))
          continue;
        cops = ops;
      }
      if (idx >= s_idx) {
        int err;
        // A port has two sources: first the entries its bridge holds for it, then its own. Both go
        // through fidx, so the position runs on from one to the other.
        if (is_bridge_port(dev) && cops && cops->ndo_fdb_dump) {
          err = cops->ndo_fdb_dump(skb, cb, bridge, dev, &fidx);
          if (err == -EMSGSIZE)
            goto out;
        }
        if (dev->netdev_ops && dev->netdev_ops->ndo_fdb_dump)
          err = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, nullptr, &fidx);
        else
          err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &fidx);
        // Only a full buffer stops the dump. Other errors pass, such as -EINVAL from
        // ndo_dflt_fdb_dump for a device that is not Ethernet.
        if (err == -EMSGSIZE)
          goto out;
        // The next device starts at its first address.
        cb->args[2] = 0;
        fidx = 0;
      }
      idx++;
    }
  }
out:
  // After a full walk h is NETDEV_HASHENTRIES, so the next round visits nothing and returns length
  // 0, which ends the dump.
  cb->args[0] = h;
  cb->args[1] = idx;
  cb->args[2] = fidx;
  return static_cast<int>(skb->len);
}

// ---- Bridge port settings -----------------------------------------------------------------------------------------

constexpr size_t bridge_nlmsg_size() {
  return NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
         nla_total_size(sizeof(u32)) /* IFLA_MASTER */ + nla_total_size(sizeof(u32)) /* IFLA_MTU */ +
         nla_total_size(sizeof(u32)) /* IFLA_LINK */ + nla_total_size(sizeof(u32)) /* IFLA_OPERSTATE */ +
         nla_total_size(sizeof(u8)) /* IFLA_PROTINFO */ + nla_total_size(sizeof(nlattr)) /* IFLA_AF_SPEC */ +
         nla_total_size(sizeof(u16)) /* IFLA_BRIDGE_FLAGS */ + nla_total_size(sizeof(u16)) /* IFLA_BRIDGE_MODE */;
}

int rtnl_bridge_notify(net_device *dev) {
  if (!dev->netdev_ops || !dev->netdev_ops->ndo_bridge_getlink)
    return 0;
  net *n = dev_net(dev);
  int err = -ENOMEM;
  skbuff *skb = nlmsg_new(bridge_nlmsg_size(), GFP_ATOMIC);
  if (skb) {
    err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
    if (err >= 0) {
      // Only ports fill the message; a bridge itself leaves it empty.
      if (!skb->len) {
        kfree_skb(skb);
        return 0;
      }
      rtnl_notify(skb, n, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
      return 0;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_LINK, err);
  return err;
}

using bridge_op = int (*)(net_device *dev, void *nlh, u16 flags);

// Set-link and delete-link: the master's operation for flags 0 or
// BRIDGE_FLAGS_MASTER, the device's own for BRIDGE_FLAGS_SELF; the bits left
// unhandled are written back into the request's flags attribute.
int rtnl_bridge_change(skbuff *skb, nlmsghdr *nlh, bridge_op net_device_ops::*op) {
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(ifinfomsg)))
    return -EINVAL;
  auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
  if (ifm->ifi_family != PF_BRIDGE)
    return -EPFNOSUPPORT;
  net_device *dev = __dev_get_by_index(sock_net(skb->sk), ifm->ifi_index);
  if (!dev) {
    pr_info("PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
    return -ENODEV;
  }
  nlattr *flags_attr = nullptr;
  u16 flags = 0;
  // The flags sit inside the nested IFLA_AF_SPEC. Without them flags stays 0, which means the
  // master alone.
  if (nlattr *br_spec = nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
                                 IFLA_AF_SPEC)) {
    nlattr *attr;
    int rem;
    nla_for_each_attr(attr, static_cast<nlattr *>(nla_data(br_spec)), nla_len(br_spec), rem) {
      if (nla_type(attr) == IFLA_BRIDGE_FLAGS) {
        if (nla_len(attr) < static_cast<int>(sizeof(flags)))
          return -EINVAL;
        flags_attr = attr;
        flags = nla_get_u16(attr);
        break;
      }
    }
  }
  int err = -EOPNOTSUPP;
  // With both bits set the master goes first and its bit is cleared, so the self step gets the
  // flags without it. A failure here returns before the write-back and leaves the request's
  // attribute as it came.
  if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
    net_device *br_dev = netdev_master_upper_dev_get(dev);
    if (!br_dev || !br_dev->netdev_ops || !(br_dev->netdev_ops->*op))
      return -EOPNOTSUPP;
    // op is a pointer to member, so one body serves set and delete by choosing the slot in either
    // device's table.
    err = (br_dev->netdev_ops->*op)(dev, nlh, flags);
    if (err)
      return err;
    flags &= static_cast<u16>(~BRIDGE_FLAGS_MASTER);
  }
  if (flags & BRIDGE_FLAGS_SELF) {
    if (!dev->netdev_ops || !(dev->netdev_ops->*op)) {
      err = -EOPNOTSUPP;
    } else {
      err = (dev->netdev_ops->*op)(dev, nlh, flags);
      if (!err) {
        flags &= static_cast<u16>(~BRIDGE_FLAGS_SELF);
        // The change is already made and its bit cleared, so an error from here reports a failed
        // announcement, not a refused setting.
        err = rtnl_bridge_notify(dev);
      }
    }
  }
  if (flags_attr)
    memcpy(nla_data(flags_attr), &flags, sizeof(flags));
  return err;
}

int rtnl_bridge_setlink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *) {
  return rtnl_bridge_change(skb, nlh, &net_device_ops::ndo_bridge_setlink);
}

int rtnl_bridge_dellink(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *) {
  return rtnl_bridge_change(skb, nlh, &net_device_ops::ndo_bridge_dellink);
}

int rtnl_bridge_getlink(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq, filter_mask = 0;
  if (nlmsg_len(cb->nlh) > static_cast<int>(sizeof(ifinfomsg))) {
    nlattr *extfilt = nla_find(nlmsg_attrdata(cb->nlh, sizeof(ifinfomsg)), nlmsg_attrlen(cb->nlh, sizeof(ifinfomsg)),
                               IFLA_EXT_MASK);
    if (extfilt) {
      if (nla_len(extfilt) < static_cast<int>(sizeof(filter_mask)))
        return -EINVAL;
      filter_mask = nla_get_u32(extfilt);
    }
  }
  int idx = 0, err = 0;
  net_device *dev;
  for_each_netdev(n, dev) {
    net_device *br_dev = netdev_master_upper_dev_get(dev);
    // The master's view of the port first, then the device's own.
    net_device *const fillers[2] = {br_dev, dev};
    for (net_device *f : fillers) {
      if (!f || !f->netdev_ops || !f->netdev_ops->ndo_bridge_getlink)
        continue;
      // idx counts filler calls rather than devices, so a port whose master and own driver both
      // answer takes two positions and the dump can resume between them.
      if (idx >= cb->args[0]) {
        err = f->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
        // -EOPNOTSUPP skips this filler; another error stops with idx still on it, so the next
        // round tries it again.
        if (err < 0 && err != -EOPNOTSUPP)
          goto out;
      }
      idx++;
    }
  }
  // Drops an -EOPNOTSUPP left by the last filler, or an empty dump would fail with it.
  err = 0;
out:
  cb->args[0] = idx;
  // An error is returned only when the buffer is empty; messages already written must go out
  // first.
  return skb->len || err >= 0 ? static_cast<int>(skb->len) : err;
}

int brport_put_flag(skbuff *skb, u32 flags, u32 mask, int attrnum, u32 flag) {
  // mask says which flags are reported and flags gives their values. With BR_LEARNING in mask but
  // not in flags the attribute is sent as 0; with it missing from mask nothing is sent.
  return (mask & flag) ? nla_put_u8(skb, attrnum, (flags & flag) ? 1 : 0) : 0;
}

// ---- Statistics ---------------------------------------------------------------------------------------------------

bool stats_attr_valid(u32 mask, int attrid, int idxattr) {
  // idxattr is 0 for a fresh start and otherwise the attribute where the last message broke off.
  // If that is IFLA_STATS_LINK_XSTATS, the 64-bit counters are passed over; once the attribute is
  // finished idxattr returns to 0 and those after it follow.
  return (mask & IFLA_STATS_FILTER_BIT(attrid)) && (!idxattr || idxattr == attrid);
}

int offload_stats_attr_size(int attr_id) {
  // Size 0 marks an id that has no known layout, and the callers skip it.
  return attr_id == IFLA_OFFLOAD_XSTATS_CPU_HIT ? static_cast<int>(sizeof(rtnl_link_stats64)) : 0;
}

bool has_offload_stats(const net_device *dev) {
  return dev->netdev_ops && dev->netdev_ops->ndo_has_offload_stats && dev->netdev_ops->ndo_get_offload_stats;
}

int offload_stats_fill(skbuff *skb, net_device *dev, int *prividx) {
  if (!has_offload_stats(dev))
    return -ENODATA;
  nlattr *attr = nullptr;
  for (int id = 1; id <= IFLA_OFFLOAD_XSTATS_MAX; id++) {
    int size = offload_stats_attr_size(id);
    // Ids below *prividx were dealt with in an earlier message. On failure *prividx is set to the
    // id at hand, so a dump continues there; success puts it back to 0.
    if (id < *prividx || !size || !dev->netdev_ops->ndo_has_offload_stats(dev, id))
      continue;
    attr = nla_reserve_64bit(skb, id, size, 0);
    if (!attr) {
      *prividx = id;
      return -EMSGSIZE;
    }
    memset(nla_data(attr), 0, static_cast<size_t>(size));
    int err = dev->netdev_ops->ndo_get_offload_stats(id, dev, nla_data(attr));
    if (err) {
      *prividx = id;
      return err;
    }
  }
  // No id produced an attribute: the caller cancels its empty nest for -ENODATA instead of
  // failing.
  if (!attr)
    return -ENODATA;
  *prividx = 0;
  return 0;
}

size_t offload_stats_size(const net_device *dev) {
  size_t size = 0;
  if (!has_offload_stats(dev))
    return 0;
  for (int id = 1; id <= IFLA_OFFLOAD_XSTATS_MAX; id++) {
    int s = offload_stats_attr_size(id);
    if (s && dev->netdev_ops->ndo_has_offload_stats(dev, id))
      size += nla_total_size_64bit(s);
  }
  return size ? size + nla_total_size(0) : 0;
}

// A link type's extended statistics nest (the device's own type or its
// master's); false when the type has none.
int fill_linkxstats(skbuff *skb, const net_device *dev, const rtnl_link_ops *ops, int attr, int *idxattr,
                    int *prividx) {
  if (!ops || !ops->fill_linkxstats)
    return 0;
  *idxattr = attr;
  nlattr *nest = nla_nest_start(skb, attr);
  if (!nest)
    return -EMSGSIZE;
  // The nest is closed even after an error, so what was written stays valid. idxattr then still
  // names the attribute, and prividx the position the type reached, from which the next message
  // goes on.
  int err = ops->fill_linkxstats(skb, dev, prividx, attr);
  nla_nest_end(skb, nest);
  if (err)
    return err;
  *idxattr = 0;
  return 0;
}

const rtnl_link_ops *master_ops(net_device *dev) {
  net_device *master = netdev_master_upper_dev_get(dev);
  return master ? master->rtnl_link_ops : nullptr;
}

int rtnl_fill_statsinfo(skbuff *skb, net_device *dev, int type, u32 pid, u32 seq, unsigned int flags,
                        u32 filter_mask, int *idxattr, int *prividx) {
  ASSERT_RTNL();
  // Kept to tell at the end if a link type or the offload counters moved on in this call.
  int s_prividx = *prividx;
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(if_stats_msg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *ifsm = static_cast<if_stats_msg *>(nlmsg_data(nlh));
  *ifsm = {};
  ifsm->family = AF_UNSPEC;
  ifsm->ifindex = static_cast<u32>(dev->ifindex);
  ifsm->filter_mask = filter_mask;

  if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, *idxattr)) {
    nlattr *attr = nla_reserve_64bit(skb, IFLA_STATS_LINK_64, sizeof(rtnl_link_stats64), 0);
    if (!attr)
      goto nla_put_failure;
    dev_get_stats(dev, static_cast<rtnl_link_stats64 *>(nla_data(attr)));
  }
  if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, *idxattr) &&
      fill_linkxstats(skb, dev, dev->rtnl_link_ops, IFLA_STATS_LINK_XSTATS, idxattr, prividx))
    goto nla_put_failure;
  if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, *idxattr) &&
      fill_linkxstats(skb, dev, master_ops(dev), IFLA_STATS_LINK_XSTATS_SLAVE, idxattr, prividx))
    goto nla_put_failure;
  if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, *idxattr)) {
    *idxattr = IFLA_STATS_LINK_OFFLOAD_XSTATS;
    nlattr *attr = nla_nest_start(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
    if (!attr)
      goto nla_put_failure;
    int err = offload_stats_fill(skb, dev, prividx);
    // -ENODATA means no offload counters and drops the nest. After another error the nest is still
    // closed, because the message may be kept.
    if (err == -ENODATA)
      nla_nest_cancel(skb, attr);
    else
      nla_nest_end(skb, attr);
    if (err && err != -ENODATA)
      goto nla_put_failure;
    *idxattr = 0;
  }
  if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, *idxattr)) {
    *idxattr = IFLA_STATS_AF_SPEC;
    nlattr *attr = nla_nest_start(skb, IFLA_STATS_AF_SPEC);
    if (!attr)
      goto nla_put_failure;
    rtnl_af_ops *af_ops;
    list_for_each_entry(af_ops, &rtnl_af_ops_list, list) {
      if (!af_ops->fill_stats_af)
        continue;
      nlattr *af = nla_nest_start(skb, af_ops->family);
      if (!af)
        goto nla_put_failure;
      int err = af_ops->fill_stats_af(skb, dev);
      // A family with nothing to report loses its nest, and the others go on.
      if (err == -ENODATA)
        nla_nest_cancel(skb, af);
      else if (err < 0)
        goto nla_put_failure;
      else
        nla_nest_end(skb, af);
    }
    nla_nest_end(skb, attr);
    *idxattr = 0;
  }
  nlmsg_end(skb, nlh);
  return 0;

// For example, a dump that starts at 0 and stops with *prividx 4 keeps its message, while a single
// reply, which has no NLM_F_MULTI, is cancelled. -EMSGSIZE is returned in both cases and stops the
// device loop in rtnl_stats_dump.
nla_put_failure:
  // A dump keeps a message whose link-type fill advanced, and resumes there.
  if (!(flags & NLM_F_MULTI) || s_prividx == *prividx)
    nlmsg_cancel(skb, nlh);
  else
    nlmsg_end(skb, nlh);
  return -EMSGSIZE;
}

// Must count what rtnl_fill_statsinfo writes when it starts afresh, term by term: a new attribute
// there needs one here, or rtnl_stats_get warns and fails. nla_total_size(0) is the 4-byte header
// of a nest.
size_t if_nlmsg_stats_size(net_device *dev, u32 filter_mask) {
  size_t size = NLMSG_ALIGN(sizeof(if_stats_msg));
  if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, 0))
    size += nla_total_size_64bit(sizeof(rtnl_link_stats64));
  const rtnl_link_ops *const xstats_ops[2] = {dev->rtnl_link_ops, master_ops(dev)};
  for (int i = 0; i < 2; i++) {
    int attr = i ? IFLA_STATS_LINK_XSTATS_SLAVE : IFLA_STATS_LINK_XSTATS;
    const rtnl_link_ops *ops = xstats_ops[i];
    if (stats_attr_valid(filter_mask, attr, 0) && ops && ops->get_linkxstats_size)
      size += nla_total_size(static_cast<int>(ops->get_linkxstats_size(dev, attr))) + nla_total_size(0);
  }
  if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, 0))
    size += offload_stats_size(dev);
  if (stats_attr_valid(filter_mask, IFLA_STATS_AF_SPEC, 0)) {
    size += nla_total_size(0);
    rtnl_af_ops *af_ops;
    list_for_each_entry(af_ops, &rtnl_af_ops_list, list) {
      if (af_ops->get_stats_af_size)
        size += nla_total_size(static_cast<int>(af_ops->get_stats_af_size(dev))) + nla_total_size(0);
    }
  }
  return size;
}

int rtnl_stats_get(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *) {
  net *n = sock_net(skb->sk);
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(if_stats_msg)))
    return -EINVAL;
  auto *ifsm = static_cast<const if_stats_msg *>(nlmsg_data(nlh));
  if (!ifsm->ifindex)
    return -EINVAL;
  net_device *dev = __dev_get_by_index(n, static_cast<int>(ifsm->ifindex));
  if (!dev)
    return -ENODEV;
  u32 filter_mask = ifsm->filter_mask;
  if (!filter_mask)
    return -EINVAL;
  skbuff *nskb = nlmsg_new(if_nlmsg_stats_size(dev, filter_mask), GFP_KERNEL);
  if (!nskb)
    return -ENOBUFS;
  int idxattr = 0, prividx = 0;
  int err = rtnl_fill_statsinfo(nskb, dev, RTM_NEWSTATS, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, filter_mask,
                                &idxattr, &prividx);
  if (err < 0) {
    // The size bound is wrong if the message does not fit.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(nskb);
    return err;
  }
  return rtnl_unicast(nskb, n, NETLINK_CB(skb).portid);
}

int rtnl_stats_dump(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  // args[0] and args[1] are bucket and device; args[2] and args[3] are the attribute and the
  // position in it, since one device's statistics can take several messages.
  int s_h = static_cast<int>(cb->args[0]), s_idx = static_cast<int>(cb->args[1]);
  int s_idxattr = static_cast<int>(cb->args[2]), s_prividx = static_cast<int>(cb->args[3]);
  // nl_dump_check_consistent compares this with the previous round's value and marks the message
  // when the device list changed in between.
  cb->seq = n->dev_base_seq;
  if (nlmsg_len(cb->nlh) < static_cast<int>(sizeof(if_stats_msg)))
    return -EINVAL;
  u32 filter_mask = static_cast<const if_stats_msg *>(nlmsg_data(cb->nlh))->filter_mask;
  if (!filter_mask)
    return -EINVAL;
  int h, idx = 0;
  for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    net_device *dev;
    hlist_for_each_entry(dev, &n->dev_index_head[h], index_hlist) {
      if (idx >= s_idx) {
        int err = rtnl_fill_statsinfo(skb, dev, RTM_NEWSTATS, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                      NLM_F_MULTI, filter_mask, &s_idxattr, &s_prividx);
        // Even an empty buffer could not take one message.
        WARN_ON(err == -EMSGSIZE && !skb->len);
        // idx is not advanced, so the next round returns to this device with the saved attribute
        // and position.
        if (err < 0)
          goto out;
        s_prividx = 0;
        s_idxattr = 0;
        nl_dump_check_consistent(cb, nlmsg_hdr(skb));
      }
      idx++;
    }
  }
out:
  cb->args[3] = s_prividx;
  cb->args[2] = s_idxattr;
  cb->args[1] = idx;
  cb->args[0] = h;
  return static_cast<int>(skb->len);
}

}  // namespace

// ---- Default operations -------------------------------------------------------------------------------------------

int ndo_dflt_fdb_add(ndmsg *ndm, nlattr **, net_device *dev, const unsigned char *addr, u16 vid, u16 flags) {
  // State 0 passes as unspecified; otherwise NUD_PERMANENT must be among the bits.
  if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
    pr_info("%s: FDB only supports static addresses\n", dev->name);
    return -EINVAL;
  }
  if (vid) {
    pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
    return -EINVAL;
  }
  int err = -EINVAL;
  // The link-local test has to come before the multicast one: 01:80:C2:00:00:0E has the group bit
  // set but belongs in the unicast list. ndo_dflt_fdb_del must choose in the same way, or it would
  // look in the wrong list.
  if (is_unicast_ether_addr(addr) || is_link_local_ether_addr(addr))
    err = dev_uc_add_excl(dev, addr);
  else if (is_multicast_ether_addr(addr))
    err = dev_mc_add_excl(dev, addr);
  // A duplicate is an error only when the request said so.
  if (err == -EEXIST && !(flags & NLM_F_EXCL))
    err = 0;
  return err;
}

int ndo_dflt_fdb_del(ndmsg *ndm, nlattr **, net_device *dev, const unsigned char *addr, u16) {
  // Unlike the add, state 0 is refused here.
  if (!(ndm->ndm_state & NUD_PERMANENT)) {
    pr_info("%s: FDB only supports static addresses\n", dev->name);
    return -EINVAL;
  }
  int err = -EINVAL;
  if (is_unicast_ether_addr(addr) || is_link_local_ether_addr(addr))
    err = dev_uc_del(dev, addr);
  else if (is_multicast_ether_addr(addr))
    err = dev_mc_del(dev, addr);
  return err;
}

int ndo_dflt_fdb_dump(skbuff *skb, netlink_callback *cb, net_device *dev, net_device *, int *idx) {
  if (dev->type != ARPHRD_ETHER)
    return -EINVAL;
  // Masks bottom halves for the walk over both lists. The second list starts only when the first
  // fitted, with idx running on.
  bh_guard bh;
  int err = fdb_dump_list(skb, cb, dev, idx, &dev->uc);
  if (!err)
    err = fdb_dump_list(skb, cb, dev, idx, &dev->mc);
  return err;
}

int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask,
                            int (*vlan_fill)(skbuff *skb, net_device *dev, u32 filter_mask)) {
  u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
  net_device *br_dev = netdev_master_upper_dev_get(dev);
  // Becomes non-zero only through vlan_fill. At the end 0 therefore means that a put ran out of
  // room, and -EMSGSIZE is returned.
  int err = 0;
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(ifinfomsg), nlflags);
  if (!nlh)
    return -EMSGSIZE;
  auto *ifm = static_cast<ifinfomsg *>(nlmsg_data(nlh));
  ifm->ifi_family = PF_BRIDGE;
  ifm->__ifi_pad = 0;
  ifm->ifi_type = dev->type;
  ifm->ifi_index = dev->ifindex;
  ifm->ifi_flags = dev_get_flags(dev);
  ifm->ifi_change = 0;
  nlattr *nest;
  // IFLA_MASTER, IFLA_ADDRESS and IFLA_LINK are left out when there is no master, no address, or
  // the device is its own link.
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
      nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
      (br_dev && nla_put_u32(skb, IFLA_MASTER, static_cast<u32>(br_dev->ifindex))) ||
      (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
      (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, static_cast<u32>(dev_get_iflink(dev)))))
    goto nla_put_failure;
  nest = nla_nest_start(skb, IFLA_AF_SPEC);
  if (!nest)
    goto nla_put_failure;
  if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF) ||
      (mode != BRIDGE_MODE_UNDEF && nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) ||
      (vlan_fill && (err = vlan_fill(skb, dev, filter_mask)) != 0)) {
    nla_nest_cancel(skb, nest);
    goto nla_put_failure;
  }
  nla_nest_end(skb, nest);
  nest = nla_nest_start_flagged(skb, IFLA_PROTINFO);
  if (!nest)
    goto nla_put_failure;
  if (brport_put_flag(skb, flags, mask, IFLA_BRPORT_MODE, BR_HAIRPIN_MODE) ||
      brport_put_flag(skb, flags, mask, IFLA_BRPORT_GUARD, BR_BPDU_GUARD) ||
      brport_put_flag(skb, flags, mask, IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE) ||
      brport_put_flag(skb, flags, mask, IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK) ||
      brport_put_flag(skb, flags, mask, IFLA_BRPORT_LEARNING, BR_LEARNING) ||
      brport_put_flag(skb, flags, mask, IFLA_BRPORT_LEARNING_SYNC, BR_LEARNING_SYNC) ||
      brport_put_flag(skb, flags, mask, IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD) ||
      brport_put_flag(skb, flags, mask, IFLA_BRPORT_PROXYARP, BR_PROXYARP)) {
    nla_nest_cancel(skb, nest);
    goto nla_put_failure;
  }
  nla_nest_end(skb, nest);
  nlmsg_end(skb, nlh);
  return 0;

nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return err ? err : -EMSGSIZE;
}

void rtnl_fdb_stats_register() {
  rtnl_register(PF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, 0);
  rtnl_register(PF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr, 0);
  rtnl_register(PF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, 0);
  // No single-request handler is given, so a PF_BRIDGE RTM_GETLINK without NLM_F_DUMP falls back
  // to rtnl_getlink of family 0.
  rtnl_register(PF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink, 0);
  rtnl_register(PF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr, 0);
  rtnl_register(PF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_GETSTATS, rtnl_stats_get, rtnl_stats_dump, 0);
}

}  // namespace zavik
