// Per-device IPv4 configuration as user space sees it: the directories of
// /proc/sys/net/ipv4/conf ("all", "default" and one per device) with their
// handlers and the propagation from "default", ip_forward, the netconf
// messages and notifications, and the IPv4 entry of link messages.
#include <zavik/inetdevice.h>
#include <net/ip_fib.h>

#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

#include <net/arp.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/sysctl_net.h>

#include "inet_conf.h"

namespace zavik {

namespace {

// ---- Netconf ----------------------------------------------------------------------------------------

int netconf_msgsize(int type) {
  int size = NLMSG_ALIGN(sizeof(netconfmsg)) + nla_total_size(4);
  bool all = type == NETCONFA_ALL;
  if (all || type == NETCONFA_FORWARDING)
    size += nla_total_size(4);
  if (all || type == NETCONFA_RP_FILTER)
    size += nla_total_size(4);
  if (all || type == NETCONFA_MC_FORWARDING)
    size += nla_total_size(4);
  if (all || type == NETCONFA_PROXY_NEIGH)
    size += nla_total_size(4);
  if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
    size += nla_total_size(4);
  return size;
}

int netconf_fill_devconf(skbuff *skb, int ifindex, const ipv4_devconf *devconf, u32 portid, u32 seq, int event,
                         unsigned int flags, int type) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  bool all = type == NETCONFA_ALL;
  static_cast<netconfmsg *>(nlmsg_data(nlh))->ncm_family = 2;
  if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) < 0)
    goto nla_put_failure;
  if (!devconf)
    goto out;
  if ((all || type == NETCONFA_FORWARDING) &&
      nla_put_s32(skb, NETCONFA_FORWARDING, ipv4_devconf_get(devconf, IPV4_DEVCONF_FORWARDING)) < 0)
    goto nla_put_failure;
  if ((all || type == NETCONFA_RP_FILTER) &&
      nla_put_s32(skb, NETCONFA_RP_FILTER, ipv4_devconf_get(devconf, IPV4_DEVCONF_RP_FILTER)) < 0)
    goto nla_put_failure;
  if ((all || type == NETCONFA_MC_FORWARDING) &&
      nla_put_s32(skb, NETCONFA_MC_FORWARDING, ipv4_devconf_get(devconf, IPV4_DEVCONF_MC_FORWARDING)) < 0)
    goto nla_put_failure;
  if ((all || type == NETCONFA_PROXY_NEIGH) &&
      nla_put_s32(skb, NETCONFA_PROXY_NEIGH, ipv4_devconf_get(devconf, IPV4_DEVCONF_PROXY_ARP)) < 0)
    goto nla_put_failure;
  if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
      nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
                  ipv4_devconf_get(devconf, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN)) < 0)
    goto nla_put_failure;
out:
  nlmsg_end(skb, nlh);
  return 0;

nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

const nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
    {}, {NLA_UNSPEC, 4, nullptr}, {NLA_UNSPEC, 4, nullptr}, {NLA_UNSPEC, 4, nullptr}, {},
    {NLA_UNSPEC, 4, nullptr}, {NLA_UNSPEC, 4, nullptr}, {},
};

int inet_netconf_get_devconf(skbuff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(in_skb->sk);
  nlattr *tb[NETCONFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy, extack);
  if (err < 0)
    return err;
  if (!tb[NETCONFA_IFINDEX])
    return -EINVAL;
  int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
  ipv4_devconf *devconf;
  switch (ifindex) {
    case NETCONFA_IFINDEX_ALL:
      devconf = &ipv4_devconf_all;
      break;
    case NETCONFA_IFINDEX_DEFAULT:
      devconf = &ipv4_devconf_dflt;
      break;
    default: {
      net_device *dev = __dev_get_by_index(n, ifindex);
      in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
      if (!in_dev)
        return -EINVAL;
      devconf = &in_dev->cnf;
      break;
    }
  }
  skbuff *skb = nlmsg_new(static_cast<size_t>(netconf_msgsize(NETCONFA_ALL)), GFP_KERNEL);
  if (!skb)
    return -ENOBUFS;
  err = netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0,
                             NETCONFA_ALL);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
}

int inet_netconf_dump_devconf(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  int s_h = static_cast<int>(cb->args[0]);
  int s_idx = static_cast<int>(cb->args[1]);
  int h, idx = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    cb->seq = n->dev_base_seq ^ inet_addr_genid;
    net_device *dev;
    hlist_for_each_entry(dev, &n->dev_index_head[h], index_hlist) {
      if (idx < s_idx)
        goto cont;
      {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev)
          goto cont;
        if (netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf, portid, seq, RTM_NEWNETCONF, NLM_F_MULTI,
                                 NETCONFA_ALL) < 0)
          goto done;
        nl_dump_check_consistent(cb, nlmsg_hdr(skb));
      }
    cont:
      idx++;
    }
  }
  if (h == NETDEV_HASHENTRIES) {
    if (netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, &ipv4_devconf_all, portid, seq, RTM_NEWNETCONF,
                             NLM_F_MULTI, NETCONFA_ALL) < 0)
      goto done;
    h++;
  }
  if (h == NETDEV_HASHENTRIES + 1) {
    if (netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, &ipv4_devconf_dflt, portid, seq, RTM_NEWNETCONF,
                             NLM_F_MULTI, NETCONFA_ALL) < 0)
      goto done;
    h++;
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  return static_cast<int>(skb->len);
}

// ---- Sysctl directories -----------------------------------------------------------------------------

// The index a record's messages carry.
int devconf_ifindex(const ipv4_devconf *cnf) {
  if (cnf == &ipv4_devconf_dflt)
    return NETCONFA_IFINDEX_DEFAULT;
  if (cnf == &ipv4_devconf_all)
    return NETCONFA_IFINDEX_ALL;
  return container_of(const_cast<ipv4_devconf *>(cnf), in_device, cnf)->dev->ifindex;
}

// Every device whose option was never set follows "default".
void devinet_copy_dflt_conf(net *n, int i) {
  net_device *dev;
  rcu_read_guard rcu;
  for_each_netdev_rcu(n, dev) {
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev && !(in_dev->cnf.state & (1u << i)))
      in_dev->cnf.data[i] = ipv4_devconf_dflt.data[i];
  }
}

int entry_option(const sysctl_table *ctl) {
  auto *cnf = static_cast<ipv4_devconf *>(ctl->extra1);
  return static_cast<int>(static_cast<int *>(ctl->data) - cnf->data) + 1;
}

int devinet_conf_proc(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int old_value = *static_cast<int *>(ctl->data);
  int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
  int new_value = *static_cast<int *>(ctl->data);
  if (!write)
    return ret;
  auto *cnf = static_cast<ipv4_devconf *>(ctl->extra1);
  auto *n = static_cast<net *>(ctl->extra2);
  int opt = entry_option(ctl);
  cnf->state |= 1u << (opt - 1);
  if (cnf == &ipv4_devconf_dflt)
    devinet_copy_dflt_conf(n, opt - 1);
  // Routes resolved while local sources were accepted must not stay.
  if (opt == IPV4_DEVCONF_ACCEPT_LOCAL && old_value && !new_value)
    rt_cache_flush(n);
  if (opt == IPV4_DEVCONF_RP_FILTER && new_value != old_value)
    inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_RP_FILTER, devconf_ifindex(cnf), cnf);
  if (opt == IPV4_DEVCONF_PROXY_ARP && new_value != old_value)
    inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, devconf_ifindex(cnf), cnf);
  if (opt == IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN && new_value != old_value)
    inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, devconf_ifindex(cnf),
                                cnf);
  return ret;
}

// Turns forwarding of "all", "default" and every device to "all"'s value.
void inet_forward_change(net *n) {
  int on = ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_FORWARDING);
  ipv4_devconf_all.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !on;
  ipv4_devconf_dflt.data[IPV4_DEVCONF_FORWARDING - 1] = on;
  inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, &ipv4_devconf_all);
  inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                              &ipv4_devconf_dflt);
  net_device *dev;
  for_each_netdev(n, dev) {
    if (on)
      dev_disable_lro(dev);
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
      ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_FORWARDING, on);
      inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
    }
  }
}

int devinet_sysctl_forward(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int *valp = static_cast<int *>(ctl->data);
  int val = *valp;
  loff_t pos = *ppos;
  int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
  if (!write || *valp == val)
    return ret;
  auto *n = static_cast<net *>(ctl->extra2);
  auto *cnf = static_cast<ipv4_devconf *>(ctl->extra1);
  if (cnf == &ipv4_devconf_dflt) {
    inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
    return ret;
  }
  if (!rtnl_trylock()) {
    // Put the value and the position back and go round again.
    *valp = val;
    *ppos = pos;
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTSYS;
  }
  if (cnf == &ipv4_devconf_all) {
    inet_forward_change(n);
  } else {
    in_device *idev = container_of(cnf, in_device, cnf);
    if (*valp)
      dev_disable_lro(idev->dev);
    inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_FORWARDING, idev->dev->ifindex, cnf);
  }
  rtnl_unlock();
  rt_cache_flush(n);
  return ret;
}

int ipv4_doint_and_flush(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int *valp = static_cast<int *>(ctl->data);
  int val = *valp;
  int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
  if (write && *valp != val)
    rt_cache_flush(static_cast<net *>(ctl->extra2));
  return ret;
}

struct devinet_option {
  int opt;
  const char *name;
  u16 mode;
  proc_handler *handler;
};

// The directory's entries, in directory order.
const devinet_option devinet_options[IPV4_DEVCONF_MAX] = {
    {IPV4_DEVCONF_FORWARDING, "forwarding", 0644, devinet_sysctl_forward},
    {IPV4_DEVCONF_MC_FORWARDING, "mc_forwarding", 0444, devinet_conf_proc},
    {IPV4_DEVCONF_ACCEPT_REDIRECTS, "accept_redirects", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_SECURE_REDIRECTS, "secure_redirects", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_SHARED_MEDIA, "shared_media", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_RP_FILTER, "rp_filter", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_SEND_REDIRECTS, "send_redirects", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, "accept_source_route", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_ACCEPT_LOCAL, "accept_local", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_SRC_VMARK, "src_valid_mark", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_PROXY_ARP, "proxy_arp", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_MEDIUM_ID, "medium_id", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_BOOTP_RELAY, "bootp_relay", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_LOG_MARTIANS, "log_martians", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_TAG, "tag", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_ARPFILTER, "arp_filter", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_ARP_ANNOUNCE, "arp_announce", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_ARP_IGNORE, "arp_ignore", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_ARP_ACCEPT, "arp_accept", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_ARP_NOTIFY, "arp_notify", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_PROXY_ARP_PVLAN, "proxy_arp_pvlan", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_FORCE_IGMP_VERSION, "force_igmp_version", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, "igmpv2_unsolicited_report_interval", 0644,
     devinet_conf_proc},
    {IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, "igmpv3_unsolicited_report_interval", 0644,
     devinet_conf_proc},
    {IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN, "ignore_routes_with_linkdown", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_DROP_GRATUITOUS_ARP, "drop_gratuitous_arp", 0644, devinet_conf_proc},
    {IPV4_DEVCONF_NOXFRM, "disable_xfrm", 0644, ipv4_doint_and_flush},
    {IPV4_DEVCONF_NOPOLICY, "disable_policy", 0644, ipv4_doint_and_flush},
    {IPV4_DEVCONF_PROMOTE_SECONDARIES, "promote_secondaries", 0644, ipv4_doint_and_flush},
    {IPV4_DEVCONF_ROUTE_LOCALNET, "route_localnet", 0644, ipv4_doint_and_flush},
    {IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, "drop_unicast_in_l2_multicast", 0644, ipv4_doint_and_flush},
};

struct devinet_sysctl_table {
  ctl_table_header *sysctl_header;
  sysctl_table devinet_vars[IPV4_DEVCONF_MAX + 1];
};

int __devinet_sysctl_register(net *n, const char *dev_name, int ifindex, ipv4_devconf *p) {
  auto *t = static_cast<devinet_sysctl_table *>(kzalloc(sizeof(devinet_sysctl_table), GFP_KERNEL));
  if (!t)
    return -ENOBUFS;
  for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
    sysctl_table &e = t->devinet_vars[i];
    e.procname = devinet_options[i].name;
    e.data = &p->data[devinet_options[i].opt - 1];
    e.maxlen = sizeof(int);
    e.mode = devinet_options[i].mode;
    e.proc_handler = devinet_options[i].handler;
    e.extra1 = p;
    e.extra2 = n;
  }
  char path[31];
  snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
  t->sysctl_header = register_net_sysctl(n, path, t->devinet_vars);
  if (!t->sysctl_header) {
    kfree(t);
    return -ENOBUFS;
  }
  p->sysctl = t;
  inet_netconf_notify_devconf(n, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
  return 0;
}

void __devinet_sysctl_unregister(net *n, ipv4_devconf *cnf, int ifindex) {
  auto *t = static_cast<devinet_sysctl_table *>(cnf->sysctl);
  if (t) {
    cnf->sysctl = nullptr;
    unregister_net_sysctl_table(t->sysctl_header);
    kfree(t);
  }
  inet_netconf_notify_devconf(n, RTM_DELNETCONF, 0, ifindex, nullptr);
}

ctl_table_header *ip_forward_header;

// ip_forward: "all"'s forwarding under another name.
sysctl_table ctl_forward_entry[] = {
    {"ip_forward", &ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1], sizeof(int), 0644, nullptr,
     devinet_sysctl_forward, nullptr, &ipv4_devconf_all, &init_net},
    {},
};

int devinet_init_net(net *n) {
  int err = __devinet_sysctl_register(n, "all", NETCONFA_IFINDEX_ALL, &ipv4_devconf_all);
  if (err < 0)
    return err;
  err = __devinet_sysctl_register(n, "default", NETCONFA_IFINDEX_DEFAULT, &ipv4_devconf_dflt);
  if (err < 0)
    goto err_reg_dflt;
  ip_forward_header = register_net_sysctl(n, "net/ipv4", ctl_forward_entry);
  if (!ip_forward_header) {
    err = -ENOMEM;
    goto err_reg_ctl;
  }
  return 0;

err_reg_ctl:
  __devinet_sysctl_unregister(n, &ipv4_devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
err_reg_dflt:
  __devinet_sysctl_unregister(n, &ipv4_devconf_all, NETCONFA_IFINDEX_ALL);
  return err;
}

// ---- The IPv4 entry of link messages ----------------------------------------------------------------

size_t inet_get_link_af_size(const net_device *dev, u32) {
  if (!__in_dev_get_rcu(dev))
    return 0;
  return static_cast<size_t>(nla_total_size(IPV4_DEVCONF_MAX * 4));
}

int inet_fill_link_af(skbuff *skb, const net_device *dev, u32) {
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev)
    return -ENODATA;
  nlattr *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
  if (!nla)
    return -EMSGSIZE;
  auto *out = static_cast<u32 *>(nla_data(nla));
  for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
    out[i] = static_cast<u32>(in_dev->cnf.data[i]);
  return 0;
}

const nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {{}, {NLA_NESTED, 0, nullptr}};

int inet_validate_link_af(const net_device *dev, const nlattr *nla) {
  if (dev && !__in_dev_get_rtnl(dev))
    return -EAFNOSUPPORT;
  nlattr *tb[IFLA_INET_MAX + 1];
  int err = nla_parse(tb, IFLA_INET_MAX, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), inet_af_policy, nullptr);
  if (err < 0)
    return err;
  if (tb[IFLA_INET_CONF]) {
    const nlattr *a;
    int rem;
    nla_for_each_attr(a, static_cast<const nlattr *>(nla_data(tb[IFLA_INET_CONF])), nla_len(tb[IFLA_INET_CONF]),
                      rem) {
      int cfgid = nla_type(a);
      if (nla_len(a) < 4)
        return -EINVAL;
      if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
        return -EINVAL;
    }
  }
  return 0;
}

int inet_set_link_af(net_device *dev, const nlattr *nla) {
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev)
    return -EAFNOSUPPORT;
  nlattr *tb[IFLA_INET_MAX + 1];
  if (nla_parse(tb, IFLA_INET_MAX, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), nullptr, nullptr) < 0)
    BUG();
  if (tb[IFLA_INET_CONF]) {
    const nlattr *a;
    int rem;
    nla_for_each_attr(a, static_cast<const nlattr *>(nla_data(tb[IFLA_INET_CONF])), nla_len(tb[IFLA_INET_CONF]),
                      rem) {
      ipv4_devconf_set(&in_dev->cnf, nla_type(a), static_cast<int>(nla_get_u32(a)));
    }
  }
  return 0;
}

rtnl_af_ops inet_af_ops = {
    .list = {},
    .family = 2,
    .fill_link_af = inet_fill_link_af,
    .get_link_af_size = inet_get_link_af_size,
    .validate_link_af = inet_validate_link_af,
    .set_link_af = inet_set_link_af,
    .fill_stats_af = nullptr,
    .get_stats_af_size = nullptr,
};

}  // namespace

unsigned int inet_addr_genid;

void inet_netconf_notify_devconf(net *n, int event, int type, int ifindex, ipv4_devconf *devconf) {
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(static_cast<size_t>(netconf_msgsize(type)), GFP_KERNEL);
  if (skb) {
    err = netconf_fill_devconf(skb, ifindex, devconf, 0, 0, event, 0, type);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
      return;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_IPV4_NETCONF, err);
}

int devinet_sysctl_register(in_device *idev) {
  if (!strcmp(idev->dev->name, "default") || !strcmp(idev->dev->name, "all"))
    return -EINVAL;
  int err = neigh_sysctl_register(idev->dev, idev->arp_parms, nullptr);
  if (err)
    return err;
  err = __devinet_sysctl_register(dev_net(idev->dev), idev->dev->name, idev->dev->ifindex, &idev->cnf);
  if (err)
    neigh_sysctl_unregister(idev->arp_parms);
  return err;
}

void devinet_sysctl_unregister(in_device *idev) {
  net_device *dev = idev->dev;
  __devinet_sysctl_unregister(dev_net(dev), &idev->cnf, dev->ifindex);
  neigh_sysctl_unregister(idev->arp_parms);
}

int inet_conf_init() {
  rtnl_lock();
  int err = devinet_init_net(&init_net);
  if (err)
    panic("IPv4: cannot register the configuration directories\n");
  // The ARP table's own parameters; devices get theirs with their directories.
  if (neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr))
    printk(KERN_WARNING "IPv4: cannot register the ARP parameters\n");
  devinet_conf = &inet_conf_ops;
  net_device *dev;
  for_each_netdev(&init_net, dev) {
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (in_dev && devinet_sysctl_register(in_dev))
      printk(KERN_WARNING "IPv4: cannot register the configuration of %s\n", dev->name);
  }
  rtnl_unlock();
  rtnl_af_register(&inet_af_ops);
  rtnl_register(2, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf, 0);
  inet_addr_netlink_init();
  return 0;
}

}  // namespace zavik
