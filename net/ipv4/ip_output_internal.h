// The unicast output step after the post-routing hook and the next hop,
// inline in IPv4 output (ip_output.cpp) and in forwarding (ip_forward.cpp),
// with their out-of-line parts.
#pragma once

#include <net/arp.h>
#include <net/dev_core.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/sock.h>
#include <net/checksum.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <zavik/err.h>
#include <zavik/bottom_half.h>
#include <zavik/netdevice.h>
#include <zavik/seqlock.h>
#include <zavik/string.h>

namespace zavik {

// Out of line in ip_output.cpp.
// No room for the cached link header: warns once, frees skb, NET_XMIT_DROP.
__attribute__((cold)) int ip_neigh_hh_short(skbuff *skb);
// Sends skb through a cached link header longer than HH_DATA_MOD bytes.
__attribute__((cold)) int ip_neigh_hh_output_long(neighbour *neigh, skbuff *skb);
// The next hop has no entry yet: it is created (without a reference) and
// given the packet, which is dropped with -EINVAL when there is no entry to
// be had.
__attribute__((cold)) int ip_neigh_create_output(skbuff *skb, net_device *dev, u32 nexthop);
// The next hop of a packet short of the link-layer room dev wants, on a
// copy with that room (-ENOMEM with skb freed when there is no memory).
__attribute__((cold)) int ip_finish_output2_copy(skbuff *skb, const net_device *dev);
// Copies up to copy bytes at offset of a datagram into skb, the last
// buffer of a corked queue: into its tailroom when dev gathers no pages and
// the bytes fit, else into the socket's page fragment pfrag, appended to
// skb's pages and charged to the socket. The count copied (fewer than copy
// when the page fragment holds less); -EFAULT when getfrag fails, -ENOMEM
// without a page, -EMSGSIZE when skb has no free page slot. Shared by both
// families' corked appends.
[[nodiscard]] int ip_cork_copy_tail(sock *sk, skbuff *skb, const net_device *dev, page_frag *pfrag,
                                    ip_getfrag_t getfrag, void *from, int offset, int copy);
// Copies to a fragment what both families' fragments take from the packet
// they are cut from: type, priority, protocol, device, route (a reference
// of its own), mark, flow hash, traffic-control index and the connection
// tracking entry (a reference of its own).
void ip_frag_copy_metadata(skbuff *to, const skbuff *from);
// Segments a GSO packet whose segments do not fit mtu and sends them.
__attribute__((cold)) int ip_finish_output_gso(net *n, sock *sk, skbuff *skb, unsigned int mtu);
// Fragments skb to mtu, or refuses a DF datagram with ICMP.
__attribute__((cold)) int ip_fragment(net *n, sock *sk, skbuff *skb, unsigned int mtu,
                                      int (*output)(net *, sock *, skbuff *));

// Whether a bottom-half disable here would be undone by local_bh_enable's
// plain subtract: a softirq or an outer section keeps bottom halves off,
// outside hard-interrupt context and with interrupts enabled. A section
// there changes nothing and may be left out.
__always_inline bool ip_bh_nested() {
#if defined(ZAVIK_TARGET)
  // The softirq, hard-interrupt and NMI counts shifted down: 1 to 0xff
  // when only the softirq count is set. Tested with the interrupt-enable
  // bit as one word, without branches.
  const u32 ctx = (current_thread_info()->preempt_count & (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK)) >> 8;
  static_assert(SOFTIRQ_MASK >> 8 == 0xff && ARCH_IRQ_ENABLED == 1);
  return static_cast<unsigned long>(ctx - 1 < 0xff) & arch_local_save_flags();
#else
  return false;
#endif
}

// A bh_guard for sections that mostly run nested in another (the next hop
// of a forwarded packet, inside the receive softirq): with may_nest it
// costs one test there instead of a disable and an enable; without, it is
// a bh_guard.
class ip_bh_guard {
 public:
  [[nodiscard]] __always_inline explicit ip_bh_guard(bool may_nest) : nested_(may_nest && ip_bh_nested()) {
    if (!nested_)
      local_bh_disable();
  }
  __always_inline ~ip_bh_guard() {
    if (!nested_)
      local_bh_enable();
  }
  ip_bh_guard(const ip_bh_guard &) = delete;
  ip_bh_guard &operator=(const ip_bh_guard &) = delete;

 private:
  bool nested_;
};

__always_inline neighbour *ipv4_neigh_lookup_noref(net_device *dev, u32 key) {
  neigh_hash_table *nht = rcu_dereference(arp_tbl.nht);
  u32 hash_val = arp_hashfn(key, dev, nht->hash_rnd) >> nht->hash_rshift;
  for (neighbour *n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
    if (n->dev == dev && *reinterpret_cast<u32 *>(n->primary_key) == key)
      return n;
  }
  return nullptr;
}

// Sends skb through the neighbour's cached link header, copied under its
// sequence count: the header's HH_DATA_MOD-aligned block goes in front of
// the packet, for a header of one block as four word copies with stores
// that take any alignment (a left and a right partial store each): a
// received packet forwarded has its spot 2 bytes past a word (a MAC that
// stores frames on a word boundary leaves the network header there), and
// testing for the aligned spot of a packet built here costs more than the
// four extra stores it would spare. RoomMade: the packet has the
// link-layer room of the neighbour's device (ll_reserved_space, at least
// HH_DATA_MOD bytes) already, so a header of one block always fits. A
// neighbour with no header cached yet (length 0) gets the packet through
// its output.
template <bool RoomMade = false>
__always_inline int ip_neigh_hh_output(neighbour *neigh, skbuff *skb) {
  const hh_cache *hh = &neigh->hh;
  unsigned int seq, hh_len;
  do {
    seq = read_seqcount_begin(&hh->hh_lock);
    hh_len = hh->hh_len;
    if (likely(hh_len - 1 < HH_DATA_MOD)) {
      if (!RoomMade && unlikely(skb_headroom(skb) < HH_DATA_MOD))
        return ip_neigh_hh_short(skb);
      using word = u32 __attribute__((may_alias));
      struct __attribute__((packed, may_alias)) uword {
        u32 v;
      };
      auto *s = reinterpret_cast<const word *>(hh->hh_data);
      auto *d = reinterpret_cast<uword *>(skb->data - HH_DATA_MOD);
      d[0].v = s[0];
      d[1].v = s[1];
      d[2].v = s[2];
      d[3].v = s[3];
    } else if (!hh_len) {
      return neigh->output(neigh, skb);
    } else {
      return ip_neigh_hh_output_long(neigh, skb);
    }
  } while (read_seqcount_retry(&hh->hh_lock, seq));
  __skb_push(skb, hh_len);
  return dev_queue_xmit(skb);
}

// Hands skb to the next hop's neighbour entry, with bottom halves disabled:
// through its cached link header when it is connected and has one.
template <bool RoomMade = false>
__always_inline int ip_neigh_xmit(skbuff *skb, neighbour *neigh) {
  if (neigh->nud_state & NUD_CONNECTED)
    return ip_neigh_hh_output<RoomMade>(neigh, skb);
  return neigh->output(neigh, skb);
}

// The sender saw the peer answer: the entry is confirmed (its time written
// only when the tick moved) and the socket's request cleared. Inline: a
// sender's ACKs ask it for about every second segment.
__always_inline void ip_neigh_confirm(skbuff *skb, neighbour *neigh) {
  unsigned long now = jiffies;
  if (neigh->confirmed != now)
    neigh->confirmed = now;
  if (skb->sk && skb->sk->dst_pending_confirm)
    skb->sk->dst_pending_confirm = 0;
}

template <bool RoomMade = false>
__always_inline int ip_neigh_output(skbuff *skb, neighbour *neigh) {
  if (unlikely(skb->dst_pending_confirm))
    ip_neigh_confirm(skb, neigh);
  return ip_neigh_xmit<RoomMade>(skb, neigh);
}

// The next hop: the packet goes to the neighbour entry of its gateway or
// destination, leaving by rt (the packet's route) and its device dev, which
// wants hh_len bytes of link-layer room.
// Forwarded (a packet the receive path sends on): forwarding made the
// link-layer room already, and the bottom-half section is taken only when
// it is not nested in one.
// daddr: the packet's destination address, when the caller has it.
template <bool Forwarded = false>
__always_inline int ip_finish_output2_inline(skbuff *skb, ipv4_route *rt, net_device *dev, unsigned int hh_len,
                                             __be32 daddr) {
  if (!Forwarded && unlikely(skb_headroom(skb) < hh_len && dev->header_ops_))
    return ip_finish_output2_copy(skb, dev);

  rcu_read_guard rcu;
  ip_bh_guard bh(Forwarded);
  u32 nexthop = rt->rt_gateway ? rt->rt_gateway : daddr;
  if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
    nexthop = 0;
  neighbour *neigh = ipv4_neigh_lookup_noref(dev, nexthop);
  int res = likely(neigh) ? ip_neigh_output<Forwarded>(skb, neigh) : ip_neigh_create_output(skb, dev, nexthop);
  return res;
}

// The output step after the post-routing hook, with the packet's MTU and
// the link-layer room its route's device dev wants.
// frag: whether the packet is longer than mtu or its fragments keep DF,
// non-zero for either, when the caller knows.
// daddr: the packet's destination address.
template <bool Forwarded = false>
__always_inline int ip_finish_output_mtu(net *n, sock *sk, skbuff *skb, ipv4_route *rt, net_device *dev,
                                         unsigned int mtu, unsigned int hh_len, __be32 daddr, int frag = -1) {
  // A GSO packet, one over the MTU and one whose fragments keep DF, tested
  // as one word before they are told apart.
  unsigned long slow = skb_shinfo(skb)->gso_size |
                       (frag < 0 ? (skb->len > mtu) | (IPCB(skb)->flags & IPSKB_FRAG_PMTU) : frag);
  OPTIMIZER_HIDE_VAR(slow);
  if (unlikely(slow)) {
    if (skb_is_gso(skb))
      return ip_finish_output_gso(n, sk, skb, mtu);
    return ip_fragment(n, sk, skb, mtu, ip_finish_output2);
  }
  return ip_finish_output2_inline<Forwarded>(skb, rt, dev, hh_len, daddr);
}

// ip_output of a datagram that forwarding sends on by rt (its route): mtu
// is the MTU forwarding found (that of ip_finish_output for a forwarded
// packet without a socket) and hh_len the link-layer room of the route's
// device, which forwarding made.
__always_inline int ip_forward_output(skbuff *skb, ipv4_route *rt, unsigned int mtu, unsigned int hh_len) {
  net_device *dev = rt->dst.dev;
  net *n = dev_net(dev);
  // With post-routing hooks the packet takes the common path, whose MTU
  // follows the route the hooks leave it.
  if (!(IPCB(skb)->flags & IPSKB_REROUTED) && unlikely(rcu_dereference(n->nf_hooks_ipv4[NF_INET_POST_ROUTING])))
    return ip_output(n, nullptr, skb);
  skb->dev = dev;
  skb->protocol = htons(ETH_P_IP);
  return ip_finish_output_mtu<true>(n, nullptr, skb, rt, dev, mtu, hh_len, ip_hdr(skb)->daddr);
}


// ---- Local output of a socket's datagram ---------------------------------------------------------

// The route's output, the step after the local-out hook.
inline int ip_dst_output(net *n, sock *sk, skbuff *skb) { return skb_dst(skb)->output(n, sk, skb); }

// __ip_local_out. A header known to carry no options is summed inline, its
// length fixed.
__always_inline int ip_local_out_inline(net *n, sock *sk, skbuff *skb, bool no_options = false) {
  iphdr *iph = ip_hdr(skb);
  iph->tot_len = htons(static_cast<u16>(skb->len));
  if (no_options) {
    iph->check = 0;
    iph->check = ip_fast_csum(iph, 5);
  } else {
    ip_send_check(iph);
  }
  skb->protocol = htons(ETH_P_IP);
  return nf_inet_local_out<NFPROTO_IPV4>(n, sk, skb, ip_dst_output);
}

// The MTU a packet leaves by: the path's, unless its IPv4 socket probes,
// uses the interface MTU or ignores the path's.
__always_inline unsigned int ip_skb_dst_mtu(sock *sk, const skbuff *skb, const dst_entry *dst) {
  bool inet = sk && (sk->family == AF_INET || sk->family == AF_INET6);
  if (!inet || ip_sk_use_pmtu(sk))
    return ip_dst_mtu_maybe_forward(dst, IPCB(skb)->flags & IPSKB_FORWARDED);
  unsigned int mtu = dst->dev->mtu;
  return mtu < IP_MAXPACKET ? mtu : IP_MAXPACKET;
}

__always_inline int ip_finish_output_inline(net *n, sock *sk, skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  net_device *dev = rt->dst.dev;
  return ip_finish_output_mtu(n, sk, skb, rt, dev, ip_skb_dst_mtu(sk, skb, &rt->dst), ll_reserved_space(dev),
                              ip_hdr(skb)->daddr);
}

// ip_output, inline in ip_queue_xmit for a unicast route's segments.
__always_inline int ip_output_inline(net *n, sock *sk, skbuff *skb) {
  net_device *dev = skb_dst(skb)->dev;
  skb->dev = dev;
  skb->protocol = htons(ETH_P_IP);
  int ret = IPCB(skb)->flags & IPSKB_REROUTED
                ? 1
                : ip_nf_hook_run(NF_INET_POST_ROUTING, n, sk, skb, nullptr, dev, ip_finish_output);
  return ret == 1 ? ip_finish_output_inline(n, sk, skb) : ret;
}

// ip_select_ttl, inline in ip_queue_xmit.
__always_inline int ip_select_ttl_inline(const inet_sock *inet, const dst_entry *dst) {
  if (inet->uc_ttl >= 0)
    return inet->uc_ttl;
  if (u32 hops = dst_metric_raw(dst, RTAX_HOPLIMIT))
    return static_cast<int>(hops);
  return sock_net(&inet->sk)->ipv4.sysctl_ip_default_ttl;
}

// The identification of the datagram in skb (segs segments): the socket's
// counter for an unfragmentable datagram of a connected socket, none for
// another unfragmentable one, else the shared generator's.
void ip_select_ident_segs(net *n, skbuff *skb, sock *sk, int segs);

// The bytes of skb's linear area and page fragments, without its fragment
// list.
inline unsigned int skb_pagelen(const skbuff *skb) {
  unsigned int len = skb_headlen(skb);
  for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
    len += skb_shinfo(skb)->frags[i].size;
  return len;
}

// Takes skb's fragment list off it, leaving skb's lengths its own bytes;
// returns the list (both families' fragmentation of a list that fits).
inline skbuff *ip_frag_list_detach(skbuff *skb) {
  skbuff *frag = skb_shinfo(skb)->frag_list;
  skb_shinfo(skb)->frag_list = nullptr;
  unsigned int first_len = skb_pagelen(skb);
  skb->data_len = first_len - skb_headlen(skb);
  skb->len = first_len;
  return frag;
}

// Sends skb, then each buffer of the fragment list frag taken off it, through
// output in order (both families' fragmentation of a list that fits). Before
// a buffer's predecessor prev is sent, write(buffer, prev) puts the
// buffer's headers in front of its data, so they may be copied from prev's.
// Stops at the first error and frees the buffers not sent: 0 or that error.
template <typename WriteHeaders>
__always_inline int ip_frag_list_send(net *n, sock *sk, skbuff *skb, skbuff *frag,
                                      int (*output)(net *, sock *, skbuff *), WriteHeaders write) {
  int err;
  for (;;) {
    if (frag) {
      frag->ip_summed = CHECKSUM_NONE;
      skb_reset_transport_header(frag);
      write(frag, skb);
    }
    err = output(n, sk, skb);
    if (err || !frag)
      break;
    skb = frag;
    frag = skb->next;
    skb->next = nullptr;
  }
  if (err)
    kfree_skb_list(frag);
  return err;
}

// The next buffer of a corked queue (both families): size bytes, reserve of
// them headroom, csummode its checksum mode. The datagram's first buffer
// (first) waits for send-buffer room as a send does; later ones are taken
// while the socket holds at most twice its send buffer. The cork's pending
// time-stamp flags and *tskey move to it. NULL with *err set.
__always_inline skbuff *ip_cork_alloc_skb(sock *sk, inet_cork *cork, unsigned long size, int reserve, bool first,
                                          unsigned int flags, u8 csummode, u32 *tskey, int *err) {
  skbuff *skb = nullptr;
  if (first) {
    skb = sock_alloc_send_skb(sk, size, (flags & MSG_DONTWAIT) != 0, err);
  } else {
    if (atomic_read(&sk->wmem_alloc) <= 2 * sk->sndbuf)
      skb = sock_wmalloc(sk, size, 1, sk->allocation);
    *err = -ENOBUFS;
  }
  if (!skb)
    return nullptr;
  skb->ip_summed = csummode;
  skb->csum = 0;
  skb_reserve(skb, reserve);
  skb_shinfo(skb)->tx_flags = cork->tx_flags;
  cork->tx_flags = 0;
  skb_shinfo(skb)->tskey = *tskey;
  *tskey = 0;
  return skb;
}

// Moves the fraggap bytes past maxfraglen of prev, the previous buffer of a
// corked queue, to `to` in skb, the buffer that follows it (both families):
// skb's sum starts with theirs and prev's loses it. On a device that
// gathers, prev holds its data in page fragments, so it is trimmed as a
// paged buffer; a queued buffer is never cloned, so the trim cannot fail.
__always_inline void ip_cork_move_gap(skbuff *skb, skbuff *prev, int maxfraglen, u8 *to, int fraggap) {
  skb->csum = skb_copy_and_csum_bits(prev, maxfraglen, to, fraggap, 0);
  prev->csum = csum_sub(prev->csum, skb->csum);
  WARN_ON_ONCE(pskb_trim(prev, static_cast<unsigned int>(maxfraglen)));
}

// Makes one datagram of a corked queue (both families): skb, the queue's
// first buffer, is pulled to its network header, and the buffers left on
// the queue become its fragment list, pulled past the same header length.
// Their lengths and truesize move to skb, whose destructor then gives back
// the socket's send-buffer charge for all of them.
__always_inline void ip_cork_join(skbuff *skb, skbuff_queue *queue) {
  skbuff **tail_skb = &skb_shinfo(skb)->frag_list;
  if (skb->data < skb_network_header(skb))
    __skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
  while (skbuff *tmp_skb = __skb_dequeue(queue)) {
    __skb_pull(tmp_skb, skb_network_header_len(skb));
    *tail_skb = tmp_skb;
    tail_skb = &tmp_skb->next;
    skb->len += tmp_skb->len;
    skb->data_len += tmp_skb->len;
    skb->truesize += tmp_skb->truesize;
    tmp_skb->destructor = nullptr;
    tmp_skb->sk = nullptr;
  }
}

// ip_queue_xmit, inline where TCP transmits a segment through a socket
// whose operations name ip_queue_xmit.
__always_inline int ip_queue_xmit_inline(sock *sk, skbuff *skb, flowi4 *fl4) {
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  rcu_read_lock();
  ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
  ipv4_route *rt = skb_rtable(skb);
  if (!rt) {
    // __sk_dst_check with an IPv4 route's check inline: a route nothing
    // asked its holders to look at again is used as it is.
    dst_entry *cached = sk->dst_cache;
    if (unlikely(!cached || !cached->ops->ipv4_route || !ipv4_route_current(cached)))
      cached = __sk_dst_check(sk, 0);
    rt = reinterpret_cast<ipv4_route *>(cached);
    if (!rt) {
      inet_sk_connected_flow(sk, fl4);
      rt = ip_route_output_flow(n, fl4, sk);
      if (IS_ERR(rt))
        goto no_route;
      sk_setup_caps(sk, &rt->dst);
    }
    // The socket holds the route; the packet borrows it.
    skb->refdst = reinterpret_cast<unsigned long>(&rt->dst) | SKB_DST_NOREF;
  }
  if (inet_opt && inet_opt->opt.is_strictroute && rt->rt_uses_gateway)
    goto no_route;
  {
    unsigned int optlen = inet_opt ? inet_opt->opt.optlen : 0;
    skb_push_inline(skb, static_cast<unsigned int>(sizeof(iphdr)) + optlen);
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = inet->tos;
    const u8 pmtudisc = inet->pmtudisc;
    const bool df = (pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !ip_mtu_locked(&rt->dst))) &&
                    !skb->ignore_df;
    iph->frag_off = df ? htons(IP_DF) : 0;
    iph->ttl = static_cast<u8>(ip_select_ttl_inline(inet, &rt->dst));
    iph->protocol = static_cast<u8>(sk->protocol);
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    if (optlen) {
      iph->ihl = static_cast<u8>(iph->ihl + (optlen >> 2));
      ip_options_build(skb, &inet_opt->opt, sk->daddr, rt, 0);
    }
    int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    // ip_select_ident_segs with its DF test known: a connected socket's
    // counter, else the general choice.
    if (df && sk->daddr) {
      iph->id = htons(inet->inet_id);
      inet->inet_id = static_cast<u16>(inet->inet_id + segs);
    } else {
      ip_select_ident_segs(n, skb, sk, segs);
    }
    skb->priority = sk->priority;
    skb->mark = sk->mark;
    int res = ip_local_out_inline(n, sk, skb, likely(!optlen));
    if (res == 1)
      res = skb_dst(skb)->output == ip_output ? ip_output_inline(n, sk, skb) : ip_dst_output(n, sk, skb);
    rcu_read_unlock();
    return res;
  }
no_route:
  rcu_read_unlock();
  kfree_skb(skb);
  return -EHOSTUNREACH;
}

}  // namespace zavik
