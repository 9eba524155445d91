// Stateless autoconfiguration: the Prefix Information options of router
// advertisements become on-link routes and addresses, and each learnt
// public address gets temporary (privacy) addresses whose lifetimes follow
// it and which are made anew as they age.
#include <net/addrconf.h>
#include <net/addrconf_auto.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The prefix message of the IPv6 prefix group.
inline constexpr int RTM_NEWPREFIX = 52;
inline constexpr unsigned int RTNLGRP_IPV6_PREFIX = 18;
inline constexpr int PREFIX_ADDRESS = 1, PREFIX_CACHEINFO = 2;
inline constexpr u8 IF_PREFIX_ONLINK = 0x01, IF_PREFIX_AUTOCONF = 0x02;

struct prefixmsg {
  u8 prefix_family;
  u8 prefix_pad1;
  u16 prefix_pad2;
  s32 prefix_ifindex;
  u8 prefix_type;
  u8 prefix_len;
  u8 prefix_flags;
  u8 prefix_pad3;
};
static_assert(sizeof(prefixmsg) == 12, "the prefix message payload is 12 bytes");

struct prefix_cacheinfo {
  u32 preferred_time;
  u32 valid_time;
};

// Learnt routes and lifetimes are kept below 2^31 ticks.
inline constexpr u32 MAX_LFT_SECONDS = 0x7FFFFFFF / HZ;

size_t inet6_prefix_nlmsg_size() {
  return NLMSG_ALIGN(sizeof(prefixmsg)) + nla_total_size(sizeof(in6_addr)) + nla_total_size(sizeof(prefix_cacheinfo));
}

int inet6_fill_prefix(skbuff *skb, const inet6_dev *idev, const prefix_info *pinfo, int event) {
  nlmsghdr *nlh = nlmsg_put(skb, 0, 0, event, sizeof(prefixmsg), 0);
  if (!nlh)
    return -EMSGSIZE;
  auto *pmsg = static_cast<prefixmsg *>(nlmsg_data(nlh));
  pmsg->prefix_family = AF_INET6;
  pmsg->prefix_pad1 = 0;
  pmsg->prefix_pad2 = 0;
  pmsg->prefix_ifindex = idev->dev->ifindex;
  pmsg->prefix_len = pinfo->prefix_len;
  pmsg->prefix_type = pinfo->type;
  pmsg->prefix_pad3 = 0;
  pmsg->prefix_flags = 0;
  if (pinfo->flags & PREFIX_INFO_ONLINK)
    pmsg->prefix_flags |= IF_PREFIX_ONLINK;
  if (pinfo->flags & PREFIX_INFO_AUTOCONF)
    pmsg->prefix_flags |= IF_PREFIX_AUTOCONF;
  prefix_cacheinfo ci = {be32_to_cpu(pinfo->prefered), be32_to_cpu(pinfo->valid)};
  if (nla_put(skb, PREFIX_ADDRESS, sizeof(pinfo->prefix), &pinfo->prefix) ||
      nla_put(skb, PREFIX_CACHEINFO, sizeof(ci), &ci)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// Tells the IPv6 prefix group of a prefix the device acted on.
void inet6_prefix_notify(int event, inet6_dev *idev, const prefix_info *pinfo) {
  net *n = dev_net(idev->dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(inet6_prefix_nlmsg_size(), GFP_ATOMIC);
  if (skb) {
    err = inet6_fill_prefix(skb, idev, pinfo, event);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
      return;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_IPV6_PREFIX, err);
}

// Seconds before the end of its preferred lifetime at which a temporary
// address's successor is made: time for every DAD attempt it may need.
u32 regen_advance(const inet6_dev *idev) {
  return static_cast<u32>(idev->cnf.regen_max_retry) * static_cast<u32>(idev->cnf.dad_transmits) *
         static_cast<u32>(addrconf_nd_retrans_time(idev)) / HZ;
}

// The identifier of the device's usable link-local address, for devices
// without one of their own.
int ipv6_inherit_eui64(u8 *eui, inet6_dev *idev) {
  bh_guard guard;  // the device's list
  inet6_ifaddr *ifp;
  list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
    if (ifp->scope != IPV6_ADDR_LINKLOCAL && ifp->scope != IPV6_ADDR_LOOPBACK)
      break;
    if (ifp->scope == IPV6_ADDR_LINKLOCAL && !(ifp->flags & IFA_F_TENTATIVE)) {
      memcpy(eui, ifp->addr.in6_u.u6_addr8 + 8, 8);
      return 0;
    }
  }
  return -1;
}

// The learnt address that gives its place up first, in the order of its
// router's standing (its time stamp is the advertisement that last named
// its prefix).
bool ipv6_addr_goes_before(const inet6_dev *idev, const inet6_ifaddr *a, const inet6_ifaddr *b) {
  return ipv6_ra_goes_before(idev, a->ra_src, a->tstamp, b->ra_src, b->tstamp);
}

// Whether the address's valid lifetime has run out: it holds no place,
// it only waits for the lifetime check to delete it.
bool ipv6_addr_spent(const inet6_ifaddr *ifp, unsigned long now) {
  return ifp->valid_lft != INFINITY_LIFE_TIME && (now - ifp->tstamp) / HZ >= ifp->valid_lft;
}

// Room under "max_addresses" for one more address made from a prefix.
// When the addresses that hold a place fill it, the learnt public address
// that goes first among those the advertising router may take
// (ipv6_ra_may_take) gives its place up: its lifetimes (and its temporary
// addresses') become 0 and the lifetime check, run now, deletes them
// through ipv6_del_addr under RTNL, with their notifications and the end
// of their DAD. Manual, permanent and temporary addresses never give a
// place up. Until the check has run, the given-up addresses stay on the
// device's list; past twice the bound nothing more is given up (a new
// prefix gets no address, as it did before replacement).
bool ipv6_addr_make_room(inet6_dev *idev) {
  int max_addresses = idev->cnf.max_addresses;
  if (!max_addresses)
    return true;
  unsigned long now = jiffies;
  inet6_ifaddr *victim = nullptr;
  {
    bh_guard guard;  // the device's list and the addresses' fields
    int listed = 0, held = 0;
    inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
      listed++;
      if (ipv6_addr_spent(ifp, now))
        continue;
      held++;
      if (ifp->ra_learnt && !(ifp->flags & (IFA_F_PERMANENT | IFA_F_TEMPORARY)) &&
          ipv6_ra_may_take(idev, ifp->ra_src, ifp->tstamp) && (!victim || ipv6_addr_goes_before(idev, ifp, victim)))
        victim = ifp;
    }
    if (held < max_addresses)
      return true;
    if (!victim || listed >= 2 * max_addresses)
      return false;
    in6_ifa_hold(victim);
    victim->valid_lft = 0;
    victim->prefered_lft = 0;
    victim->flags |= IFA_F_DEPRECATED;
  }
  pr_warn_ratelimited("IPv6: %s: too many learnt addresses, %pI6c gives its place up\n", idev->dev->name,
                      &victim->addr);
  // Its temporary addresses run out with it (as when a user deletes it).
  if (!list_empty(&idev->tempaddr_list))
    manage_tempaddrs(idev, victim, 0, 0, false, now);
  in6_ifa_put(victim);
  addrconf_verify();
  return true;
}

// Adds or refreshes the address made from a prefix, and its temporary
// addresses. 0, or -1 when a new address could not be added.
int addrconf_prefix_rcv_add_addr(net *n, net_device *dev, const prefix_info *pinfo, inet6_dev *in6_dev,
                                 const in6_addr *addr, int addr_type, u32 addr_flags, bool tokenized, u32 valid_lft,
                                 u32 prefered_lft) {
  inet6_ifaddr *ifp = ipv6_get_ifaddr(n, addr, dev, 1);
  bool create = false;
  unsigned long now = jiffies;
  if (!ifp) {
    if (!valid_lft)
      return 0;
    if (!ipv6_addr_make_room(in6_dev))
      return -1;
    ifp = ipv6_add_addr(in6_dev, addr, nullptr, pinfo->prefix_len, addr_type & IPV6_ADDR_SCOPE_MASK, addr_flags,
                        valid_lft, prefered_lft);
    if (IS_ERR_OR_NULL(ifp))
      return -1;
    create = true;
    {
      bh_guard guard;  // the address's fields
      ifp->flags |= IFA_F_MANAGETEMPADDR;
      ifp->cstamp = now;
      ifp->tokenized = tokenized;
      ifp->ra_learnt = true;
      ifp->ra_src = in6_dev->ra_cur;
    }
    addrconf_dad_start(ifp);
  } else {
    // A refresh never cuts a learnt address below two hours (or what it
    // has left, when less) on a router's word alone.
    bool notify = false;
    {
      bh_guard guard;
      s64 remaining = static_cast<s64>(ifp->valid_lft) - static_cast<s64>((now - ifp->tstamp) / HZ);
      if (remaining > 0) {
        u32 kept = remaining < 7200 ? static_cast<u32>(remaining) : 7200;
        if (valid_lft < kept)
          valid_lft = kept;
        ifp->valid_lft = valid_lft;
        ifp->prefered_lft = prefered_lft;
        ifp->tstamp = now;
        ifp->ra_src = ipv6_ra_mark(in6_dev, ifp->ra_src);
        ifp->flags &= ~IFA_F_DEPRECATED;
        notify = !(ifp->flags & IFA_F_TENTATIVE);
      }
    }
    if (notify)
      ipv6_ifa_notify(0, ifp);
  }
  manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, now);
  in6_ifa_put(ifp);
  addrconf_verify();
  return 0;
}

}  // namespace

void manage_tempaddrs(inet6_dev *idev, inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft, bool create,
                      unsigned long now) {
  inet6_ifaddr *ift;
  list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
    if (ift->ifpub != ifp)
      continue;
    s64 age = static_cast<s64>((now - ift->cstamp) / HZ);
    s64 max_valid = idev->cnf.temp_valid_lft - age;
    s64 max_prefered = static_cast<s64>(idev->cnf.temp_prefered_lft) - idev->desync_factor - age;
    if (max_valid < 0)
      max_valid = 0;
    if (max_prefered < 0)
      max_prefered = 0;
    if (valid_lft > max_valid)
      valid_lft = static_cast<u32>(max_valid);
    if (prefered_lft > max_prefered)
      prefered_lft = static_cast<u32>(max_prefered);
    bool notify;
    {
      bh_guard guard;  // the address's fields
      ift->valid_lft = valid_lft;
      ift->prefered_lft = prefered_lft;
      ift->tstamp = now;
      if (prefered_lft > 0)
        ift->flags &= ~IFA_F_DEPRECATED;
      notify = !(ift->flags & IFA_F_TENTATIVE);
    }
    if (notify)
      ipv6_ifa_notify(0, ift);
  }
  if ((create || list_empty(&idev->tempaddr_list)) && idev->cnf.use_tempaddr > 0)
    (void)ipv6_create_tempaddr(ifp, nullptr);
}

int ipv6_create_tempaddr(inet6_ifaddr *ifp, inet6_ifaddr *ift) {
  inet6_dev *idev = ifp->idev;
  u8 old_id[8];
  bool have_old = false;
  if (ift) {
    memcpy(old_id, ift->addr.in6_u.u6_addr8 + 8, 8);
    have_old = true;
  }
  for (;;) {
    in6_dev_hold(idev);
    if (idev->cnf.use_tempaddr <= 0) {
      pr_info("IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
      in6_dev_put(idev);
      return -1;
    }
    // Every attempt counts, so that a run of failed additions ends.
    if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
      idev->cnf.use_tempaddr = -1;
      pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n", "ipv6_create_tempaddr");
      in6_dev_put(idev);
      return -1;
    }
    in6_addr addr = {};
    memcpy(addr.in6_u.u6_addr8, ifp->addr.in6_u.u6_addr8, 8);
    if (have_old && !memcmp(idev->rndid, old_id, 8))
      ipv6_regen_rndid(idev);
    memcpy(addr.in6_u.u6_addr8 + 8, idev->rndid, 8);

    unsigned long now = jiffies;
    u32 age = static_cast<u32>((now - ifp->tstamp) / HZ);
    u32 advance = regen_advance(idev);
    u32 max_desync = static_cast<u32>(idev->cnf.temp_prefered_lft) - advance;
    if (static_cast<u32>(idev->cnf.max_desync_factor) < max_desync)
      max_desync = static_cast<u32>(idev->cnf.max_desync_factor);
    // The factor is drawn once per device and again only when the
    // settings leave it too large.
    if (idev->desync_factor > max_desync)
      idev->desync_factor = max_desync > 0 ? get_random_u32() % max_desync : 0;
    u32 tmp_valid = static_cast<u32>(idev->cnf.temp_valid_lft) + age;
    if (ifp->valid_lft < tmp_valid)
      tmp_valid = ifp->valid_lft;
    u32 tmp_prefered = static_cast<u32>(idev->cnf.temp_prefered_lft) + age - idev->desync_factor;
    if (ifp->prefered_lft < tmp_prefered)
      tmp_prefered = ifp->prefered_lft;
    unsigned long tmp_tstamp = ifp->tstamp;
    // A temporary address that would be deprecated before its successor
    // could be ready is not worth making.
    if (tmp_prefered <= advance + static_cast<u32>((now - ifp->tstamp + 2) / HZ)) {
      in6_dev_put(idev);
      return -1;
    }
    u32 flags = IFA_F_TEMPORARY;
    if (ifp->flags & IFA_F_OPTIMISTIC)
      flags |= IFA_F_OPTIMISTIC;
    inet6_ifaddr *tmp = ipv6_add_addr(idev, &addr, nullptr, static_cast<int>(ifp->prefix_len), ipv6_addr_scope(&addr),
                                      flags, tmp_valid, tmp_prefered);
    if (IS_ERR(tmp)) {
      in6_dev_put(idev);
      pr_info("IPv6: %s: retry temporary address regeneration\n", "ipv6_create_tempaddr");
      memcpy(old_id, addr.in6_u.u6_addr8 + 8, 8);
      have_old = true;
      continue;
    }
    {
      bh_guard guard;  // the address's fields
      in6_ifa_hold(ifp);
      tmp->ifpub = ifp;
      tmp->cstamp = now;
      tmp->tstamp = tmp_tstamp;
    }
    addrconf_dad_start(tmp);
    in6_ifa_put(tmp);
    in6_dev_put(idev);
    return 0;
  }
}

void addrconf_prefix_rcv(net_device *dev, u8 *opt, int len, bool sllao) {
  (void)sllao;
  if (len < static_cast<int>(sizeof(prefix_info))) {
    pr_debug("addrconf: prefix option too short\n");
    return;
  }
  // The option may sit at any alignment in the advertisement.
  prefix_info pinfo;
  memcpy(&pinfo, opt, sizeof(pinfo));
  int addr_type = ipv6_addr_type(&pinfo.prefix);
  if (addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL))
    return;
  u32 valid_lft = be32_to_cpu(pinfo.valid);
  u32 prefered_lft = be32_to_cpu(pinfo.prefered);
  if (prefered_lft > valid_lft) {
    if (net_ratelimit())
      pr_warn("IPv6: addrconf: prefix option has invalid lifetime\n");
    return;
  }
  inet6_dev *in6_dev = in6_dev_get(dev);
  if (!in6_dev)
    return;
  net *n = dev_net(dev);

  if (pinfo.flags & PREFIX_INFO_ONLINK) {
    bool infinite = valid_lft == INFINITY_LIFE_TIME;
    unsigned long rt_ticks = infinite ? 0 : (valid_lft < MAX_LFT_SECONDS ? valid_lft : MAX_LFT_SECONDS) * HZ;
    rt6_info *rt = addrconf_get_prefix_route(&pinfo.prefix, pinfo.prefix_len, dev, RTF_ADDRCONF | RTF_PREFIX_RT,
                                             RTF_GATEWAY | RTF_DEFAULT);
    if (rt) {
      if (valid_lft == 0) {
        (void)ip6_del_rt(rt);
        rt = nullptr;
      } else {
        if (!infinite)
          rt6_set_expires(rt, jiffies + rt_ticks);
        else
          rt6_clean_expires(rt);
        rt6_ra_heard(rt, in6_dev);
      }
    } else if (valid_lft) {
      u32 flags = RTF_ADDRCONF | RTF_PREFIX_RT;
      unsigned long expires = 0;
      if (!infinite) {
        flags |= RTF_EXPIRES;
        expires = jiffies_to_clock_t(rt_ticks);
      }
      // Full places make way for the new prefix; if none can, the route
      // is refused where it is built, with its warning.
      (void)rt6_ra_make_room(in6_dev, RT6_RA_PREFIX);
      addrconf_prefix_route(&pinfo.prefix, pinfo.prefix_len, dev, expires, flags);
    }
    if (rt)
      ip6_rt_put(rt);
  }

  if ((pinfo.flags & PREFIX_INFO_AUTOCONF) && in6_dev->cnf.autoconf) {
    // Only a /64 leaves room for an interface identifier.
    if (pinfo.prefix_len != 64) {
      in6_dev_put(in6_dev);
      return;
    }
    in6_addr addr = {};
    memcpy(addr.in6_u.u6_addr8, pinfo.prefix.in6_u.u6_addr8, 8);
    bool tokenized = false;
    u32 addr_flags = 0;
    u8 *ifid = addr.in6_u.u6_addr8 + 8;
    if (!ipv6_addr_any(&in6_dev->token)) {
      bh_guard guard;  // the token
      memcpy(ifid, in6_dev->token.in6_u.u6_addr8 + 8, 8);
      tokenized = true;
    } else if ((in6_dev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY ||
                in6_dev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_RANDOM) &&
               !ipv6_generate_stable_address(&addr, 0, in6_dev)) {
      addr_flags |= IFA_F_STABLE_PRIVACY;
    } else if (ipv6_generate_eui64(ifid, dev) && ipv6_inherit_eui64(ifid, in6_dev)) {
      in6_dev_put(in6_dev);
      return;
    }
    if (addrconf_prefix_rcv_add_addr(n, dev, &pinfo, in6_dev, &addr, addr_type, addr_flags, tokenized, valid_lft,
                                     prefered_lft)) {
      in6_dev_put(in6_dev);
      return;
    }
  }
  inet6_prefix_notify(RTM_NEWPREFIX, in6_dev, &pinfo);
  in6_dev_put(in6_dev);
}

}  // namespace zavik
