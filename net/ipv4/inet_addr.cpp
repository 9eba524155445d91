// IPv4 addresses as user space sees them: the address messages (add,
// delete, dump) and their notifications, the classic address ioctls and the
// IPv4 part of the interface list.
#include <zavik/inetdevice.h>

#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include <net/igmp.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

#include "inet_conf.h"

namespace zavik {

namespace {

__be32 nla_get_in_addr(const nlattr *nla) { return nla_get_u32(nla); }

constexpr size_t inet_nlmsg_size() {
  return NLMSG_ALIGN(sizeof(ifaddrmsg)) + nla_total_size(4) + nla_total_size(4) + nla_total_size(4) +
         nla_total_size(IFNAMSIZ) + nla_total_size(4) + nla_total_size(sizeof(ifa_cacheinfo));
}

// Hundredths of a second since boot.
u32 cstamp_delta(unsigned long cstamp) { return static_cast<u32>((cstamp - INITIAL_JIFFIES) * 100 / HZ); }

int inet_fill_ifaddr(skbuff *skb, in_ifaddr *ifa, u32 portid, u32 seq, int event, unsigned int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
  ifm->ifa_family = AF_INET;
  ifm->ifa_prefixlen = ifa->ifa_prefixlen;
  ifm->ifa_flags = static_cast<u8>(ifa->ifa_flags);
  ifm->ifa_scope = ifa->ifa_scope;
  ifm->ifa_index = static_cast<u32>(ifa->ifa_dev->dev->ifindex);

  u32 preferred, valid;
  if (!(ifa->ifa_flags & IFA_F_PERMANENT)) {
    preferred = ifa->ifa_preferred_lft;
    valid = ifa->ifa_valid_lft;
    if (preferred != INFINITY_LIFE_TIME) {
      u32 tval = static_cast<u32>((jiffies - ifa->ifa_tstamp) / HZ);
      preferred = preferred > tval ? preferred - tval : 0;
      if (valid != INFINITY_LIFE_TIME)
        valid = valid > tval ? valid - tval : 0;
    }
  } else {
    preferred = INFINITY_LIFE_TIME;
    valid = INFINITY_LIFE_TIME;
  }
  ifa_cacheinfo ci = {preferred, valid, cstamp_delta(ifa->ifa_cstamp), cstamp_delta(ifa->ifa_tstamp)};
  if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
      (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
      (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
      (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
      nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Every address change comes through here.
void rtmsg_ifa_send(int event, in_ifaddr *ifa, nlmsghdr *nlh, u32 portid) {
  inet_addr_genid++;
  net *n = dev_net(ifa->ifa_dev->dev);
  u32 seq = nlh ? nlh->nlmsg_seq : 0;
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
  if (skb) {
    err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
    if (err >= 0) {
      rtnl_notify(skb, n, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
      return;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_IPV4_IFADDR, err);
}

const nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    {},
    {NLA_U32, 0, nullptr},               // ADDRESS
    {NLA_U32, 0, nullptr},               // LOCAL
    {NLA_STRING, IFNAMSIZ - 1, nullptr}, // LABEL
    {NLA_U32, 0, nullptr},               // BROADCAST
    {},
    {NLA_UNSPEC, sizeof(ifa_cacheinfo), nullptr},  // CACHEINFO
    {},
    {NLA_U32, 0, nullptr},  // FLAGS
};

// The device's address of the same prefix and local address, or NULL.
in_ifaddr *find_matching_ifa(in_ifaddr *ifa) {
  if (!ifa->ifa_local)
    return nullptr;
  for (in_ifaddr *ifa1 = ifa->ifa_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next)
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
        ifa1->ifa_local == ifa->ifa_local)
      return ifa1;
  return nullptr;
}

// Joins or leaves the group of an IFA_F_MCAUTOJOIN address on its device
// through the namespace's auto-join socket.
int ip_mc_autojoin_config(net *n, bool join, const in_ifaddr *ifa) {
  ASSERT_RTNL();
  sock *sk = n->ipv4.mc_autojoin_sk;
  if (!sk)
    return -ENOMEM;
  ip_mreqn mreq = {ifa->ifa_address, 0, ifa->ifa_dev->dev->ifindex};
  sock_lock_guard owner(sk);
  int ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
  return ret;
}

int inet_rtm_newaddr(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  ASSERT_RTNL();
  nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy, extack);
  if (err < 0)
    return err;
  auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
  if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
    return -EINVAL;
  net_device *dev = __dev_get_by_index(n, static_cast<int>(ifm->ifa_index));
  if (!dev)
    return -ENODEV;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev)
    return -ENOBUFS;
  in_ifaddr *ifa = inet_alloc_ifa();
  if (!ifa)
    return -ENOBUFS;
  // A configured address pins every option of the device.
  ipv4_devconf_setall(in_dev);
  in_dev_hold(in_dev);
  if (!tb[IFA_ADDRESS])
    tb[IFA_ADDRESS] = tb[IFA_LOCAL];
  INIT_HLIST_NODE(&ifa->hash);
  ifa->ifa_prefixlen = ifm->ifa_prefixlen;
  ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
  ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
  ifa->ifa_scope = ifm->ifa_scope;
  ifa->ifa_dev = in_dev;
  ifa->ifa_local = nla_get_in_addr(tb[IFA_LOCAL]);
  ifa->ifa_address = nla_get_in_addr(tb[IFA_ADDRESS]);
  if (tb[IFA_BROADCAST])
    ifa->ifa_broadcast = nla_get_in_addr(tb[IFA_BROADCAST]);
  if (tb[IFA_LABEL])
    nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
  else
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);

  u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
  if (tb[IFA_CACHEINFO]) {
    ifa_cacheinfo ci;
    memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
    if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
      inet_free_ifa(ifa);
      return -EINVAL;
    }
    valid_lft = ci.ifa_valid;
    prefered_lft = ci.ifa_prefered;
  }

  u32 portid = NETLINK_CB(skb).portid;
  in_ifaddr *ifa_existing = find_matching_ifa(ifa);
  if (!ifa_existing) {
    set_ifa_lifetime(ifa, valid_lft, prefered_lft);
    if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
      int ret = ip_mc_autojoin_config(n, true, ifa);
      if (ret < 0) {
        inet_free_ifa(ifa);
        return ret;
      }
    }
    return __inet_insert_ifa(ifa, nlh, portid, extack);
  }
  inet_free_ifa(ifa);
  if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
    return -EEXIST;
  set_ifa_lifetime(ifa_existing, valid_lft, prefered_lft);
  cancel_delayed_work(&check_lifetime_work);
  queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
  rtmsg_ifa_send(RTM_NEWADDR, ifa_existing, nlh, portid);
  return 0;
}

int inet_rtm_deladdr(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  ASSERT_RTNL();
  nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy, extack);
  if (err < 0)
    return err;
  auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
  in_device *in_dev = inetdev_by_index(n, static_cast<int>(ifm->ifa_index));
  if (!in_dev)
    return -ENODEV;
  in_ifaddr **ifap;
  in_ifaddr *ifa;
  for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
    if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_in_addr(tb[IFA_LOCAL]))
      continue;
    if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
      continue;
    if (tb[IFA_ADDRESS] &&
        (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_in_addr(tb[IFA_ADDRESS]), ifa)))
      continue;
    if (ipv4_is_multicast(ifa->ifa_address))
      (void)ip_mc_autojoin_config(n, false, ifa);
    __inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
    return 0;
  }
  return -EADDRNOTAVAIL;
}

int inet_dump_ifaddr(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  int s_h = static_cast<int>(cb->args[0]);
  int s_idx = static_cast<int>(cb->args[1]);
  int s_ip_idx = static_cast<int>(cb->args[2]);
  int h, idx = 0, ip_idx = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    cb->seq = n->dev_base_seq ^ inet_addr_genid;
    net_device *dev;
    hlist_for_each_entry(dev, &n->dev_index_head[h], index_hlist) {
      if (idx < s_idx)
        goto cont;
      if (h > s_h || idx > s_idx)
        s_ip_idx = 0;
      {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev)
          goto cont;
        ip_idx = 0;
        for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
          if (ip_idx < s_ip_idx)
            continue;
          auto *msg = reinterpret_cast<nlmsghdr *>(skb_tail_pointer(skb));
          if (inet_fill_ifaddr(skb, ifa, portid, seq, RTM_NEWADDR, NLM_F_MULTI) < 0)
            goto done;
          nl_dump_check_consistent(cb, msg);
        }
      }
    cont:
      idx++;
    }
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  cb->args[2] = ip_idx;
  return static_cast<int>(skb->len);
}

// ---- Address ioctls ----------------------------------------------------------------------------------

// The interface request as these commands use it.
struct inet_ifreq {
  char ifr_name[IFNAMSIZ];
  union {
    sockaddr_in sin;
    u16 flags;
  };
};
static_assert(sizeof(inet_ifreq) == 32, "the interface request");

// A netmask is a run of leading one bits.
bool bad_mask(__be32 mask) {
  u32 hmask = ~be32_to_cpu(mask);
  return (hmask & (hmask + 1)) != 0;
}

int inet_mask_len(__be32 mask) {
  u32 hmask = be32_to_cpu(mask);
  return hmask ? 32 - __builtin_ctz(hmask) : 0;
}

// Attaches an address to the device's IPv4 state and inserts it.
int inet_set_ifa(net_device *dev, in_ifaddr *ifa) {
  in_device *in_dev = __in_dev_get_rtnl(dev);
  ASSERT_RTNL();
  if (!in_dev) {
    inet_free_ifa(ifa);
    return -ENOBUFS;
  }
  ipv4_devconf_setall(in_dev);
  if (ifa->ifa_dev != in_dev) {
    WARN_ON(ifa->ifa_dev);
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
  }
  if (ipv4_is_loopback(ifa->ifa_local))
    ifa->ifa_scope = RT_SCOPE_HOST;
  return inet_insert_ifa(ifa);
}

}  // namespace

int devinet_ioctl(net *n, unsigned int cmd, void __user *arg) {
  inet_ifreq ifr;
  if (copy_from_user(&ifr, arg, sizeof(ifr)))
    return -EFAULT;
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  sockaddr_in sin_orig = ifr.sin;
  sockaddr_in *sin = &ifr.sin;
  char *colon = strchr(ifr.ifr_name, ':');
  if (colon)
    *colon = 0;
  dev_load(n, ifr.ifr_name);

  bool tryaddrmatch = false;
  switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
      tryaddrmatch = sin_orig.sin_family == AF_INET;
      memset(sin, 0, sizeof(*sin));
      sin->sin_family = AF_INET;
      break;
    case SIOCSIFFLAGS:
      if (!capable(CAP_NET_ADMIN))
        return -EPERM;
      break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
      if (!capable(CAP_NET_ADMIN))
        return -EPERM;
      if (sin->sin_family != AF_INET)
        return -EINVAL;
      break;
    default:
      return -EINVAL;
  }

  rtnl_lock();
  int ret = -ENODEV;
  in_ifaddr **ifap = nullptr;
  in_ifaddr *ifa = nullptr;
  in_device *in_dev;
  net_device *dev = __dev_get_by_name(n, ifr.ifr_name);
  if (!dev)
    goto done;
  if (colon)
    *colon = ':';
  in_dev = __in_dev_get_rtnl(dev);
  if (in_dev) {
    if (tryaddrmatch) {
      for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
        if (!strcmp(ifr.ifr_name, ifa->ifa_label) && sin_orig.sin_addr == ifa->ifa_local)
          break;
    }
    if (!ifa) {
      for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
        if (!strcmp(ifr.ifr_name, ifa->ifa_label))
          break;
    }
  }
  ret = -EADDRNOTAVAIL;
  if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
    goto done;

  switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
      sin->sin_addr = cmd == SIOCGIFADDR      ? ifa->ifa_local
                      : cmd == SIOCGIFBRDADDR ? ifa->ifa_broadcast
                      : cmd == SIOCGIFDSTADDR ? ifa->ifa_address
                                              : ifa->ifa_mask;
      ret = 0;
      break;
    case SIOCSIFFLAGS:
      if (colon) {
        ret = -EADDRNOTAVAIL;
        if (!ifa)
          break;
        ret = 0;
        if (!(ifr.flags & IFF_UP))
          inet_del_ifa(in_dev, ifap, 1);
        break;
      }
      ret = dev_change_flags(dev, ifr.flags);
      break;
    case SIOCSIFADDR:
      ret = -EINVAL;
      if (inet_abc_len(sin->sin_addr) < 0)
        break;
      if (!ifa) {
        ret = -ENOBUFS;
        ifa = inet_alloc_ifa();
        if (!ifa)
          break;
        INIT_HLIST_NODE(&ifa->hash);
        memcpy(ifa->ifa_label, colon ? ifr.ifr_name : dev->name, IFNAMSIZ);
      } else {
        ret = 0;
        if (ifa->ifa_local == sin->sin_addr)
          break;
        inet_del_ifa(in_dev, ifap, 0);
        ifa->ifa_broadcast = 0;
        ifa->ifa_scope = 0;
      }
      ifa->ifa_address = ifa->ifa_local = sin->sin_addr;
      if (!(dev->flags & IFF_POINTOPOINT)) {
        ifa->ifa_prefixlen = static_cast<u8>(inet_abc_len(ifa->ifa_address));
        ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
        if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
          ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
      } else {
        ifa->ifa_prefixlen = 32;
        ifa->ifa_mask = inet_make_mask(32);
      }
      set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
      ret = inet_set_ifa(dev, ifa);
      break;
    // The three below take the address out and put it back changed; a refused
    // re-insertion has lost the address, and the caller hears of it.
    case SIOCSIFBRDADDR:
      ret = 0;
      if (ifa->ifa_broadcast != sin->sin_addr) {
        inet_del_ifa(in_dev, ifap, 0);
        ifa->ifa_broadcast = sin->sin_addr;
        ret = inet_insert_ifa(ifa);
      }
      break;
    case SIOCSIFDSTADDR:
      ret = 0;
      if (ifa->ifa_address == sin->sin_addr)
        break;
      ret = -EINVAL;
      if (inet_abc_len(sin->sin_addr) < 0)
        break;
      inet_del_ifa(in_dev, ifap, 0);
      ifa->ifa_address = sin->sin_addr;
      ret = inet_insert_ifa(ifa);
      break;
    case SIOCSIFNETMASK:
      ret = -EINVAL;
      if (bad_mask(sin->sin_addr))
        break;
      ret = 0;
      if (ifa->ifa_mask != sin->sin_addr) {
        __be32 old_mask = ifa->ifa_mask;
        inet_del_ifa(in_dev, ifap, 0);
        ifa->ifa_mask = sin->sin_addr;
        ifa->ifa_prefixlen = static_cast<u8>(inet_mask_len(ifa->ifa_mask));
        if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
            ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
          ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr;
        ret = inet_insert_ifa(ifa);
      }
      break;
    default:
      break;
  }
done:
  rtnl_unlock();
  if (ret == 0 && (cmd == SIOCGIFADDR || cmd == SIOCGIFBRDADDR || cmd == SIOCGIFDSTADDR || cmd == SIOCGIFNETMASK) &&
      copy_to_user(arg, &ifr, sizeof(ifr)))
    ret = -EFAULT;
  return ret;
}

int inet_gifconf(net_device *dev, char __user *buf, int len) {
  in_device *in_dev = __in_dev_get_rtnl(dev);
  int done = 0;
  if (!in_dev)
    return 0;
  for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    if (!buf) {
      done += static_cast<int>(sizeof(inet_ifreq));
      continue;
    }
    if (len < static_cast<int>(sizeof(inet_ifreq)))
      break;
    inet_ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    (void)strscpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
    ifr.sin.sin_family = AF_INET;
    ifr.sin.sin_addr = ifa->ifa_local;
    if (copy_to_user(buf + done, &ifr, sizeof(ifr)))
      return -EFAULT;
    len -= static_cast<int>(sizeof(ifr));
    done += static_cast<int>(sizeof(ifr));
  }
  return done;
}

const devinet_conf_ops inet_conf_ops = {
    .rtmsg_ifa = rtmsg_ifa_send,
    .sysctl_register = devinet_sysctl_register,
    .sysctl_unregister = devinet_sysctl_unregister,
};

void inet_addr_netlink_init() {
  register_gifconf(2, inet_gifconf);
  rtnl_register(2, RTM_NEWADDR, inet_rtm_newaddr, nullptr, 0);
  rtnl_register(2, RTM_DELADDR, inet_rtm_deladdr, nullptr, 0);
  rtnl_register(2, RTM_GETADDR, nullptr, inet_dump_ifaddr, 0);
}

}  // namespace zavik
