// IPv6 addresses and device state as user space sees them: address
// messages (add, change, delete, get, dumps) and their notifications, the
// IPv6 part of link messages with the token and the generation mode,
// device-configuration messages, the three address ioctls and
// /proc/net/if_inet6; and the operations behind them that add, change and
// delete addresses.
#include <net/addrconf.h>
#include <net/addrlabel.h>
#include <net/ip6_anycast.h>
#include <net/ip6_fib.h>
#include <net/ipv6_modules.h>
#include <net/mld.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/netdevice.h>
#include <zavik/proc_fs.h>
#include <zavik/random.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/uaccess.h>

#include "addrconf_internal.h"

namespace zavik {

namespace {

constexpr unsigned int RTNLGRP_IPV6_IFADDR = 9;
constexpr unsigned int RTNLGRP_IPV6_IFINFO = 12;
constexpr int RTM_GETMULTICAST = 58, RTM_GETANYCAST = 62;
// A bit of the filter mask that the link code passes down; inet6_fill_ifla6_attrs tests it to stop
// after the configuration array.
constexpr u32 RTEXT_FILTER_SKIP_STATS = 0x8;

// Hundredths of a second since boot.
u32 cstamp_delta(unsigned long cstamp) { return static_cast<u32>((cstamp - INITIAL_JIFFIES) * 100 / HZ); }

// Tests the scope bits in the order host, link, site, so the first one set decides. A scope of
// 0x20 gives RT_SCOPE_LINK; 0x00 matches no test and comes out as universe.
u8 rt_scope(u16 ifa_scope) {
  if (ifa_scope & IFA_HOST)
    return RT_SCOPE_HOST;
  if (ifa_scope & IFA_LINK)
    return RT_SCOPE_LINK;
  if (ifa_scope & IFA_SITE)
    return RT_SCOPE_SITE;
  return RT_SCOPE_UNIVERSE;
}

// The 92 bytes of an address message: header, payload, address, local
// address, cache information and flags.
constexpr size_t inet6_ifaddr_msgsize() {
  // Room is kept for both the local and the peer address, though inet6_fill_ifaddr writes just one
  // of them when there is no peer. The terms are 8 + 20 + 20 + 20 + 8 = 76 bytes, and the 16 of
  // nlmsghdr bring the message to 92. An attribute added to the fill must be added here too, or
  // the fill ends in -EMSGSIZE.
  return NLMSG_ALIGN(sizeof(ifaddrmsg)) + nla_total_size(16) + nla_total_size(16) +
         nla_total_size(sizeof(ifa_cacheinfo)) + nla_total_size(4);
}

int put_cacheinfo(skbuff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid) {
  // The structure goes to user space as it is, so the order matters: preferred before valid,
  // creation stamp before update stamp. With HZ at 1000, a stamp taken 2500 ticks after
  // INITIAL_JIFFIES goes out as 250.
  ifa_cacheinfo ci = {preferred, valid, cstamp_delta(cstamp), cstamp_delta(tstamp)};
  return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

}  // namespace

// Appends one address message to skb and returns 0, or -EMSGSIZE with the partly written message
// cancelled. Dumps rely on the cancel: the messages already in the buffer stay whole and the
// address is tried again in the next one.
int inet6_fill_ifaddr(skbuff *skb, inet6_ifaddr *ifa, u32 portid, u32 seq, int event, unsigned int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
  ifm->ifa_family = AF_INET6;
  ifm->ifa_prefixlen = static_cast<u8>(ifa->prefix_len);
  // The header has room for the low 8 flag bits alone; the full 32-bit word follows in IFA_FLAGS.
  ifm->ifa_flags = static_cast<u8>(ifa->flags);
  ifm->ifa_scope = rt_scope(ifa->scope);
  ifm->ifa_index = static_cast<u32>(ifa->idev->dev->ifindex);

  u32 preferred = INFINITY_LIFE_TIME, valid = INFINITY_LIFE_TIME;
  // Stored lifetimes count from tstamp, so the time gone by is taken off here. Preferred 100 and
  // valid 300, updated 120 seconds ago, go out as 0 and 180. Stopping at 0 keeps the unsigned
  // subtraction from wrapping into a huge lifetime, and a permanent address skips all of this and
  // reports both as infinite.
  if (!(ifa->flags & IFA_F_PERMANENT)) {
    preferred = ifa->prefered_lft;
    valid = ifa->valid_lft;
    if (preferred != INFINITY_LIFE_TIME) {
      u32 tval = static_cast<u32>((jiffies - ifa->tstamp) / HZ);
      preferred = preferred > tval ? preferred - tval : 0;
      if (valid != INFINITY_LIFE_TIME)
        valid = valid > tval ? valid - tval : 0;
    }
  }
  // With a peer, IFA_LOCAL carries the device's own address and IFA_ADDRESS the other end. Without
  // one, IFA_ADDRESS is the own address, which is how extract_addr reads requests as well.
  bool peer = !ipv6_addr_any(&ifa->peer_addr);
  if ((peer && (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) || nla_put(skb, IFA_ADDRESS, 16, &ifa->peer_addr))) ||
      (!peer && nla_put(skb, IFA_ADDRESS, 16, &ifa->addr)) ||
      put_cacheinfo(skb, ifa->cstamp, ifa->tstamp, preferred, valid) || nla_put_u32(skb, IFA_FLAGS, ifa->flags)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// A group's or anycast address's message: prefix length 128, permanent,
// the address in attribute attr and lifetimes that never end.
int inet6_fill_listed_addr(skbuff *skb, const inet6_dev *idev, const in6_addr *addr, int attr, u8 scope,
                           unsigned long cstamp, unsigned long tstamp, u32 portid, u32 seq, int event,
                           unsigned int flags) {
  // The multicast and anycast fills both end here; they differ in attribute, scope and the source
  // of the stamps. Failure works as in inet6_fill_ifaddr: the message is cancelled and -EMSGSIZE
  // returned.
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
  ifm->ifa_family = AF_INET6;
  ifm->ifa_prefixlen = 128;
  ifm->ifa_flags = IFA_F_PERMANENT;
  ifm->ifa_scope = scope;
  ifm->ifa_index = static_cast<u32>(idev->dev->ifindex);
  if (nla_put(skb, attr, 16, addr) || put_cacheinfo(skb, cstamp, tstamp, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// A group's message: site scope for site-local groups, the group in
// IFA_MULTICAST.
int inet6_fill_ifmcaddr(skbuff *skb, ifmcaddr6 *ifmca, u32 portid, u32 seq, int event, unsigned int flags) {
  u8 scope = ipv6_addr_scope(&ifmca->mca_addr) == IPV6_ADDR_SITELOCAL ? RT_SCOPE_SITE : RT_SCOPE_UNIVERSE;
  return inet6_fill_listed_addr(skb, ifmca->idev, &ifmca->mca_addr, IFA_MULTICAST, scope, ifmca->mca_cstamp,
                                ifmca->mca_tstamp, portid, seq, event, flags);
}

// Port and sequence number are 0 because the message answers no request. The allocation is atomic,
// so this can be called where sleeping is not allowed.
void inet6_ifa_send(int event, inet6_ifaddr *ifa) {
  net *n = dev_net(ifa->idev->dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_ATOMIC);
  if (skb) {
    err = inet6_fill_ifaddr(skb, ifa, 0, 0, event, 0);
    if (err >= 0) {
      // rtnl_notify takes over the buffer, hence the return before the kfree_skb below.
      rtnl_notify(skb, n, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
      return;
    }
    // -EMSGSIZE here means that inet6_ifaddr_msgsize no longer covers what inet6_fill_ifaddr
    // writes.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  // Reached when no message went out. The error is set on the sockets of the group, so that
  // listeners learn they missed something and can dump again.
  rtnl_set_sk_err(n, RTNLGRP_IPV6_IFADDR, err);
}


// ---- Adding, changing and deleting addresses ---------------------------------------------------

namespace {

// Joins or leaves the group addr on the device of ifindex through the
// namespace's auto-join socket.
int ipv6_mc_config(net *n, bool join, const in6_addr *addr, int ifindex) {
  // The caller holds the rtnl lock and the socket lock is taken inside it; keep that order. A
  // namespace without the socket gets -ENOMEM for joins and leaves alike.
  ASSERT_RTNL();
  sock *sk = n->ipv6.mc_autojoin_sk;
  if (!sk)
    return -ENOMEM;
  sock_lock_guard owner(sk);
  return join ? ipv6_sock_mc_join(sk, ifindex, addr) : ipv6_sock_mc_drop(sk, ifindex, addr);
}

// The prefix route's expiry and flags for a valid lifetime, and the
// address flags the lifetimes give.
void lifetime_flags(u32 *valid_lft, u32 *prefered_lft, u32 *ifa_flags, unsigned long *timeout_ticks,
                    u32 *rt_flags) {
  // The capped value is what gets stored and turned into ticks, so the address and its route run
  // out together. With HZ at 1000, a valid lifetime of 3600 clears IFA_F_PERMANENT and gives
  // 3600000 ticks with RTF_EXPIRES; an infinite one gives a permanent address and a route without
  // expiry.
  u32 timeout = addrconf_timeout_fixup(*valid_lft, HZ);
  if (timeout == INFINITY_LIFE_TIME) {
    *ifa_flags |= IFA_F_PERMANENT;
    *timeout_ticks = 0;
    *rt_flags = 0;
  } else {
    *ifa_flags &= ~IFA_F_PERMANENT;
    *timeout_ticks = static_cast<unsigned long>(timeout) * HZ;
    *rt_flags = RTF_EXPIRES;
    *valid_lft = timeout;
  }
  // A preferred lifetime of 0 marks the address deprecated from the start. This function sets that
  // flag but does not clear it; inet6_addr_modify clears the old one on the record before it
  // merges the new flags.
  timeout = addrconf_timeout_fixup(*prefered_lft, HZ);
  if (timeout == 0)
    *ifa_flags |= IFA_F_DEPRECATED;
  else if (timeout != INFINITY_LIFE_TIME)
    *prefered_lft = timeout;
}

// Makes the address in a fixed order: checks, group join, record, prefix route, duplicate
// detection, temporary addresses. Later steps need the record from ipv6_add_addr, whose reference
// is held until in6_ifa_put near the end. The netlink request and the ioctl both come through
// here, with the rtnl lock held.
int inet6_addr_add(net *n, int ifindex, const in6_addr *pfx, const in6_addr *peer_pfx, unsigned int plen,
                   u32 ifa_flags, u32 prefered_lft, u32 valid_lft) {
  ASSERT_RTNL();
  // The length comes from user space, through a 32-bit field in the ioctl case, so it is bounded
  // before it is used.
  if (plen > 128)
    return -EINVAL;
  // A valid lifetime of 0 would make an address that is gone at once.
  if (!valid_lft || prefered_lft > valid_lft)
    return -EINVAL;
  // Temporary addresses put a 64-bit random identifier behind the prefix, so the managing address
  // must have a prefix of exactly 64 bits.
  if ((ifa_flags & IFA_F_MANAGETEMPADDR) && plen != 64)
    return -EINVAL;
  net_device *dev = __dev_get_by_index(n, ifindex);
  if (!dev)
    return -ENODEV;
  inet6_dev *idev = addrconf_add_dev(dev);
  if (IS_ERR(idev))
    return PTR_ERR<int>(idev);
  // The group is joined before the address exists, so a failed join needs nothing undone. If
  // ipv6_add_addr then fails, the join is taken back below.
  if (ifa_flags & IFA_F_MCAUTOJOIN) {
    int ret = ipv6_mc_config(n, true, pfx, dev->ifindex);
    if (ret < 0)
      return ret;
  }
  int scope = ipv6_addr_scope(pfx);
  unsigned long timeout_ticks;
  u32 rt_flags;
  // Must come before ipv6_add_addr: it rewrites the lifetimes and flags that the new record is
  // made from, and yields the expiry that the prefix route gets.
  lifetime_flags(&valid_lft, &prefered_lft, &ifa_flags, &timeout_ticks, &rt_flags);
  inet6_ifaddr *ifp = ipv6_add_addr(idev, pfx, peer_pfx, static_cast<int>(plen), scope, ifa_flags, valid_lft,
                                    prefered_lft);
  if (IS_ERR(ifp)) {
    if (ifa_flags & IFA_F_MCAUTOJOIN)
      (void)ipv6_mc_config(n, false, pfx, dev->ifindex);
    return PTR_ERR<int>(ifp);
  }
  if (!(ifa_flags & IFA_F_NOPREFIXROUTE))
    addrconf_prefix_route(&ifp->addr, static_cast<int>(ifp->prefix_len), dev, timeout_ticks, rt_flags);
  // The address is not usable until duplicate detection says so.
  addrconf_dad_start(ifp);
  if (ifa_flags & IFA_F_MANAGETEMPADDR)
    manage_tempaddrs(idev, ifp, valid_lft, prefered_lft, true, jiffies);
  in6_ifa_put(ifp);
  // Runs after the new lifetimes are in place, so that the check of address lifetimes takes them
  // into account.
  addrconf_verify_rtnl();
  return 0;
}

// Replaces the flags and lifetimes of an existing address, then brings its route and its temporary
// addresses into line. The caller keeps its reference to ifp and holds the rtnl lock.
int inet6_addr_modify(inet6_ifaddr *ifp, u32 ifa_flags, u32 prefered_lft, u32 valid_lft) {
  ASSERT_RTNL();
  // Infinity is the largest u32, so this also refuses an infinite preferred lifetime with a finite
  // valid one.
  if (!valid_lft || prefered_lft > valid_lft)
    return -EINVAL;
  // A temporary address cannot itself manage temporary ones, and the prefix must be 64 bits long
  // as in inet6_addr_add.
  if ((ifa_flags & IFA_F_MANAGETEMPADDR) && ((ifp->flags & IFA_F_TEMPORARY) || ifp->prefix_len != 64))
    return -EINVAL;
  unsigned long timeout_ticks;
  u32 rt_flags;
  lifetime_flags(&valid_lft, &prefered_lft, &ifa_flags, &timeout_ticks, &rt_flags);
  bool was_managetempaddr, had_prefixroute;
  {
    bh_guard guard;  // the address's fields
    // Both old states are read before the flags are overwritten, since the steps after the block
    // depend on what changed. Only a permanent address counts as having had a route to decide on;
    // the route of one with a finite lifetime was given RTF_EXPIRES.
    was_managetempaddr = ifp->flags & IFA_F_MANAGETEMPADDR;
    had_prefixroute = (ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE);
    // Clears the flags that a request or the lifetimes decide, then sets the new ones. Flags
    // outside this list, such as IFA_F_TENTATIVE and IFA_F_TEMPORARY, survive the change.
    ifp->flags &= ~(IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR |
                    IFA_F_NOPREFIXROUTE);
    ifp->flags |= ifa_flags;
    // Lifetimes count from tstamp, so it must move together with them; with an old stamp the new
    // lifetimes would already be partly used up.
    ifp->tstamp = jiffies;
    ifp->valid_lft = valid_lft;
    ifp->prefered_lft = prefered_lft;
    ifp->ra_learnt = false;  // the user's now: it never gives its place up
  }
  // A tentative address is not in use yet, so its change is not announced here.
  if (!(ifp->flags & IFA_F_TENTATIVE))
    ipv6_ifa_notify(0, ifp);
  if (!(ifa_flags & IFA_F_NOPREFIXROUTE)) {
    // The route of the prefix is refreshed with the new expiry.
    addrconf_prefix_route(&ifp->addr, static_cast<int>(ifp->prefix_len), ifp->idev->dev, timeout_ticks, rt_flags);
  } else if (had_prefixroute) {
    // The flags already carry IFA_F_NOPREFIXROUTE at this point, so the address no longer counts
    // as an owner of the route when its fate is decided.
    addrconf_prefix_route_decide(ifp);
  }
  // Three cases. Management switched off: lifetimes of 0 end the temporary addresses. Switched on:
  // the create argument is true, so a first one is made. On before and after: only the lifetimes
  // are passed on.
  if (was_managetempaddr || (ifp->flags & IFA_F_MANAGETEMPADDR)) {
    if (was_managetempaddr && !(ifp->flags & IFA_F_MANAGETEMPADDR))
      valid_lft = prefered_lft = 0;
    manage_tempaddrs(ifp->idev, ifp, valid_lft, prefered_lft, !was_managetempaddr, jiffies);
  }
  addrconf_verify_rtnl();
  return 0;
}

// Finds the address on the device by address and prefix length together, so a request with length
// 128 does not remove the same address held with length 64; that gives -EADDRNOTAVAIL.
int inet6_addr_del(net *n, int ifindex, u32 ifa_flags, const in6_addr *pfx, unsigned int plen) {
  ASSERT_RTNL();
  if (plen > 128)
    return -EINVAL;
  net_device *dev = __dev_get_by_index(n, ifindex);
  if (!dev)
    return -ENODEV;
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return -ENXIO;
  inet6_ifaddr *ifp = nullptr;
  {
    // The list is walked with bottom halves off, and the reference is taken before the guard ends,
    // so that ifp stays valid after it.
    bh_guard guard;
    inet6_ifaddr *ifa;
    list_for_each_entry(ifa, &idev->addr_list, if_list) {
      if (ifa->prefix_len == plen && ipv6_addr_equal(pfx, &ifa->addr)) {
        in6_ifa_hold(ifa);
        ifp = ifa;
        break;
      }
    }
  }
  if (!ifp)
    return -EADDRNOTAVAIL;
  // The temporary addresses made from this one are run down first, while ifp is still there to
  // find them by. Without the flag in the request they are left alone here.
  if (!(ifp->flags & IFA_F_TEMPORARY) && (ifa_flags & IFA_F_MANAGETEMPADDR))
    manage_tempaddrs(idev, ifp, 0, 0, false, jiffies);
  // Takes over the reference from the loop, which is why no in6_ifa_put follows. ifp must not be
  // touched after this call.
  ipv6_del_addr(ifp);
  addrconf_verify_rtnl();
  // Undoes the join that IFA_F_MCAUTOJOIN made. The result is ignored because the address is gone
  // by now, whatever the group says.
  if (ipv6_addr_is_multicast(pfx))
    (void)ipv6_mc_config(n, false, pfx, dev->ifindex);
  return 0;
}

// ---- Address messages ----

const nla_policy ifa_ipv6_policy[IFA_MAX + 1] = {
    {},
    {NLA_UNSPEC, sizeof(in6_addr), nullptr},       // ADDRESS
    {NLA_UNSPEC, sizeof(in6_addr), nullptr},       // LOCAL
    {},
    {},
    {},
    {NLA_UNSPEC, sizeof(ifa_cacheinfo), nullptr},  // CACHEINFO
    {},
    {NLA_U32, 0, nullptr},                         // FLAGS
};

// The address of a request: the local attribute, else the address one;
// the address attribute is the peer when both are given and differ.
const in6_addr *extract_addr(nlattr *addr, nlattr *local, const in6_addr **peer_pfx) {
  // Both results point into the message and are null when their attribute is absent. Address A
  // with local B gives B and peer A; A with local A, or A alone, gives A and no peer; B as local
  // alone gives B and no peer.
  const in6_addr *pfx = nullptr;
  *peer_pfx = nullptr;
  if (addr)
    pfx = static_cast<const in6_addr *>(nla_data(addr));
  if (local) {
    if (pfx && !ipv6_addr_equal(pfx, static_cast<const in6_addr *>(nla_data(local))))
      *peer_pfx = pfx;
    pfx = static_cast<const in6_addr *>(nla_data(local));
  }
  return pfx;
}

// Adds the address if the device does not have it, otherwise changes it, and the latter only when
// asked to. NLM_F_CREATE is not looked at: a missing address is added with or without it.
int inet6_rtm_newaddr(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, extack);
  if (err < 0)
    return err;
  auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
  const in6_addr *peer_pfx;
  const in6_addr *pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer_pfx);
  if (!pfx)
    return -EINVAL;
  // Copies are taken at once, so the code below does not depend on pointers into the message.
  in6_addr addr = *pfx, peer;
  if (peer_pfx)
    peer = *peer_pfx;
  u32 valid_lft = INFINITY_LIFE_TIME, preferred_lft = INFINITY_LIFE_TIME;
  // Without this attribute both lifetimes are infinite, which makes the address permanent. The
  // policy has already checked the length that is copied.
  if (tb[IFA_CACHEINFO]) {
    ifa_cacheinfo ci;
    memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
    valid_lft = ci.ifa_valid;
    preferred_lft = ci.ifa_prefered;
  }
  net_device *dev = __dev_get_by_index(n, static_cast<int>(ifm->ifa_index));
  if (!dev)
    return -ENODEV;
  // IFA_FLAGS wins when present, because the header's flag field holds 8 bits and cannot carry the
  // higher flags.
  u32 ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
  // What a request may ask for; the rest is the system's to say.
  ifa_flags &= IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE | IFA_F_MCAUTOJOIN;
  // Returns the address with a reference, dropped by the in6_ifa_put at the end; on the path that
  // adds there is none to drop.
  inet6_ifaddr *ifa = ipv6_get_ifaddr(n, &addr, dev, 1);
  if (!ifa)
    return inet6_addr_add(n, dev->ifindex, &addr, peer_pfx ? &peer : nullptr, ifm->ifa_prefixlen, ifa_flags,
                          preferred_lft, valid_lft);
  // For an existing address, NLM_F_REPLACE alone leads to the change. NLM_F_EXCL, with or without
  // it, and a request with neither flag give -EEXIST.
  if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
    err = -EEXIST;
  else
    err = inet6_addr_modify(ifa, ifa_flags, preferred_lft, valid_lft);
  in6_ifa_put(ifa);
  return err;
}

int inet6_rtm_deladdr(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, extack);
  if (err < 0)
    return err;
  auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
  const in6_addr *peer_pfx;
  const in6_addr *pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer_pfx);
  if (!pfx)
    return -EINVAL;
  in6_addr addr = *pfx;
  u32 ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
  // A deletion takes one flag from the request: whether the temporary addresses made from this one
  // go with it.
  ifa_flags &= IFA_F_MANAGETEMPADDR;
  return inet6_addr_del(n, static_cast<int>(ifm->ifa_index), ifa_flags, &addr, ifm->ifa_prefixlen);
}

int inet6_rtm_getaddr(skbuff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(in_skb->sk);
  nlattr *tb[IFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, extack);
  if (err < 0)
    return err;
  auto *ifm = static_cast<ifaddrmsg *>(nlmsg_data(nlh));
  const in6_addr *peer;
  const in6_addr *addr = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
  if (!addr)
    return -EINVAL;
  in6_addr a = *addr;
  // Index 0 leaves dev null, and the lookup is then not tied to a device.
  net_device *dev = ifm->ifa_index ? __dev_get_by_index(n, static_cast<int>(ifm->ifa_index)) : nullptr;
  inet6_ifaddr *ifa = ipv6_get_ifaddr(n, &a, dev, 1);
  if (!ifa)
    return -EADDRNOTAVAIL;
  skbuff *skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_KERNEL);
  if (!skb) {
    in6_ifa_put(ifa);
    return -ENOBUFS;
  }
  // The answer carries the asker's port and sequence number, which is how it is matched to the
  // request. The address reference is dropped right after the fill, as the message holds copies.
  err = inet6_fill_ifaddr(skb, ifa, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDR, 0);
  in6_ifa_put(ifa);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    return err;
  }
  // rtnl_unicast takes over the buffer, whether or not it is delivered.
  return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
}

// Selects which of a device's three address lists in6_dump_addrs walks.
enum addr_type_t { UNICAST_ADDR, MULTICAST_ADDR, ANYCAST_ADDR };

// One anycast address as a dump lists it: site scope for a site-local
// address, the address in IFA_ANYCAST.
int inet6_fill_ifacaddr(skbuff *skb, const ifacaddr6 *aca, u32 portid, u32 seq, int event, unsigned int flags) {
  u8 scope = (ipv6_addr_type(&aca->aca_addr) & IPV6_ADDR_SITELOCAL) ? RT_SCOPE_SITE : RT_SCOPE_UNIVERSE;
  return inet6_fill_listed_addr(skb, aca->aca_idev, &aca->aca_addr, IFA_ANYCAST, scope, aca->aca_cstamp,
                                aca->aca_tstamp, portid, seq, event, flags);
}

// The addresses of one device from s_ip_idx on; negative when the buffer
// is full, with *p_ip_idx where to resume.
int in6_dump_addrs(inet6_dev *idev, skbuff *skb, netlink_callback *cb, addr_type_t type, int s_ip_idx,
                   int *p_ip_idx) {
  // err starts positive so that a device with an empty list, or one whose entries were all sent
  // before, does not look like a full buffer.
  int ip_idx = 0, err = 1;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  if (type == UNICAST_ADDR) {
    bh_guard guard;
    inet6_ifaddr *ifa;
    list_for_each_entry(ifa, &idev->addr_list, if_list) {
      if (ip_idx < s_ip_idx) {
        ip_idx++;
        continue;
      }
      // On failure the loop ends before ip_idx moves, so it names the address that did not fit. If
      // the fourth of five does not fit, ip_idx is 3, and the next call skips entries 0 to 2.
      err = inet6_fill_ifaddr(skb, ifa, portid, seq, RTM_NEWADDR, NLM_F_MULTI);
      if (err < 0)
        break;
      // Compares cb->seq, set by inet6_dump_addr, with the value at the previous part of the dump
      // and marks the message if addresses or devices changed between them.
      nl_dump_check_consistent(cb, nlmsg_hdr(skb));
      ip_idx++;
    }
  }
  if (type == MULTICAST_ADDR) {
    bh_guard guard;  // the group list's read lock
    // The break leaves before the loop's own increment, so ip_idx names the entry to resume with,
    // as in the unicast walk.
    for (ifmcaddr6 *ifmca = idev->mc_list; ifmca; ifmca = ifmca->next, ip_idx++) {
      if (ip_idx < s_ip_idx)
        continue;
      err = inet6_fill_ifmcaddr(skb, ifmca, portid, seq, RTM_GETMULTICAST, NLM_F_MULTI);
      if (err < 0)
        break;
    }
  }
  if (type == ANYCAST_ADDR) {
    bh_guard guard;
    for (ifacaddr6 *aca = ipv6_ac_first(idev); aca; aca = aca->aca_next, ip_idx++) {
      if (ip_idx < s_ip_idx)
        continue;
      err = inet6_fill_ifacaddr(skb, aca, portid, seq, RTM_GETANYCAST, NLM_F_MULTI);
      if (err < 0)
        break;
    }
  }
  *p_ip_idx = ip_idx;
  return err;
}

// Common body of the three address dumps. The position is three numbers kept in cb->args between
// calls: hash chain, device within the chain, and address within the device.
int inet6_dump_addr(skbuff *skb, netlink_callback *cb, addr_type_t type) {
  net *n = sock_net(skb->sk);
  int s_h = static_cast<int>(cb->args[0]);
  int s_idx = static_cast<int>(cb->args[1]);
  int s_ip_idx = static_cast<int>(cb->args[2]);
  int h, idx = 0, ip_idx = 0;
  rcu_read_guard rcu;
  // Mixes the address generation with the device one, so that a change in either shows up as an
  // interrupted dump.
  cb->seq = static_cast<unsigned int>(n->ipv6.dev_addr_genid) ^ n->dev_base_seq;
  // The saved device index applies to the first chain visited only, so it is cleared when moving
  // on; otherwise the first devices of later chains would be skipped.
  for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    net_device *dev;
    hlist_for_each_entry(dev, &n->dev_index_head[h], index_hlist) {
      if (idx < s_idx)
        goto cont;
      // The saved address index belongs to the one device where the last call stopped. If that was
      // chain 3, device 2, address 5, then device 3 of the chain and those of chain 4 start at
      // address 0.
      if (h > s_h || idx > s_idx)
        s_ip_idx = 0;
      ip_idx = 0;
      {
        // The inner block ends the scope of idev before the label, since C++ does not let a goto
        // jump past an initialisation into its scope.
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
          goto cont;
        if (in6_dump_addrs(idev, skb, cb, type, s_ip_idx, &ip_idx) < 0)
          goto done;
      }
    cont:
      // Devices without IPv6 state are counted too, so the index means the same position in the
      // next call.
      idx++;
    }
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  cb->args[2] = ip_idx;
  // A length of 0 tells netlink that the dump is over. Once args[0] has reached
  // NETDEV_HASHENTRIES, the next call does not enter the loop and returns just that.
  return static_cast<int>(skb->len);
}

int inet6_dump_ifaddr(skbuff *skb, netlink_callback *cb) { return inet6_dump_addr(skb, cb, UNICAST_ADDR); }
int inet6_dump_ifmcaddr(skbuff *skb, netlink_callback *cb) { return inet6_dump_addr(skb, cb, MULTICAST_ADDR); }
int inet6_dump_ifacaddr(skbuff *skb, netlink_callback *cb) { return inet6_dump_addr(skb, cb, ANYCAST_ADDR); }

// ---- Link messages ----

constexpr int IFLA_INET6_FLAGS = 1, IFLA_INET6_CONF = 2, IFLA_INET6_STATS = 3, IFLA_INET6_CACHEINFO = 5,
              IFLA_INET6_ICMP6STATS = 6, IFLA_INET6_TOKEN = 7, IFLA_INET6_ADDR_GEN_MODE = 8, IFLA_INET6_MAX = 8;
// Entries in the configuration array. The highest index in devconf_slots must stay below it; at
// present that is 48.
constexpr int DEVCONF_MAX = 50;
// Entry 0 of each statistics array holds the entry count itself, so these allow for 36 and 5
// counters.
constexpr int IPSTATS_MIB_MAX = 37, ICMP6_MIB_MAX = 6;

// Sent as raw bytes in IFLA_INET6_CACHEINFO: four 32-bit words whose order and size readers depend
// on.
struct ifla_cacheinfo {
  u32 max_reasm_len;
  u32 tstamp;  // hundredths of a second since boot
  u32 reachable_time;  // ms
  u32 retrans_time;  // ms
};

// Where each setting goes in the configuration array; intervals go out
// in milliseconds.
struct devconf_slot {
  s32 ipv6_devconf::*field;
  // The position is part of the message format, so an existing setting must keep its number.
  u8 index;
  // True for settings held in ticks, which ipv6_store_devconf converts.
  bool ms;
};
// The numbers have gaps (19 to 21, 23, 34, 36, 45 and 49); ipv6_store_devconf sends 0 there.
const devconf_slot devconf_slots[] = {
    {&ipv6_devconf::forwarding, 0, false},
    {&ipv6_devconf::hop_limit, 1, false},
    {&ipv6_devconf::mtu6, 2, false},
    {&ipv6_devconf::accept_ra, 3, false},
    {&ipv6_devconf::accept_redirects, 4, false},
    {&ipv6_devconf::autoconf, 5, false},
    {&ipv6_devconf::dad_transmits, 6, false},
    {&ipv6_devconf::rtr_solicits, 7, false},
    {&ipv6_devconf::rtr_solicit_interval, 8, true},
    {&ipv6_devconf::rtr_solicit_delay, 9, true},
    {&ipv6_devconf::use_tempaddr, 10, false},
    {&ipv6_devconf::temp_valid_lft, 11, false},
    {&ipv6_devconf::temp_prefered_lft, 12, false},
    {&ipv6_devconf::regen_max_retry, 13, false},
    {&ipv6_devconf::max_desync_factor, 14, false},
    {&ipv6_devconf::max_addresses, 15, false},
    {&ipv6_devconf::force_mld_version, 16, false},
    {&ipv6_devconf::accept_ra_defrtr, 17, false},
    {&ipv6_devconf::accept_ra_pinfo, 18, false},
    {&ipv6_devconf::proxy_ndp, 22, false},
    {&ipv6_devconf::accept_source_route, 24, false},
    {&ipv6_devconf::mc_forwarding, 25, false},
    {&ipv6_devconf::disable_ipv6, 26, false},
    {&ipv6_devconf::accept_dad, 27, false},
    {&ipv6_devconf::force_tllao, 28, false},
    {&ipv6_devconf::ndisc_notify, 29, false},
    {&ipv6_devconf::mldv1_unsolicited_report_interval, 30, true},
    {&ipv6_devconf::mldv2_unsolicited_report_interval, 31, true},
    {&ipv6_devconf::suppress_frag_ndisc, 32, false},
    {&ipv6_devconf::accept_ra_from_local, 33, false},
    {&ipv6_devconf::accept_ra_mtu, 35, false},
    {&ipv6_devconf::use_oif_addrs_only, 37, false},
    {&ipv6_devconf::accept_ra_min_hop_limit, 38, false},
    {&ipv6_devconf::ignore_routes_with_linkdown, 39, false},
    {&ipv6_devconf::drop_unicast_in_l2_multicast, 40, false},
    {&ipv6_devconf::drop_unsolicited_na, 41, false},
    {&ipv6_devconf::keep_addr_on_down, 42, false},
    {&ipv6_devconf::rtr_solicit_max_interval, 43, true},
    {&ipv6_devconf::seg6_enabled, 44, false},
    {&ipv6_devconf::enhanced_dad, 46, false},
    {&ipv6_devconf::addr_gen_mode, 47, false},
    {&ipv6_devconf::disable_policy, 48, false},
};

void ipv6_store_devconf(const ipv6_devconf *cnf, s32 *array) {
  // Clearing first gives the gaps a defined 0, so no leftover stack contents from the caller's
  // array reach user space.
  memset(array, 0, DEVCONF_MAX * sizeof(s32));
  for (const devconf_slot &s : devconf_slots) {
    s32 v = cnf->*(s.field);
    // A solicitation interval of 4 * HZ ticks arrives in entry 8 as 4000, whatever HZ is.
    array[s.index] = s.ms ? static_cast<s32>(jiffies_to_msecs(static_cast<unsigned long>(v))) : v;
  }
}

constexpr size_t inet6_ifla6_size() {
  // Must cover what inet6_fill_ifla6_attrs can write: 8 + 204 + 300 + 20 + 52 + 20 + 8 = 612
  // bytes. The one-byte mode takes 8 because of its header and the padding to 4.
  return nla_total_size(4) + nla_total_size(DEVCONF_MAX * 4) + nla_total_size(IPSTATS_MIB_MAX * 8) +
         nla_total_size(sizeof(ifla_cacheinfo)) + nla_total_size(ICMP6_MIB_MAX * 8) + nla_total_size(16) +
         nla_total_size(1);
}

constexpr size_t inet6_if_nlmsg_size() {
  // Counts the optional hardware address and lower link as present, and wraps the IPv6 attributes
  // in one more header for IFLA_PROTINFO.
  return NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
         nla_total_size(4) + nla_total_size(4) + nla_total_size(1) + nla_total_size(inet6_ifla6_size());
}

// Writes the IPv6 attributes straight into skb, for the link messages here and for those of the
// rtnetlink core. On -EMSGSIZE the attributes written so far stay behind; the caller has to cancel
// the message or nest around them.
int inet6_fill_ifla6_attrs(skbuff *skb, const inet6_dev *idev, u32 ext_filter_mask) {
  if (nla_put_u32(skb, IFLA_INET6_FLAGS, idev->if_flags))
    return -EMSGSIZE;
  ifla_cacheinfo ci = {};
  ci.max_reasm_len = 65535;
  ci.tstamp = cstamp_delta(idev->tstamp);
  // Without neighbour parameters the two times stay 0 from the initialiser.
  if (idev->nd_parms) {
    ci.reachable_time = jiffies_to_msecs(static_cast<unsigned long>(idev->nd_parms->reachable_time));
    ci.retrans_time = jiffies_to_msecs(static_cast<unsigned long>(neigh_var(idev->nd_parms, NEIGH_VAR_RETRANS_TIME)));
  }
  if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci))
    return -EMSGSIZE;
  nlattr *nla = nla_reserve(skb, IFLA_INET6_CONF, DEVCONF_MAX * 4);
  if (!nla)
    return -EMSGSIZE;
  s32 conf[DEVCONF_MAX];
  ipv6_store_devconf(&idev->cnf, conf);
  memcpy(nla_data(nla), conf, sizeof(conf));
  // What comes after the configuration is left out on request.
  if (ext_filter_mask & RTEXT_FILTER_SKIP_STATS)
    return 0;
  nla = nla_reserve(skb, IFLA_INET6_STATS, IPSTATS_MIB_MAX * 8);
  if (!nla)
    return -EMSGSIZE;
  {
    u64 stats[IPSTATS_MIB_MAX] = {};
    // Entry 0 carries the number of entries, so a reader can tell how many follow; the counters
    // start at 1. The array is built locally and copied because netlink aligns attribute data to 4
    // bytes, too little for a u64. If the counters were not allocated, zeros go out and the layout
    // stays the same.
    stats[0] = IPSTATS_MIB_MAX;
    for (int i = 1; i < IPSTATS_MIB_MAX; i++)
      stats[i] = idev->stats.ipv6 ? idev->stats.ipv6[i] : 0;
    memcpy(nla_data(nla), stats, sizeof(stats));
  }
  nla = nla_reserve(skb, IFLA_INET6_ICMP6STATS, ICMP6_MIB_MAX * 8);
  if (!nla)
    return -EMSGSIZE;
  {
    u64 stats[ICMP6_MIB_MAX] = {};
    stats[0] = ICMP6_MIB_MAX;
    for (int i = 1; i < ICMP6_MIB_MAX; i++)
      stats[i] = idev->stats.icmpv6 ? idev->stats.icmpv6[i] : 0;
    memcpy(nla_data(nla), stats, sizeof(stats));
  }
  if (nla_put(skb, IFLA_INET6_TOKEN, 16, &idev->token))
    return -EMSGSIZE;
  if (nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, static_cast<u8>(idev->cnf.addr_gen_mode)))
    return -EMSGSIZE;
  return 0;
}

// One RTM_NEWLINK-style message of family AF_INET6, used by the dump and by inet6_ifinfo_notify.
// The whole message is cancelled on failure, including a half-filled nest.
int inet6_fill_ifinfo(skbuff *skb, inet6_dev *idev, u32 portid, u32 seq, int event, unsigned int flags) {
  net_device *dev = idev->dev;
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifinfomsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *hdr = static_cast<ifinfomsg *>(nlmsg_data(nlh));
  hdr->ifi_family = AF_INET6;
  hdr->__ifi_pad = 0;
  hdr->ifi_type = dev->type;
  hdr->ifi_index = dev->ifindex;
  hdr->ifi_flags = dev_get_flags(dev);
  hdr->ifi_change = 0;
  int iflink = dev_get_iflink(dev);
  // Declared without a value before the first goto; an initialised declaration further down could
  // not be jumped over.
  nlattr *protoinfo;
  // The chain stops at the first attribute that does not fit. The hardware address is left out
  // when its length is 0, IFLA_LINK when the device is its own lower link, and a device that is
  // not running reports down whatever operstate says.
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
      (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
      nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
      (dev->ifindex != iflink && nla_put_u32(skb, IFLA_LINK, static_cast<u32>(iflink))) ||
      nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : IF_OPER_DOWN))
    goto nla_put_failure;
  protoinfo = nla_nest_start(skb, IFLA_PROTINFO);
  if (!protoinfo)
    goto nla_put_failure;
  // The filter mask is 0, so these messages include the statistics.
  if (inet6_fill_ifla6_attrs(skb, idev, 0) < 0)
    goto nla_put_failure;
  nla_nest_end(skb, protoinfo);
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int inet6_dump_ifinfo(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  int s_h = static_cast<int>(cb->args[0]);
  int s_idx = static_cast<int>(cb->args[1]);
  int h, idx = 0;
  rcu_read_guard rcu;
  // Resumes like inet6_dump_addr but with two numbers, chain and device, since a device gives a
  // single message here.
  for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    net_device *dev;
    hlist_for_each_entry(dev, &n->dev_index_head[h], index_hlist) {
      if (idx < s_idx)
        goto cont;
      {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
          goto cont;
        // When the message does not fit, idx still names this device, so the next call begins with
        // it.
        if (inet6_fill_ifinfo(skb, idev, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWLINK,
                              NLM_F_MULTI) < 0)
          goto out;
      }
    cont:
      idx++;
    }
  }
out:
  cb->args[1] = idx;
  cb->args[0] = h;
  return static_cast<int>(skb->len);
}

// The filter argument is ignored, so the size is an upper bound when the statistics are left out.
// A device without IPv6 state needs no room.
size_t inet6_get_link_af_size(const net_device *dev, u32) {
  if (!__in6_dev_get(dev))
    return 0;
  return inet6_ifla6_size();
}

// -ENODATA says there is nothing to report for this device, as opposed to -EMSGSIZE for a full
// buffer, so the caller can drop the empty nest and go on.
int inet6_fill_link_af(skbuff *skb, const net_device *dev, u32 ext_filter_mask) {
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return -ENODATA;
  if (inet6_fill_ifla6_attrs(skb, idev, ext_filter_mask) < 0)
    return -EMSGSIZE;
  return 0;
}

// Indexed by attribute number: 7 is the token and 8 the generation mode. The lengths matter
// because inet6_set_link_af copies 16 token bytes without a check of its own.
const nla_policy inet6_af_policy[IFLA_INET6_MAX + 1] = {
    {}, {}, {}, {}, {}, {}, {},
    {NLA_UNSPEC, sizeof(in6_addr), nullptr},  // TOKEN
    {NLA_U8, 0, nullptr},                     // ADDR_GEN_MODE
};

int inet6_validate_link_af(const net_device *dev, const nlattr *nla) {
  // dev may be null, in which case only the attributes are checked.
  if (dev && !__in6_dev_get(dev))
    return -EAFNOSUPPORT;
  nlattr *tb[IFLA_INET6_MAX + 1];
  return nla_parse(tb, IFLA_INET6_MAX, static_cast<const nlattr *>(nla_data(nla)), nla_len(nla), inet6_af_policy,
                   nullptr);
}

// Success is 1, not 0, here and in check_stable_privacy; callers test for a negative result.
int check_addr_gen_mode(int mode) {
  if (mode != IN6_ADDR_GEN_MODE_EUI64 && mode != IN6_ADDR_GEN_MODE_NONE &&
      mode != IN6_ADDR_GEN_MODE_STABLE_PRIVACY && mode != IN6_ADDR_GEN_MODE_RANDOM)
    return -EINVAL;
  return 1;
}

// Stable-privacy identifiers are derived from a secret, so the mode is refused unless the device
// or the namespace default has one. Other modes pass.
int check_stable_privacy(const inet6_dev *idev, const net *n, int mode) {
  if (mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY && !idev->cnf.stable_secret.initialized &&
      !n->ipv6.devconf_dflt->stable_secret.initialized)
    return -EINVAL;
  return 1;
}

int inet6_set_link_af(net_device *dev, const nlattr *nla) {
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return -EAFNOSUPPORT;
  nlattr *tb[IFLA_INET6_MAX + 1];
  // Parses without a policy because inet6_validate_link_af must have accepted the same attribute
  // before. A failure now means that this order was broken, hence BUG.
  if (nla_parse(tb, IFLA_INET6_MAX, static_cast<const nlattr *>(nla_data(nla)), nla_len(nla), nullptr, nullptr) < 0)
    BUG();
  // Stays in place if neither attribute is present, so an empty request is refused with -EINVAL.
  int err = -EINVAL;
  if (tb[IFLA_INET6_TOKEN]) {
    in6_addr token;
    memcpy(&token, nla_data(tb[IFLA_INET6_TOKEN]), sizeof(token));
    err = inet6_set_iftoken(idev, &token);
    if (err)
      return err;
  }
  if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
    u8 mode = nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]);
    if (check_addr_gen_mode(mode) < 0 || check_stable_privacy(idev, dev_net(dev), mode) < 0)
      return -EINVAL;
    // Only stores the mode; nothing here makes or removes addresses for it.
    idev->cnf.addr_gen_mode = mode;
    err = 0;
  }
  return err;
}

rtnl_af_ops inet6_ops = {
    .list = {},
    .family = AF_INET6,
    .fill_link_af = inet6_fill_link_af,
    .get_link_af_size = inet6_get_link_af_size,
    .validate_link_af = inet6_validate_link_af,
    .set_link_af = inet6_set_link_af,
    .fill_stats_af = nullptr,
    .get_stats_af_size = nullptr,
};

// ---- Device-configuration messages ----

constexpr unsigned int RTNLGRP_IPV6_NETCONF = 25;

// Mirrors the conditions of inet6_netconf_fill_devconf; the two must change together. A single
// setting takes 4 + 8 + 8 = 20 bytes, NETCONFA_ALL 4 + 8 + 4 * 8 = 44.
int inet6_netconf_msgsize_devconf(int type) {
  int size = NLMSG_ALIGN(sizeof(netconfmsg)) + nla_total_size(4);
  bool all = type == NETCONFA_ALL;
  if (all || type == NETCONFA_FORWARDING)
    size += nla_total_size(4);
  if (all || type == NETCONFA_MC_FORWARDING)
    size += nla_total_size(4);
  if (all || type == NETCONFA_PROXY_NEIGH)
    size += nla_total_size(4);
  if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
    size += nla_total_size(4);
  return size;
}

int inet6_netconf_fill_devconf(skbuff *skb, int ifindex, const ipv6_devconf *devconf, u32 portid, u32 seq,
                               int event, unsigned int flags, int type) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  bool all = type == NETCONFA_ALL;
  static_cast<netconfmsg *>(nlmsg_data(nlh))->ncm_family = AF_INET6;
  if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) < 0)
    goto nla_put_failure;
  // Without a configuration the message names the interface and nothing else.
  if (!devconf)
    goto out;
  if ((all || type == NETCONFA_FORWARDING) && nla_put_s32(skb, NETCONFA_FORWARDING, devconf->forwarding) < 0)
    goto nla_put_failure;
  if ((all || type == NETCONFA_MC_FORWARDING) &&
      nla_put_s32(skb, NETCONFA_MC_FORWARDING, devconf->mc_forwarding) < 0)
    goto nla_put_failure;
  if ((all || type == NETCONFA_PROXY_NEIGH) && nla_put_s32(skb, NETCONFA_PROXY_NEIGH, devconf->proxy_ndp) < 0)
    goto nla_put_failure;
  if ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
      nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, devconf->ignore_routes_with_linkdown) < 0)
    goto nla_put_failure;
out:
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Indexed by attribute number. inet6_netconf_get_devconf reads only NETCONFA_IFINDEX, whose 4
// bytes are ensured here.
const nla_policy devconf_ipv6_policy[NETCONFA_MAX + 1] = {
    {}, {NLA_UNSPEC, 4, nullptr}, {NLA_UNSPEC, 4, nullptr}, {}, {NLA_UNSPEC, 4, nullptr},
    {NLA_UNSPEC, 4, nullptr}, {NLA_UNSPEC, 4, nullptr}, {},
};

int inet6_netconf_get_devconf(skbuff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(in_skb->sk);
  nlattr *tb[NETCONFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(netconfmsg), tb, NETCONFA_MAX, devconf_ipv6_policy, extack);
  if (err < 0)
    return err;
  if (!tb[NETCONFA_IFINDEX])
    return -EINVAL;
  int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
  const ipv6_devconf *devconf;
  // Two reserved values stand for the namespace-wide configurations; other values are looked up as
  // device indexes. An unknown device and one without IPv6 state both give -EINVAL.
  switch (ifindex) {
    case NETCONFA_IFINDEX_ALL:
      devconf = n->ipv6.devconf_all;
      break;
    case NETCONFA_IFINDEX_DEFAULT:
      devconf = n->ipv6.devconf_dflt;
      break;
    default: {
      net_device *dev = __dev_get_by_index(n, ifindex);
      inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
      if (!idev)
        return -EINVAL;
      devconf = &idev->cnf;
      break;
    }
  }
  // Sized for NETCONFA_ALL because the fill below is asked for the same; the two arguments have to
  // match.
  skbuff *skb = nlmsg_new(static_cast<size_t>(inet6_netconf_msgsize_devconf(NETCONFA_ALL)), GFP_KERNEL);
  if (!skb)
    return -ENOBUFS;
  err = inet6_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                                   RTM_NEWNETCONF, 0, NETCONFA_ALL);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
}

// Sends the devices first, then the two namespace-wide records. Chain numbers past the end of the
// table stand for those records, so args[0] can hold the place there as well.
int inet6_netconf_dump_devconf(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  int s_h = static_cast<int>(cb->args[0]);
  int s_idx = static_cast<int>(cb->args[1]);
  int h, idx = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
    idx = 0;
    cb->seq = static_cast<unsigned int>(n->ipv6.dev_addr_genid) ^ n->dev_base_seq;
    net_device *dev;
    hlist_for_each_entry(dev, &n->dev_index_head[h], index_hlist) {
      if (idx < s_idx)
        goto cont;
      {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
          goto cont;
        if (inet6_netconf_fill_devconf(skb, dev->ifindex, &idev->cnf, portid, seq, RTM_NEWNETCONF, NLM_F_MULTI,
                                       NETCONFA_ALL) < 0)
          goto done;
        nl_dump_check_consistent(cb, nlmsg_hdr(skb));
      }
    cont:
      idx++;
    }
  }
  // h equals the table size once the devices are done. If this record does not fit, h keeps that
  // value, the next call skips the device loop and tries it again; if it fits, h moves on to the
  // default record.
  if (h == NETDEV_HASHENTRIES) {
    if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, n->ipv6.devconf_all, portid, seq, RTM_NEWNETCONF,
                                   NLM_F_MULTI, NETCONFA_ALL) < 0)
      goto done;
    h++;
  }
  if (h == NETDEV_HASHENTRIES + 1) {
    if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, n->ipv6.devconf_dflt, portid, seq,
                                   RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL) < 0)
      goto done;
    // At two past the table size neither test matches, so a further call writes nothing and
    // returns 0, ending the dump.
    h++;
  }
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  return static_cast<int>(skb->len);
}

// ---- /proc/net/if_inet6 ----

// The pos-th hashed address, in chain order.
inet6_ifaddr *if6_get(loff_t pos) {
  // Counts from the first chain on each call, as a position is all that is kept between reads. The
  // cost grows with the position, and an address added or removed between reads shifts the ones
  // after it.
  loff_t i = 0;
  for (hlist_head &chain : inet6_addr_lst) {
    inet6_ifaddr *ifa;
    hlist_for_each_entry(ifa, &chain, addr_lst) {
      if (i++ == pos)
        return ifa;
    }
  }
  return nullptr;
}

// The RCU read lock and the disabled bottom halves last until if6_seq_stop, so the address handed
// to show stays valid without a reference. Stop runs even when start returns null at the end of
// the list, which keeps the pairs balanced.
void *if6_seq_start(seq_file *, loff_t *pos) {
  rcu_read_lock();
  local_bh_disable();
  return if6_get(*pos);
}

// The position moves forward even when no address is left, so a later read starts past the end.
void *if6_seq_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  return if6_get(*pos);
}

void if6_seq_stop(seq_file *, void *) {
  // Released in the reverse order of if6_seq_start.
  local_bh_enable();
  rcu_read_unlock();
}

int if6_seq_show(seq_file *seq, void *v) {
  auto *ifp = static_cast<inet6_ifaddr *>(v);
  // Columns are address, device index, prefix length, scope, flags and device name, the numbers in
  // hex. Flags are cut to their low 8 bits to keep the column at two digits.
  seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, ifp->idev->dev->ifindex, ifp->prefix_len,
             ifp->scope, static_cast<u8>(ifp->flags), ifp->idev->dev->name);
  return 0;
}

const seq_operations if6_seq_ops = {
    .start = if6_seq_start,
    .stop = if6_seq_stop,
    .next = if6_seq_next,
    .show = if6_seq_show,
};

int if6_seq_open(inode *ino, file *f) { return seq_open_net(ino, f, &if6_seq_ops, 0); }

// seq_release_net belongs to the seq_open_net in if6_seq_open; one must not be changed without the
// other.
const file_operations if6_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = if6_seq_open,
    .release = seq_release_net,
};

int if6_proc_net_init(net *n) {
  if (!proc_create("if_inet6", 0444, n->proc_net, &if6_fops))
    return -ENOMEM;
  return 0;
}

void if6_proc_net_exit(net *n) { remove_proc_entry("if_inet6", n->proc_net); }

pernet_operations if6_proc_net_ops = {
    .list = {}, .init = if6_proc_net_init, .exit = if6_proc_net_exit, .exit_batch = nullptr, .id = nullptr,
    .size = 0};

// ---- Address ioctls ----

// The request of the three ioctls.
struct in6_ifreq {
  in6_addr ifr6_addr;
  u32 ifr6_prefixlen;
  s32 ifr6_ifindex;
};
// User space passes this structure by address, so its layout is fixed: 16 + 4 + 4 bytes without
// padding.
static_assert(sizeof(in6_ifreq) == 24, "the address request");

}  // namespace

int addrconf_add_ifaddr(net *n, void __user *arg) {
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  in6_ifreq ireq;
  // Copied before the rtnl lock is taken: the copy may fault and sleep, and a failure can return
  // with nothing to unlock.
  if (copy_from_user(&ireq, arg, sizeof(ireq)))
    return -EFAULT;
  rtnl_lock();
  // The ioctl has no fields for lifetimes, flags or a peer, so the address is permanent, has no
  // peer and gets its prefix route.
  int err = inet6_addr_add(n, ireq.ifr6_ifindex, &ireq.ifr6_addr, nullptr, ireq.ifr6_prefixlen, IFA_F_PERMANENT,
                           INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  rtnl_unlock();
  return err;
}

int addrconf_del_ifaddr(net *n, void __user *arg) {
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  in6_ifreq ireq;
  if (copy_from_user(&ireq, arg, sizeof(ireq)))
    return -EFAULT;
  rtnl_lock();
  // Flags of 0 leave temporary addresses made from this one alone. The prefix length in the
  // request must match the one the address has.
  int err = inet6_addr_del(n, ireq.ifr6_ifindex, 0, &ireq.ifr6_addr, ireq.ifr6_prefixlen);
  rtnl_unlock();
  return err;
}

int addrconf_set_dstaddr(net *, void __user *arg) {
  in6_ifreq ireq;
  // A bad pointer is reported as -EFAULT before the general refusal.
  if (copy_from_user(&ireq, arg, sizeof(ireq)))
    return -EFAULT;
  // No device type here takes a point-to-point destination this way.
  return -ENODEV;
}

// ---- Notifications ----

void inet6_ifinfo_notify(int event, inet6_dev *idev) {
  // Follows the pattern of inet6_ifa_send, with its own group and size: the buffer goes to
  // rtnl_notify on success, and otherwise the group's sockets get the error.
  net *n = dev_net(idev->dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(inet6_if_nlmsg_size(), GFP_ATOMIC);
  if (skb) {
    err = inet6_fill_ifinfo(skb, idev, 0, 0, event, 0);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, RTNLGRP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
      return;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_IPV6_IFINFO, err);
}

// type selects the one setting that changed, or NETCONFA_ALL, and is used for both size and fill.
// The allocation may sleep, so unlike the other two notifications this one must not be called in
// atomic context.
void inet6_netconf_notify_devconf(net *n, int event, int type, int ifindex, ipv6_devconf *devconf) {
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(static_cast<size_t>(inet6_netconf_msgsize_devconf(type)), GFP_KERNEL);
  if (skb) {
    err = inet6_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, event, 0, type);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, RTNLGRP_IPV6_NETCONF, nullptr, GFP_KERNEL);
      return;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_IPV6_NETCONF, err);
}

// ---- The token ----

namespace {

// 0.9 to 1.1 times the interval.
s32 rs_backoff_init(s32 irt) {
  // The random part runs from 0 to 200000 inclusive. An interval of 4000 ticks gives 900000 * 4000
  // / 1000000 = 3600 at the least and 4400 at the most. The product is formed in 64 bits, as it
  // exceeds 32 bits even for this interval.
  u64 tmp = div_u64((900000 + prandom_u32() % 200001) * static_cast<u64>(irt), 1000000);
  // Held at the largest interval the timer takes: more would fire at once.
  return tmp > static_cast<u64>(S32_MAX) ? S32_MAX : static_cast<s32>(tmp);
}

}  // namespace

// Stores the interface identifier to use for addresses made from advertised prefixes, asks the
// routers for the prefixes again and lets the addresses of the old identifier expire. An all-zero
// token takes the same path without asking the routers.
int inet6_set_iftoken(inet6_dev *idev, const in6_addr *token) {
  ASSERT_RTNL();
  net_device *dev = idev->dev;
  if (!token)
    return -EINVAL;
  // These devices do no neighbour discovery, so no advertisement would ever put a token to use.
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
    return -EINVAL;
  // Only a device that takes router advertisements makes addresses from
  // a token.
  bool accepts = idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra > 0;
  if (!accepts)
    return -EINVAL;
  // With solicitations turned off the routers could not be asked for the prefixes again.
  if (idev->cnf.rtr_solicits == 0)
    return -EINVAL;
  {
    bh_guard guard;
    // Only the low 64 bits are an identifier. The upper half is cleared whatever the caller
    // passed, since the prefix of an advertisement takes its place.
    memset(idev->token.s6_addr, 0, 8);
    memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
  }
  bool update_rs = false;
  in6_addr ll_addr;
  // A solicitation needs a ready device and a link-local source address that has passed duplicate
  // detection, so tentative and optimistic ones are excluded. If any of this is missing, the token
  // is stored all the same.
  if (!ipv6_addr_any(token) && !idev->dead && (idev->if_flags & IF_READY) &&
      !__ipv6_get_lladdr(idev, &ll_addr, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
    // Ask the routers again, so that the prefixes come back for the new
    // identifier.
    static const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
    ndisc_send_rs(dev, &ll_addr, &all_routers);
    update_rs = true;
  }
  if (update_rs) {
    // Restarts the solicitation series as if its first message had just gone out: one probe
    // counted, and the next due after a randomised interval.
    idev->if_flags |= IF_RS_SENT;
    idev->rs_interval = rs_backoff_init(idev->cnf.rtr_solicit_interval);
    idev->rs_probes = 1;
    // A pending timer holds a reference to idev. One is taken only when the timer is not pending
    // yet; rearming a pending timer keeps the reference it has, and a second one would never be
    // dropped.
    if (!timer_pending(&idev->rs_timer))
      in6_dev_hold(idev);
    mod_timer(&idev->rs_timer, jiffies + static_cast<unsigned long>(idev->rs_interval));
  }
  // The addresses of the old token run out.
  {
    // Zero lifetimes only mark the addresses as run out; the addrconf_verify_rtnl call below acts
    // on them, and must come after this block.
    bh_guard guard;
    inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
      if (ifp->tokenized) {
        ifp->valid_lft = 0;
        ifp->prefered_lft = 0;
      }
    }
  }
  inet6_ifinfo_notify(RTM_NEWLINK, idev);
  addrconf_verify_rtnl();
  return 0;
}

// ---- Start-up ----

int if6_proc_init() { return register_pernet_subsys(&if6_proc_net_ops); }

void if6_proc_exit() { unregister_pernet_subsys(&if6_proc_net_ops); }

int addrconf_rtnl_init() {
  // Registers the link attributes first, then the message handlers, with the handler for single
  // requests before the one for dumps in the arguments. A null handler means that form is not
  // offered, as for multicast and anycast lists, which can only be dumped.
  rtnl_af_register(&inet6_ops);
  int err = __rtnl_register(AF_INET6, RTM_GETLINK, nullptr, inet6_dump_ifinfo, 0);
  // Only this registration reports an error, so the undo has just the link operations to take
  // back.
  if (err < 0) {
    __rtnl_af_unregister(&inet6_ops);
    return err;
  }
  rtnl_register(AF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, 0);
  rtnl_register(AF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, 0);
  rtnl_register(AF_INET6, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr, 0);
  rtnl_register(AF_INET6, RTM_GETMULTICAST, nullptr, inet6_dump_ifmcaddr, 0);
  rtnl_register(AF_INET6, RTM_GETANYCAST, nullptr, inet6_dump_ifacaddr, 0);
  rtnl_register(AF_INET6, RTM_GETNETCONF, inet6_netconf_get_devconf, inet6_netconf_dump_devconf, 0);
  ipv6_addr_label_rtnl_register();
  return 0;
}

void addrconf_rtnl_exit() {
  // Takes back what addrconf_rtnl_init registered. The list of types has to be kept in step with
  // the registrations there.
  __rtnl_af_unregister(&inet6_ops);
  static const int types[] = {RTM_GETLINK,      RTM_NEWADDR,    RTM_DELADDR,   RTM_GETADDR,
                              RTM_GETMULTICAST, RTM_GETANYCAST, RTM_GETNETCONF};
  for (int type : types)
    (void)rtnl_unregister(AF_INET6, type);
  ipv6_addr_label_rtnl_unregister();
}

}  // namespace zavik
