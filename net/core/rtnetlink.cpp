// Route netlink: the handler tables and the dispatcher of the route-netlink
// kernel socket, the dump over all families, link types and per-family link
// operations, the notification helpers and the device-event announcer. The
// link messages themselves are in rtnetlink_link.cpp.
#include "rtnetlink_internal.h"

#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/rculist.h>
#include <zavik/socket.h>
#include <zavik/user_namespace.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Receives route-netlink requests and passes them to the handler registered for their family and
// message type. rtnetlink_init creates the socket and fills the tables; rtnetlink_rcv_msg then
// checks the sender's capability, picks a table, falls back to family 0 and runs the handler with
// or without the rtnl mutex. Tables are read under RCU, and a per-family counter covers handlers
// that run after the RCU section ends. Code elsewhere adds link types and address families through
// the lists here and sends its messages through the helpers, which share the same socket.
sock *rtnl_kernel_sock;

// One table of RTM_NR_MSGTYPES records per family, made on first use.
rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];
// Starts at 1 in rtnetlink_init and is higher while a dump is being started or an unlocked handler
// runs; rtnl_unregister_all waits for it to fall back to 1.
int rtnl_msg_handlers_ref[RTNL_FAMILY_MAX + 1];

constexpr int rtm_msgindex(int msgtype) { return msgtype - RTM_BASE; }

}  // namespace

sock *rtnl_sock(net *) { return rtnl_kernel_sock; }

// ---- Handler tables ---------------------------------------------------------------------------------------

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags) {
  BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
  BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
  int msgindex = rtm_msgindex(msgtype);
  rtnl_link *tab = rtnl_msg_handlers[protocol];
  if (!tab) {
    tab = static_cast<rtnl_link *>(kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL));
    if (!tab)
      return -ENOBUFS;
    rcu_assign_pointer(rtnl_msg_handlers[protocol], tab);
  }
  // A null handler leaves the earlier one in place and flags accumulate, so doit and dumpit of one
  // type can be registered by separate calls.
  if (doit)
    tab[msgindex].doit = doit;
  if (dumpit)
    tab[msgindex].dumpit = dumpit;
  tab[msgindex].flags |= flags;
  return 0;
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags) {
  if (__rtnl_register(protocol, msgtype, doit, dumpit, flags) < 0)
    panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol, msgtype);
}

int rtnl_unregister(int protocol, int msgtype) {
  BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
  rtnl_lock();
  rtnl_link *tab = rtnl_msg_handlers[protocol];
  if (!tab) {
    rtnl_unlock();
    return -ENOENT;
  }
  int msgindex = rtm_msgindex(msgtype);
  tab[msgindex] = {};
  rtnl_unlock();
  return 0;
}

// The order matters: unpublish the table, let RCU readers that loaded the old pointer finish, then
// wait out the handlers they counted before leaving RCU. Freeing sooner would pull the table from
// under a request. A family without a table ends in kfree(nullptr), which does nothing.
void rtnl_unregister_all(int protocol) {
  BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
  rtnl_lock();
  rtnl_link *tab = rtnl_msg_handlers[protocol];
  rcu_assign_pointer(rtnl_msg_handlers[protocol], nullptr);
  rtnl_unlock();
  synchronize_net();
  while (rtnl_msg_handlers_ref[protocol] != 1)
    schedule();
  kfree(tab);
}

// ---- Link types and per-family operations ---------------------------------------------------------------

LIST_HEAD(link_ops);
// Changed under the rtnl mutex with RCU list calls, so readers may walk it in an RCU section.
LIST_HEAD(rtnl_af_ops_list);

const rtnl_link_ops *rtnl_link_ops_get(const char *kind) {
  rtnl_link_ops *ops;
  list_for_each_entry(ops, &link_ops, list) {
    if (!strcmp(ops->kind, kind))
      return ops;
  }
  return nullptr;
}

int __rtnl_link_register(rtnl_link_ops *ops) {
  if (rtnl_link_ops_get(ops->kind))
    return -EEXIST;
  // A type with setup can create devices and so gets a default dellink; one left without dellink
  // makes rtnl_delete_link return -EOPNOTSUPP.
  if (ops->setup && !ops->dellink)
    ops->dellink = unregister_netdevice_queue;
  list_add_tail(&ops->list, &link_ops);
  return 0;
}

int rtnl_link_register(rtnl_link_ops *ops) {
  rtnl_lock();
  int err = __rtnl_link_register(ops);
  rtnl_unlock();
  return err;
}

namespace {

void __rtnl_kill_links(net *n, rtnl_link_ops *ops) {
  LIST_HEAD(list_kill);
  net_device *dev;
  for_each_netdev(n, dev) {
    if (dev->rtnl_link_ops == ops)
      ops->dellink(dev, &list_kill);
  }
  unregister_netdevice_many(&list_kill);
}

}  // namespace

void __rtnl_link_unregister(rtnl_link_ops *ops) {
  __rtnl_kill_links(&init_net, ops);
  list_del(&ops->list);
}

extern wait_queue_head netdev_unregistering_wq;

void rtnl_link_unregister(rtnl_link_ops *ops) {
  // Devices on their way out may still point at the type: wait for them.
  for (;;) {
    // The mutex is dropped while waiting, and the count is read again under it, as it may have
    // risen after the wake-up. The break leaves with the mutex held for the unregistration below.
    rtnl_lock();
    if (!init_net.dev_unreg_count)
      break;
    __rtnl_unlock();
    wait_event(netdev_unregistering_wq, !init_net.dev_unreg_count);
  }
  __rtnl_link_unregister(ops);
  rtnl_unlock();
}

int rtnl_delete_link(net_device *dev) {
  const rtnl_link_ops *ops = dev->rtnl_link_ops;
  if (!ops || !ops->dellink)
    return -EOPNOTSUPP;
  LIST_HEAD(list_kill);
  ops->dellink(dev, &list_kill);
  unregister_netdevice_many(&list_kill);
  return 0;
}

// The result carries a reference of its own in the default case too, so the caller can put it the
// same way in each case once it has ruled out an error pointer.
net *rtnl_link_get_net(net *src_net, nlattr *tb[]) {
  if (tb[IFLA_NET_NS_PID])
    return get_net_ns_by_pid(static_cast<int>(nla_get_u32(tb[IFLA_NET_NS_PID])));
  if (tb[IFLA_NET_NS_FD])
    return get_net_ns_by_fd(static_cast<int>(nla_get_u32(tb[IFLA_NET_NS_FD])));
  return get_net(src_net);
}

const rtnl_af_ops *rtnl_af_lookup(int family) {
  rtnl_af_ops *ops;
  list_for_each_entry(ops, &rtnl_af_ops_list, list) {
    if (ops->family == family)
      return ops;
  }
  return nullptr;
}

void rtnl_af_register(rtnl_af_ops *ops) {
  rtnl_lock();
  list_add_tail_rcu(&ops->list, &rtnl_af_ops_list);
  rtnl_unlock();
}

void __rtnl_af_unregister(rtnl_af_ops *ops) { list_del_rcu(&ops->list); }

void rtnl_af_unregister(rtnl_af_ops *ops) {
  rtnl_lock();
  __rtnl_af_unregister(ops);
  rtnl_unlock();
  // Lets RCU readers still on the entry finish before the caller may free ops.
  synchronize_rcu();
}

// ---- Notification helpers ------------------------------------------------------------------------------------

int rtnetlink_send(skbuff *skb, net *, u32 pid, unsigned int group, int echo) {
  sock *rtnl = rtnl_kernel_sock;
  int err = 0;
  NETLINK_CB(skb).dst_group = group;
  // The broadcast and the unicast each consume a reference, so an echo needs a second one. Only
  // the unicast's result is returned.
  if (echo)
    skb_get(skb);
  netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
  if (echo)
    err = netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
  return err;
}

int rtnl_unicast(skbuff *skb, net *, u32 pid) { return nlmsg_unicast(rtnl_kernel_sock, skb, pid); }

void rtnl_notify(skbuff *skb, net *, u32 pid, u32 group, nlmsghdr *nlh, gfp_t flags) {
  int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
  nlmsg_notify(rtnl_kernel_sock, skb, pid, group, report, flags);
}

void rtnl_set_sk_err(net *, u32 group, int error) { netlink_set_err(rtnl_kernel_sock, 0, group, error); }

int rtnl_put_cacheinfo(skbuff *skb, dst_entry *dst, u32 id, long expires, u32 error) {
  struct {
    u32 rta_clntref, rta_lastuse;
    s32 rta_expires;
    u32 rta_error, rta_used, rta_id, rta_ts, rta_tsage;
  } ci = {};
  static_assert(sizeof(ci) == 32, "the cache information block");
  if (dst) {
    // The age is a 32-bit difference, and a value with the top bit set means lastuse lies ahead of
    // jiffies. With jiffies 100, lastuse 40 gives 60, while 105 gives 0xfffffffb and is reported
    // as 0.
    ci.rta_lastuse = static_cast<u32>(jiffies - dst->lastuse) < 0x80000000u ? static_cast<u32>(jiffies - dst->lastuse) : 0;
    ci.rta_used = static_cast<u32>(dst->__use);
    ci.rta_clntref = static_cast<u32>(atomic_read(&dst->__refcnt));
  }
  if (expires) {
    // The magnitude is capped at 0x7fffffff before the sign returns, so a large long cannot wrap
    // in the s32 field: 0x100000005 becomes 0x7fffffff, not 5.
    unsigned long clock = static_cast<unsigned long>(expires < 0 ? -expires : expires);
    clock = clock < 0x7fffffffu ? clock : 0x7fffffffu;
    ci.rta_expires = expires > 0 ? static_cast<s32>(clock) : -static_cast<s32>(clock);
  }
  ci.rta_error = error;
  ci.rta_id = id;
  return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

int rtnetlink_put_metrics(skbuff *skb, u32 *metrics) {
  nlattr *mx = nla_nest_start(skb, RTA_METRICS);
  if (!mx)
    return -ENOBUFS;
  for (int i = 0; i < RTAX_MAX; i++) {
    // Zero means unset. Metric i travels as attribute i + 1, because attribute 0 is not used.
    if (!metrics[i])
      continue;
    // Congestion control is stored as a key but sent by name; a key that has no name is skipped.
    if (i == RTAX_CC_ALGO - 1) {
      char name[16];
      if (!tcp_ca_get_name_by_key(metrics[i], name))
        continue;
      if (nla_put_string(skb, i + 1, name))
        goto nla_put_failure;
    } else if (i == RTAX_FEATURES - 1) {
      u32 user_features = metrics[i] & RTAX_FEATURE_MASK;
      if (!user_features)
        continue;
      if (nla_put_u32(skb, i + 1, user_features))
        goto nla_put_failure;
    } else if (nla_put_u32(skb, i + 1, metrics[i])) {
      goto nla_put_failure;
    }
  }
  // The nest's length is set only by nla_nest_end, so emptiness is told by the tail.
  if (skb_tail_pointer(skb) == reinterpret_cast<unsigned char *>(mx) + NLA_HDRLEN) {
    nla_nest_cancel(skb, mx);
    return 0;
  }
  return nla_nest_end(skb, mx);

nla_put_failure:
  nla_nest_cancel(skb, mx);
  return -EMSGSIZE;
}

// ---- The dispatcher ---------------------------------------------------------------------------------------------

namespace {

int rtnl_dump_all(skbuff *skb, netlink_callback *cb) {
  int s_idx = cb->family;
  int type = cb->nlh->nlmsg_type - RTM_BASE;
  int ret = 0;
  if (s_idx == 0)
    s_idx = 1;
  int idx;
  for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
    if (idx < s_idx || idx == PF_PACKET)
      continue;
    rtnl_link *tab = rcu_dereference(rtnl_msg_handlers[idx]);
    if (!tab)
      continue;
    rtnl_dumpit_func dumpit = tab[type].dumpit;
    if (!dumpit)
      continue;
    // The family being resumed keeps its cursors; a later one must start from zero, or it would
    // skip entries by the previous family's position.
    if (idx > s_idx) {
      memset(&cb->args[0], 0, sizeof(cb->args));
      cb->prev_seq = 0;
      cb->seq = 0;
    }
    ret = dumpit(skb, cb);
    // A family that wrote something returns non-zero and ends the round. It is called again next
    // time, and a result of 0 moves on to the next family.
    if (ret)
      break;
  }
  // After the last family idx is RTNL_FAMILY_MAX + 1, so the next round runs no dump and returns 0
  // to finish.
  cb->family = static_cast<u16>(idx);
  return skb->len ? static_cast<int>(skb->len) : ret;
}

int rtnetlink_rcv_msg(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  int type = nlh->nlmsg_type;
  if (type > RTM_MAX)
    return -EOPNOTSUPP;
  type -= RTM_BASE;
  // A message with no family byte is accepted and ignored.
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(rtgenmsg)))
    return 0;
  int family = static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family;
  // Types come in groups of four: new, delete, get, set. RTM_GETLINK is 18, so 18 - 16 = 2 and
  // kind is 2; RTM_DELADDR is 21, giving 5 and kind 1. Only get requests pass without
  // CAP_NET_ADMIN.
  int kind = type & 3;
  if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN))
    return -EPERM;
  if (family > RTNL_FAMILY_MAX)
    family = 0;
  rcu_read_lock();
  rtnl_link *tab = rcu_dereference(rtnl_msg_handlers[family]);
  if (!tab) {
    family = 0;
    tab = rcu_dereference(rtnl_msg_handlers[0]);
  }
  if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
    rtnl_dumpit_func dumpit = tab ? tab[type].dumpit : nullptr;
    // A family table without this dump falls back to family 0, where RTM_GETADDR, for one, reaches
    // rtnl_dump_all.
    if (!dumpit && family) {
      family = 0;
      tab = rcu_dereference(rtnl_msg_handlers[0]);
      dumpit = tab ? tab[type].dumpit : nullptr;
    }
    if (!dumpit) {
      rcu_read_unlock();
      return -EOPNOTSUPP;
    }
    u16 min_dump_alloc = 0;
    if (type == RTM_GETLINK - RTM_BASE)
      min_dump_alloc = rtnl_calcit(skb, nlh);
    // Counted before the RCU section ends, so rtnl_unregister_all sees the user through one wait
    // or the other.
    rtnl_msg_handlers_ref[family]++;
    rcu_read_unlock();
    netlink_dump_control c = {};
    c.dump = dumpit;
    c.min_dump_alloc = min_dump_alloc;
    int err = netlink_dump_start(rtnl_kernel_sock, skb, nlh, &c);
    rtnl_msg_handlers_ref[family]--;
    return err;
  }
  rtnl_doit_func doit = tab ? tab[type].doit : nullptr;
  if (!doit && family) {
    family = 0;
    tab = rcu_dereference(rtnl_msg_handlers[0]);
    doit = tab ? tab[type].doit : nullptr;
  }
  if (!doit) {
    rcu_read_unlock();
    return -EOPNOTSUPP;
  }
  if (tab[type].flags & RTNL_FLAG_DOIT_UNLOCKED) {
    rtnl_msg_handlers_ref[family]++;
    rcu_read_unlock();
    int err = doit(skb, nlh, extack);
    rtnl_msg_handlers_ref[family]--;
    return err;
  }
  // rtnl_lock may sleep, which an RCU read section does not allow, so the section ends first.
  rcu_read_unlock();
  rtnl_lock();
  // The table may have changed while the mutex was taken.
  tab = rtnl_msg_handlers[family];
  int err = -EOPNOTSUPP;
  if (tab && tab[type].doit)
    err = tab[type].doit(skb, nlh, extack);
  rtnl_unlock();
  return err;
}

void rtnetlink_rcv(skbuff *skb) { netlink_rcv_skb(skb, rtnetlink_rcv_msg); }

int rtnetlink_bind(net *, int group) {
  switch (group) {
  // NL_CFG_F_NONROOT_RECV lets unprivileged sockets join groups; these two still need
  // CAP_NET_ADMIN.
  case RTNLGRP_IPV4_MROUTE_R:
  case RTNLGRP_IPV6_MROUTE_R:
    if (!ns_capable(&init_user_ns, CAP_NET_ADMIN))
      return -EPERM;
    break;
  }
  return 0;
}

int rtnetlink_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  u32 ev;
  switch (event) {
  case NETDEV_REBOOT:
    ev = IFLA_EVENT_REBOOT;
    break;
  case NETDEV_FEAT_CHANGE:
    ev = IFLA_EVENT_FEATURES;
    break;
  case NETDEV_BONDING_FAILOVER:
    ev = IFLA_EVENT_BONDING_FAILOVER;
    break;
  case NETDEV_NOTIFY_PEERS:
    ev = IFLA_EVENT_NOTIFY_PEERS;
    break;
  case NETDEV_RESEND_IGMP:
    ev = IFLA_EVENT_IGMP_RESEND;
    break;
  case NETDEV_CHANGEINFODATA:
    ev = IFLA_EVENT_BONDING_OPTIONS;
    break;
  case NETDEV_CHANGEMTU:
  case NETDEV_CHANGEADDR:
  case NETDEV_CHANGENAME:
  case NETDEV_POST_TYPE_CHANGE:
  case NETDEV_CHANGEUPPER:
  case NETDEV_CHANGE_TX_QUEUE_LEN:
    ev = IFLA_EVENT_NONE;
    break;
  default:
    return NOTIFY_DONE;
  }
  rtmsg_ifinfo_event(RTM_NEWLINK, dev, 0, ev, GFP_KERNEL);
  return NOTIFY_DONE;
}

notifier_block rtnetlink_dev_notifier = {rtnetlink_event, nullptr, 0};

}  // namespace

int rtnetlink_init() {
  for (int &ref : rtnl_msg_handlers_ref)
    ref = 1;
  netlink_kernel_cfg cfg = {};
  cfg.groups = RTNLGRP_MAX;
  cfg.input = rtnetlink_rcv;
  // Dumps then run under the rtnl mutex, which the device walks in the dump handlers rely on.
  cfg.cb_mutex = rtnl_mutex_ptr();
  cfg.flags = NL_CFG_F_NONROOT_RECV;
  cfg.bind = rtnetlink_bind;
  rtnl_kernel_sock = netlink_kernel_create(&init_net, NETLINK_ROUTE, &cfg);
  if (!rtnl_kernel_sock)
    panic("rtnetlink_init: cannot initialize rtnetlink\n");
  // Registered after the socket exists, as the events it handles are sent through it.
  register_netdevice_notifier(&rtnetlink_dev_notifier);

  rtnl_register(AF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, 0);
  rtnl_register(AF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, 0);
  rtnl_register(AF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, 0);
  rtnl_register(AF_UNSPEC, RTM_GETNETCONF, nullptr, rtnl_dump_all, 0);
  rtnl_fdb_stats_register();
  rtnl_net_register_nsid();
  return 0;
}

}  // namespace zavik
