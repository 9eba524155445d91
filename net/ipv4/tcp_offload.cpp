// TCP's entry in the IPv4 offload table: software segmentation of a large
// TCP packet into MSS-sized segments (GSO) when the device cannot, and the
// merge of consecutive received segments of one flow into one packet (GRO).
// The family-independent halves serve IPv6 as well.
#include <net/tcp.h>
#include <net/tcp_family.h>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gso.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/errno.h>

namespace zavik {

namespace {

constexpr u32 SKB_GSO_TCP_FIXEDID = 0x8;

// Flag bits of the header's fourth word as it lies in memory.
inline u32 flag_bit(u8 flag) { return cpu_to_be32(static_cast<u32>(flag) << 16); }
u32 *flag_word_ptr(tcphdr *th) { return &reinterpret_cast<u32 *>(th)[3]; }

bool gso_ok(const skbuff *skb, netdev_features_t features) {
  netdev_features_t need = static_cast<netdev_features_t>(skb_shinfo(skb)->gso_type) << NETIF_F_GSO_SHIFT;
  return (features & need) == need && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

// A segment whose checksum the device finishes: record what the software
// sum still needs should the segment be summed later.
void gso_reset_checksum(skbuff *skb, u32 res) {
  if (skb->remcsum_offload)
    return;
  SKB_GSO_CB(skb)->csum = res;
  SKB_GSO_CB(skb)->csum_start = skb->csum_start;
}

// The check field holds the folded pseudo-header sum; finish it as a
// partial checksum or compute it in full.
void finish_segment_checksum(skbuff *seg, tcphdr *th, u16 pseudo) {
  put_be16(pseudo, &th->check);
  if (seg->ip_summed == CHECKSUM_PARTIAL)
    gso_reset_checksum(seg, static_cast<u16>(~pseudo));
  else
    put_be16(gso_make_checksum(seg, static_cast<u16>(~pseudo)), &th->check);
}

// The pseudo-header sum adjusted by delta (the old length taken out, the
// new one added, in one's-complement arithmetic).
u16 adjust_pseudo(u16 pseudo, u32 delta) { return static_cast<u16>(~csum_fold(csum_add(pseudo, delta))); }

// The software transmit timestamp goes with the segment holding its key.
void gso_tstamp(skbuff *skb, u32 ts_seq, u32 seq, unsigned int mss) {
  for (; skb; skb = skb->next, seq += mss) {
    if (before(ts_seq, seq + mss)) {
      skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
      skb_shinfo(skb)->tskey = ts_seq;
      return;
    }
  }
}

unsigned int gro_offset(skbuff *skb) { return static_cast<unsigned int>(NAPI_GRO_CB(skb)->data_offset); }
unsigned int gro_len(skbuff *skb) { return skb->len - gro_offset(skb); }

// hlen bytes from the GRO offset on, readable in place, or null.
tcphdr *gro_header(skbuff *skb, unsigned int hlen) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  unsigned int off = gro_offset(skb);
  if (cb->frag0 && cb->frag0_len >= off + hlen)
    return reinterpret_cast<tcphdr *>(static_cast<u8 *>(cb->frag0) + off);
  cb->frag0 = nullptr;
  cb->frag0_len = 0;
  if (!pskb_may_pull(skb, off + hlen))
    return nullptr;
  return reinterpret_cast<tcphdr *>(skb->data + off);
}

u32 tcp4_gro_pseudo(const u8 *nh, u32 len) {
  auto *iph = reinterpret_cast<const iphdr *>(nh);
  return csum_tcpudp_nofold(be32_to_cpu(iph->saddr), be32_to_cpu(iph->daddr), len, IPPROTO_TCP, 0);
}

}  // namespace

bool tcp_gro_checksum_ok(skbuff *skb, u32 (*pseudo)(const u8 *nh, u32 len)) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    return true;
  if (cb->csum_cnt > 0) {
    cb->csum_cnt--;
    return true;
  }
  const u8 *base = cb->frag0 ? static_cast<const u8 *>(cb->frag0) : skb->data;
  u32 psum = pseudo(base + skb_network_offset(skb), gro_len(skb));
  if (cb->csum_valid && !csum_fold(csum_add(psum, cb->csum)))
    return true;
  cb->csum = psum;
  if (__skb_gro_checksum_complete(skb))
    return false;
  if (skb->ip_summed == CHECKSUM_NONE)
    skb->ip_summed = CHECKSUM_UNNECESSARY;
  return true;
}

// ---- Segmentation ------------------------------------------------------------------------

skbuff *tcp_gso_segment(skbuff *skb, netdev_features_t features) {
  skbuff *gso_skb = skb;
  if (!pskb_may_pull(skb, sizeof(tcphdr)))
    return ERR_PTR<skbuff>(-EINVAL);
  tcphdr *th = tcp_hdr(skb);
  unsigned int thlen = __tcp_hdrlen(th);
  if (thlen < sizeof(tcphdr) || !pskb_may_pull(skb, thlen))
    return ERR_PTR<skbuff>(-EINVAL);
  u32 oldlen = static_cast<u16>(~skb->len);
  __skb_pull(skb, thlen);
  unsigned int mss = skb_shinfo(skb)->gso_size;
  if (skb->len <= mss) {
    __skb_push(skb, thlen);
    return ERR_PTR<skbuff>(-EINVAL);
  }
  if (gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
    // The device cuts it: only the segment count is set here, since the
    // packet may come from an untrusted source.
    skb_shinfo(skb)->gso_segs = static_cast<u16>((skb->len + mss - 1) / mss);
    __skb_push(skb, thlen);
    return nullptr;
  }
  bool copy_destructor = gso_skb->destructor == tcp_wfree;
  skbuff *segs = skb_segment(skb, features);
  if (IS_ERR(segs))
    return segs;
  // A partial offload leaves segments that are themselves GSO packets.
  if (skb_is_gso(segs))
    mss *= skb_shinfo(segs)->gso_segs;

  u32 delta = oldlen + thlen + mss;
  skb = segs;
  th = tcp_hdr(skb);
  u32 seq = be32_to_cpu(th->seq);
  if (skb_shinfo(gso_skb)->tx_flags & SKBTX_SW_TSTAMP)
    gso_tstamp(segs, skb_shinfo(gso_skb)->tskey, seq, mss);
  u16 pseudo = get_be16(&th->check);
  u16 newcheck = adjust_pseudo(pseudo, delta);
  unsigned int sum_truesize = 0;
  while (skb->next) {
    th->flags &= static_cast<u8>(~(TCPHDR_FIN | TCPHDR_PSH));
    finish_segment_checksum(skb, th, newcheck);
    seq += mss;
    if (copy_destructor) {
      skb->destructor = gso_skb->destructor;
      skb->sk = gso_skb->sk;
      sum_truesize += skb->truesize;
    }
    skb = skb->next;
    th = tcp_hdr(skb);
    th->seq = cpu_to_be32(seq);
    th->flags &= static_cast<u8>(~TCPHDR_CWR);
  }
  // The last segment takes over the large packet's charge on the socket;
  // the charge changes by what the segments' true sizes add up to beyond it.
  if (copy_destructor) {
    skb->sk = gso_skb->sk;
    skb->destructor = gso_skb->destructor;
    gso_skb->sk = nullptr;
    gso_skb->destructor = nullptr;
    sum_truesize += skb->truesize;
    int diff = static_cast<int>(sum_truesize) - static_cast<int>(gso_skb->truesize);
    atomic_add(diff, &skb->sk->wmem_alloc);
  }
  u32 last_len = static_cast<u32>(skb_tail_pointer(skb) - skb_transport_header(skb)) + skb->data_len;
  finish_segment_checksum(skb, th, adjust_pseudo(pseudo, oldlen + last_len));
  return segs;
}

skbuff *tcp4_gso_segment(skbuff *skb, netdev_features_t features) {
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4))
    return ERR_PTR<skbuff>(-EINVAL);
  if (!pskb_may_pull(skb, sizeof(tcphdr)))
    return ERR_PTR<skbuff>(-EINVAL);
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    const iphdr *iph = ip_hdr(skb);
    skb->ip_summed = CHECKSUM_PARTIAL;
    __tcp_v4_send_check(skb, iph->saddr, iph->daddr);
  }
  return tcp_gso_segment(skb, features);
}

// ---- Receive merging ---------------------------------------------------------------------

skbuff **tcp_gro_receive(skbuff **head, skbuff *skb) {
  skbuff **pp = nullptr;
  skbuff *p = nullptr;
  unsigned int mss = 1, len = 0;
  u32 flags = 0;
  u32 flush = 1;
  tcphdr *th = gro_header(skb, sizeof(tcphdr));
  if (!th)
    goto out;
  {
    unsigned int thlen = __tcp_hdrlen(th);
    if (thlen < sizeof(tcphdr))
      goto out;
    th = gro_header(skb, thlen);
    if (!th)
      goto out;
    NAPI_GRO_CB(skb)->data_offset += static_cast<int>(thlen);
    len = gro_len(skb);
    flags = tcp_flag_word(th);

    for (; (p = *head); head = &p->next) {
      if (!NAPI_GRO_CB(p)->same_flow)
        continue;
      tcphdr *th2 = tcp_hdr(p);
      u32 ports, ports2;
      memcpy(&ports, &th->source, 4);
      memcpy(&ports2, &th2->source, 4);
      if (ports != ports2) {
        NAPI_GRO_CB(p)->same_flow = 0;
        continue;
      }
      break;
    }
    if (!p)
      goto out_check_final;

    tcphdr *th2 = tcp_hdr(p);
    napi_gro_cb *pcb = NAPI_GRO_CB(p);
    flush = pcb->flush;
    flush |= flags & flag_bit(TCPHDR_CWR);
    flush |= (flags ^ tcp_flag_word(th2)) & ~(flag_bit(TCPHDR_CWR) | flag_bit(TCPHDR_FIN) | flag_bit(TCPHDR_PSH));
    flush |= th->ack_seq ^ th2->ack_seq;
    for (unsigned int i = sizeof(tcphdr); i < thlen; i += 4) {
      u32 a, b;
      memcpy(&a, reinterpret_cast<u8 *>(th) + i, 4);
      memcpy(&b, reinterpret_cast<u8 *>(th2) + i, 4);
      flush |= a ^ b;
    }
    // On the second segment the flow shows whether its IP identification
    // is fixed (atomic) or increments.
    if (pcb->flush_id != 1 || pcb->count != 1 || !pcb->is_atomic)
      flush |= pcb->flush_id;
    else
      pcb->is_atomic = 0;
    mss = skb_shinfo(p)->gso_size;
    flush |= (len - 1) >= mss;
    flush |= (be32_to_cpu(th2->seq) + gro_len(p)) ^ be32_to_cpu(th->seq);
    if (flush || skb_gro_receive(head, skb)) {
      mss = 1;
      goto out_check_final;
    }
    p = *head;
    *flag_word_ptr(tcp_hdr(p)) |= flags & (flag_bit(TCPHDR_FIN) | flag_bit(TCPHDR_PSH));
  }
out_check_final:
  flush = len < mss;
  flush |= flags & (flag_bit(TCPHDR_URG) | flag_bit(TCPHDR_PSH) | flag_bit(TCPHDR_RST) | flag_bit(TCPHDR_SYN) |
                    flag_bit(TCPHDR_FIN));
  if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
    pp = head;
out:
  if (flush)
    NAPI_GRO_CB(skb)->flush |= 1;
  return pp;
}

int tcp_gro_complete(skbuff *skb) {
  tcphdr *th = tcp_hdr(skb);
  skb->csum_start = static_cast<u16>(reinterpret_cast<unsigned char *>(th) - skb->head);
  skb->csum_offset = 16;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
  if (th->flags & TCPHDR_CWR)
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
  return 0;
}

skbuff **tcp4_gro_receive(skbuff **head, skbuff *skb) {
  if (!NAPI_GRO_CB(skb)->flush && !tcp_gro_checksum_ok(skb, tcp4_gro_pseudo)) {
    NAPI_GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  return tcp_gro_receive(head, skb);
}

int tcp4_gro_complete(skbuff *skb, int thoff) {
  const iphdr *iph = ip_hdr(skb);
  tcphdr *th = tcp_hdr(skb);
  u32 len = skb->len - static_cast<u32>(thoff);
  put_be16(static_cast<u16>(~csum_tcpudp_magic(be32_to_cpu(iph->saddr), be32_to_cpu(iph->daddr), len, IPPROTO_TCP, 0)),
           &th->check);
  skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
  if (NAPI_GRO_CB(skb)->is_atomic)
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_FIXEDID;
  return tcp_gro_complete(skb);
}

namespace {

const net_offload tcpv4_offload = {
    .gso_segment = tcp4_gso_segment, .gro_receive = tcp4_gro_receive, .gro_complete = tcp4_gro_complete, .flags = 0};

}  // namespace

int tcpv4_offload_init() { return inet_add_offload(&tcpv4_offload, IPPROTO_TCP); }

}  // namespace zavik
