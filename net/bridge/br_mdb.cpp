// The multicast database through route netlink (family PF_BRIDGE): the dump
// of every bridge's memberships and router ports, memberships added and
// deleted by hand, the notifications of every change to RTNLGRP_MDB, and
// the port-MDB objects that carry memberships to switch drivers.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/switchdev.h>
#include <zavik/errno.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/socket.h>

#include "br_private.h"

namespace zavik {

namespace {

// A nest as the MDB messages carry it: without the nested flag.
nlattr *mdb_nest_start(skbuff *skb, int type) {
  auto *start = reinterpret_cast<nlattr *>(skb_tail_pointer(skb));
  if (nla_put(skb, type, 0, nullptr) < 0)
    return nullptr;
  return start;
}

void fill_entry(br_mdb_entry *e, const net_bridge_port *port, const br_ip *ip, u8 flags) {
  memset(e, 0, sizeof(*e));
  e->ifindex = static_cast<u32>(port->dev->ifindex);
  e->vid = ip->vid;
  e->addr.proto = ip->proto;
  if (ip->proto == htons(ETH_P_IP))
    e->addr.u.ip4 = ip->u.ip4;
  else
    e->addr.u.ip6 = ip->u.ip6;
  e->state = (flags & MDB_PG_FLAGS_PERMANENT) ? MDB_PERMANENT : MDB_TEMPORARY;
  e->flags = (flags & MDB_PG_FLAGS_OFFLOAD) ? MDB_FLAGS_OFFLOAD : 0;
}

void entry_to_ip(const br_mdb_entry *entry, br_ip *ip) {
  memset(ip, 0, sizeof(*ip));
  ip->vid = entry->vid;
  ip->proto = entry->addr.proto;
  if (ip->proto == htons(ETH_P_IP))
    ip->u.ip4 = entry->addr.u.ip4;
  else
    ip->u.ip6 = entry->addr.u.ip6;
}

int br_rports_fill_info(skbuff *skb, const net_bridge *br) {
  if (br->multicast_router == MDB_RTR_TYPE_DISABLED || hlist_empty(&br->router_list))
    return 0;
  nlattr *nest = mdb_nest_start(skb, MDBA_ROUTER);
  if (!nest)
    return -EMSGSIZE;
  for (hlist_node *n = rcu_dereference(br->router_list.first); n; n = rcu_dereference(n->next)) {
    net_bridge_port *p = container_of(n, net_bridge_port, rlist);
    u32 ifindex = static_cast<u32>(p->dev->ifindex);
    nlattr *port_nest = mdb_nest_start(skb, MDBA_ROUTER_PORT);
    // The port's index is raw data at the start of the nest.
    if (!port_nest || skb_tailroom(skb) < 4)
      goto fail;
    memcpy(skb_put(skb, 4), &ifindex, 4);
    if (nla_put_u32(skb, MDBA_ROUTER_PATTR_TIMER, static_cast<u32>(br_timer_value(&p->multicast_router_timer))) ||
        nla_put_u8(skb, MDBA_ROUTER_PATTR_TYPE, p->multicast_router))
      goto fail;
    nla_nest_end(skb, port_nest);
  }
  nla_nest_end(skb, nest);
  return 0;
fail:
  nla_nest_cancel(skb, nest);
  return -EMSGSIZE;
}

int br_mdb_fill_info(skbuff *skb, netlink_callback *cb, const net_bridge *br) {
  if (br->multicast_disabled)
    return 0;
  net_bridge_mdb_htable *mdb = rcu_dereference(br->mdb);
  if (!mdb)
    return 0;
  int s_idx = static_cast<int>(cb->args[1]);
  int idx = 0;
  int err = 0;
  nlattr *nest = mdb_nest_start(skb, MDBA_MDB);
  if (!nest)
    return -EMSGSIZE;
  for (u32 i = 0; i < mdb->max; i++) {
    for (hlist_node *n = rcu_dereference(mdb->mhash[i].first); n; n = rcu_dereference(n->next), idx++) {
      auto *mp = reinterpret_cast<net_bridge_mdb_entry *>(reinterpret_cast<char *>(n - mdb->ver) -
                                                          offsetof(net_bridge_mdb_entry, hlist));
      if (idx < s_idx)
        continue;
      nlattr *nest2 = mdb_nest_start(skb, MDBA_MDB_ENTRY);
      if (!nest2) {
        err = -EMSGSIZE;
        goto out;
      }
      for (net_bridge_port_group *p = rcu_dereference(mp->ports); p; p = rcu_dereference(p->next)) {
        if (!p->port)
          continue;
        br_mdb_entry e;
        fill_entry(&e, p->port, &p->addr, p->flags);
        nlattr *info = mdb_nest_start(skb, MDBA_MDB_ENTRY_INFO);
        if (!info || skb_tailroom(skb) < static_cast<int>(sizeof(e))) {
          nla_nest_cancel(skb, nest2);
          err = -EMSGSIZE;
          goto out;
        }
        memcpy(skb_put(skb, sizeof(e)), &e, sizeof(e));
        if (nla_put_u32(skb, MDBA_MDB_EATTR_TIMER, static_cast<u32>(br_timer_value(&p->timer)))) {
          nla_nest_cancel(skb, nest2);
          err = -EMSGSIZE;
          goto out;
        }
        nla_nest_end(skb, info);
      }
      nla_nest_end(skb, nest2);
    }
  }
out:
  cb->args[1] = idx;
  nla_nest_end(skb, nest);
  return err;
}

int br_mdb_dump(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  int s_idx = static_cast<int>(cb->args[0]);
  int idx = 0;
  {
    rcu_read_guard rcu;
    cb->seq = n->dev_base_seq + br_mdb_rehash_seq;
    net_device *dev;
    for_each_netdev_rcu(n, dev) {
      if (!netif_is_bridge_master(dev))
        continue;
      if (idx < s_idx)
        goto skip;
      {
        nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_GETMDB,
                                  sizeof(br_port_msg), NLM_F_MULTI);
        if (!nlh)
          break;
        auto *bpm = static_cast<br_port_msg *>(nlmsg_data(nlh));
        memset(bpm, 0, sizeof(*bpm));
        bpm->ifindex = static_cast<u32>(dev->ifindex);
        const net_bridge *br = netdev_bridge(dev);
        if (br_mdb_fill_info(skb, cb, br) < 0 || br_rports_fill_info(skb, br) < 0) {
          nlmsg_end(skb, nlh);
          goto out;
        }
        cb->args[1] = 0;
        nlmsg_end(skb, nlh);
      }
    skip:
      idx++;
    }
  }
out:
  cb->args[0] = idx;
  return static_cast<int>(skb->len);
}

size_t rtnl_mdb_nlmsg_size() {
  return NLMSG_ALIGN(sizeof(br_port_msg)) + nla_total_size(0) + nla_total_size(0) +
         nla_total_size(sizeof(br_mdb_entry));
}

void __br_mdb_notify(net_device *dev, net_bridge_port *p, br_mdb_entry *entry, int type);

struct br_mdb_complete_info {
  net_bridge_port *port;
  br_ip ip;
};

void br_mdb_complete(net_device *, int err, void *priv) {
  auto *data = static_cast<br_mdb_complete_info *>(priv);
  net_bridge_port *port = data->port;
  net_bridge *br = port->br;
  if (!err) {
    bh_guard lock;
    if (net_bridge_mdb_entry *mp = br_mdb_ip_get(br->mdb, &data->ip))
      for (net_bridge_port_group *p = mp->ports; p; p = p->next)
        if (p->port == port)
          p->flags |= MDB_PG_FLAGS_OFFLOAD;
  }
  kfree(priv);
}

void __br_mdb_notify(net_device *dev, net_bridge_port *p, br_mdb_entry *entry, int type) {
  net *n = dev_net(dev);
  switchdev_obj_port_mdb mdb = {};
  mdb.obj.id = SWITCHDEV_OBJ_ID_PORT_MDB;
  mdb.obj.flags = SWITCHDEV_F_DEFER;
  mdb.vid = entry->vid;
  if (entry->addr.proto == htons(ETH_P_IP)) {
    u32 a = be32_to_cpu(entry->addr.u.ip4);
    const u8 m[6] = {0x01, 0x00, 0x5e, static_cast<u8>((a >> 16) & 0x7f), static_cast<u8>(a >> 8),
                     static_cast<u8>(a)};
    memcpy(mdb.addr, m, 6);
  } else {
    mdb.addr[0] = 0x33;
    mdb.addr[1] = 0x33;
    memcpy(mdb.addr + 2, entry->addr.u.ip6.s6_addr + 12, 4);
  }
  net_device *port_dev = __dev_get_by_index(n, static_cast<int>(entry->ifindex));
  if (port_dev && type == RTM_NEWMDB) {
    auto *complete_info = static_cast<br_mdb_complete_info *>(kmalloc(sizeof(br_mdb_complete_info), GFP_ATOMIC));
    if (complete_info) {
      complete_info->port = p;
      entry_to_ip(entry, &complete_info->ip);
      mdb.obj.complete_priv = complete_info;
      mdb.obj.complete = br_mdb_complete;
      mdb.obj.orig_dev = port_dev;
      if (switchdev_port_obj_add(port_dev, &mdb.obj))
        kfree(complete_info);
    }
  } else if (port_dev && type == RTM_DELMDB) {
    mdb.obj.orig_dev = port_dev;
    (void)switchdev_port_obj_del(port_dev, &mdb.obj);
  }

  skbuff *skb = nlmsg_new(rtnl_mdb_nlmsg_size(), GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = -EMSGSIZE;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, type, sizeof(br_port_msg), 0);
    if (nlh) {
      auto *bpm = static_cast<br_port_msg *>(nlmsg_data(nlh));
      memset(bpm, 0, sizeof(*bpm));
      bpm->family = static_cast<u8>(PF_BRIDGE);
      bpm->ifindex = static_cast<u32>(dev->ifindex);
      nlattr *nest = mdb_nest_start(skb, MDBA_MDB);
      nlattr *nest2 = nest ? mdb_nest_start(skb, MDBA_MDB_ENTRY) : nullptr;
      if (nest2 && !nla_put(skb, MDBA_MDB_ENTRY_INFO, sizeof(*entry), entry)) {
        nla_nest_end(skb, nest2);
        nla_nest_end(skb, nest);
        nlmsg_end(skb, nlh);
        rtnl_notify(skb, n, 0, RTNLGRP_MDB, nullptr, GFP_ATOMIC);
        return;
      }
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_MDB, err);
}

// ---- Requests --------------------------------------------------------------------------------------------------------

bool is_valid_mdb_entry(const br_mdb_entry *entry) {
  if (entry->ifindex == 0)
    return false;
  if (entry->addr.proto == htons(ETH_P_IP)) {
    u32 a = be32_to_cpu(entry->addr.u.ip4);
    if ((a & 0xf0000000) != 0xe0000000 || (a & 0xffffff00) == 0xe0000000)
      return false;
  } else if (entry->addr.proto == htons(ETH_P_IPV6)) {
    static const u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (!memcmp(entry->addr.u.ip6.s6_addr, all_nodes, 16))
      return false;
  } else {
    return false;
  }
  if (entry->state != MDB_PERMANENT && entry->state != MDB_TEMPORARY)
    return false;
  if (entry->vid >= VLAN_VID_MASK)
    return false;
  return true;
}

int br_mdb_parse(skbuff *skb, nlmsghdr *nlh, net_device **pdev, br_mdb_entry **pentry) {
  net *n = sock_net(skb->sk);
  nlattr *tb[MDBA_SET_ENTRY + 1];
  int err = nlmsg_parse(nlh, sizeof(br_port_msg), tb, MDBA_SET_ENTRY, nullptr, nullptr);
  if (err < 0)
    return err;
  auto *bpm = static_cast<br_port_msg *>(nlmsg_data(nlh));
  if (bpm->ifindex == 0) {
    pr_info("PF_BRIDGE: br_mdb_parse() with invalid ifindex\n");
    return -EINVAL;
  }
  net_device *dev = __dev_get_by_index(n, static_cast<int>(bpm->ifindex));
  if (!dev) {
    pr_info("PF_BRIDGE: br_mdb_parse() with unknown ifindex\n");
    return -ENODEV;
  }
  if (!netif_is_bridge_master(dev)) {
    pr_info("PF_BRIDGE: br_mdb_parse() with non-bridge\n");
    return -EOPNOTSUPP;
  }
  *pdev = dev;
  if (!tb[MDBA_SET_ENTRY] || nla_len(tb[MDBA_SET_ENTRY]) != sizeof(br_mdb_entry)) {
    pr_info("PF_BRIDGE: br_mdb_parse() with invalid attr\n");
    return -EINVAL;
  }
  auto *entry = static_cast<br_mdb_entry *>(nla_data(tb[MDBA_SET_ENTRY]));
  if (!is_valid_mdb_entry(entry)) {
    pr_info("PF_BRIDGE: br_mdb_parse() with invalid entry\n");
    return -EINVAL;
  }
  *pentry = entry;
  return 0;
}

int br_mdb_add_group(net_bridge *br, net_bridge_port *port, const br_ip *group, u8 state) {
  net_bridge_mdb_entry *mp = br_multicast_new_group(br, port, group);
  if (IS_ERR(mp))
    return PTR_ERR<int>(mp);
  net_bridge_port_group **pp;
  net_bridge_port_group *p;
  for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
    if (p->port == port)
      return -EEXIST;
    if (reinterpret_cast<unsigned long>(p->port) < reinterpret_cast<unsigned long>(port))
      break;
  }
  p = br_multicast_new_port_group(port, group, *pp, state, nullptr);
  if (!p)
    return -ENOMEM;
  rcu_assign_pointer(*pp, p);
  if (state == MDB_TEMPORARY)
    mod_timer(&p->timer, jiffies + br->multicast_membership_interval);
  return 0;
}

int __br_mdb_add(net *n, net_bridge *br, br_mdb_entry *entry) {
  bh_guard lock;
  if (!netif_running(br->dev) || br->multicast_disabled)
    return -EINVAL;
  net_device *dev = __dev_get_by_index(n, static_cast<int>(entry->ifindex));
  if (!dev)
    return -ENODEV;
  net_bridge_port *p = br_port_get_rtnl(dev);
  if (!p || p->br != br || p->state == BR_STATE_DISABLED)
    return -EINVAL;
  br_ip ip;
  entry_to_ip(entry, &ip);
  return br_mdb_add_group(br, p, &ip, entry->state);
}

int __br_mdb_del(net_bridge *br, br_mdb_entry *entry) {
  bh_guard lock;
  if (!netif_running(br->dev) || br->multicast_disabled)
    return -EINVAL;
  br_ip ip;
  entry_to_ip(entry, &ip);
  net_bridge_mdb_entry *mp = br_mdb_ip_get(br->mdb, &ip);
  if (!mp)
    return -EINVAL;
  for (net_bridge_port_group **pp = &mp->ports, *p; (p = *pp) != nullptr; pp = &p->next) {
    if (!p->port || p->port->dev->ifindex != static_cast<int>(entry->ifindex))
      continue;
    if (p->port->state == BR_STATE_DISABLED)
      return -EINVAL;
    entry->state = (p->flags & MDB_PG_FLAGS_PERMANENT) ? MDB_PERMANENT : MDB_TEMPORARY;
    entry->flags = (p->flags & MDB_PG_FLAGS_OFFLOAD) ? MDB_FLAGS_OFFLOAD : 0;
    rcu_assign_pointer(*pp, p->next);
    hlist_del_init(&p->mglist);
    del_timer(&p->timer);
    call_rcu_bh(&p->rcu, [](rcu_head *head) { kfree(container_of(head, net_bridge_port_group, rcu)); });
    if (!mp->ports && !mp->host_joined && netif_running(br->dev))
      mod_timer(&mp->timer, jiffies);
    return 0;
  }
  return -EINVAL;
}

int br_mdb_add(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *) {
  net *n = sock_net(skb->sk);
  net_device *dev;
  br_mdb_entry *entry;
  int err = br_mdb_parse(skb, nlh, &dev, &entry);
  if (err < 0)
    return err;
  net_bridge *br = netdev_bridge(dev);
  net_device *pdev = __dev_get_by_index(n, static_cast<int>(entry->ifindex));
  if (!pdev)
    return -ENODEV;
  net_bridge_port *p = br_port_get_rtnl(pdev);
  if (!p || p->br != br || p->state == BR_STATE_DISABLED)
    return -EINVAL;
  net_bridge_vlan_group *vg = nbp_vlan_group(p);
  // A VID of 0 on a filtering bridge means every VLAN of the port.
  if (br_vlan_enabled(br->dev) && vg && entry->vid == 0) {
    net_bridge_vlan *v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
      entry->vid = v->vid;
      err = __br_mdb_add(n, br, entry);
      if (err)
        break;
      __br_mdb_notify(dev, p, entry, RTM_NEWMDB);
    }
  } else {
    err = __br_mdb_add(n, br, entry);
    if (!err)
      __br_mdb_notify(dev, p, entry, RTM_NEWMDB);
  }
  return err;
}

int br_mdb_del(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *) {
  net *n = sock_net(skb->sk);
  net_device *dev;
  br_mdb_entry *entry;
  int err = br_mdb_parse(skb, nlh, &dev, &entry);
  if (err < 0)
    return err;
  net_bridge *br = netdev_bridge(dev);
  net_device *pdev = __dev_get_by_index(n, static_cast<int>(entry->ifindex));
  if (!pdev)
    return -ENODEV;
  net_bridge_port *p = br_port_get_rtnl(pdev);
  if (!p || p->br != br || p->state == BR_STATE_DISABLED)
    return -EINVAL;
  net_bridge_vlan_group *vg = nbp_vlan_group(p);
  if (br_vlan_enabled(br->dev) && vg && entry->vid == 0) {
    net_bridge_vlan *v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
      entry->vid = v->vid;
      err = __br_mdb_del(br, entry);
      if (!err)
        __br_mdb_notify(dev, p, entry, RTM_DELMDB);
    }
  } else {
    err = __br_mdb_del(br, entry);
    if (!err)
      __br_mdb_notify(dev, p, entry, RTM_DELMDB);
  }
  return err;
}

}  // namespace

void br_mdb_notify(net_device *dev, net_bridge_port *port, const br_ip *group, int type, u8 flags) {
  br_mdb_entry entry;
  fill_entry(&entry, port, group, flags);
  __br_mdb_notify(dev, port, &entry, type);
}

void br_rtr_notify(net_device *dev, net_bridge_port *port, int type) {
  net *n = dev_net(dev);
  u32 ifindex = port ? static_cast<u32>(port->dev->ifindex) : 0;
  skbuff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(br_port_msg)) + nla_total_size(0) + nla_total_size(sizeof(u32)),
                          GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = -EMSGSIZE;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, type, sizeof(br_port_msg), 0);
    if (nlh) {
      auto *bpm = static_cast<br_port_msg *>(nlmsg_data(nlh));
      memset(bpm, 0, sizeof(*bpm));
      bpm->family = static_cast<u8>(PF_BRIDGE);
      bpm->ifindex = static_cast<u32>(dev->ifindex);
      nlattr *nest = mdb_nest_start(skb, MDBA_ROUTER);
      if (nest && !nla_put_u32(skb, MDBA_ROUTER_PORT, ifindex)) {
        nla_nest_end(skb, nest);
        nlmsg_end(skb, nlh);
        rtnl_notify(skb, n, 0, RTNLGRP_MDB, nullptr, GFP_ATOMIC);
        return;
      }
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_MDB, err);
}

int br_mdb_init() {
  rtnl_register(PF_BRIDGE, RTM_GETMDB, nullptr, br_mdb_dump, 0);
  rtnl_register(PF_BRIDGE, RTM_NEWMDB, br_mdb_add, nullptr, 0);
  rtnl_register(PF_BRIDGE, RTM_DELMDB, br_mdb_del, nullptr, 0);
  return 0;
}

void br_mdb_uninit() {
  rtnl_unregister(PF_BRIDGE, RTM_GETMDB);
  rtnl_unregister(PF_BRIDGE, RTM_NEWMDB);
  rtnl_unregister(PF_BRIDGE, RTM_DELMDB);
}

}  // namespace zavik
