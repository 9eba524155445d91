// IPv6 output: the route lookups of a flow with the choice of its source,
// the transmit routine of connection sockets, the route output operation
// with its post-routing hook, the fragment decision and fragmentation, and
// the hand-over to the next hop's neighbour entry with the local loop-back
// of multicast.
#include <net/ip6_output.h>

#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <net/addrconf.h>
#include <net/icmpv6.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/flow_dissector.h>
#include <net/if_inet6.h>
#include <net/inet6_sock.h>
#include <net/ip.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/sock.h>

#include "../ipv4/ip_output_internal.h"

namespace zavik {

namespace {

rt6_info *skb_rt6_info(const skbuff *skb) { return dst_rt6_info(skb_dst(skb)); }

bool sk_fullsock_v6(const sock *sk) { return sk && sk_fullsock(sk) && inet6_sk(sk); }

// The MTU a packet leaves by: the device's for a socket that probes or
// uses the interface MTU, else the route's.
unsigned int ip6_skb_dst_mtu(const sock *sk, const skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  const ipv6_pinfo *np = sk_fullsock_v6(sk) ? inet6_sk(sk) : nullptr;
  if (np && np->pmtudisc >= IPV6_PMTUDISC_PROBE)
    return dst->dev->mtu;
  return dst->ops->mtu(dst);
}

}  // namespace

// ---- Route lookup -------------------------------------------------------------------------------

namespace {

int ip6_dst_lookup_tail(net *n, const sock *sk, dst_entry **dst, flowi6 *fl6) {
  int err;
  int flags = 0;
  if (ipv6_addr_any(&fl6->saddr) && (!*dst || !(*dst)->error)) {
    bool had_dst = *dst != nullptr;
    if (!*dst)
      *dst = ip6_route_output_flags(n, sk, fl6, 0);
    rt6_info *rt = dst_rt6_info(*dst);
    if (rt->rt6i_prefsrc.plen) {
      fl6->saddr = rt->rt6i_prefsrc.addr;
      err = 0;
    } else {
      // The source comes from the interface the route belongs to: a route
      // to one of our own addresses leaves through the loopback device but
      // belongs to the interface holding the address, whose addresses the
      // answer must come back to.
      const ipv6_pinfo *np = sk ? inet6_sk(sk) : nullptr;
      net_device *dev = nullptr;
      if (!(*dst)->error)
        dev = rt->rt6i_idev ? rt->rt6i_idev->dev : (*dst)->dev;
      err = ipv6_dev_get_saddr(n, dev, &fl6->daddr, np ? np->srcprefs : 0, &fl6->saddr);
    }
    if (err) {
      dst_release(*dst);
      *dst = nullptr;
      return err;
    }
    // A route with an error is looked up again with the source known.
    if (!had_dst && (*dst)->error) {
      dst_release(*dst);
      *dst = nullptr;
    }
    if (fl6->flowi6_oif)
      flags |= RT6_LOOKUP_F_IFACE;
  }
  if (!*dst)
    *dst = ip6_route_output_flags(n, sk, fl6, flags);
  err = (*dst)->error;
  if (err) {
    dst_release(*dst);
    *dst = nullptr;
    return err;
  }
  if (ipv6_addr_v4mapped(&fl6->saddr) && !(ipv6_addr_type(&fl6->daddr) & IPV6_ADDR_MAPPED) &&
      !ipv6_addr_any(&fl6->daddr)) {
    dst_release(*dst);
    *dst = nullptr;
    return -EAFNOSUPPORT;
  }
  return 0;
}

}  // namespace

int ip6_dst_lookup(net *n, sock *sk, dst_entry **dst, flowi6 *fl6) {
  *dst = nullptr;
  return ip6_dst_lookup_tail(n, sk, dst, fl6);
}

dst_entry *ip6_dst_lookup_flow(net *n, const sock *sk, flowi6 *fl6, const in6_addr *final_dst) {
  dst_entry *dst = nullptr;
  int err = ip6_dst_lookup_tail(n, sk, &dst, fl6);
  if (err)
    return ERR_PTR<dst_entry>(err);
  if (final_dst)
    fl6->daddr = *final_dst;
  return dst;
}

namespace {

// Whether a cached route key no longer matches addr: the route is not a
// host route for it and the socket's cached address differs.
bool ip6_rt_check(const rt6key *rt_key, const in6_addr *fl_addr, const in6_addr *addr_cache) {
  return (rt_key->plen != 128 || !ipv6_addr_equal(fl_addr, &rt_key->addr)) &&
         (!addr_cache || !ipv6_addr_equal(fl_addr, addr_cache));
}

dst_entry *ip6_sk_dst_check(sock *sk, dst_entry *dst, const flowi6 *fl6) {
  if (!dst)
    return nullptr;
  if (dst->ops->family != AF_INET6) {
    dst_release(dst);
    return nullptr;
  }
  const ipv6_pinfo *np = inet6_sk(sk);
  rt6_info *rt = dst_rt6_info(dst);
  if (ip6_rt_check(&rt->rt6i_dst, &fl6->daddr, np->daddr_cache) ||
      ip6_rt_check(&rt->rt6i_src, &fl6->saddr, np->saddr_cache) ||
      (!(fl6->flowi6_flags & FLOWI_FLAG_SKIP_NH_OIF) && fl6->flowi6_oif &&
       fl6->flowi6_oif != dst->dev->ifindex)) {
    dst_release(dst);
    return nullptr;
  }
  return dst;
}

}  // namespace

dst_entry *ip6_sk_dst_lookup_flow(sock *sk, flowi6 *fl6, const in6_addr *final_dst) {
  dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);
  dst = ip6_sk_dst_check(sk, dst, fl6);
  if (!dst)
    dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_dst);
  return dst;
}

// ---- Flow labels ----------------------------------------------------------------------------------

bool ip6_autoflowlabel(net *n, const ipv6_pinfo *np) {
  if (np && np->autoflowlabel_set)
    return np->autoflowlabel;
  int mode = n->ipv6.sysctl.auto_flowlabels;
  return mode == 1 || mode == 3;
}

__be32 ip6_make_flowlabel(net *n, skbuff *skb, __be32 flowlabel, bool autolabel, flowi6 *fl6) {
  flowlabel &= cpu_to_be32(0xfffff);
  int mode = n->ipv6.sysctl.auto_flowlabels;
  if (flowlabel || mode == 0 || (!autolabel && mode != 3))
    return flowlabel;
  if (!skb->l4_hash && !skb->sw_hash) {
    flow_keys keys;
    skb->hash = __get_hash_from_flowi6(fl6, &keys);
    skb->sw_hash = 1;
    skb->l4_hash = 1;
  }
  u32 hash = skb->hash;
  // The low bits of the hash are the ones the flow's addresses and ports
  // stir best; the rotation puts them into the label.
  hash = (hash << 16) | (hash >> 16);
  flowlabel = cpu_to_be32(hash & 0xfffff);
  if (n->ipv6.sysctl.flowlabel_state_ranges)
    flowlabel |= cpu_to_be32(0x80000);
  return flowlabel;
}

// ---- Connection sockets ---------------------------------------------------------------------------

int ip6_xmit(const sock *csk, skbuff *skb, flowi6 *fl6, u32 mark, ipv6_txoptions *opt, int tclass) {
  sock *sk = const_cast<sock *>(csk);
  net *n = sock_net(sk);
  const ipv6_pinfo *np = inet6_sk(sk);
  dst_entry *dst = skb_dst(skb);
  in6_addr *first_hop = &fl6->daddr;
  unsigned int head_room = sizeof(ipv6hdr) + ll_reserved_space(dst->dev);
  if (opt)
    head_room += opt->opt_nflen + opt->opt_flen;
  if (unlikely(skb_headroom(skb) < head_room)) {
    skbuff *skb2 = skb_realloc_headroom(skb, head_room);
    if (!skb2) {
      kfree_skb(skb);
      return -ENOBUFS;
    }
    consume_skb(skb);
    skb = skb2;
    skb_set_owner_w(skb, sk);
  }
  unsigned int seg_len = skb->len;
  u8 proto = fl6->flowi6_proto;
  if (opt) {
    seg_len += opt->opt_nflen + opt->opt_flen;
    if (opt->opt_flen)
      ipv6_push_frag_opts(skb, opt, &proto);
    if (opt->opt_nflen)
      ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop, &fl6->saddr);
  }
  skb_push(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  ipv6hdr *hdr = ipv6_hdr(skb);
  int hlimit = np ? np->hop_limit : -1;
  if (hlimit < 0)
    hlimit = ip6_dst_hoplimit(dst);
  ip6_flow_hdr(hdr, static_cast<unsigned int>(tclass),
               ip6_make_flowlabel(n, skb, fl6->flowlabel, ip6_autoflowlabel(n, np), fl6));
  hdr->payload_len = htons(static_cast<u16>(seg_len));
  hdr->nexthdr = proto;
  hdr->hop_limit = static_cast<u8>(hlimit);
  hdr->saddr = fl6->saddr;
  hdr->daddr = *first_hop;
  skb->protocol = htons(ETH_P_IPV6);
  skb->priority = sk->priority;
  skb->mark = mark;
  unsigned int mtu = dst->ops->mtu(dst);
  if (skb->len <= mtu || skb->ignore_df || skb_is_gso(skb)) {
    int ret = nf_inet_local_out<NFPROTO_IPV6>(
        n, sk, skb, [](net *nn, sock *s, skbuff *b) { return skb_dst(b)->output(nn, s, b); });
    if (ret != 1)
      return ret;
    return dst->output(n, sk, skb);
  }
  skb->dev = dst->dev;
  ipv6_local_error(sk, EMSGSIZE, fl6, mtu);
  kfree_skb(skb);
  return -EMSGSIZE;
}

// ---- Route output ---------------------------------------------------------------------------------

namespace {

int ip6_mc_loop_finish(net *n, sock *sk, skbuff *skb) { return dev_loopback_xmit(n, sk, skb); }

// Whether the device listens to the group for this source.
bool ip6_mc_joined(net_device *dev, const in6_addr *group, const in6_addr *src) {
  return ipv6_chk_mcast_addr(dev, group, src);
}

neighbour *ip6_neigh_lookup_noref(neigh_table *tbl, net_device *dev, const in6_addr *key) {
  neigh_hash_table *nht = rcu_dereference(tbl->nht);
  u32 hash_val = neigh_bucket(tbl, nht, key, dev);
  for (neighbour *n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
    if (n->dev == dev && !memcmp(n->primary_key, key, sizeof(*key)))
      return n;
  }
  return nullptr;
}

__attribute__((cold)) int ip6_neigh_create_output(skbuff *skb, net_device *dev, const in6_addr *nexthop) {
  neigh_table *tbl = neigh_tables[NEIGH_ND_TABLE];
  neighbour *neigh = tbl ? __neigh_create(tbl, nexthop, dev, false) : nullptr;
  if (!IS_ERR_OR_NULL(neigh))
    return ip_neigh_xmit(skb, neigh);
  kfree_skb(skb);
  return -EINVAL;
}

}  // namespace

int ip6_finish_output2(net *n, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  net_device *dev = dst->dev;
  skb->protocol = htons(ETH_P_IPV6);
  skb->dev = dev;
  ipv6hdr *hdr = ipv6_hdr(skb);
  if (ipv6_addr_is_multicast(&hdr->daddr)) {
    if (!(dev->flags & IFF_LOOPBACK) && (!sk || sk_mc_loop(sk)) &&
        ((mroute6_socket(n, skb) && !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) ||
         ip6_mc_joined(dev, &hdr->daddr, &hdr->saddr))) {
      if (skbuff *newskb = skb_clone(skb, GFP_ATOMIC))
        nf_inet_hook<NFPROTO_IPV6>(NF_INET_POST_ROUTING, n, sk, newskb, nullptr, newskb->dev, ip6_mc_loop_finish);
      if (hdr->hop_limit == 0) {
        kfree_skb(skb);
        return 0;
      }
    }
    // The group's scope nibble: 0 and 1 (interface-local) stay on the host.
    if ((hdr->daddr.s6_addr[1] & 0x0f) <= IPV6_ADDR_SCOPE_NODELOCAL && !(dev->flags & IFF_LOOPBACK)) {
      kfree_skb(skb);
      return 0;
    }
  }
  rt6_info *rt = dst_rt6_info(dst);
  const in6_addr *nexthop;
  if (rt->rt6i_flags & RTF_GATEWAY)
    nexthop = &rt->rt6i_gateway;
  else if (rt->rt6i_flags & RTF_CACHE)
    nexthop = &rt->rt6i_dst.addr;
  else
    nexthop = &hdr->daddr;
  bh_guard bh;
  neigh_table *tbl = neigh_tables[NEIGH_ND_TABLE];
  neighbour *neigh = tbl ? ip6_neigh_lookup_noref(tbl, dev, nexthop) : nullptr;
  if (unlikely(!neigh))
    return ip6_neigh_create_output(skb, dev, nexthop);
  if (skb->dst_pending_confirm) {
    unsigned long now = jiffies;
    if (neigh->confirmed != now)
      neigh->confirmed = now;
    if (sk && sk->dst_pending_confirm)
      sk->dst_pending_confirm = 0;
  }
  return ip_neigh_xmit(skb, neigh);
}

int ip6_finish_output(net *n, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  unsigned int mtu = ip6_skb_dst_mtu(sk, skb);
  u32 features = dst_metric_raw(dst, RTAX_FEATURES);
  if ((skb->len > mtu && !skb_is_gso(skb)) || (features & RTAX_FEATURE_ALLFRAG) ||
      (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
    return ip6_fragment(n, sk, skb, ip6_finish_output2);
  return ip6_finish_output2(n, sk, skb);
}

int ip6_output(net *n, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  net_device *dev = dst->dev;
  skb->protocol = htons(ETH_P_IPV6);
  skb->dev = dev;
  inet6_dev *idev = dst_rt6_info(dst)->rt6i_idev;
  if (unlikely(idev && idev->cnf.disable_ipv6)) {
    kfree_skb(skb);
    return 0;
  }
  if (IP6CB(skb)->flags & IP6SKB_REROUTED)
    return ip6_finish_output(n, sk, skb);
  return nf_inet_hook<NFPROTO_IPV6>(NF_INET_POST_ROUTING, n, sk, skb, nullptr, dev, ip6_finish_output);
}

// ---- Fragmentation --------------------------------------------------------------------------------

namespace {

// Whether the fragment list already holds fragment-sized buffers; on the
// way the buffers are charged to the socket, and given back when one does
// not fit.
bool ip6_frag_list_fits(skbuff *skb, unsigned int hlen, unsigned int mtu, unsigned int hroom) {
  unsigned int first_len = skb_pagelen(skb);
  if (first_len - hlen > mtu || ((first_len - hlen) & 7) || skb_cloned(skb) ||
      skb_headroom(skb) < hroom + sizeof(frag_hdr))
    return false;
  skbuff *undo = nullptr;
  for (skbuff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
    if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen + hroom + sizeof(frag_hdr) ||
        skb_shared(frag)) {
      undo = frag;
      break;
    }
    if (skb->sk) {
      frag->sk = skb->sk;
      frag->destructor = sock_wfree;
    }
    skb->truesize -= frag->truesize;
  }
  if (!undo)
    return true;
  for (skbuff *frag = skb_shinfo(skb)->frag_list; frag != undo; frag = frag->next) {
    if (frag->sk) {
      frag->sk = nullptr;
      frag->destructor = nullptr;
    }
    skb->truesize += frag->truesize;
  }
  return false;
}

int ip6_fragment_fast(net *n, sock *sk, skbuff *skb, unsigned int hlen, u8 *prevhdr, __be32 frag_id,
                      int (*output)(net *, sock *, skbuff *)) {
  u8 nexthdr = *prevhdr;
  *prevhdr = NEXTHDR_FRAGMENT;
  auto *saved = static_cast<u8 *>(kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC));
  if (!saved) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  skbuff *frag = ip_frag_list_detach(skb);

  // The fragment header goes in after the unfragmentable part.
  __skb_pull(skb, hlen);
  auto *fh = reinterpret_cast<frag_hdr *>(__skb_push(skb, sizeof(frag_hdr)));
  __skb_push(skb, hlen);
  skb_reset_network_header(skb);
  memcpy(skb_network_header(skb), saved, hlen);
  fh->nexthdr = nexthdr;
  fh->reserved = 0;
  fh->frag_off = htons(IP6_MF);
  fh->identification = frag_id;
  ipv6_hdr(skb)->payload_len = htons(static_cast<u16>(skb->len - sizeof(ipv6hdr)));

  unsigned int offset = 0;
  int err = ip_frag_list_send(n, sk, skb, frag, output, [&](skbuff *f, skbuff *prev) {
    fh = reinterpret_cast<frag_hdr *>(__skb_push(f, sizeof(frag_hdr)));
    __skb_push(f, hlen);
    skb_reset_network_header(f);
    memcpy(skb_network_header(f), saved, hlen);
    offset += prev->len - hlen - sizeof(frag_hdr);
    fh->nexthdr = nexthdr;
    fh->reserved = 0;
    fh->frag_off = htons(static_cast<u16>(offset));
    if (f->next)
      fh->frag_off |= htons(IP6_MF);
    fh->identification = frag_id;
    ipv6_hdr(f)->payload_len = htons(static_cast<u16>(f->len - sizeof(ipv6hdr)));
    ip_frag_copy_metadata(f, prev);
  });
  kfree(saved);
  return err;
}

}  // namespace

int ip6_fragment(net *n, sock *sk, skbuff *skb, int (*output)(net *, sock *, skbuff *)) {
  rt6_info *rt = skb_rt6_info(skb);
  const ipv6_pinfo *np = sk_fullsock_v6(skb->sk) ? inet6_sk(skb->sk) : nullptr;
  u8 *prevhdr;
  int hlen = ip6_find_1stfragopt(skb, &prevhdr);
  if (hlen < 0) {
    kfree_skb(skb);
    return hlen;
  }
  unsigned int mtu = ip6_skb_dst_mtu(sk, skb);
  u16 frag_max = IP6CB(skb)->frag_max_size;
  bool too_big = (!skb->ignore_df && skb->len > mtu) || (frag_max && frag_max > mtu);
  if (!too_big) {
    if (frag_max)
      mtu = frag_max < IPV6_MIN_MTU ? IPV6_MIN_MTU : frag_max;
    if (np && np->frag_size && np->frag_size < mtu)
      mtu = np->frag_size;
    if (mtu < static_cast<unsigned int>(hlen) + sizeof(frag_hdr) + 8)
      too_big = true;
  }
  if (too_big) {
    if (skb->sk && (dst_metric_raw(&rt->dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG))
      skb->sk->route_nocaps |= NETIF_F_GSO_MASK, skb->sk->route_caps &= ~NETIF_F_GSO_MASK;
    icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
    kfree_skb(skb);
    return -EMSGSIZE;
  }
  mtu -= static_cast<unsigned int>(hlen) + sizeof(frag_hdr);
  __be32 frag_id = ipv6_select_ident(n, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    int err = skb_checksum_help(skb);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  unsigned int hroom = ll_reserved_space(rt->dst.dev);
  if (skb_has_frag_list(skb) && ip6_frag_list_fits(skb, static_cast<unsigned int>(hlen), mtu, hroom))
    return ip6_fragment_fast(n, sk, skb, static_cast<unsigned int>(hlen), prevhdr, frag_id, output);

  // Slow path: copy the data into new buffers.
  unsigned int left = skb->len - static_cast<unsigned int>(hlen);
  unsigned int ptr = static_cast<unsigned int>(hlen);
  unsigned int troom = rt->dst.dev->needed_tailroom;
  unsigned int nexthdr_off = static_cast<unsigned int>(prevhdr - skb_network_header(skb));
  u8 nexthdr = *prevhdr;
  unsigned int offset = 0;
  while (left > 0) {
    unsigned int len = left;
    if (len > mtu)
      len = mtu;
    if (len < left)
      len &= ~7u;
    skbuff *frag = alloc_skb(len + static_cast<unsigned int>(hlen) + sizeof(frag_hdr) + hroom + troom, GFP_ATOMIC);
    if (!frag) {
      kfree_skb(skb);
      return -ENOMEM;
    }
    ip_frag_copy_metadata(frag, skb);
    skb_reserve(frag, static_cast<int>(hroom));
    skb_put(frag, len + static_cast<unsigned int>(hlen) + sizeof(frag_hdr));
    skb_reset_network_header(frag);
    auto *fh = reinterpret_cast<frag_hdr *>(skb_network_header(frag) + hlen);
    frag->transport_header = static_cast<u16>(frag->network_header + hlen + sizeof(frag_hdr));
    if (skb->sk)
      skb_set_owner_w(frag, skb->sk);
    memcpy(skb_network_header(frag), skb_network_header(skb), static_cast<size_t>(hlen));
    skb_network_header(frag)[nexthdr_off] = NEXTHDR_FRAGMENT;
    fh->nexthdr = nexthdr;
    fh->reserved = 0;
    fh->identification = frag_id;
    if (skb_copy_bits(skb, static_cast<int>(ptr), skb_transport_header(frag), static_cast<int>(len))) {
      kfree_skb(frag);
      kfree_skb(skb);
      return -EFAULT;
    }
    left -= len;
    fh->frag_off = htons(static_cast<u16>(offset));
    if (left > 0)
      fh->frag_off |= htons(IP6_MF);
    ipv6_hdr(frag)->payload_len = htons(static_cast<u16>(frag->len - sizeof(ipv6hdr)));
    ptr += len;
    offset += len;
    int err = output(n, sk, frag);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  consume_skb(skb);
  return 0;
}

}  // namespace zavik

namespace zavik {

// ---- Datagrams under a cork ---------------------------------------------------------------------

namespace {

constexpr unsigned int IPV6_MAXPLEN = 65535;

template <typename T>
T *ip6_opt_dup(const T *src, gfp_t gfp) {
  return src ? static_cast<T *>(kmemdup(src, (src->hdrlen + 1u) * 8, gfp)) : nullptr;
}

bool ip6_sk_ignore_df(const ipv6_pinfo *np) {
  return np->pmtudisc < IPV6_PMTUDISC_DO || np->pmtudisc == IPV6_PMTUDISC_OMIT;
}

void ip6_cork_release(inet_cork_full *cork, inet6_cork *v6_cork) {
  if (ipv6_txoptions *opt = v6_cork->opt) {
    kfree(opt->dst0opt);
    kfree(opt->dst1opt);
    kfree(opt->hopopt);
    kfree(opt->srcrt);
    kfree(opt);
    v6_cork->opt = nullptr;
  }
  if (cork->base.dst) {
    dst_release(cork->base.dst);
    cork->base.dst = nullptr;
    cork->base.flags &= ~IPCORK_ALLFRAG;
  }
  memset(&v6_cork->fl6, 0, sizeof(v6_cork->fl6));
}

int ip6_setup_cork(sock *sk, inet_cork_full *cork, inet6_cork *v6_cork, ipcm6_cookie *ipc6, rt6_info *rt,
                   flowi6 *fl6) {
  ipv6_pinfo *np = inet6_sk(sk);
  if (ipv6_txoptions *opt = ipc6->opt) {
    if (WARN_ON_ONCE(v6_cork->opt))
      return -EINVAL;
    auto *copy = static_cast<ipv6_txoptions *>(kzalloc(sizeof(*opt), sk->allocation));
    if (!copy)
      return -ENOBUFS;
    v6_cork->opt = copy;
    copy->tot_len = static_cast<int>(sizeof(*opt));
    copy->opt_flen = opt->opt_flen;
    copy->opt_nflen = opt->opt_nflen;
    copy->dst0opt = ip6_opt_dup(opt->dst0opt, sk->allocation);
    copy->dst1opt = ip6_opt_dup(opt->dst1opt, sk->allocation);
    copy->hopopt = ip6_opt_dup(opt->hopopt, sk->allocation);
    copy->srcrt = ip6_opt_dup(opt->srcrt, sk->allocation);
    if ((opt->dst0opt && !copy->dst0opt) || (opt->dst1opt && !copy->dst1opt) || (opt->hopopt && !copy->hopopt) ||
        (opt->srcrt && !copy->srcrt)) {
      ip6_cork_release(cork, v6_cork);
      return -ENOBUFS;
    }
  }
  unsigned int mtu;
  if (np->pmtudisc >= IPV6_PMTUDISC_PROBE)
    mtu = rt->dst.dev->mtu;
  else
    mtu = rt->dst.path ? rt->dst.path->ops->mtu(rt->dst.path) : rt->dst.ops->mtu(&rt->dst);
  if (np->frag_size < mtu && np->frag_size)
    mtu = np->frag_size;
  if (mtu < IPV6_MIN_MTU)
    return -EINVAL;
  dst_hold(&rt->dst);
  cork->base.dst = &rt->dst;
  v6_cork->fl6 = *fl6;
  v6_cork->hop_limit = static_cast<u8>(ipc6->hlimit);
  v6_cork->tclass = static_cast<u8>(ipc6->tclass);
  cork->base.tx_flags = ipc6->tx_flags;
  cork->base.fragsize = mtu;
  dst_entry *path = rt->dst.path ? rt->dst.path : &rt->dst;
  if (dst_metric_raw(path, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG)
    cork->base.flags |= IPCORK_ALLFRAG;
  cork->base.length = 0;
  return 0;
}

int __ip6_append_data(sock *sk, flowi6 *fl6, skbuff_queue *queue, inet_cork *cork, inet6_cork *v6_cork,
                      page_frag *pfrag, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen,
                      unsigned int flags, ipcm6_cookie *ipc6) {
  ipv6_pinfo *np = inet6_sk(sk);
  auto *rt = dst_rt6_info(cork->dst);
  ipv6_txoptions *opt = v6_cork->opt;
  net_device *dev = rt->dst.dev;
  skbuff *skb = skb_peek_tail(queue);
  int exthdrlen = 0;
  int dst_exthdrlen = 0;
  if (!skb) {
    exthdrlen = opt ? opt->opt_flen : 0;
    dst_exthdrlen = rt->dst.header_len - rt->rt6i_nfheader_len;
  }
  int mtu = static_cast<int>(cork->fragsize);
  int orig_mtu = mtu;
  int hh_len = static_cast<int>(ll_reserved_space(dev));
  int fragheaderlen = static_cast<int>(sizeof(ipv6hdr)) + rt->rt6i_nfheader_len + (opt ? opt->opt_nflen : 0);
  int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - static_cast<int>(sizeof(frag_hdr));
  int headersize = static_cast<int>(sizeof(ipv6hdr)) + (opt ? opt->opt_flen + opt->opt_nflen : 0) +
                   ((cork->flags & IPCORK_ALLFRAG) ? static_cast<int>(sizeof(frag_hdr)) : 0) +
                   rt->rt6i_nfheader_len;
  {
    unsigned int maxnonfragsize = ip6_sk_ignore_df(np) ? sizeof(ipv6hdr) + IPV6_MAXPLEN : static_cast<unsigned>(mtu);
    int pmtu = mtu - headersize + static_cast<int>(sizeof(ipv6hdr));
    bool too_big = headersize + transhdrlen > mtu;
    if (!too_big && cork->length + length > mtu - headersize && ipc6->dontfrag &&
        (sk->protocol == IPPROTO_UDP || sk->protocol == 255)) {
      ipv6_local_rxpmtu(sk, fl6, static_cast<u32>(pmtu));
      return -EMSGSIZE;
    }
    if (too_big || cork->length + length > static_cast<int>(maxnonfragsize) - headersize) {
      ipv6_local_error(sk, EMSGSIZE, fl6, static_cast<u32>(pmtu > 0 ? pmtu : 0));
      return -EMSGSIZE;
    }
  }
  u8 csummode = CHECKSUM_NONE;
  if (transhdrlen && sk->protocol == IPPROTO_UDP && headersize == static_cast<int>(sizeof(ipv6hdr)) &&
      length <= mtu - headersize && !(flags & MSG_MORE) && (dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)))
    csummode = CHECKSUM_PARTIAL;
  u32 tskey = 0;
  if ((cork->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP)) && (sk->tsflags & SOF_TIMESTAMPING_OPT_ID))
    tskey = sk->tskey++;

  cork->length += length;
  int offset = 0;
  int err;
  bool need_new = !skb;
  while (length > 0) {
    int copy = 0;
    if (!need_new) {
      copy = (cork->length <= mtu && !(cork->flags & IPCORK_ALLFRAG) ? mtu : maxfraglen) -
             static_cast<int>(skb->len);
      if (copy < length)
        copy = maxfraglen - static_cast<int>(skb->len);
    }
    if (need_new || copy <= 0) {
      need_new = false;
      skbuff *skb_prev = skb;
      int fraggap = skb_prev ? static_cast<int>(skb_prev->len) - maxfraglen : 0;
      if (fraggap < 0)
        fraggap = 0;
      // The first packet leaves room for the route's headers, the others
      // take the whole MTU.
      if (!skb_prev)
        mtu = orig_mtu - rt->dst.header_len;
      else
        mtu = orig_mtu;
      maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - static_cast<int>(sizeof(frag_hdr));
      int datalen = length + fraggap;
      if (datalen > (cork->length <= mtu && !(cork->flags & IPCORK_ALLFRAG) ? mtu : maxfraglen) - fragheaderlen)
        datalen = maxfraglen - fragheaderlen - rt->dst.trailer_len;
      int alloclen = ((flags & MSG_MORE) && !(dev->features & NETIF_F_SG)) ? mtu : datalen + fragheaderlen;
      alloclen += dst_exthdrlen;
      if (datalen != length + fraggap)
        datalen += rt->dst.trailer_len;
      alloclen += rt->dst.trailer_len;
      int fraglen = datalen + fragheaderlen;
      // Room for the fragment header the fragmenter writes.
      alloclen += static_cast<int>(sizeof(frag_hdr));
      copy = datalen - transhdrlen - fraggap;
      if (copy < 0) {
        err = -EINVAL;
        goto error;
      }
      unsigned long size = static_cast<unsigned long>(alloclen + hh_len);
      skb = ip_cork_alloc_skb(sk, cork, size, hh_len + static_cast<int>(sizeof(frag_hdr)) + dst_exthdrlen,
                              transhdrlen != 0, flags, csummode, &tskey, &err);
      if (!skb)
        goto error;
      skb->protocol = htons(ETH_P_IPV6);
      char *data = reinterpret_cast<char *>(skb_put(skb, static_cast<unsigned int>(fraglen)));
      skb_set_network_header(skb, exthdrlen);
      data += fragheaderlen;
      skb->transport_header = static_cast<u16>(skb->network_header + fragheaderlen);
      if (fraggap) {
        ip_cork_move_gap(skb, skb_prev, maxfraglen, reinterpret_cast<u8 *>(data + transhdrlen), fraggap);
        data += fraggap;
      }
      if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
        err = -EFAULT;
        kfree_skb(skb);
        goto error;
      }
      offset += copy;
      length -= copy + transhdrlen;
      transhdrlen = 0;
      exthdrlen = 0;
      dst_exthdrlen = 0;
      if ((flags & MSG_CONFIRM) && !skb_prev)
        skb->dst_pending_confirm = 1;
      __skb_queue_tail(queue, skb);
      continue;
    }
    if (copy > length)
      copy = length;
    copy = ip_cork_copy_tail(sk, skb, dev, pfrag, getfrag, from, offset, copy);
    if (copy < 0) {
      err = copy;
      goto error;
    }
    offset += copy;
    length -= copy;
  }
  return 0;
error:
  cork->length -= length;
  return err;
}

skbuff *__ip6_make_skb(sock *sk, skbuff_queue *queue, inet_cork_full *cork, inet6_cork *v6_cork) {
  net *n = sock_net(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  skbuff *skb = __skb_dequeue(queue);
  if (!skb) {
    ip6_cork_release(cork, v6_cork);
    return nullptr;
  }
  ip_cork_join(skb, queue);
  skb->ignore_df = ip6_sk_ignore_df(np);
  flowi6 *fl6 = &v6_cork->fl6;
  in6_addr final_dst = fl6->daddr;
  in6_addr *final = &final_dst;
  __skb_pull(skb, skb_network_header_len(skb));
  u8 proto = fl6->flowi6_proto;
  ipv6_txoptions *opt = v6_cork->opt;
  if (opt && opt->opt_flen)
    ipv6_push_frag_opts(skb, opt, &proto);
  if (opt && opt->opt_nflen)
    ipv6_push_nfrag_opts(skb, opt, &proto, &final, &fl6->saddr);
  skb_push(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  ipv6hdr *hdr = ipv6_hdr(skb);
  ip6_flow_hdr(hdr, v6_cork->tclass, ip6_make_flowlabel(n, skb, fl6->flowlabel, ip6_autoflowlabel(n, np), fl6));
  hdr->hop_limit = v6_cork->hop_limit;
  hdr->nexthdr = proto;
  hdr->saddr = fl6->saddr;
  hdr->daddr = *final;
  skb->priority = sk->priority;
  skb->mark = sk->mark;
  dst_hold(cork->base.dst);
  skb_dst_set(skb, cork->base.dst);
  ip6_cork_release(cork, v6_cork);
  return skb;
}

}  // namespace

int ip6_append_data(sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen, ipcm6_cookie *ipc6,
                    flowi6 *fl6, rt6_info *rt, unsigned int flags) {
  if (flags & MSG_PROBE)
    return 0;
  inet_sock *inet = inet_sk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  if (skb_queue_empty(&sk->write_queue)) {
    int err = ip6_setup_cork(sk, &inet->cork, &np->cork, ipc6, rt, fl6);
    if (err)
      return err;
    int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
    length += exthdrlen;
    transhdrlen += exthdrlen;
  } else {
    fl6 = &np->cork.fl6;
    transhdrlen = 0;
  }
  return __ip6_append_data(sk, fl6, &sk->write_queue, &inet->cork.base, &np->cork, &sk->frag, getfrag, from,
                           length, transhdrlen, flags, ipc6);
}

int ip6_send_skb(skbuff *skb) {
  net *n = sock_net(skb->sk);
  int err = ip6_local_out(n, skb->sk, skb);
  if (err > 0)
    err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
  return err;
}

skbuff *ip6_finish_skb(sock *sk) {
  return __ip6_make_skb(sk, &sk->write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
}

int ip6_push_pending_frames(sock *sk) {
  skbuff *skb = __ip6_make_skb(sk, &sk->write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
  return skb ? ip6_send_skb(skb) : 0;
}

void ip6_flush_pending_frames(sock *sk) {
  while (skbuff *skb = __skb_dequeue_tail(&sk->write_queue))
    kfree_skb(skb);
  ip6_cork_release(&inet_sk(sk)->cork, &inet6_sk(sk)->cork);
}

skbuff *ip6_make_skb(sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen, ipcm6_cookie *ipc6,
                     flowi6 *fl6, rt6_info *rt, unsigned int flags, inet_cork_full *cork) {
  if (flags & MSG_PROBE)
    return nullptr;
  inet6_cork v6_cork = {};
  skbuff_queue queue;
  __skb_queue_head_init(&queue);
  // The caller's record is set up whole here: what the set-up does not
  // write (time stamps among them) must not come from its stack.
  *cork = {};
  int err = ip6_setup_cork(sk, cork, &v6_cork, ipc6, rt, fl6);
  if (err) {
    ip6_cork_release(cork, &v6_cork);
    return ERR_PTR<skbuff>(err);
  }
  if (ipc6->dontfrag < 0)
    ipc6->dontfrag = inet6_sk(sk)->dontfrag;
  // As in ip6_append_data: the first packet holds the fragmentable options
  // in front of the transport header, so they count in both lengths.
  int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
  err = __ip6_append_data(sk, fl6, &queue, &cork->base, &v6_cork, &sk->frag, getfrag, from, length + exthdrlen,
                          transhdrlen + exthdrlen, flags, ipc6);
  if (err) {
    while (skbuff *skb = __skb_dequeue_tail(&queue))
      kfree_skb(skb);
    ip6_cork_release(cork, &v6_cork);
    return ERR_PTR<skbuff>(err);
  }
  return __ip6_make_skb(sk, &queue, cork, &v6_cork);
}

}  // namespace zavik
