// IPv4 output: the local-out hook, unicast and multicast output with
// loop-back, segmentation and fragmentation to the path MTU, and the
// hand-over to the next hop's neighbour entry.

#include <net/arp.h>
#include <net/dev_core.h>
#include <net/gso.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/seqlock.h>
#include <zavik/string.h>

namespace zavik {

int sysctl_ip_fwd_use_pmtu;

void ip_send_check(iphdr *iph) {
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl);
}

unsigned int ll_reserved_space(const net_device *dev) {
  return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

unsigned int ip_dst_mtu_maybe_forward(const dst_entry *dst, bool forwarding) {
  bool locked = ip_mtu_locked(dst);
  if (sysctl_ip_fwd_use_pmtu || locked || !forwarding)
    return dst->ops->mtu(dst);
  if (unsigned int mtu = dst_metric_raw(dst, RTAX_MTU))
    return mtu;
  unsigned int mtu = dst->dev->mtu;
  return mtu < IP_MAXPACKET ? mtu : IP_MAXPACKET;
}

// ---- Local out --------------------------------------------------------------------------------------

namespace {

int dst_output(net *n, sock *sk, skbuff *skb) { return skb_dst(skb)->output(n, sk, skb); }

}  // namespace

int __ip_local_out(net *n, sock *sk, skbuff *skb) {
  iphdr *iph = ip_hdr(skb);
  iph->tot_len = htons(static_cast<u16>(skb->len));
  ip_send_check(iph);
  skb->protocol = htons(ETH_P_IP);
  return ip_nf_hook_run(NF_INET_LOCAL_OUT, n, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip_local_out(net *n, sock *sk, skbuff *skb) {
  int err = __ip_local_out(n, sk, skb);
  return err == 1 ? dst_output(n, sk, skb) : err;
}

// ---- Headers of connection sockets ------------------------------------------------------------------

namespace {

// Whether sk's datagrams on dst carry DF.
bool ip_dont_fragment(const sock *sk, const dst_entry *dst) {
  u8 pmtudisc = inet_sk(sk)->pmtudisc;
  return pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !ip_mtu_locked(dst));
}

// The socket's TTL, else the route's hop limit, else the namespace's.
u8 ip_select_ttl(const sock *sk, const dst_entry *dst) {
  int ttl = inet_sk(sk)->uc_ttl;
  if (ttl < 0)
    ttl = static_cast<int>(dst_metric_raw(dst, RTAX_HOPLIMIT));
  if (!ttl)
    ttl = sock_net(sk)->ipv4.sysctl_ip_default_ttl;
  return static_cast<u8>(ttl);
}

// The identification of a datagram of segs segments.
void ip_select_ident_segs(net *n, skbuff *skb, sock *sk, int segs) {
  iphdr *iph = ip_hdr(skb);
  if ((iph->frag_off & htons(IP_DF)) && !skb->ignore_df) {
    // An unfragmentable datagram of a connected socket counts on its own.
    inet_sock *inet = inet_sk(sk);
    if (sk && sk->daddr) {
      iph->id = htons(inet->inet_id);
      inet->inet_id = static_cast<u16>(inet->inet_id + segs);
    } else {
      iph->id = 0;
    }
    return;
  }
  iphdr_id_fields f = {0, iph->protocol, iph->saddr, iph->daddr};
  __ip_select_ident(n, &f, segs);
  iph->id = f.id;
}

}  // namespace

int ip_queue_xmit(sock *sk, skbuff *skb, flowi4 *fl4) {
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  rcu_read_lock();
  ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
  ipv4_route *rt = skb_rtable(skb);
  if (!rt) {
    rt = reinterpret_cast<ipv4_route *>(__sk_dst_check(sk, 0));
    if (!rt) {
      __be32 daddr = sk->daddr;
      if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
      *fl4 = {};
      fl4->flowi4_oif = sk->bound_dev_if;
      fl4->flowi4_iif = 1;  // loopback
      fl4->flowi4_mark = sk->mark;
      fl4->flowi4_tos = RT_CONN_FLAGS(sk);
      fl4->flowi4_proto = static_cast<u8>(sk->protocol);
      fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
      fl4->daddr = daddr;
      fl4->saddr = inet->inet_saddr;
      fl4->uli.ports.dport = sk->dport;
      fl4->uli.ports.sport = inet->inet_sport;
      fl4->flowi4_uid = sk->uid;
      rt = ip_route_output_flow(n, fl4, sk);
      if (IS_ERR(rt))
        goto no_route;
      sk_setup_caps(sk, &rt->dst);
    }
    skb->refdst = reinterpret_cast<unsigned long>(&rt->dst) | SKB_DST_NOREF;
  }
  {
    // A strict source route must reach its first hop directly.
    if (inet_opt && inet_opt->opt.is_strictroute && rt->rt_uses_gateway)
      goto no_route;
    unsigned int optlen = inet_opt ? inet_opt->opt.optlen : 0;
    skb_push(skb, sizeof(iphdr) + optlen);
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = inet->tos;
    iph->frag_off = (ip_dont_fragment(sk, &rt->dst) && !skb->ignore_df) ? htons(IP_DF) : 0;
    iph->ttl = ip_select_ttl(sk, &rt->dst);
    iph->protocol = static_cast<u8>(sk->protocol);
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    if (optlen) {
      iph->ihl = static_cast<u8>(iph->ihl + (optlen >> 2));
      ip_options_build(skb, &inet_opt->opt, sk->daddr, rt, 0);
    }
    u16 segs = skb_shinfo(skb)->gso_segs;
    ip_select_ident_segs(n, skb, sk, segs ? segs : 1);
    skb->priority = sk->priority;
    skb->mark = sk->mark;
    int res = ip_local_out(n, sk, skb);
    rcu_read_unlock();
    return res;
  }
no_route:
  rcu_read_unlock();
  kfree_skb(skb);
  return -EHOSTUNREACH;
}

int ip_build_and_send_pkt(skbuff *skb, const sock *sk, __be32 saddr, __be32 daddr, ip_options_rcu *opt) {
  const inet_sock *inet = inet_sk(sk);
  ipv4_route *rt = skb_rtable(skb);
  net *n = sock_net(sk);
  unsigned int optlen = opt ? opt->opt.optlen : 0;
  skb_push(skb, sizeof(iphdr) + optlen);
  skb_reset_network_header(skb);
  iphdr *iph = ip_hdr(skb);
  iph->version = 4;
  iph->ihl = 5;
  iph->tos = inet->tos;
  iph->ttl = ip_select_ttl(sk, &rt->dst);
  // A source-routed reply goes to its first hop.
  iph->daddr = (opt && opt->opt.srr) ? opt->opt.faddr : daddr;
  iph->saddr = saddr;
  iph->protocol = static_cast<u8>(sk->protocol);
  if (ip_dont_fragment(sk, &rt->dst)) {
    iph->frag_off = htons(IP_DF);
    iph->id = 0;
  } else {
    iph->frag_off = 0;
    iphdr_id_fields f = {0, iph->protocol, iph->saddr, iph->daddr};
    __ip_select_ident(n, &f, 1);
    iph->id = f.id;
  }
  if (optlen) {
    iph->ihl = static_cast<u8>(iph->ihl + (optlen >> 2));
    ip_options_build(skb, &opt->opt, daddr, rt, 0);
  }
  skb->priority = sk->priority;
  if (!skb->mark)
    skb->mark = sk->mark;
  return ip_local_out(n, skb->sk, skb);
}

// ---- Next hop ---------------------------------------------------------------------------------------

namespace {

int neigh_hh_output(const hh_cache *hh, skbuff *skb) {
  unsigned int seq, hh_alen;
  do {
    seq = read_seqcount_begin(&hh->hh_lock);
    unsigned int hh_len = hh->hh_len;
    hh_alen = hh_len <= 16 ? 16 : (hh_len + 15) & ~15u;
    if (skb_headroom(skb) < hh_alen) {
      WARN_ON_ONCE(true);
      kfree_skb(skb);
      return NET_XMIT_DROP;
    }
    memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
  } while (read_seqcount_retry(&hh->hh_lock, seq));
  __skb_push(skb, hh->hh_len);
  return dev_queue_xmit(skb);
}

neighbour *ipv4_neigh_lookup_noref(net_device *dev, u32 key) {
  neigh_hash_table *nht = rcu_dereference(arp_tbl.nht);
  u32 hash_val = neigh_bucket(&arp_tbl, nht, &key, dev);
  for (neighbour *n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
    if (n->dev == dev && *reinterpret_cast<u32 *>(n->primary_key) == key)
      return n;
  }
  return nullptr;
}

}  // namespace

int ip_finish_output2(net *, sock *sk, skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  net_device *dev = rt->dst.dev;
  unsigned int hh_len = ll_reserved_space(dev);

  if (skb_headroom(skb) < hh_len && dev->header_ops_) {
    skbuff *skb2 = skb_realloc_headroom(skb, hh_len);
    if (!skb2) {
      kfree_skb(skb);
      return -ENOMEM;
    }
    if (skb->sk)
      skb_set_owner_w(skb2, skb->sk);
    consume_skb(skb);
    skb = skb2;
  }

  rcu_read_lock();
  local_bh_disable();
  u32 nexthop = rt->rt_gateway ? rt->rt_gateway : ip_hdr(skb)->daddr;
  if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
    nexthop = 0;
  neighbour *neigh = ipv4_neigh_lookup_noref(dev, nexthop);
  if (!neigh)
    neigh = __neigh_create(&arp_tbl, &nexthop, dev, false);
  if (!IS_ERR_OR_NULL(neigh)) {
    // The sender saw the peer answer: the entry stays reachable.
    if (skb->dst_pending_confirm) {
      unsigned long now = jiffies;
      if (neigh->confirmed != now)
        neigh->confirmed = now;
      if (skb->sk && skb->sk->dst_pending_confirm)
        skb->sk->dst_pending_confirm = 0;
    }
    int res;
    if ((neigh->nud_state & NUD_CONNECTED) && neigh->hh.hh_len)
      res = neigh_hh_output(&neigh->hh, skb);
    else
      res = neigh->output(neigh, skb);
    local_bh_enable();
    rcu_read_unlock();
    return res;
  }
  local_bh_enable();
  rcu_read_unlock();
  (void)sk;
  if (net_ratelimit())
    pr_debug("%s: No header cache and no neighbour!\n", "ip_finish_output2");
  kfree_skb(skb);
  return -EINVAL;
}

// ---- Fragmentation ----------------------------------------------------------------------------------

namespace {

// The bytes of the linear area and the page fragments, without the list.
unsigned int skb_pagelen(const skbuff *skb) {
  unsigned int len = skb_headlen(skb);
  for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
    len += skb_shinfo(skb)->frags[i].size;
  return len;
}

void ip_copy_metadata(skbuff *to, const skbuff *from) {
  to->pkt_type = from->pkt_type;
  to->priority = from->priority;
  to->protocol = from->protocol;
  to->skb_iif = from->skb_iif;
  if (to->refdst && !(to->refdst & SKB_DST_NOREF))
    dst_release(skb_dst(to));
  to->refdst = 0;
  if (dst_entry *d = skb_dst(from)) {
    dst_hold(d);
    to->refdst = reinterpret_cast<unsigned long>(d);
  }
  to->dev = from->dev;
  to->mark = from->mark;
  to->hash = from->hash;
  to->l4_hash = from->l4_hash;
  to->sw_hash = from->sw_hash;
  IPCB(to)->flags = IPCB(from)->flags;
  to->tc_index = from->tc_index;
  ip_nf_reset_ct(to);
  to->nfct = from->nfct;
  if (auto *use = reinterpret_cast<atomic_t *>(to->nfct & NFCT_PTRMASK))
    atomic_inc(use);
}

// The fast path: the fragment list already holds fragment-sized buffers,
// so only headers are written in front of them. False when the list does
// not fit, with nothing changed.
bool ip_frag_list_fits(skbuff *skb, unsigned int hlen, unsigned int mtu, unsigned int ll_rs) {
  unsigned int first_len = skb_pagelen(skb);
  if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(ip_hdr(skb)) ||
      skb_cloned(skb) || skb_headroom(skb) < ll_rs)
    return false;
  skbuff *undo = nullptr;
  bool ok = true;
  for (skbuff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
    if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen + ll_rs ||
        skb_shared(frag)) {
      ok = false;
      undo = frag;
      break;
    }
    BUG_ON(frag->sk);
    if (skb->sk) {
      frag->sk = skb->sk;
      frag->destructor = sock_wfree;
    }
    skb->truesize -= frag->truesize;
  }
  if (ok)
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

int ip_fragment_fast(net *n, sock *sk, skbuff *skb, unsigned int hlen,
                     int (*output)(net *, sock *, skbuff *)) {
  skbuff *frag = skb_shinfo(skb)->frag_list;
  skb_shinfo(skb)->frag_list = nullptr;
  unsigned int first_len = skb_pagelen(skb);
  skb->data_len = first_len - skb_headlen(skb);
  skb->len = first_len;
  iphdr *iph = ip_hdr(skb);
  iph->tot_len = htons(static_cast<u16>(skb->len));
  iph->frag_off = htons(IP_MF);
  ip_send_check(iph);
  unsigned int offset = 0;
  int err = 0;
  for (;;) {
    if (frag) {
      frag->ip_summed = CHECKSUM_NONE;
      skb_reset_transport_header(frag);
      __skb_push(frag, hlen);
      skb_reset_network_header(frag);
      memcpy(skb_network_header(frag), iph, hlen);
      iph = ip_hdr(frag);
      iph->tot_len = htons(static_cast<u16>(frag->len));
      ip_copy_metadata(frag, skb);
      if (offset == 0)
        ip_options_fragment(frag);
      offset += skb->len - hlen;
      iph->frag_off = htons(static_cast<u16>(offset >> 3));
      if (frag->next)
        iph->frag_off |= htons(IP_MF);
      ip_send_check(iph);
    }
    err = output(n, sk, skb);
    if (err || !frag)
      break;
    skb = frag;
    frag = skb->next;
    skb->next = nullptr;
  }
  if (err == 0)
    return 0;
  kfree_skb_list(frag);
  return err;
}

}  // namespace

int ip_do_fragment(net *n, sock *sk, skbuff *skb, int (*output)(net *, sock *, skbuff *)) {
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    int err = skb_checksum_help(skb);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  ipv4_route *rt = skb_rtable(skb);
  iphdr *iph = ip_hdr(skb);
  unsigned int mtu = ip_dst_mtu_maybe_forward(&rt->dst, IPCB(skb)->flags & IPSKB_FORWARDED);
  if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size < mtu)
    mtu = IPCB(skb)->frag_max_size;
  unsigned int hlen = iph->ihl * 4u;
  if (mtu < hlen + 8) {
    // No room for a single 8-byte block of data after the header.
    kfree_skb(skb);
    return -EMSGSIZE;
  }
  mtu -= hlen;
  IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;
  unsigned int ll_rs = ll_reserved_space(rt->dst.dev);

  if (skb_has_frag_list(skb) && ip_frag_list_fits(skb, hlen, mtu, ll_rs))
    return ip_fragment_fast(n, sk, skb, hlen, output);

  // Slow path: copy the data into new buffers.
  unsigned int left = skb->len - hlen;
  unsigned int ptr = hlen;
  unsigned int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
  bool not_last_frag = iph->frag_off & htons(IP_MF);
  while (left > 0) {
    unsigned int len = left;
    if (len > mtu)
      len = mtu & ~7u;
    skbuff *skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
    if (!skb2) {
      kfree_skb(skb);
      return -ENOMEM;
    }
    ip_copy_metadata(skb2, skb);
    skb_reserve(skb2, static_cast<int>(ll_rs));
    skb_put(skb2, len + hlen);
    skb_reset_network_header(skb2);
    skb2->transport_header = static_cast<u16>(skb2->network_header + hlen);
    if (skb->sk)
      skb_set_owner_w(skb2, skb->sk);
    memcpy(skb_network_header(skb2), skb_network_header(skb), hlen);
    BUG_ON(skb_copy_bits(skb, static_cast<int>(ptr), skb_transport_header(skb2), static_cast<int>(len)));
    left -= len;
    iph = ip_hdr(skb2);
    iph->frag_off = htons(static_cast<u16>(offset >> 3));
    if (IPCB(skb)->flags & IPSKB_FRAG_PMTU)
      iph->frag_off |= htons(IP_DF);
    // Only the first fragment keeps the options not copied into fragments.
    if (offset == 0)
      ip_options_fragment(skb);
    if (left > 0 || not_last_frag)
      iph->frag_off |= htons(IP_MF);
    ptr += len;
    offset += len;
    iph->tot_len = htons(static_cast<u16>(len + hlen));
    ip_send_check(iph);
    int err = output(n, sk, skb2);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  consume_skb(skb);
  return 0;
}

namespace {

int ip_fragment(net *n, sock *sk, skbuff *skb, unsigned int mtu, int (*output)(net *, sock *, skbuff *)) {
  iphdr *iph = ip_hdr(skb);
  if (!(iph->frag_off & htons(IP_DF)))
    return ip_do_fragment(n, sk, skb, output);
  if (skb->ignore_df && (!IPCB(skb)->frag_max_size || IPCB(skb)->frag_max_size <= mtu))
    return ip_do_fragment(n, sk, skb, output);
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
  kfree_skb(skb);
  return -EMSGSIZE;
}

int ip_finish_output_gso(net *n, sock *sk, skbuff *skb, unsigned int mtu) {
  if (skb_gso_validate_mtu(skb, mtu))
    return ip_finish_output2(n, sk, skb);
  netdev_features_t features = skb->dev->features & ~NETIF_F_GSO_MASK;
  skbuff *segs = __skb_gso_segment(skb, features, true);
  if (IS_ERR_OR_NULL(segs)) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  consume_skb(skb);
  int ret = 0;
  while (segs) {
    skbuff *nskb = segs->next;
    segs->next = nullptr;
    int err = ip_fragment(n, sk, segs, mtu, ip_finish_output2);
    if (err && ret == 0)
      ret = err;
    segs = nskb;
  }
  return ret;
}

}  // namespace

int ip_finish_output(net *n, sock *sk, skbuff *skb) {
  // A socket that probes, or keeps to the interface's MTU, sends up to the
  // device's MTU whatever the path learned.
  unsigned int mtu;
  if (sk && sk_fullsock(sk) && inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE)
    mtu = min(skb_dst(skb)->dev->mtu, 65535u);
  else
    mtu = ip_dst_mtu_maybe_forward(skb_dst(skb), IPCB(skb)->flags & IPSKB_FORWARDED);
  if (skb_is_gso(skb))
    return ip_finish_output_gso(n, sk, skb, mtu);
  if (skb->len > mtu || (IPCB(skb)->flags & IPSKB_FRAG_PMTU))
    return ip_fragment(n, sk, skb, mtu, ip_finish_output2);
  return ip_finish_output2(n, sk, skb);
}

// ---- Route output operations ------------------------------------------------------------------------

int ip_output(net *n, sock *sk, skbuff *skb) {
  net_device *dev = skb_dst(skb)->dev;
  skb->dev = dev;
  skb->protocol = htons(ETH_P_IP);
  if (IPCB(skb)->flags & IPSKB_REROUTED)
    return ip_finish_output(n, sk, skb);
  return ip_nf_hook(NF_INET_POST_ROUTING, n, sk, skb, nullptr, dev, ip_finish_output);
}

namespace {

int ip_mc_finish_output(net *n, sock *sk, skbuff *skb) { return dev_loopback_xmit(n, sk, skb); }

void ip_mc_loop_copy(net *n, sock *sk, skbuff *skb, net_device *dev) {
  if (skbuff *newskb = skb_clone(skb, GFP_ATOMIC))
    ip_nf_hook(NF_INET_POST_ROUTING, n, sk, newskb, nullptr, dev, ip_mc_finish_output);
}

}  // namespace

int ip_mc_output(net *n, sock *sk, skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  net_device *dev = rt->dst.dev;
  skb->dev = dev;
  skb->protocol = htons(ETH_P_IP);
  if (rt->rt_flags & RTCF_MULTICAST) {
    if ((!sk || sk_mc_loop(sk)) &&
        ((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED)))
      ip_mc_loop_copy(n, sk, skb, dev);
    // A datagram with TTL 0 is for this host's listeners only.
    if (ip_hdr(skb)->ttl == 0) {
      kfree_skb(skb);
      return 0;
    }
  }
  if (rt->rt_flags & RTCF_BROADCAST)
    ip_mc_loop_copy(n, sk, skb, dev);
  if (IPCB(skb)->flags & IPSKB_REROUTED)
    return ip_finish_output(n, sk, skb);
  return ip_nf_hook(NF_INET_POST_ROUTING, n, sk, skb, nullptr, dev, ip_finish_output);
}

}  // namespace zavik
