// Neighbour discovery, receiving side: the checks of every message, the
// answers to solicitations (with DAD conflicts, anycast and proxy
// answers), advertisements updating the cache, router solicitations and
// advertisements, and redirects handed on to routing.
#include <net/ndisc.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ip6_route_config.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/netns_ipv6.h>
#include <net/rtnetlink.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/netlink.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Packet type of a frame this host sent and got back itself; ndisc_recv_na never takes such a copy
// for a stranger claiming the address.
constexpr u8 PACKET_LOOPBACK = 5;
constexpr int RTM_NEWNDUSEROPT = 68;
constexpr u32 RTNLGRP_ND_USEROPT = 20;
constexpr int NDUSEROPT_SRCADDR = 1;
constexpr unsigned int ICMPV6_ROUTER_PREF_MEDIUM = 0;

// ff02::1, all nodes on the link. A DAD probe has no source address to reply to, so ndisc_recv_ns
// sends the answer to this group.
const in6_addr linklocal_allnodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

// The user-option message's fixed part.
struct nduseroptmsg {
  u8 nduseropt_family;
  u8 nduseropt_pad1;
  u16 nduseropt_opts_len;  // bytes of options that follow
  s32 nduseropt_ifindex;
  u8 nduseropt_icmp_type;
  u8 nduseropt_icmp_code;
  u16 nduseropt_pad2;
  u32 nduseropt_pad3;
};
// The fields add up to 1+1+2+4+1+1+2+4 = 16 bytes without hidden padding. ndisc_ra_useropt copies
// the option straight behind them with ndmsg + 1, so a change of size moves everything that
// follows in the message.
static_assert(sizeof(nduseroptmsg) == 16, "the user-option header");

icmp6hdr *nd_icmp6_hdr(const skbuff *skb) { return reinterpret_cast<icmp6hdr *>(skb_transport_header(skb)); }
// Bytes of the message from its ICMPv6 header to the end.
int nd_msg_len(const skbuff *skb) { return static_cast<int>(skb_tail_pointer(skb) - skb_transport_header(skb)); }
// fixed is the size of the message's fixed part, so the result points at the first option. With no
// options it points at the end of the message and must not be read.
u8 *nd_opts_start(const skbuff *skb, int fixed) { return skb_transport_header(skb) + fixed; }

// Examples: with accept_ra at 1 a host listens, but the same value on a forwarding interface does
// not; there it takes 2.
bool ipv6_accept_ra(const inet6_dev *idev) {
  // A router takes advertisements only when told to even so.
  return idev->cnf.forwarding ? idev->cnf.accept_ra > 1 : idev->cnf.accept_ra != 0;
}

neighbour *nd_lookup(const in6_addr *addr, net_device *dev, bool create) {
  return ndisc_lookup_or_create(addr, dev, create);
}

// -1 when no proxy entry exists for the target on dev, else its router flag.
int pndisc_is_router(const void *pkey, net_device *dev) {
  // The entry is looked up without a reference, so its flags must be read before the guard ends.
  // Only the number leaves the function, never the pointer.
  bh_guard bh;
  pneigh_entry *n = __pneigh_lookup(&nd_tbl, dev_net(dev), pkey, dev);
  return n ? !!(n->flags & NTF_ROUTER) : -1;
}

void dst_metric_write(dst_entry *dst, int metric, u32 value) {
  // Metrics are numbered from 1 while the array starts at 0, hence metric - 1. A route that yields
  // no writable metrics is left as it is.
  if (u32 *m = dst_metrics_write_ptr(dst))
    m[metric - 1] = value;
}

neighbour *rt_neigh(rt6_info *rt, const in6_addr *addr) {
  dst_entry *dst = &rt->dst;
  // Folds three failures (no ops, no lookup method, an error pointer) into nullptr, so callers
  // need a single test. A neighbour that is returned carries a reference, which the caller must
  // release.
  if (!dst->ops || !dst->ops->neigh_lookup)
    return nullptr;
  neighbour *n = dst->ops->neigh_lookup(dst, nullptr, addr);
  return IS_ERR(n) ? nullptr : n;
}

// ---- Solicitations ------------------------------------------------------------------------------

void ndisc_recv_ns(skbuff *skb) {
  net_device *dev = skb->dev;
  net *n = dev_net(dev);
  auto *msg = reinterpret_cast<nd_msg *>(skb_transport_header(skb));
  const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
  const in6_addr *daddr = &ipv6_hdr(skb)->daddr;
  int ndoptlen = nd_msg_len(skb) - ND_MSG_LEN;
  // An unspecified source marks a duplicate address detection probe: the asker has no address yet,
  // so it can neither be learnt as a neighbour nor be answered directly.
  bool dad = ipv6_addr_any(saddr);
  if (ndoptlen < 0 || ipv6_addr_is_multicast(&msg->target))
    return;
  // A DAD probe goes to the target's solicited-node group only.
  if (dad && !ndisc_is_solict_mult(daddr))
    return;
  ndisc_options ndopts;
  if (!ndisc_parse_options(dev, nd_opts_start(skb, ND_MSG_LEN), ndoptlen, &ndopts))
    return;
  u8 *lladdr = nullptr;
  if (nd_opts_src_lladdr(&ndopts)) {
    lladdr = ndisc_opt_addr_data(nd_opts_src_lladdr(&ndopts), dev, NDISC_NEIGHBOUR_SOLICITATION);
    // A wrong length, or a link-layer address in a DAD probe (RFC 4861 7.1.1).
    if (!lladdr || dad)
      return;
  }
  // Starts at zero because the copy below fills only part of the 64 bits; the rest must be zero
  // for the comparison with dad_nonce. Zero also means that no nonce came, so it never matches.
  u64 nonce = 0;
  // Length 1 means one unit of 8 bytes: 2 bytes of type and length, then the nonce. An option of
  // another length is ignored and the probe is treated as one without a nonce.
  if (nd_opt_hdr *o = nd_opts_nonce(&ndopts); o && o->nd_opt_len == 1)
    memcpy(&nonce, reinterpret_cast<u8 *>(o) + 2, NDISC_NONCE_SIZE);

  // inc tells a question asked of a group from one sent to this host alone. It decides below about
  // the proxy delay, the counters, the creation of a cache entry and the form of the answer.
  bool inc = ipv6_addr_is_multicast(daddr);
  // -1 means undecided. Only a proxy entry replaces it, with its own router flag; for own and
  // anycast targets it later falls back to the forwarding setting.
  int is_router = -1;
  inet6_dev *idev;
  inet6_ifaddr *ifp = ipv6_get_ifaddr(n, &msg->target, dev, 1);
  if (ifp) {
    if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
      if (dad) {
        if (nonce != 0 && ifp->dad_nonce == nonce) {
          // Our own probe, looped back by the link.
          in6_ifa_put(ifp);
          return;
        }
        // Somebody else probes for the same address: a duplicate.
        addrconf_dad_failure(ifp);
        return;
      }
      // Until DAD ends only an optimistic address answers.
      if (!(ifp->flags & IFA_F_OPTIMISTIC)) {
        in6_ifa_put(ifp);
        return;
      }
    }
    // This idev is borrowed from ifp, while the one below is taken with a reference of its own.
    // The end of the function therefore releases exactly one of the two, chosen by whether ifp is
    // set.
    idev = ifp->idev;
  } else {
    idev = in6_dev_get(dev);
    if (!idev)
      return;
    bool proxy = n->ipv6.devconf_all->proxy_ndp || idev->cnf.proxy_ndp;
    // The anycast test comes first, so a match there skips the proxy lookup and leaves is_router
    // at -1. For a proxy entry 0 is a hit too (proxied, but not a router), which is why the test
    // is >= 0.
    if (ipv6_chk_acast_addr(n, dev, &msg->target) ||
        (idev->cnf.forwarding && proxy && (is_router = pndisc_is_router(&msg->target, dev)) >= 0)) {
      // LOCALLY_ENQUEUED marks a question that has already waited in the proxy queue. Without that
      // test the second pass through pndisc_redo would queue it again instead of answering.
      if (!(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) && skb->pkt_type != PACKET_HOST && inc &&
          neigh_var(idev->nd_parms, NEIGH_VAR_PROXY_DELAY) != 0) {
        // A multicast question waits a little, so that the owner answers first.
        if (skbuff *copy = skb_clone(skb, GFP_ATOMIC))
          pneigh_enqueue(&nd_tbl, idev->nd_parms, copy);
        in6_dev_put(idev);
        return;
      }
    } else {
      in6_dev_put(idev);
      return;
    }
  }

  // An own or anycast address is announced as a router's just when the interface forwards.
  if (is_router < 0)
    is_router = idev->cnf.forwarding != 0;

  if (dad) {
    // Not marked as solicited, since it goes to a group. Override is set only for an address of
    // our own; an anycast or proxy answer must not displace what others have cached.
    ndisc_send_na(dev, &linklocal_allnodes, &msg->target, is_router != 0, false, ifp != nullptr, true);
  } else {
    if (inc)
      nd_tbl.stats->rcv_probes_mcast++;
    else
      nd_tbl.stats->rcv_probes_ucast++;
    // A multicast question without a link-layer address gives nothing to fill a new entry with, so
    // only an existing entry is used. A unicast question, one carrying the address, or a link
    // without addresses may create one.
    neighbour *neigh = nd_lookup(saddr, dev, !inc || lladdr || !dev->addr_len);
    // Devices with link headers need an entry to reach the asker, so without one no answer is
    // sent. Devices without header operations can be answered all the same.
    if (neigh || !dev->header_ops_) {
      if (neigh)
        ndisc_update(dev, neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE,
                     NDISC_NEIGHBOUR_SOLICITATION, &ndopts);
      // A multicast question gets our link-layer address and, for an own address, the override
      // flag. A unicast one gets neither: the asker evidently had the address to send to.
      ndisc_send_na(dev, saddr, &msg->target, is_router != 0, true, ifp != nullptr && inc, inc);
      if (neigh)
        neigh_release(neigh);
    }
  }
  if (ifp)
    in6_ifa_put(ifp);
  else
    in6_dev_put(idev);
}

// ---- Advertisements -----------------------------------------------------------------------------

void ndisc_recv_na(skbuff *skb) {
  net_device *dev = skb->dev;
  net *n = dev_net(dev);
  auto *msg = reinterpret_cast<nd_msg *>(skb_transport_header(skb));
  const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
  const in6_addr *daddr = &ipv6_hdr(skb)->daddr;
  int ndoptlen = nd_msg_len(skb) - ND_MSG_LEN;
  inet6_dev *idev = __in6_dev_get(dev);
  if (ndoptlen < 0 || ipv6_addr_is_multicast(&msg->target))
    return;
  // The router, solicited and override flags sit in the top bits of this word, so it is brought to
  // host order before testing.
  u32 flags = be32_to_cpu(msg->icmph.icmp6_dataun.un_data32[0]);
  bool solicited = flags & ND_NA_SOLICITED, override = flags & ND_NA_OVERRIDE, router = flags & ND_NA_ROUTER;
  // A solicited answer goes to the one who asked; one sent to a group contradicts itself and is
  // dropped.
  if (ipv6_addr_is_multicast(daddr) && solicited)
    return;
  // idev may be null here; the setting is then simply not applied.
  if (!solicited && idev && idev->cnf.drop_unsolicited_na)
    return;
  ndisc_options ndopts;
  if (!ndisc_parse_options(dev, nd_opts_start(skb, ND_MSG_LEN), ndoptlen, &ndopts))
    return;
  u8 *lladdr = nullptr;
  if (nd_opts_tgt_lladdr(&ndopts)) {
    lladdr = ndisc_opt_addr_data(nd_opts_tgt_lladdr(&ndopts), dev, NDISC_NEIGHBOUR_ADVERTISEMENT);
    if (!lladdr)
      return;
  }
  if (inet6_ifaddr *ifp = ipv6_get_ifaddr(n, &msg->target, dev, 1)) {
    // While the address is still tentative, an advertisement from elsewhere means it is taken. The
    // reference to ifp goes to addrconf_dad_failure, as in ndisc_recv_ns; the path below puts it
    // itself.
    if (skb->pkt_type != PACKET_LOOPBACK && (ifp->flags & IFA_F_TENTATIVE)) {
      addrconf_dad_failure(ifp);
      return;
    }
    // Somebody else claims an address in use here; nothing to learn.
    if (skb->pkt_type != PACKET_LOOPBACK)
      pr_warn_ratelimited("ICMPv6: NA: someone advertises our address %pI6 on %s!\n", &ifp->addr,
                          ifp->idev->dev->name);
    in6_ifa_put(ifp);
    return;
  }
  // A plain lookup: an advertisement updates entries that exist but never creates one, so
  // neighbours nobody here has asked about do not fill the table.
  neighbour *neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
  if (!neigh)
    return;
  // Copied now because ndisc_update may change the flags. The test after it picks bits that were
  // set and are now clear: router to host gives NTF_ROUTER, host to router gives 0.
  u8 old_flags = neigh->flags;
  // An entry that has already failed is not brought back by an advertisement.
  bool skip = neigh->nud_state & NUD_FAILED;
  // Our own proxy answer coming back: the entry stays as it is.
  ipv6_devconf *all = n->ipv6.devconf_all;
  if (!skip && lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) && all->forwarding && all->proxy_ndp &&
      pneigh_lookup(&nd_tbl, n, &msg->target, dev, 0))
    skip = true;
  if (!skip) {
    // OVERRIDE_ISROUTER makes the router flag follow the message both ways; when ISROUTER is
    // absent it is cleared, which the clean-up of routes below depends on.
    u32 uflags = NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
                 (override ? NEIGH_UPDATE_F_OVERRIDE : 0) | (router ? NEIGH_UPDATE_F_ISROUTER : 0);
    // Only an answer to a question proves that the path works in both directions, so only that
    // gives REACHABLE; an unsolicited one gives STALE.
    ndisc_update(dev, neigh, lladdr, solicited ? NUD_REACHABLE : NUD_STALE, uflags, NDISC_NEIGHBOUR_ADVERTISEMENT,
                 &ndopts);
    // A router that turned host takes its routes with it.
    if ((old_flags & ~neigh->flags) & NTF_ROUTER)
      rt6_clean_tohost(n, saddr);
  }
  neigh_release(neigh);
}

// ---- Router solicitations and advertisements ------------------------------------------------------

void ndisc_recv_rs(skbuff *skb) {
  net_device *dev = skb->dev;
  const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
  int ndoptlen = nd_msg_len(skb) - RS_MSG_LEN;
  if (ndoptlen < 0)
    return;
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev) {
    pr_err_ratelimited("ICMPv6: RS: can't find in6 device\n");
    return;
  }
  // Only a router answers solicitations; the unspecified source is nobody to learn.
  if (!idev->cnf.forwarding || ipv6_addr_any(saddr))
    return;
  ndisc_options ndopts;
  if (!ndisc_parse_options(dev, nd_opts_start(skb, RS_MSG_LEN), ndoptlen, &ndopts))
    return;
  u8 *lladdr = nullptr;
  if (nd_opts_src_lladdr(&ndopts)) {
    lladdr = ndisc_opt_addr_data(nd_opts_src_lladdr(&ndopts), dev, NDISC_ROUTER_SOLICITATION);
    if (!lladdr)
      return;
  }
  // The sender is entered even without a link-layer option. The update carries OVERRIDE_ISROUTER
  // but not ISROUTER, since whoever asks for routers is acting as a host.
  if (neighbour *neigh = nd_lookup(saddr, dev, true)) {
    ndisc_update(dev, neigh, lladdr, NUD_STALE,
                 NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER,
                 NDISC_ROUTER_SOLICITATION, &ndopts);
    neigh_release(neigh);
  }
}

// One user option of an advertisement, to the listeners of the ND user-option group.
void ndisc_ra_useropt(skbuff *ra, nd_opt_hdr *opt) {
  net *n = dev_net(ra->dev);
  // Option lengths count units of 8 bytes: 3 becomes 24. The largest, 255, gives 2040, which still
  // fits the 16-bit length field.
  int optlen = opt->nd_opt_len << 3;
  int err = -ENOBUFS;
  // The last 20 bytes are for the source address attribute, 4 of header and 16 of address. A
  // 24-byte option thus asks for 16 + 24 + 20 = 60 bytes of payload.
  skbuff *skb = nlmsg_new(sizeof(nduseroptmsg) + static_cast<size_t>(optlen) + 20, GFP_ATOMIC);
  if (skb) {
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, static_cast<int>(sizeof(nduseroptmsg)) + optlen, 0);
    if (nlh) {
      auto *ndmsg = static_cast<nduseroptmsg *>(nlmsg_data(nlh));
      // Clears the padding fields too, so no stale kernel memory reaches user space.
      memset(ndmsg, 0, sizeof(*ndmsg));
      ndmsg->nduseropt_family = 10;
      ndmsg->nduseropt_ifindex = ra->dev->ifindex;
      ndmsg->nduseropt_icmp_type = nd_icmp6_hdr(ra)->icmp6_type;
      ndmsg->nduseropt_icmp_code = nd_icmp6_hdr(ra)->icmp6_code;
      ndmsg->nduseropt_opts_len = static_cast<u16>(optlen);
      // Header and option are both multiples of 8 bytes, so the attribute added next starts
      // aligned, directly behind the option.
      memcpy(ndmsg + 1, opt, static_cast<size_t>(optlen));
      if (!nla_put(skb, NDUSEROPT_SRCADDR, sizeof(in6_addr), &ipv6_hdr(ra)->saddr)) {
        nlmsg_end(skb, nlh);
        // The buffer is handed over here, hence the return past kfree_skb. The failure paths free
        // it themselves and tell the listeners through a socket error that something was lost:
        // ENOBUFS without a buffer, EMSGSIZE when the message did not fit.
        rtnl_notify(skb, n, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
        return;
      }
    }
    kfree_skb(skb);
    err = -EMSGSIZE;
  }
  rtnl_set_sk_err(n, RTNLGRP_ND_USEROPT, err);
}

// Milliseconds of an advertisement's timer in ticks (32-bit), at least 10.
u32 ra_ms_to_ticks(u32 ms) {
  // The floor is a tenth of a second. With HZ at 100, 30000 ms become 3000 ticks, while 50 ms
  // would be 5 and are raised to 10.
  u32 t = ms * HZ / 1000;
  return t < HZ / 10 ? HZ / 10 : t;
}

// The router of the advertisement being taken in, for the span of a scope.
struct ra_source_scope {
  // The decision is kept in idev, null when advertisements are not accepted. The destructor tests
  // that and not the setting, so begin and end stay paired even if the setting changes meanwhile,
  // and on every early return.
  ra_source_scope(inet6_dev *d, const in6_addr *saddr, bool accepted) : idev(accepted ? d : nullptr) {
    if (idev)
      ipv6_ra_source_begin(idev, saddr);
  }
  ~ra_source_scope() {
    if (idev)
      ipv6_ra_source_end(idev);
  }
  // A copy would end the same source twice.
  ra_source_scope(const ra_source_scope &) = delete;
  ra_source_scope &operator=(const ra_source_scope &) = delete;
  inet6_dev *idev;
};

void ndisc_router_discovery(skbuff *skb) {
  net_device *dev = skb->dev;
  net *n = dev_net(dev);
  auto *ra_msg_p = reinterpret_cast<ra_msg *>(skb_transport_header(skb));
  const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
  int optlen = nd_msg_len(skb) - RA_MSG_LEN;
  if (!(ipv6_addr_type(saddr) & IPV6_ADDR_LINKLOCAL) || optlen < 0)
    return;
  inet6_dev *in6_dev = __in6_dev_get(dev);
  if (!in6_dev) {
    pr_err_ratelimited("ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
    return;
  }
  ndisc_options ndopts;
  if (!ndisc_parse_options(dev, nd_opts_start(skb, RA_MSG_LEN), optlen, &ndopts))
    return;
  // What the advertisement adds or refreshes is its router's, until it ends.
  ra_source_scope heard(in6_dev, saddr, ipv6_accept_ra(in6_dev));

  rt6_info *rt = nullptr;
  neighbour *neigh = nullptr;
  bool send_ifinfo_notify = false;
  if (ipv6_accept_ra(in6_dev)) {
    u8 ra_flags = ra_msg_p->icmph.icmp6_dataun.un_data8[1];
    // The advertisement ends router solicitation.
    if (in6_dev->if_flags & IF_RS_SENT)
      in6_dev->if_flags |= IF_RA_RCVD;
    u32 old_if_flags = in6_dev->if_flags;
    in6_dev->if_flags = (in6_dev->if_flags & ~(IF_RA_MANAGED | IF_RA_OTHERCONF)) |
                        ((ra_flags & ND_RA_MANAGED) ? IF_RA_MANAGED : 0) |
                        ((ra_flags & ND_RA_OTHER) ? IF_RA_OTHERCONF : 0);
    if (old_if_flags != in6_dev->if_flags)
      send_ifinfo_notify = true;

    // An advertisement whose source is one of our own addresses gives no default route, unless
    // accept_ra_from_local allows it; otherwise the host could route to itself.
    bool defrtr = in6_dev->cnf.accept_ra_defrtr &&
                  (in6_dev->cnf.accept_ra_from_local || !ipv6_chk_addr(n, saddr, dev, 0));
    if (defrtr) {
      unsigned int lifetime = be16_to_cpu(ra_msg_p->icmph.icmp6_dataun.un_data16[1]);
      // From here on rt and neigh, when set, each hold a reference. They are dropped at out, or by
      // hand on the returns in between.
      rt = rt6_get_dflt_router(saddr, dev);
      if (rt) {
        neigh = rt_neigh(rt, saddr);
        if (!neigh) {
          pr_err_ratelimited("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
          ip6_rt_put(rt);
          return;
        }
      }
      // Lifetime 0 means the sender is no longer a default router. rt is cleared because the
      // deletion is relied on to use up the reference; neigh stays held, as the link-layer address
      // is still learnt below.
      if (rt && lifetime == 0) {
        (void)ip6_del_rt(rt);
        rt = nullptr;
      }
      // Without room rt stays null, and the steps below that touch the route (expiry, hop limit,
      // MTU) skip it.
      if (!rt && lifetime && !rt6_ra_make_room(in6_dev, RT6_RA_ROUTER)) {
        // The link's router places are all held by routes that may not
        // give theirs up; the rest of this advertisement still counts.
        pr_warn_ratelimited("ICMPv6: RA: %s: too many default routers, %pI6c not added\n", dev->name, saddr);
      } else if (!rt && lifetime) {
        rt = rt6_add_dflt_router(saddr, dev, ICMPV6_ROUTER_PREF_MEDIUM);
        if (!rt) {
          pr_err_ratelimited("ICMPv6: RA: %s failed to add default route\n", "ndisc_router_discovery");
          if (neigh)
            neigh_release(neigh);
          return;
        }
        if (neigh)
          neigh_release(neigh);
        neigh = rt_neigh(rt, saddr);
        if (!neigh) {
          pr_err_ratelimited("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
          ip6_rt_put(rt);
          return;
        }
        neigh->flags |= NTF_ROUTER;
      } else if (rt) {
        // The route exists already: the preference bits are replaced, not added to, and the route
        // is marked as heard again.
        rt->rt6i_flags = (rt->rt6i_flags & ~RTF_PREF_MASK) | RTF_PREF(ICMPV6_ROUTER_PREF_MEDIUM);
        rt6_ra_heard(rt, in6_dev);
      }
      if (rt)
        rt6_set_expires(rt, jiffies + static_cast<unsigned long>(HZ) * lifetime);

      u8 hop = ra_msg_p->icmph.icmp6_dataun.un_data8[0];
      // A hop limit of 0 means the router leaves it unspecified. With a configured minimum of 64,
      // an advertised 32 is ignored and 128 is taken, for the interface and for the route.
      if (in6_dev->cnf.accept_ra_min_hop_limit < 256 && hop && in6_dev->cnf.accept_ra_min_hop_limit <= hop) {
        in6_dev->cnf.hop_limit = hop;
        if (rt)
          dst_metric_write(&rt->dst, RTAX_HOPLIMIT, hop);
      }
    }

    if (neigh_parms *parms = in6_dev->nd_parms) {
      u32 rtime = be32_to_cpu(ra_msg_p->retrans_timer);
      // Zero means unspecified for both timers and leaves the current value standing.
      if (rtime) {
        neigh_var_set(parms, NEIGH_VAR_RETRANS_TIME, static_cast<int>(ra_ms_to_ticks(rtime)));
        in6_dev->tstamp = jiffies;
        send_ifinfo_notify = true;
      }
      rtime = be32_to_cpu(ra_msg_p->reachable_time);
      if (rtime) {
        int t = static_cast<int>(ra_ms_to_ticks(rtime));
        // Only a new base value is written, so a router repeating itself neither draws a new
        // random time nor causes a notification.
        if (t != neigh_var(parms, NEIGH_VAR_BASE_REACHABLE_TIME)) {
          neigh_var_set(parms, NEIGH_VAR_BASE_REACHABLE_TIME, t);
          // The stale time follows at three times the base: 30000 ms with HZ at 100 give 3000 and
          // 9000 ticks. The time in actual use is then drawn at random around the base, so hosts
          // do not all probe at once.
          neigh_var_set(parms, NEIGH_VAR_GC_STALETIME, 3 * t);
          parms->reachable_time = static_cast<int>(neigh_rand_reach_time(static_cast<unsigned long>(t)));
          in6_dev->tstamp = jiffies;
          send_ifinfo_notify = true;
        }
      }
    }
    if (send_ifinfo_notify)
      inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
  }

  // Whatever else it says, the router's link-layer address is learnt.
  if (!neigh)
    neigh = nd_lookup(saddr, dev, true);
  if (neigh) {
    u8 *lladdr = nullptr;
    // neigh may come from the default route found or added above; otherwise it was just looked up.
    // An unusable address option ends the processing here, with prefixes, MTU and user options
    // left untouched.
    if (nd_opts_src_lladdr(&ndopts)) {
      lladdr = ndisc_opt_addr_data(nd_opts_src_lladdr(&ndopts), dev, NDISC_ROUTER_ADVERTISEMENT);
      if (!lladdr)
        goto out;
    }
    ndisc_update(dev, neigh, lladdr, NUD_STALE,
                 NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
                     NEIGH_UPDATE_F_ISROUTER,
                 NDISC_ROUTER_ADVERTISEMENT, &ndopts);
  }
  // When advertisements are not accepted, the sender has been learnt as a neighbour by now and
  // nothing more is taken.
  if (!ipv6_accept_ra(in6_dev))
    goto out;

  if (in6_dev->cnf.accept_ra_pinfo && nd_opts_pi(&ndopts)) {
    // There may be several prefix options; the walk ends at the last one the parser recorded. The
    // length goes over in bytes, along with whether the message carried a source link-layer
    // address.
    for (nd_opt_hdr *p = nd_opts_pi(&ndopts); p; p = ndisc_next_option(p, nd_opts_pi_end(&ndopts)))
      addrconf_prefix_rcv(dev, reinterpret_cast<u8 *>(p), p->nd_opt_len << 3, nd_opts_src_lladdr(&ndopts) != nullptr);
  }

  if (nd_opt_hdr *m = nd_opts_mtu(&ndopts); m && in6_dev->cnf.accept_ra_mtu) {
    __be32 raw;
    // The value follows 4 bytes of type, length and reserved space. It is copied out rather than
    // read through a cast pointer.
    memcpy(&raw, reinterpret_cast<u8 *>(m) + 4, sizeof(raw));
    u32 mtu = be32_to_cpu(raw);
    // Below the IPv6 minimum or above the link's own: ignored.
    if (mtu >= IPV6_MIN_MTU && mtu <= dev->mtu && in6_dev->cnf.mtu6 != static_cast<s32>(mtu)) {
      in6_dev->cnf.mtu6 = static_cast<s32>(mtu);
      if (rt)
        dst_metric_write(&rt->dst, RTAX_MTU, mtu);
      rt6_mtu_change(dev, mtu);
    }
  }

  for (nd_opt_hdr *p = ndopts.nd_useropts; p; p = ndisc_next_useropt(dev, p, ndopts.nd_useropts_end))
    ndisc_ra_useropt(skb, p);

out:
  // Reached by falling through as well as by goto; either pointer may be null here.
  if (rt)
    ip6_rt_put(rt);
  if (neigh)
    neigh_release(neigh);
}

// ---- Redirects ----------------------------------------------------------------------------------

void ndisc_redirect_rcv(skbuff *skb) {
  net_device *dev = skb->dev;
  int optlen = nd_msg_len(skb) - RD_MSG_LEN;
  // Routers send redirects from their link-local address, so another source is dropped before the
  // options are looked at.
  if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_LINKLOCAL) || optlen < 0)
    return;
  ndisc_options ndopts;
  if (!ndisc_parse_options(dev, nd_opts_start(skb, RD_MSG_LEN), optlen, &ndopts))
    return;
  // Without the redirected packet there is no inner header to find the affected flow by, so
  // routing gets the bare message.
  if (!nd_opts_rh(&ndopts)) {
    ip6_redirect_no_header(skb, dev_net(dev), dev->ifindex, 0);
    return;
  }
  // The redirected packet begins after the option's 8-byte head.
  u8 *hdr = reinterpret_cast<u8 *>(nd_opts_rh(&ndopts)) + 8;
  // Moves the start of the data to the embedded packet, where icmpv6_notify expects it. Fails when
  // the message is shorter than that.
  if (!pskb_pull(skb, static_cast<unsigned int>(hdr - skb->data)))
    return;
  icmpv6_notify(skb, NDISC_REDIRECT, 0, 0);
}

}  // namespace

// Second pass of a solicitation that waited in the proxy queue. ndisc_rcv checked it before it was
// queued, so it goes straight to ndisc_recv_ns. The queued clone belongs to this function, which
// frees it.
void pndisc_redo(skbuff *skb) {
  ndisc_recv_ns(skb);
  kfree_skb(skb);
}

// Common entry of the five message types. Whatever is wrong, the result is 0 and the message is
// dropped silently or with a log line; the buffer is not freed here.
int ndisc_rcv(skbuff *skb) {
  inet6_dev *idev = __in6_dev_get(skb->dev);
  if (!idev)
    return 0;
  if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) && idev->cnf.suppress_frag_ndisc) {
    pr_warn_ratelimited("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling "
                        "suppress_frag_ndisc.\n");
    return 0;
  }
  // The handlers keep raw pointers into the message and measure it up to the tail, which holds
  // only for one contiguous buffer. Linearizing may move the data, so it must come before any
  // header pointer is taken.
  if (skb_linearize(skb))
    return 0;
  // Back to the ICMPv6 header the caller pulled.
  if (skb->data > skb_transport_header(skb))
    __skb_push(skb, static_cast<unsigned int>(skb->data - skb_transport_header(skb)));
  // The type and code are read next, so the ICMPv6 header must be there in full; each handler then
  // checks its own longer fixed part.
  if (nd_msg_len(skb) < static_cast<int>(sizeof(icmp6hdr)))
    return 0;
  // Every router lowers the hop limit, so 255 on arrival proves that the message was sent on this
  // very link.
  if (ipv6_hdr(skb)->hop_limit != 255 || nd_icmp6_hdr(skb)->icmp6_code != 0)
    return 0;
  switch (nd_icmp6_hdr(skb)->icmp6_type) {
    case NDISC_NEIGHBOUR_SOLICITATION:
      // ndisc_recv_ns reads the flags kept here. Cleared first, or leftover bits could pass for
      // LOCALLY_ENQUEUED and skip the proxy delay; pndisc_redo must not clear them, as it needs
      // that mark.
      memset(NEIGH_CB(skb), 0, sizeof(neigh_proxy_cb));
      ndisc_recv_ns(skb);
      break;
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
      ndisc_recv_na(skb);
      break;
    case NDISC_ROUTER_SOLICITATION:
      ndisc_recv_rs(skb);
      break;
    case NDISC_ROUTER_ADVERTISEMENT:
      ndisc_router_discovery(skb);
      break;
    case NDISC_REDIRECT:
      ndisc_redirect_rcv(skb);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace zavik
