// Neighbour discovery, sending side: the IPv6 neighbour table with its
// constructors and solicit operation, the option encoding, the builders of
// solicitations, advertisements and redirects, the control socket, the
// device events and the handler of the neighbour-parameter settings.
#include <net/ndisc.h>

#include <net/addrconf.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/inet6_sock.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip6_fib.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip6_route_config.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/checksum.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

constexpr u16 ARPHRD_IEEE802 = 6, ARPHRD_ARCNET = 7, ARPHRD_FDDI = 774, ARPHRD_IPGRE = 778;
constexpr u8 RTN_UNICAST = 1, RTN_LOCAL = 2, RTN_MULTICAST = 5;

const in6_addr linklocal_allnodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

// The namespace's control socket (one namespace in this system).
sock *ndisc_ctl_sk;

void ndisc_error_report(neighbour *neigh, skbuff *skb);
void ndisc_solicit(neighbour *neigh, skbuff *skb);

const neigh_ops ndisc_generic_ops = {10, ndisc_solicit, ndisc_error_report, neigh_resolve_output,
                                     neigh_connected_output};
const neigh_ops ndisc_hh_ops = {10, ndisc_solicit, ndisc_error_report, neigh_resolve_output, neigh_resolve_output};
const neigh_ops ndisc_direct_ops = {10, nullptr, nullptr, neigh_direct_output, neigh_direct_output};

int ndisc_constructor(neighbour *neigh);
int pndisc_constructor(pneigh_entry *n);
void pndisc_destructor(pneigh_entry *n);

}  // namespace

neigh_table nd_tbl = {
    .family = 10,
    .entry_size = 0,
    .key_len = sizeof(in6_addr),
    .protocol = cpu_to_be16(0x86DD),
    .hash = ndisc_hash,
    .key_eq = ndisc_key_eq,
    .constructor = ndisc_constructor,
    .entry_key = nullptr,
    .pconstructor = pndisc_constructor,
    .pdestructor = pndisc_destructor,
    .proxy_redo = pndisc_redo,
    .id = "ndisc_cache",
    .parms =
        {
            .dev = nullptr,
            .list = {},
            .neigh_setup = nullptr,
            .neigh_cleanup = nullptr,
            .tbl = &nd_tbl,
            .sysctl_table = nullptr,
            .dead = 0,
            .refcnt = 0,
            .rcu_head_ = {},
            .reachable_time = 30 * HZ,
            .data = {3, 3, 0, 0, 1 * HZ, 30 * HZ, 5 * HZ, 60 * HZ, 163840, 64, 1 * HZ, (8 * HZ) / 10, 0},
            .data_state = 0,
        },
    .parms_list = {},
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
    .last_flush = 0,
    .gc_work = {},
    .proxy_timer = {},
    .proxy_queue = {},
    .entries = 0,
    .last_rand = 0,
    .stats = nullptr,
    .nht = nullptr,
    .phash_buckets = nullptr,
};

// ---- Options ------------------------------------------------------------------------------------

int ndisc_opt_addr_space(const net_device *dev, u8 icmp6_type) {
  int extra = 0;
  if (const ndisc_ops *ops = dev_ndisc_ops(dev); ops && ops->opt_addr_space)
    extra = ops->opt_addr_space(dev, icmp6_type);
  return __ndisc_opt_addr_space(dev->addr_len, ndisc_addr_option_pad(dev->type)) + extra;
}

u8 *ndisc_opt_addr_data(nd_opt_hdr *p, const net_device *dev, u8 icmp6_type) {
  if ((p->nd_opt_len << 3) != ndisc_opt_addr_space(dev, icmp6_type))
    return nullptr;
  return reinterpret_cast<u8 *>(p) + 2 + ndisc_addr_option_pad(dev->type);
}

u8 *__ndisc_fill_addr_option(u8 *opt, int type, const void *data, int data_len, int pad) {
  int space = ndisc_opt_space(data_len + pad);
  opt[0] = static_cast<u8>(type);
  opt[1] = static_cast<u8>(space >> 3);
  memset(opt + 2, 0, static_cast<size_t>(pad));
  opt += pad;
  space -= pad;
  memcpy(opt + 2, data, static_cast<size_t>(data_len));
  data_len += 2;
  opt += data_len;
  space -= data_len;
  if (space > 0)
    memset(opt, 0, static_cast<size_t>(space));
  return opt + space;
}

bool ndisc_is_useropt(const net_device *dev, const nd_opt_hdr *opt) {
  if (opt->nd_opt_type == ND_OPT_RDNSS || opt->nd_opt_type == ND_OPT_DNSSL)
    return true;
  const ndisc_ops *ops = dev_ndisc_ops(dev);
  return ops && ops->is_useropt && ops->is_useropt(opt->nd_opt_type);
}

namespace {
nd_opt_hdr *opt_after(nd_opt_hdr *o) { return reinterpret_cast<nd_opt_hdr *>(reinterpret_cast<u8 *>(o) + (o->nd_opt_len << 3)); }
}  // namespace

nd_opt_hdr *ndisc_next_option(nd_opt_hdr *cur, nd_opt_hdr *end) {
  if (!cur || !end || cur >= end)
    return nullptr;
  u8 type = cur->nd_opt_type;
  do {
    cur = opt_after(cur);
  } while (cur < end && cur->nd_opt_type != type);
  return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}

nd_opt_hdr *ndisc_next_useropt(const net_device *dev, nd_opt_hdr *cur, nd_opt_hdr *end) {
  if (!cur || !end || cur >= end)
    return nullptr;
  do {
    cur = opt_after(cur);
  } while (cur < end && !ndisc_is_useropt(dev, cur));
  return cur <= end && ndisc_is_useropt(dev, cur) ? cur : nullptr;
}

ndisc_options *ndisc_parse_options(const net_device *dev, u8 *opt, int opt_len, ndisc_options *ndopts) {
  if (!opt || opt_len < 0 || !ndopts)
    return nullptr;
  memset(ndopts, 0, sizeof(*ndopts));
  const ndisc_ops *ops = dev_ndisc_ops(dev);
  auto *nd_opt = reinterpret_cast<nd_opt_hdr *>(opt);
  while (opt_len) {
    if (opt_len < static_cast<int>(sizeof(nd_opt_hdr)))
      return nullptr;
    int l = nd_opt->nd_opt_len << 3;
    if (opt_len < l || l == 0)
      return nullptr;
    if (!(ops && ops->parse_options && ops->parse_options(dev, nd_opt, ndopts))) {
      switch (nd_opt->nd_opt_type) {
        case ND_OPT_SOURCE_LL_ADDR:
        case ND_OPT_TARGET_LL_ADDR:
        case ND_OPT_MTU:
        case ND_OPT_NONCE:
        case ND_OPT_REDIRECT_HDR:
          // A repeated option is ignored: the first one counts.
          if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
            ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
          break;
        case ND_OPT_PREFIX_INFO:
          ndopts->nd_opt_array[ND_OPT_PREFIX_INFO_END] = nd_opt;
          if (!ndopts->nd_opt_array[ND_OPT_PREFIX_INFO])
            ndopts->nd_opt_array[ND_OPT_PREFIX_INFO] = nd_opt;
          break;
        default:
          if (ndisc_is_useropt(dev, nd_opt)) {
            ndopts->nd_useropts_end = nd_opt;
            if (!ndopts->nd_useropts)
              ndopts->nd_useropts = nd_opt;
          }
          // Any other type is skipped.
          break;
      }
    }
    opt_len -= l;
    nd_opt = reinterpret_cast<nd_opt_hdr *>(reinterpret_cast<u8 *>(nd_opt) + l);
  }
  return ndopts;
}

int ndisc_redirect_hdr_len(unsigned int pkt_len, int ll_len) {
  unsigned int room = static_cast<unsigned int>(NDISC_REDIRECT_MAX - ll_len);
  unsigned int len = pkt_len + 8 < room ? pkt_len + 8 : room;
  return static_cast<int>(len & ~7u);
}

int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int dir) {
  switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
      buf[0] = 0x33;
      buf[1] = 0x33;
      memcpy(buf + 2, addr->s6_addr + 12, 4);
      return 0;
    case ARPHRD_ARCNET:
      buf[0] = 0;
      return 0;
    case ARPHRD_ND_INFINIBAND:
      // The IPv6 multicast GID: partition key and scope from the broadcast address.
      buf[0] = 0;
      buf[1] = 0xff;
      buf[2] = 0xff;
      buf[3] = 0xff;
      buf[4] = 0xff;
      buf[5] = static_cast<u8>(0x10 | (dev->broadcast[5] & 0xf));
      buf[6] = 0x60;
      buf[7] = 0x1b;
      buf[8] = dev->broadcast[8];
      buf[9] = dev->broadcast[9];
      memcpy(buf + 10, addr->s6_addr + 6, 10);
      return 0;
    case ARPHRD_IPGRE: {
      bool any = false;
      for (int i = 0; i < 4; i++)
        any |= dev->broadcast[i] != 0;
      if (any) {
        memcpy(buf, dev->broadcast, 4);
        return 0;
      }
      if (!ipv6_addr_v4mapped(addr))
        return -EINVAL;
      memcpy(buf, addr->s6_addr + 12, 4);
      return 0;
    }
    default:
      if (dir) {
        memcpy(buf, dev->broadcast, dev->addr_len);
        return 0;
      }
  }
  return -EINVAL;
}

void ndisc_solict_mult(const in6_addr *addr, in6_addr *solicited) {
  static const u8 prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
  memcpy(solicited->s6_addr, prefix, sizeof(prefix));
  memcpy(solicited->s6_addr + 13, addr->s6_addr + 13, 3);
}

bool ndisc_is_solict_mult(const in6_addr *addr) {
  static const u8 prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
  return !memcmp(addr->s6_addr, prefix, sizeof(prefix));
}

// ---- The table ----------------------------------------------------------------------------------

u32 ndisc_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd) {
  u32 k[4];
  memcpy(k, pkey, sizeof(k));
  u32 d = static_cast<u32>(reinterpret_cast<uintptr_t>(dev));
  return (k[0] ^ d) * hash_rnd[0] + k[1] * hash_rnd[1] + k[2] * hash_rnd[2] + k[3] * hash_rnd[3];
}

bool ndisc_key_eq(const neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, sizeof(in6_addr)); }

neighbour *ndisc_lookup_or_create(const in6_addr *addr, net_device *dev, bool create) {
  neighbour *n = neigh_lookup(&nd_tbl, addr, dev);
  if (n || !create)
    return n;
  n = __neigh_create(&nd_tbl, addr, dev, true);
  return IS_ERR(n) ? nullptr : n;
}

namespace {

int ndisc_constructor(neighbour *neigh) {
  auto *addr = reinterpret_cast<const in6_addr *>(neigh->primary_key);
  net_device *dev = neigh->dev;
  bool is_multicast = ipv6_addr_is_multicast(addr);
  inet6_dev *in6_dev = __in6_dev_get(dev);
  if (!in6_dev)
    return -EINVAL;
  if (neigh_parms *parms = in6_dev->nd_parms) {
    neigh_parms_release(neigh->tbl, neigh->parms);
    neigh->parms = parms;
    __atomic_fetch_add(&parms->refcnt, 1, __ATOMIC_RELAXED);
  }
  neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
  if (!dev->header_ops_) {
    neigh->nud_state = NUD_NOARP;
    neigh->ops = &ndisc_direct_ops;
    neigh->output = neigh_direct_output;
    return 0;
  }
  if (is_multicast) {
    neigh->nud_state = NUD_NOARP;
    (void)ndisc_mc_map(addr, neigh->ha, dev, 1);
  } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
    neigh->nud_state = NUD_NOARP;
    memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
    if (dev->flags & IFF_LOOPBACK)
      neigh->type = RTN_LOCAL;
  } else if (dev->flags & IFF_POINTOPOINT) {
    neigh->nud_state = NUD_NOARP;
    memcpy(neigh->ha, dev->broadcast, dev->addr_len);
  }
  neigh->ops = dev->header_ops_->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
  neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
  return 0;
}

int pndisc_constructor(pneigh_entry *n) {
  net_device *dev = n->dev;
  if (!dev || !__in6_dev_get(dev))
    return -EINVAL;
  in6_addr maddr;
  ndisc_solict_mult(reinterpret_cast<const in6_addr *>(n->key), &maddr);
  (void)ipv6_dev_mc_inc(dev, &maddr);
  return 0;
}

void pndisc_destructor(pneigh_entry *n) {
  net_device *dev = n->dev;
  if (!dev || !__in6_dev_get(dev))
    return;
  in6_addr maddr;
  ndisc_solict_mult(reinterpret_cast<const in6_addr *>(n->key), &maddr);
  (void)ipv6_dev_mc_dec(dev, &maddr);
}

void ndisc_error_report(neighbour *, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  if (dst && dst->ops && dst->ops->link_failure)
    dst->ops->link_failure(skb);
  kfree_skb(skb);
}

void ndisc_solicit(neighbour *neigh, skbuff *skb) {
  net_device *dev = neigh->dev;
  auto *target = reinterpret_cast<const in6_addr *>(neigh->primary_key);
  const in6_addr *saddr = nullptr;
  in6_addr pkt_saddr;
  if (skb && skb_network_header(skb) + sizeof(ipv6hdr) <= skb_tail_pointer(skb)) {
    memcpy(&pkt_saddr, &ipv6_hdr(skb)->saddr, sizeof(pkt_saddr));
    if (ipv6_chk_addr_and_flags(dev_net(dev), &pkt_saddr, dev, 1, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
      saddr = &pkt_saddr;
  }
  int probes = neigh->probes - neigh_var(neigh->parms, NEIGH_VAR_UCAST_PROBES);
  if (probes < 0) {
    if (!(neigh->nud_state & NUD_VALID))
      printk(KERN_DEBUG "ICMPv6: %s: trying to ucast probe in NUD_INVALID: %pI6\n", __func__, target);
    ndisc_send_ns(dev, target, target, saddr, 0);
  } else if ((probes -= neigh_var(neigh->parms, NEIGH_VAR_APP_PROBES)) < 0) {
    neigh_app_ns(neigh);
  } else {
    in6_addr mcaddr;
    ndisc_solict_mult(target, &mcaddr);
    ndisc_send_ns(dev, target, &mcaddr, saddr, 0);
  }
}

// ---- Building and sending -----------------------------------------------------------------------

icmp6hdr *ndisc_icmp6_hdr(const skbuff *skb) { return reinterpret_cast<icmp6hdr *>(skb_transport_header(skb)); }

skbuff *ndisc_alloc_skb(net_device *dev, int len) {
  int hlen = ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
  int tlen = dev->needed_tailroom;
  sock *sk = ndisc_ctl_sk;
  skbuff *skb = alloc_skb(static_cast<unsigned int>(hlen + static_cast<int>(sizeof(ipv6hdr)) + len + tlen),
                          GFP_ATOMIC);
  if (!skb) {
    pr_err_ratelimited("ICMPv6: ndisc: %s failed to allocate an skb\n", "ndisc_alloc_skb");
    return nullptr;
  }
  skb->protocol = htons(ETH_P_IPV6);
  skb->dev = dev;
  skb_reserve(skb, hlen + static_cast<int>(sizeof(ipv6hdr)));
  skb_reset_transport_header(skb);
  // The buffer is charged to the control socket.
  if (sk)
    skb_set_owner_w(skb, sk);
  return skb;
}

void ndisc_fill_addr_option(skbuff *skb, int type, const void *data, u8 icmp6_type) {
  net_device *dev = skb->dev;
  int space = ndisc_opt_addr_space(dev, icmp6_type);
  u8 *opt = static_cast<u8 *>(skb_put(skb, static_cast<unsigned int>(space)));
  const ndisc_ops *ops = dev_ndisc_ops(dev);
  int extra = ops && ops->opt_addr_space ? ops->opt_addr_space(dev, icmp6_type) : 0;
  u8 *end = __ndisc_fill_addr_option(opt, type, data, dev->addr_len, ndisc_addr_option_pad(dev->type));
  // The device's own bytes follow, counted in the option's length.
  if (extra > 0) {
    memset(end, 0, static_cast<size_t>(opt + space - end));
    opt[1] = static_cast<u8>(space >> 3);
    if (ops->fill_addr_option)
      ops->fill_addr_option(dev, skb, icmp6_type);
  }
}

void ip6_nd_hdr(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int hop_limit, int len) {
  skb_push(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  ipv6hdr *hdr = ipv6_hdr(skb);
  ip6_flow_hdr(hdr, 0, 0);
  hdr->payload_len = htons(static_cast<u16>(len));
  hdr->nexthdr = IPPROTO_ICMPV6;
  hdr->hop_limit = static_cast<u8>(hop_limit);
  memcpy(&hdr->saddr, saddr, sizeof(*saddr));
  memcpy(&hdr->daddr, daddr, sizeof(*daddr));
}

void ndisc_send_skb(skbuff *skb, const in6_addr *daddr, const in6_addr *saddr) {
  sock *sk = ndisc_ctl_sk;
  net_device *dev = skb->dev;
  net *n = dev_net(dev);
  icmp6hdr *icmp6h = ndisc_icmp6_hdr(skb);
  u8 type = icmp6h->icmp6_type;
  if (!skb_dst(skb)) {
    flowi6 fl6;
    icmpv6_flow_init(sk, &fl6, type, saddr, daddr, dev->ifindex);
    dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
    if (IS_ERR_OR_NULL(dst)) {
      kfree_skb(skb);
      return;
    }
    skb_dst_set(skb, dst);
  }
  icmp6h->icmp6_cksum = 0;
  icmp6h->icmp6_cksum = csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6, csum_partial(icmp6h, static_cast<int>(skb->len), 0));
  int len = static_cast<int>(skb->len);
  ip6_nd_hdr(skb, saddr, daddr, 255, len);
  (void)ip6_local_out(n, sk, skb);
}

}  // namespace

sock *ndisc_sock(const net *) { return ndisc_ctl_sk; }

void ndisc_send_na(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt) {
  net *n = dev_net(dev);
  sock *sk = ndisc_ctl_sk;
  in6_addr tmpaddr;
  const in6_addr *src_addr;
  if (inet6_ifaddr *ifp = ipv6_get_ifaddr(n, solicited_addr, dev, 1)) {
    src_addr = solicited_addr;
    if (ifp->flags & IFA_F_OPTIMISTIC)
      override = false;
    inc_opt |= ifp->idev->cnf.force_tllao != 0;
    in6_ifa_put(ifp);
  } else {
    unsigned int prefs = sk ? inet6_sk(sk)->srcprefs : 0;
    if (ipv6_dev_get_saddr(n, dev, daddr, prefs, &tmpaddr))
      return;
    src_addr = &tmpaddr;
  }
  if (!dev->addr_len)
    inc_opt = false;
  int optlen = inc_opt ? ndisc_opt_addr_space(dev, NDISC_NEIGHBOUR_ADVERTISEMENT) : 0;
  skbuff *skb = ndisc_alloc_skb(dev, ND_MSG_LEN + optlen);
  if (!skb)
    return;
  auto *msg = reinterpret_cast<nd_msg *>(skb_put(skb, ND_MSG_LEN));
  memset(msg, 0, ND_MSG_LEN);
  msg->icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
  u32 flags = (router ? ND_NA_ROUTER : 0) | (solicited ? ND_NA_SOLICITED : 0) | (override ? ND_NA_OVERRIDE : 0);
  msg->icmph.icmp6_dataun.un_data32[0] = cpu_to_be32(flags);
  memcpy(&msg->target, solicited_addr, sizeof(in6_addr));
  if (inc_opt)
    ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_ADVERTISEMENT);
  ndisc_send_skb(skb, daddr, src_addr);
}

void ndisc_send_unsol_na(net_device *dev) {
  inet6_dev *idev = in6_dev_get(dev);
  if (!idev)
    return;
  {
    rcu_read_guard rcu;
    inet6_ifaddr *ifa;
    list_for_each_entry(ifa, &idev->addr_list, if_list) {
      // Only addresses that passed DAD, or may be used during it.
      if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
        continue;
      ndisc_send_na(dev, &linklocal_allnodes, &ifa->addr, idev->cnf.forwarding != 0, false, true, true);
    }
  }
  in6_dev_put(idev);
}

void ndisc_send_ns(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr,
                   u64 nonce) {
  in6_addr addr_buf;
  if (!saddr) {
    if (ipv6_get_lladdr(dev, &addr_buf, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
      return;
    saddr = &addr_buf;
  }
  bool inc_opt = !ipv6_addr_any(saddr) && dev->addr_len;
  int optlen = inc_opt ? ndisc_opt_addr_space(dev, NDISC_NEIGHBOUR_SOLICITATION) : 0;
  if (nonce)
    optlen += 8;
  skbuff *skb = ndisc_alloc_skb(dev, ND_MSG_LEN + optlen);
  if (!skb)
    return;
  auto *msg = reinterpret_cast<nd_msg *>(skb_put(skb, ND_MSG_LEN));
  memset(msg, 0, ND_MSG_LEN);
  msg->icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
  memcpy(&msg->target, solicit, sizeof(in6_addr));
  if (inc_opt)
    ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_SOLICITATION);
  if (nonce) {
    u8 *opt = static_cast<u8 *>(skb_put(skb, 8));
    opt[0] = ND_OPT_NONCE;
    opt[1] = 1;
    // The six nonce bytes as the 64-bit slot holds them in memory.
    memcpy(opt + 2, &nonce, NDISC_NONCE_SIZE);
  }
  ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_rs(net_device *dev, const in6_addr *saddr, const in6_addr *daddr) {
  // From the unspecified address the option is not allowed (RFC 4861 6.1.1):
  // a router would drop the solicitation.
  bool send_sllao = dev->addr_len != 0 && !ipv6_addr_any(saddr);
  int optlen = send_sllao ? ndisc_opt_addr_space(dev, NDISC_ROUTER_SOLICITATION) : 0;
  skbuff *skb = ndisc_alloc_skb(dev, RS_MSG_LEN + optlen);
  if (!skb)
    return;
  auto *msg = reinterpret_cast<icmp6hdr *>(skb_put(skb, RS_MSG_LEN));
  memset(msg, 0, RS_MSG_LEN);
  msg->icmp6_type = NDISC_ROUTER_SOLICITATION;
  if (send_sllao)
    ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_ROUTER_SOLICITATION);
  ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_redirect(skbuff *skb, const in6_addr *target) {
  net_device *dev = skb->dev;
  net *n = dev_net(dev);
  in6_addr saddr_buf;
  if (ipv6_get_lladdr(dev, &saddr_buf, IFA_F_TENTATIVE))
    return;
  const ipv6hdr *hdr = ipv6_hdr(skb);
  if (!ipv6_addr_equal(&hdr->daddr, target) && ipv6_addr_type(target) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
    return;

  flowi6 fl6;
  icmpv6_flow_init(ndisc_ctl_sk, &fl6, NDISC_REDIRECT, &saddr_buf, &hdr->saddr, dev->ifindex);
  dst_entry *dst = ip6_route_output(n, nullptr, &fl6);
  if (dst->error) {
    dst_release(dst);
    return;
  }
  rt6_info *rt = dst_rt6_info(dst);
  if (rt->rt6i_flags & RTF_GATEWAY) {
    // The packet's source is not a neighbour: nobody to redirect.
    dst_release(dst);
    return;
  }
  {
    inetpeer_addr key;
    memcpy(key.a, &hdr->saddr, sizeof(key.a));
    key.l3mdev = 0;
    key.family = 10;
    inet_peer *peer = n->ipv6.peers ? inet_getpeer(n->ipv6.peers, &key, 1) : nullptr;
    bool ok = inet_peer_xrlim_allow(peer, 1 * HZ);
    if (peer)
      inet_putpeer(peer);
    if (!ok) {
      dst_release(dst);
      return;
    }
  }

  u8 ha_buf[32];
  const u8 *ha = nullptr;
  int optlen = 0;
  if (dev->addr_len) {
    dst_entry *pdst = skb_dst(skb);
    neighbour *neigh = pdst && pdst->ops && pdst->ops->neigh_lookup ? pdst->ops->neigh_lookup(pdst, nullptr, target)
                                                                   : nullptr;
    if (IS_ERR_OR_NULL(neigh)) {
      dst_release(dst);
      return;
    }
    {
      bh_guard bh;
      if (neigh->nud_state & NUD_VALID) {
        memcpy(ha_buf, neigh->ha, dev->addr_len);
        ha = ha_buf;
        optlen += ndisc_opt_addr_space(dev, NDISC_REDIRECT);
      }
    }
    neigh_release(neigh);
  }
  int rd_len = ndisc_redirect_hdr_len(skb->len, optlen);
  optlen += rd_len;

  skbuff *buff = ndisc_alloc_skb(dev, RD_MSG_LEN + optlen);
  if (!buff) {
    dst_release(dst);
    return;
  }
  auto *msg = reinterpret_cast<rd_msg *>(skb_put(buff, RD_MSG_LEN));
  memset(msg, 0, RD_MSG_LEN);
  msg->icmph.icmp6_type = NDISC_REDIRECT;
  memcpy(&msg->target, target, sizeof(in6_addr));
  memcpy(&msg->dest, &hdr->daddr, sizeof(in6_addr));
  if (ha)
    ndisc_fill_addr_option(buff, ND_OPT_TARGET_LL_ADDR, ha, NDISC_REDIRECT);
  if (rd_len) {
    u8 *opt = static_cast<u8 *>(skb_put(buff, static_cast<unsigned int>(rd_len)));
    memset(opt, 0, 8);
    opt[0] = ND_OPT_REDIRECT_HDR;
    opt[1] = static_cast<u8>(rd_len >> 3);
    // The start of the packet from its IPv6 header.
    int copy = rd_len - 8;
    int off = skb_network_offset(skb);
    if (skb_copy_bits(skb, off, opt + 8, copy) < 0) {
      kfree_skb(buff);
      dst_release(dst);
      return;
    }
  }
  skb_dst_set(buff, dst);
  ndisc_send_skb(buff, &hdr->saddr, &saddr_buf);
}

void ndisc_update(const net_device *dev, neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
                  u8 icmp6_type, const ndisc_options *ndopts) {
  (void)neigh_update(neigh, lladdr, new_state, flags, 0);
  if (const ndisc_ops *ops = dev_ndisc_ops(dev); ops && ops->update)
    ops->update(dev, neigh, flags, icmp6_type, ndopts);
}

// ---- The neighbour-parameter settings ----------------------------------------------------------

namespace {

char warncomm[TASK_COMM_LEN];
int warned;

void ndisc_warn_deprecated_sysctl(const sysctl_table *ctl, const char *func, const char *dev_name) {
  char comm[TASK_COMM_LEN];
  (void)__get_task_comm(comm, sizeof(comm), current);
  if (strcmp(warncomm, comm) && warned < 5) {
    (void)strscpy(warncomm, comm, sizeof(warncomm));
    pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
            "net.ipv6.neigh.%s.%s_ms instead\n",
            warncomm, func, dev_name, ctl->procname, dev_name, ctl->procname);
    warned++;
  }
}

}  // namespace

int ndisc_ifinfo_sysctl_change(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  auto *dev = static_cast<net_device *>(ctl->extra1);
  if (!strcmp(ctl->procname, "retrans_time") || !strcmp(ctl->procname, "base_reachable_time"))
    ndisc_warn_deprecated_sysctl(ctl, "syscall", dev ? dev->name : "default");
  int ret;
  if (!strcmp(ctl->procname, "retrans_time"))
    ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
  else if (!strcmp(ctl->procname, "base_reachable_time"))
    ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
  else if (!strcmp(ctl->procname, "retrans_time_ms") || !strcmp(ctl->procname, "base_reachable_time_ms"))
    ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
  else
    ret = -1;
  if (write && ret == 0 && dev) {
    if (inet6_dev *idev = in6_dev_get(dev)) {
      if (idev->nd_parms && ctl->data == &idev->nd_parms->data[NEIGH_VAR_BASE_REACHABLE_TIME])
        idev->nd_parms->reachable_time = static_cast<int>(
            neigh_rand_reach_time(static_cast<unsigned long>(neigh_var(idev->nd_parms, NEIGH_VAR_BASE_REACHABLE_TIME))));
      idev->tstamp = jiffies;
      inet6_ifinfo_notify(RTM_NEWLINK, idev);
      in6_dev_put(idev);
    }
  }
  return ret;
}

// ---- Device events and start-up -----------------------------------------------------------------

namespace {

void ndisc_route_gc(net *n) {
  // Nothing to collect before routing has started.
  if (net_fib6(n)->fib6_started)
    fib6_run_gc(0, n, false);
}

int ndisc_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  net *n = dev_net(dev);
  switch (event) {
    case NETDEV_CHANGEADDR:
      neigh_changeaddr(&nd_tbl, dev);
      ndisc_route_gc(n);
      [[fallthrough]];
    case NETDEV_UP: {
      inet6_dev *idev = in6_dev_get(dev);
      if (!idev)
        break;
      if (idev->cnf.ndisc_notify || (n->ipv6.devconf_all && n->ipv6.devconf_all->ndisc_notify))
        ndisc_send_unsol_na(dev);
      in6_dev_put(idev);
      break;
    }
    case NETDEV_CHANGE: {
      auto *info = static_cast<netdev_notifier_change_info *>(ptr);
      if (info->flags_changed & IFF_NOARP)
        neigh_changeaddr(&nd_tbl, dev);
      break;
    }
    case NETDEV_DOWN:
      (void)neigh_ifdown(&nd_tbl, dev);
      ndisc_route_gc(n);
      break;
    case NETDEV_NOTIFY_PEERS:
      ndisc_send_unsol_na(dev);
      break;
    default:
      break;
  }
  return NOTIFY_DONE;
}

// After address configuration's notifier (priority 0).
notifier_block ndisc_netdev_notifier = {ndisc_netdev_event, nullptr, -5};

int ndisc_net_init(net *n) {
  sock *sk = nullptr;
  int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, n);
  if (err < 0) {
    pr_err("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
    return err;
  }
  ipv6_pinfo *np = inet6_sk(sk);
  np->hop_limit = 255;
  np->mc_loop = 0;
  ndisc_ctl_sk = sk;
  return 0;
}

void ndisc_net_exit(net *) {
  sock *sk = ndisc_ctl_sk;
  ndisc_ctl_sk = nullptr;
  if (sk && sk->socket)
    sock_release(sk->socket);
}

pernet_operations ndisc_net_ops = {
    .list = {}, .init = ndisc_net_init, .exit = ndisc_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int ndisc_init() {
  int err = register_pernet_subsys(&ndisc_net_ops);
  if (err)
    return err;
  neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
  err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_ifinfo_sysctl_change);
  if (err) {
    (void)neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
    unregister_pernet_subsys(&ndisc_net_ops);
    return err;
  }
  return 0;
}

void ndisc_cleanup() {
  neigh_sysctl_unregister(&nd_tbl.parms);
  (void)neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
  unregister_pernet_subsys(&ndisc_net_ops);
}

int ndisc_late_init() { return register_netdevice_notifier(&ndisc_netdev_notifier); }

void ndisc_late_cleanup() { (void)unregister_netdevice_notifier(&ndisc_netdev_notifier); }

}  // namespace zavik
