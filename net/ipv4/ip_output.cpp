// IPv4 output: the local-out hook, unicast and multicast output with
// loop-back, segmentation and fragmentation to the path MTU, and the
// hand-over to the next hop's neighbour entry.

#include <net/arp.h>
#include <net/dev_core.h>
#include <net/checksum.h>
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
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/seqlock.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include "ip_output_internal.h"

namespace zavik {

// Carries IPv4 datagrams from sockets to the link layer. Data is appended to a queue of buffers
// cut to one fragment each, while a cork holds the route, the options and the running length.
// Finishing takes the queue, writes the IP header and hands the packet to local output. From there
// it passes the hooks to the next hop's neighbour entry, and is segmented or fragmented when it
// exceeds the MTU. The order for a datagram is cork setup, append, then push or flush, and both of
// these release the cork so that the next append starts afresh.
int sysctl_ip_fwd_use_pmtu;

void ip_send_check(iphdr *iph) {
  // The checksum field is part of the summed header, so it must be zero first. ihl gives the
  // length in 32-bit words, so it and the other fields must be final before this call.
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl);
}

// ---- Local out --------------------------------------------------------------------------------------

int __ip_local_out(net *n, sock *sk, skbuff *skb) { return ip_local_out_inline(n, sk, skb); }

int ip_local_out(net *n, sock *sk, skbuff *skb) {
  int err = __ip_local_out(n, sk, skb);
  // A result of 1 means the hook let the packet pass and sending it is left to this function;
  // other values go back as they are.
  return err == 1 ? ip_dst_output(n, sk, skb) : err;
}


// ---- Next hop ---------------------------------------------------------------------------------------

int ip_neigh_hh_short(skbuff *skb) {
  // Headroom has to be made before this point, so a shortage here is a warned drop and not a
  // retry.
  WARN_ON_ONCE(true);
  kfree_skb(skb);
  return NET_XMIT_DROP;
}

namespace {

// A copy of skb with room for dev's link header, charged to skb's socket;
// NULL with skb freed when there is no memory.
skbuff *ip_headroom_copy(skbuff *skb, unsigned int hh_len) {
  skbuff *skb2 = skb_realloc_headroom(skb, hh_len);
  if (!skb2) {
    kfree_skb(skb);
    return nullptr;
  }
  // Has to precede consume_skb, because the socket is read from skb.
  if (skb->sk)
    skb_set_owner_w(skb2, skb->sk);
  consume_skb(skb);
  return skb2;
}

}  // namespace

int ip_finish_output2_copy(skbuff *skb, const net_device *dev) {
  skb = ip_headroom_copy(skb, ll_reserved_space(dev));
  // The output step starts again with the larger headroom. On failure ip_headroom_copy has already
  // freed the packet.
  return skb ? ip_finish_output2(nullptr, nullptr, skb) : -ENOMEM;
}

int ip_neigh_hh_output_long(neighbour *neigh, skbuff *skb) {
  const hh_cache *hh = &neigh->hh;
  unsigned int seq, hh_len;
  // The cached header may be rewritten during the copy, so length and bytes are read again until
  // one pass saw no writer.
  do {
    seq = read_seqcount_begin(&hh->hh_lock);
    hh_len = hh->hh_len;
    if (hh_len <= HH_DATA_MOD)
      return ip_neigh_hh_output(neigh, skb);  // shortened meanwhile
    // Rounds up to a multiple of HH_DATA_MOD: were that 16, a length of 18 would copy 32 bytes.
    // The header fills the end of the cached block, so the copy starts hh_alen before the data
    // while the push moves by hh_len only.
    unsigned int hh_alen = (hh_len + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1u);
    if (unlikely(skb_headroom(skb) < hh_alen))
      return ip_neigh_hh_short(skb);
    memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
  } while (read_seqcount_retry(&hh->hh_lock, seq));
  __skb_push(skb, hh_len);
  return dev_queue_xmit(skb);
}

int ip_neigh_create_output(skbuff *skb, net_device *dev, u32 nexthop) {
  neighbour *neigh = __neigh_create(&arp_tbl, &nexthop, dev, false);
  if (likely(!IS_ERR_OR_NULL(neigh)))
    return ip_neigh_output(skb, neigh);
  if (net_ratelimit())
    pr_debug("%s: No header cache and no neighbour!\n", "ip_finish_output2");
  kfree_skb(skb);
  return -EINVAL;
}

int ip_finish_output2(net *, sock *, skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  net_device *dev = rt->dst.dev;
  return ip_finish_output2_inline(skb, rt, dev, ll_reserved_space(dev), ip_hdr(skb)->daddr);
}

// ---- Fragmentation ----------------------------------------------------------------------------------

void ip_frag_copy_metadata(skbuff *to, const skbuff *from) {
  to->pkt_type = from->pkt_type;
  to->priority = from->priority;
  to->protocol = from->protocol;
  // A counted route is released before its pointer is overwritten. The new buffer then takes a
  // reference of its own, so it may outlive the one it is copied from.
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
  to->tc_index = from->tc_index;
  ip_nf_reset_ct(to);
  to->nfct = from->nfct;
  // The word is copied whole, but the count belongs to the object its pointer part names, so the
  // other bits are masked off first.
  if (auto *use = reinterpret_cast<atomic_t *>(to->nfct & NFCT_PTRMASK))
    atomic_inc(use);
}

namespace {

void ip_copy_metadata(skbuff *to, const skbuff *from) {
  ip_frag_copy_metadata(to, from);
  to->skb_iif = from->skb_iif;
  IPCB(to)->flags = IPCB(from)->flags;
}

// The fast path: the fragment list already holds fragment-sized buffers,
// so only headers are written in front of them. False when the list does
// not fit, with nothing changed.
bool ip_frag_list_fits(skbuff *skb, unsigned int hlen, unsigned int mtu, unsigned int ll_rs) {
  unsigned int first_len = skb_pagelen(skb);
  // mtu excludes the header here. More fragments follow the first, so its data must be a multiple
  // of 8, the unit of the offset field. A cloned buffer cannot have its header rewritten in place.
  if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(ip_hdr(skb)) ||
      skb_cloned(skb) || skb_headroom(skb) < ll_rs)
    return false;
  skbuff *undo = nullptr;
  bool ok = true;
  for (skbuff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
    // Only the last buffer may end off an 8-byte boundary. Each one needs room in front for an IP
    // header as well as the link header.
    if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen + ll_rs ||
        skb_shared(frag)) {
      ok = false;
      undo = frag;
      break;
    }
    BUG_ON(frag->sk);
    // From here each buffer carries its own charge to the socket, so its size comes off skb's;
    // otherwise the same memory would be given back twice.
    if (skb->sk) {
      frag->sk = skb->sk;
      frag->destructor = sock_wfree;
    }
    skb->truesize -= frag->truesize;
  }
  if (ok)
    return true;
  // Takes back the changes for the buffers before the failing one, which was not touched itself.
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
  skbuff *frag = ip_frag_list_detach(skb);
  iphdr *iph = ip_hdr(skb);
  iph->tot_len = htons(static_cast<u16>(skb->len));
  // skb itself leaves as the first fragment: offset 0, and more always follow.
  iph->frag_off = htons(IP_MF);
  ip_send_check(iph);
  unsigned int offset = 0;
  // Each fragment's header starts as a copy of the one in front of it.
  return ip_frag_list_send(n, sk, skb, frag, output, [&](skbuff *f, skbuff *prev) {
    __skb_push(f, hlen);
    skb_reset_network_header(f);
    memcpy(skb_network_header(f), iph, hlen);
    iph = ip_hdr(f);
    iph->tot_len = htons(static_cast<u16>(f->len));
    ip_copy_metadata(f, prev);
    if (offset == 0)
      ip_options_fragment(f);
    // prev->len includes its header. A first packet of 1500 bytes with a 20-byte header gives
    // offset 1480, stored as 185; the checks in ip_frag_list_fits make the shift exact.
    offset += prev->len - hlen;
    iph->frag_off = htons(static_cast<u16>(offset >> 3));
    if (f->next)
      iph->frag_off |= htons(IP_MF);
    ip_send_check(iph);
  });
}

}  // namespace

int ip_do_fragment(net *n, sock *sk, skbuff *skb, int (*output)(net *, sock *, skbuff *)) {
  // A checksum left to the device covers the whole datagram, so it has to be completed before the
  // data is split.
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    int err = skb_checksum_help(skb);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  ipv4_route *rt = skb_rtable(skb);
  iphdr *iph = ip_hdr(skb);
  unsigned int mtu = ip_skb_dst_mtu(sk, skb, &rt->dst);
  // A recorded frag_max_size below the MTU lowers the limit, so the new fragments do not exceed
  // it.
  if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size < mtu)
    mtu = IPCB(skb)->frag_max_size;
  unsigned int hlen = iph->ihl * 4u;
  // Without this check mtu & ~7 could be 0 in the loop below, which would then never advance.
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
  // The input may be a fragment itself. Its pieces then count on from its own offset, and its last
  // piece keeps the more-fragments bit.
  unsigned int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
  bool not_last_frag = iph->frag_off & htons(IP_MF);
  while (left > 0) {
    // All pieces but the last are cut to a multiple of 8. With a 1500-byte MTU and a 20-byte
    // header, 4000 bytes go out as 1480, 1480 and 1040, with offset fields 0, 185 and 370.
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
    // The header is taken from skb on each pass. ip_options_fragment edits skb after the first
    // copy is made, so the later pieces inherit the trimmed options.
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
    // Pieces already handed over stay sent; only the rest of the datagram is dropped.
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  consume_skb(skb);
  return 0;
}

// Splits a packet without DF. With DF it does so only if ignore_df is set and a recorded
// frag_max_size is no larger than mtu; otherwise the sender is told the MTU and the packet is
// dropped with -EMSGSIZE.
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
  // If the resulting segments would fit the MTU, the packet goes on whole. Otherwise it is
  // segmented here, with the GSO features masked off, and each segment is fragmented as needed.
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
    // The link is saved and cut first, because the segment is consumed by the call. The first
    // error is returned, but the remaining segments are still sent.
    skbuff *nskb = segs->next;
    segs->next = nullptr;
    int err = ip_fragment(n, sk, segs, mtu, ip_finish_output2);
    if (err && ret == 0)
      ret = err;
    segs = nskb;
  }
  return ret;
}

int ip_finish_output(net *n, sock *sk, skbuff *skb) { return ip_finish_output_inline(n, sk, skb); }

// ---- Route output operations ------------------------------------------------------------------------

int ip_output(net *n, sock *sk, skbuff *skb) { return ip_output_inline(n, sk, skb); }

namespace {

int ip_mc_finish_output(net *n, sock *sk, skbuff *skb) { return dev_loopback_xmit(n, sk, skb); }

void ip_mc_loop_copy(net *n, sock *sk, skbuff *skb, net_device *dev) {
  // If the clone fails, only the local copy is lost; the packet itself still goes out.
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
    // Local listeners get a copy when there is no socket or the socket wants loop-back. For a
    // forwarded packet the route must also be marked local.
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
  // A rerouted packet skips the post-routing hook.
  if (IPCB(skb)->flags & IPSKB_REROUTED)
    return ip_finish_output(n, sk, skb);
  return ip_nf_hook(NF_INET_POST_ROUTING, n, sk, skb, nullptr, dev, ip_finish_output);
}

namespace {

// The shared generator's identification for segs segments of iph's flow.
void select_ident(net *n, iphdr *iph, int segs) {
  iphdr_id_fields f = {.id = 0, .protocol = iph->protocol, .saddr = iph->saddr, .daddr = iph->daddr};
  __ip_select_ident(n, &f, segs);
  iph->id = f.id;
}

}  // namespace

bool ip_dont_fragment(const sock *sk, const dst_entry *dst) {
  u8 mode = inet_sk(sk)->pmtudisc;
  // In WANT mode a locked MTU on the route turns DF off; DO mode ignores the lock.
  return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !ip_mtu_locked(dst));
}

int ip_select_ttl(const inet_sock *inet, const dst_entry *dst) {
  // The socket's value comes first, then the route's, then the namespace default. Unset is
  // negative for the socket but 0 for the route, so a socket TTL of 0 is honoured.
  if (inet->uc_ttl >= 0)
    return inet->uc_ttl;
  if (u32 hops = dst_metric_raw(dst, RTAX_HOPLIMIT))
    return static_cast<int>(hops);
  return sock_net(&inet->sk)->ipv4.sysctl_ip_default_ttl;
}

// ---- Headers of socket datagrams ----------------------------------------------------------------

void ip_select_ident_segs(net *n, skbuff *skb, sock *sk, int segs) {
  iphdr *iph = ip_hdr(skb);
  // An unfragmented packet needs no distinct id for reassembly. A connected socket still counts by
  // segs: starting from 7 with 3 segments, the next packet gets 10. The counter wraps at 16 bits.
  if ((iph->frag_off & htons(IP_DF)) && !skb->ignore_df) {
    if (sk && sk->daddr) {
      inet_sock *inet = inet_sk(sk);
      iph->id = htons(inet->inet_id);
      inet->inet_id = static_cast<u16>(inet->inet_id + segs);
    } else {
      iph->id = 0;
    }
    return;
  }
  select_ident(n, iph, segs);
}

int ip_build_and_send_pkt(skbuff *skb, const sock *sk, __be32 saddr, __be32 daddr, ip_options_rcu *opt) {
  const inet_sock *inet = inet_sk(sk);
  ipv4_route *rt = skb_rtable(skb);
  net *n = sock_net(sk);
  unsigned int optlen = opt ? opt->opt.optlen : 0;
  // The caller must have left headroom for the IP header and options in front of the transport
  // header.
  skb_push(skb, static_cast<unsigned int>(sizeof(iphdr)) + optlen);
  skb_reset_network_header(skb);
  iphdr *iph = ip_hdr(skb);
  iph->version = 4;
  iph->ihl = 5;
  iph->tos = inet->tos;
  iph->ttl = static_cast<u8>(ip_select_ttl(inet, &rt->dst));
  // With a source route the header names the first hop, while ip_options_build puts daddr into the
  // option's last slot.
  iph->daddr = opt && opt->opt.srr ? opt->opt.faddr : daddr;
  iph->saddr = saddr;
  iph->protocol = static_cast<u8>(sk->protocol);
  if (ip_dont_fragment(sk, &rt->dst)) {
    iph->frag_off = htons(IP_DF);
    iph->id = 0;
  } else {
    iph->frag_off = 0;
    select_ident(n, iph, 1);
  }
  if (optlen) {
    // ihl counts 4-byte words, so 8 option bytes raise it from 5 to 7. This relies on optlen
    // having been padded to a multiple of 4.
    iph->ihl = static_cast<u8>(iph->ihl + (optlen >> 2));
    ip_options_build(skb, &opt->opt, daddr, rt, 0);
  }
  skb->priority = sk->priority;
  // A mark already on the packet wins over the socket's.
  if (!skb->mark)
    skb->mark = sk->mark;
  return ip_local_out(n, skb->sk, skb);
}

int ip_queue_xmit(sock *sk, skbuff *skb, flowi4 *fl4) { return ip_queue_xmit_inline(sk, skb, fl4); }

// ---- Corked datagrams ----------------------------------------------------------------------------

int ip_generic_getfrag(void *from, char *to, int, int len, int odd, skbuff *skb) {
  auto *msg = static_cast<msghdr *>(from);
  // With CHECKSUM_PARTIAL the sum is made later, so the bytes are only copied. Otherwise they are
  // summed in the same pass, and odd tells csum_block_add whether the block starts at an odd
  // position, which swaps its bytes within the sum.
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    return copy_from_iter_full(to, static_cast<size_t>(len), &msg->msg_iter) ? 0 : -EFAULT;
  u32 csum = 0;
  if (!csum_and_copy_from_iter_full(to, static_cast<size_t>(len), &csum, &msg->msg_iter))
    return -EFAULT;
  skb->csum = csum_block_add(skb->csum, csum, odd);
  return 0;
}

namespace {

inline constexpr unsigned int IP_CORK_OPT_SIZE = sizeof(ip_options) + MAX_IPOPTLEN;
inline constexpr unsigned int IPV4_MIN_MTU = 68;

ip_options *cork_options(const inet_cork *cork) { return (cork->flags & IPCORK_OPT) ? cork->opt : nullptr; }

int ip_setup_cork(sock *sk, inet_cork *cork, ipcm_cookie *ipc, ipv4_route **rtp) {
  if (ip_options_rcu *opt = ipc->opt) {
    // A buffer left over from an earlier failed setup is used again. It has the size of the
    // largest option block, so any options fit.
    if (!cork->opt) {
      cork->opt = static_cast<ip_options *>(kmalloc(IP_CORK_OPT_SIZE, sk->allocation));
      if (!cork->opt)
        return -ENOBUFS;
    }
    memcpy(cork->opt, &opt->opt, sizeof(ip_options) + opt->opt.optlen);
    cork->flags |= IPCORK_OPT;
    cork->addr = ipc->addr;
  }
  ipv4_route *rt = *rtp;
  if (!rt)
    return -EFAULT;
  // Fixed here for the whole datagram, so all later appends cut at the same boundaries.
  cork->fragsize = ip_sk_use_pmtu(sk) ? rt->dst.ops->mtu(&rt->dst) : rt->dst.dev->mtu;
  if (cork->fragsize < IPV4_MIN_MTU)
    return -ENETUNREACH;
  // The route's reference moves to the cork, and clearing *rtp keeps the caller from releasing it
  // too. On the failures above, the route still belongs to the caller.
  cork->dst = &rt->dst;
  *rtp = nullptr;
  cork->length = 0;
  cork->ttl = ipc->ttl;
  cork->tos = ipc->tos;
  cork->priority = static_cast<s8>(ipc->priority);
  cork->tx_flags = ipc->tx_flags;
  return 0;
}

// Also works on a cork whose setup failed halfway, and clearing both pointers allows a second
// call.
void ip_cork_release(inet_cork *cork) {
  cork->flags &= ~IPCORK_OPT;
  kfree(cork->opt);
  cork->opt = nullptr;
  if (cork->dst) {
    dst_release(cork->dst);
    cork->dst = nullptr;
  }
}

// Whether more bytes at pg + off extend the buffer's last page fragment.
bool extends_last_frag(const skbuff *skb, const page *pg, unsigned int off) {
  int i = skb_shinfo(skb)->nr_frags;
  if (i == 0)
    return false;
  const skb_frag *f = &skb_shinfo(skb)->frags[i - 1];
  return f->page_p == pg && f->page_offset + f->size == off;
}

}  // namespace

// Appends up to copy bytes and returns how many it took, which may be fewer when the page fragment
// runs out, so the caller has to loop. A negative result leaves skb->len as it was.
int ip_cork_copy_tail(sock *sk, skbuff *skb, const net_device *dev, page_frag *pfrag, ip_getfrag_t getfrag,
                      void *from, int offset, int copy) {
  if (!(dev->features & NETIF_F_SG) && skb_tailroom(skb) >= copy) {
    unsigned int off = skb->len;
    if (getfrag(from, reinterpret_cast<char *>(skb_put(skb, static_cast<unsigned int>(copy))), offset, copy,
                static_cast<int>(off), skb) < 0) {
      __skb_trim(skb, off);
      return -EFAULT;
    }
    return copy;
  }
  int i = skb_shinfo(skb)->nr_frags;
  if (!sk_page_frag_refill(sk, pfrag))
    return -ENOMEM;
  // Bytes that directly follow the last fragment extend it. Otherwise a new descriptor of size 0
  // takes its own page reference, and its size grows only after the copy has succeeded.
  if (!extends_last_frag(skb, pfrag->pg, pfrag->offset)) {
    if (i == MAX_SKB_FRAGS)
      return -EMSGSIZE;
    __skb_fill_page_desc(skb, i, pfrag->pg, pfrag->offset, 0);
    skb_shinfo(skb)->nr_frags = static_cast<u8>(++i);
    get_page(pfrag->pg);
  }
  if (copy > pfrag->size - pfrag->offset)
    copy = pfrag->size - pfrag->offset;
  if (getfrag(from, static_cast<char *>(page_address(pfrag->pg)) + pfrag->offset, offset, copy,
              static_cast<int>(skb->len), skb) < 0)
    return -EFAULT;
  pfrag->offset = static_cast<u16>(pfrag->offset + copy);
  skb_shinfo(skb)->frags[i - 1].size = static_cast<u16>(skb_shinfo(skb)->frags[i - 1].size + copy);
  skb->len += static_cast<u32>(copy);
  skb->data_len += static_cast<u32>(copy);
  // truesize and the socket's charge grow by the same amount, so that freeing the buffer gives
  // back exactly what was taken.
  skb->truesize += static_cast<u32>(copy);
  atomic_add(copy, &sk->wmem_alloc);
  return copy;
}

namespace {

// Appends length bytes (the first transhdrlen of them the transport header)
// to queue, cutting them into buffers of one fragment each. On failure the
// bytes not appended leave the cork's count; earlier buffers stay queued.
int __ip_append_data(sock *sk, flowi4 *fl4, skbuff_queue *queue, inet_cork *cork, page_frag *pfrag,
                     ip_getfrag_t getfrag, void *from, int length, int transhdrlen, unsigned int flags) {
  inet_sock *inet = inet_sk(sk);
  auto *rt = reinterpret_cast<ipv4_route *>(cork->dst);
  net_device *dev = rt->dst.dev;
  ip_options *opt = cork_options(cork);
  skbuff *skb = skb_peek_tail(queue);
  // Only the first buffer of a datagram has room for the route's extra header.
  int exthdrlen = skb ? 0 : rt->dst.header_len;
  int mtu = static_cast<int>(cork->fragsize);
  u32 tskey = 0;
  if ((cork->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP)) && (sk->tsflags & SOF_TIMESTAMPING_OPT_ID))
    tskey = sk->tskey++;
  int hh_len = static_cast<int>(ll_reserved_space(dev));
  int optlen = opt ? opt->optlen : 0;
  int fragheaderlen = static_cast<int>(sizeof(iphdr)) + optlen;
  // The greatest buffer length whose data ends on an 8-byte boundary. With an MTU of 1500 and 24
  // header bytes, 1476 rounds down to 1472 and the result is 1496. Only the last fragment may use
  // all 1500.
  int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
  int maxnonfragsize = ip_sk_ignore_df(sk) ? IP_MAXPACKET : mtu;
  // Tests the whole datagram so far, before anything is counted or queued. Without ignore_df it
  // must fit one MTU; with it, the largest IP packet.
  if (cork->length + length > maxnonfragsize - fragheaderlen) {
    ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->sk.dport, static_cast<u32>(mtu - optlen));
    return -EMSGSIZE;
  }
  u8 csummode = CHECKSUM_NONE;
  // The device can sum only a datagram that leaves as one packet: this must be its first data, fit
  // the MTU, have no more to follow and carry no extra header.
  if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)) &&
      !(flags & MSG_MORE) && !exthdrlen)
    csummode = CHECKSUM_PARTIAL;
  cork->length += length;
  int offset = 0;
  int err;
  bool need_new = !skb;
  while (length > 0) {
    int copy = 0;
    if (!need_new) {
      // Data that ends the datagram may fill the buffer up to mtu. If more remains, the buffer may
      // only reach maxfraglen, and a result of 0 or less asks for a new one.
      copy = mtu - static_cast<int>(skb->len);
      if (copy < length)
        copy = maxfraglen - static_cast<int>(skb->len);
    }
    if (need_new || copy <= 0) {
      need_new = false;
      skbuff *skb_prev = skb;
      // An earlier call may have filled the last buffer up to mtu when its data still ended there.
      // With mtu 1500 and maxfraglen 1496, the 4 extra bytes move to the new buffer, in front of
      // the new data.
      int fraggap = skb_prev ? static_cast<int>(skb_prev->len) - maxfraglen : 0;
      int datalen = length + fraggap;
      if (datalen > mtu - fragheaderlen)
        datalen = maxfraglen - fragheaderlen;
      int fraglen = datalen + fragheaderlen;
      // With more data announced and no scatter-gather, later appends go into the linear area, so
      // a full MTU is allocated at once.
      int alloclen = ((flags & MSG_MORE) && !(dev->features & NETIF_F_SG)) ? mtu : fraglen;
      alloclen += exthdrlen;
      if (datalen == length + fraggap)
        alloclen += rt->dst.trailer_len;
      unsigned long size = static_cast<unsigned long>(alloclen + hh_len + 15);
      skb = ip_cork_alloc_skb(sk, cork, size, hh_len, transhdrlen != 0, flags, csummode, &tskey, &err);
      if (!skb)
        goto error;
      char *data = reinterpret_cast<char *>(skb_put(skb, static_cast<unsigned int>(fraglen + exthdrlen)));
      skb_set_network_header(skb, exthdrlen);
      skb->transport_header = static_cast<u16>(skb->network_header + fragheaderlen);
      data += fragheaderlen + exthdrlen;
      if (fraggap > 0) {
        // The bytes past the previous buffer's 8-byte boundary move here.
        ip_cork_move_gap(skb, skb_prev, maxfraglen, reinterpret_cast<u8 *>(data + transhdrlen), fraggap);
        data += fraggap;
      } else {
        fraggap = 0;
      }
      copy = datalen - transhdrlen - fraggap;
      if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
        err = -EFAULT;
        kfree_skb(skb);
        goto error;
      }
      offset += copy;
      // length includes the transport header but not the moved bytes, which an earlier call
      // counted. It therefore shrinks by copy plus transhdrlen.
      length -= datalen - fraggap;
      transhdrlen = 0;
      exthdrlen = 0;
      csummode = CHECKSUM_NONE;
      // The sender saw the peer answer: the next hop needs no probe.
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

}  // namespace

int ip_append_data(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                   ipcm_cookie *ipc, ipv4_route **rtp, unsigned int flags) {
  if (flags & MSG_PROBE)
    return 0;
  inet_sock *inet = inet_sk(sk);
  // An empty queue marks the start of a datagram, and only then are the options and route taken
  // from ipc and rtp. Later calls rely on the cork and add no transport header; their route stays
  // with the caller.
  if (skb_queue_empty(&sk->write_queue)) {
    int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
    if (err)
      return err;
  } else {
    transhdrlen = 0;
  }
  return __ip_append_data(sk, fl4, &sk->write_queue, &inet->cork.base, &sk->frag, getfrag, from, length,
                          transhdrlen, flags);
}

ssize_t ip_append_page(sock *sk, flowi4 *fl4, page *pg, int offset, size_t size, int flags) {
  inet_sock *inet = inet_sk(sk);
  if (inet->hdrincl)
    return -EPERM;
  if (static_cast<unsigned int>(flags) & MSG_PROBE)
    return 0;
  // Pages can only continue a datagram that ip_append_data began, since the route and sizes come
  // from its cork.
  if (skb_queue_empty(&sk->write_queue))
    return -EINVAL;
  inet_cork *cork = &inet->cork.base;
  auto *rt = reinterpret_cast<ipv4_route *>(cork->dst);
  ip_options *opt = cork_options(cork);
  if (!(rt->dst.dev->features & NETIF_F_SG))
    return -EOPNOTSUPP;
  int hh_len = static_cast<int>(ll_reserved_space(rt->dst.dev));
  int mtu = static_cast<int>(cork->fragsize);
  int optlen = opt ? opt->optlen : 0;
  int fragheaderlen = static_cast<int>(sizeof(iphdr)) + optlen;
  int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
  int maxnonfragsize = ip_sk_ignore_df(sk) ? IP_MAXPACKET : mtu;
  if (cork->length + static_cast<int>(size) > maxnonfragsize - fragheaderlen) {
    ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->sk.dport, static_cast<u32>(mtu - optlen));
    return -EMSGSIZE;
  }
  skbuff *skb = skb_peek_tail(&sk->write_queue);
  if (!skb)
    return -EINVAL;
  cork->length += static_cast<int>(size);
  int err;
  while (size > 0) {
    // The same limits as in __ip_append_data: up to mtu for the last bytes, up to maxfraglen when
    // more follow.
    int len = mtu - static_cast<int>(skb->len);
    if (len < static_cast<int>(size))
      len = maxfraglen - static_cast<int>(skb->len);
    if (len <= 0) {
      // A new buffer holds the header and the bytes past the previous
      // buffer's 8-byte boundary; the page data is attached to it.
      skbuff *skb_prev = skb;
      int fraggap = static_cast<int>(skb_prev->len) - maxfraglen;
      int alloclen = fragheaderlen + hh_len + fraggap + 15;
      skb = sock_wmalloc(sk, static_cast<unsigned long>(alloclen), 1, sk->allocation);
      if (!skb) {
        err = -ENOBUFS;
        goto error;
      }
      skb->ip_summed = CHECKSUM_NONE;
      skb->csum = 0;
      skb_reserve(skb, hh_len);
      skb_put(skb, static_cast<unsigned int>(fragheaderlen + fraggap));
      skb_reset_network_header(skb);
      skb->transport_header = static_cast<u16>(skb->network_header + fragheaderlen);
      if (fraggap) {
        // The sum of the moved bytes is added to the new buffer and taken from the old one, so
        // each buffer's sum still matches its data.
        skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, skb_transport_header(skb), fraggap, 0);
        skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
        __skb_trim(skb_prev, static_cast<unsigned int>(maxfraglen));
      }
      __skb_queue_tail(&sk->write_queue, skb);
      continue;
    }
    if (len > static_cast<int>(size))
      len = static_cast<int>(size);
    if (skb_append_pagefrags(skb, pg, offset, static_cast<size_t>(len))) {
      err = -EMSGSIZE;
      goto error;
    }
    // No getfrag callback runs over these pages, so their bytes are summed here.
    if (skb->ip_summed == CHECKSUM_NONE) {
      u32 csum = csum_partial(static_cast<char *>(page_address(pg)) + offset, len, 0);
      skb->csum = csum_block_add(skb->csum, csum, static_cast<int>(skb->len));
    }
    skb->len += static_cast<u32>(len);
    skb->data_len += static_cast<u32>(len);
    skb->truesize += static_cast<u32>(len);
    atomic_add(len, &sk->wmem_alloc);
    offset += len;
    size -= static_cast<size_t>(len);
  }
  return 0;
error:
  cork->length -= static_cast<int>(size);
  return err;
}

skbuff *__ip_make_skb(sock *sk, flowi4 *fl4, skbuff_queue *queue, inet_cork *cork) {
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  auto *rt = reinterpret_cast<ipv4_route *>(cork->dst);
  skbuff *skb = __skb_dequeue(queue);
  // An empty queue still ends the cork, so its options and route are not kept.
  if (!skb) {
    ip_cork_release(cork);
    return nullptr;
  }
  ip_cork_join(skb, queue);
  skb->ignore_df = ip_sk_ignore_df(sk);
  __be16 df = 0;
  // DO and PROBE set DF whatever the size. WANT sets it only when the datagram fits the route's
  // MTU, which leaves a larger one free to be fragmented.
  if (inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
      (skb->len <= rt->dst.ops->mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst)))
    df = htons(IP_DF);
  ip_options *opt = cork_options(cork);
  int ttl;
  // A cork TTL of 0 means none was given for this datagram. Multicast routes then use the socket's
  // multicast TTL, not the unicast choice.
  if (cork->ttl)
    ttl = cork->ttl;
  else if (rt->rt_type == RTN_MULTICAST)
    ttl = inet->mc_ttl;
  else
    ttl = ip_select_ttl(inet, &rt->dst);
  iphdr *iph = ip_hdr(skb);
  iph->version = 4;
  iph->ihl = 5;
  iph->tos = static_cast<u8>(cork->tos != -1 ? cork->tos : inet->tos);
  iph->frag_off = df;
  iph->ttl = static_cast<u8>(ttl);
  iph->protocol = static_cast<u8>(sk->protocol);
  iph->saddr = fl4->saddr;
  iph->daddr = fl4->daddr;
  // Has to follow the lines above, as it reads DF, the protocol and the addresses from the header,
  // and ignore_df from the packet.
  ip_select_ident_segs(n, skb, sk, 1);
  if (opt) {
    iph->ihl = static_cast<u8>(iph->ihl + (opt->optlen >> 2));
    // cork->addr is the final destination, which goes in the source route's last slot; fl4->daddr,
    // already in the header, may be just the first hop.
    ip_options_build(skb, opt, cork->addr, rt, 0);
  }
  skb->priority = cork->tos != -1 ? static_cast<u32>(cork->priority) : sk->priority;
  skb->mark = sk->mark;
  // The cork's reference moves to the packet.
  cork->dst = nullptr;
  skb->refdst = reinterpret_cast<unsigned long>(&rt->dst);
  // With dst cleared, this frees only the option copy.
  ip_cork_release(cork);
  return skb;
}

int ip_send_skb(net *n, skbuff *skb) {
  int err = ip_local_out(n, skb->sk, skb);
  // Positive results come from queueing. A congestion notice counts as sent, and other values
  // become -ENOBUFS.
  if (err > 0)
    err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
  return err;
}

int ip_push_pending_frames(sock *sk, flowi4 *fl4) {
  skbuff *skb = ip_finish_skb(sk, fl4);
  return skb ? ip_send_skb(sock_net(sk), skb) : 0;
}

void ip_flush_pending_frames(sock *sk) {
  while (skbuff *skb = __skb_dequeue_tail(&sk->write_queue))
    kfree_skb(skb);
  ip_cork_release(&inet_sk(sk)->cork.base);
}

skbuff *ip_make_skb(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                    ipcm_cookie *ipc, ipv4_route **rtp, unsigned int flags) {
  if (flags & MSG_PROBE)
    return nullptr;
  // A private queue and cork keep this datagram apart from whatever the socket has pending; only
  // the page fragment is shared with it.
  skbuff_queue queue;
  __skb_queue_head_init(&queue);
  inet_cork cork = {};
  cork.tos = -1;
  int err = ip_setup_cork(sk, &cork, ipc, rtp);
  if (err) {
    // Setup may have allocated the option copy before it failed. The route was not taken yet and
    // stays with the caller.
    ip_cork_release(&cork);
    return ERR_PTR<skbuff>(err);
  }
  err = __ip_append_data(sk, fl4, &queue, &cork, &sk->frag, getfrag, from, length, transhdrlen, flags);
  // Here the cork owns the route, so releasing the cork drops it along with the options, after the
  // queued buffers are freed.
  if (err) {
    while (skbuff *skb = __skb_dequeue_tail(&queue))
      kfree_skb(skb);
    ip_cork_release(&cork);
    return ERR_PTR<skbuff>(err);
  }
  return __ip_make_skb(sk, fl4, &queue, &cork);
}

// ---- Replies from a control socket ---------------------------------------------------------------

namespace {

int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, skbuff *skb) {
  u32 csum = csum_partial_copy_nocheck(static_cast<char *>(dptr) + offset, to, len, 0);
  skb->csum = csum_block_add(skb->csum, csum, odd);
  return 0;
}

}  // namespace

void ip_send_unicast_reply(sock *sk, skbuff *skb, const ip_options *sopt, __be32 daddr, __be32 saddr,
                           const ip_reply_arg *arg, unsigned int len) {
  net *n = sock_net(sk);
  ip_options_buf replyopts;
  // If the received options cannot be reversed, no reply is sent and the caller is not told.
  if (__ip_options_echo(n, &replyopts.opt, skb, sopt))
    return;
  ipcm_cookie ipc = {};
  ipc.tos = -1;
  ipc.addr = daddr;
  ip_options_rcu *optp = nullptr;
  // The reply's options in the record form the cork copies.
  struct {
    ip_options_rcu rec;
    u8 data[MAX_IPOPTLEN];
  } ropt;
  if (replyopts.opt.optlen) {
    memcpy(&ropt.rec.opt, &replyopts, sizeof(ip_options) + replyopts.opt.optlen);
    optp = &ropt.rec;
    ipc.opt = optp;
    // The route lookup goes to the first hop, while ipc.addr keeps the real destination for the
    // option's last slot.
    if (replyopts.opt.srr)
      daddr = replyopts.opt.faddr;
  }
  int oif = arg->bound_dev_if;
  flowi4 fl4 = {};
  fl4.flowi4_oif = oif;
  fl4.flowi4_iif = 1;
  fl4.flowi4_mark = n->ipv4.sysctl_fwmark_reflect ? skb->mark : 0;
  fl4.flowi4_uid = arg->uid;
  fl4.flowi4_tos = static_cast<u8>(arg->tos & IPTOS_TOS_MASK);
  fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4.flowi4_proto = ip_hdr(skb)->protocol;
  fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
  fl4.daddr = daddr;
  fl4.saddr = saddr;
  // The ports are the first four bytes of the transport header and are swapped for the reply.
  const u8 *th = skb_transport_header(skb);
  memcpy(&fl4.uli.ports.dport, th, 2);  // the received source port
  memcpy(&fl4.uli.ports.sport, th + 2, 2);
  ipv4_route *rt = ip_route_output_flow(n, &fl4, sk);
  if (IS_ERR(rt))
    return;
  // Later output steps read these fields from the socket, so they are set anew for each reply. Two
  // replies must not run on the same socket at once, as they would also share its write queue. The
  // mask clears the two ECN bits.
  inet_sk(sk)->tos = static_cast<u8>(arg->tos & ~3);
  sk->priority = skb->priority;
  sk->protocol = ip_hdr(skb)->protocol;
  sk->bound_dev_if = arg->bound_dev_if;
  sk->sndbuf = sysctl_wmem_default;
  sk->mark = fl4.flowi4_mark;
  int err = ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov[0].iov_base, static_cast<int>(len), 0, &ipc,
                           &rt, MSG_DONTWAIT);
  if (err) {
    // Drops buffers queued before the failure, so they cannot end up in the next reply.
    ip_flush_pending_frames(sk);
  } else if (skbuff *nskb = skb_peek(&sk->write_queue)) {
    // csumoffset counts 16-bit words, so 8 means byte 16 of the transport header. The data's sum
    // is joined with arg->csum, and a negative offset leaves the checksum field alone.
    if (arg->csumoffset >= 0) {
      auto *sum = reinterpret_cast<u16 *>(skb_transport_header(nskb)) + arg->csumoffset;
      *sum = csum_fold(csum_add(nskb->csum, arg->csum));
    }
    nskb->ip_summed = CHECKSUM_NONE;
    ip_push_pending_frames(sk, &fl4);
  }
  // rt is null once the cork took the route. If cork setup failed, it is still the route looked up
  // above, and its reference is dropped here.
  ip_rt_put(rt);
}

}  // namespace zavik
