// What the receive paths of UDP over IPv4 (udp.cpp) and IPv6
// (net/ipv6/udp.cpp, ip6_checksum.cpp) share: the sum set-up on arrival,
// queueing a datagram on its socket, unicast and group delivery, and the
// read loop of recvmsg. The family's part comes in as a template argument
// with internal linkage in each family's file, so the shared form adds no
// call and no indirect jump.
#pragma once

#include <net/checksum.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/udplite.h>
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>
#include <zavik/smp.h>
#include <zavik/socket.h>

namespace zavik {

// How a family receives a datagram (the Rx of the steps below):
//   using addr = ...;                        an address as the family passes it
//   static constexpr int dropped;            what queueing returns for a drop
//   static bool encap_needed();              a socket asked for encapsulation
//   static void arrive(skbuff *skb);         first step on the socket's side
//   static void pktinfo(sock *sk, skbuff *skb);  kept for the ancillary data
//   static bool connected(const sock *sk);   the socket has a peer
//   static u32 convert_sum(const skbuff *skb);  a sum for CHECKSUM_COMPLETE
//   static int resubmit(int proto);          a protocol handler's "again" value
//   static int queue(sock *sk, skbuff *skb); the family's queueing function
//   static int iif(const skbuff *skb);       the interface of a group match
//   static bool mcast_match(net *n, sock *sk, const udphdr *uh, addr daddr,
//                           addr saddr, int dif, u16 hnum);
//   static u32 portaddr_hash(const net *n, addr a, u16 hnum);
//   static u32 portaddr_hash_any(const net *n, u16 hnum);
//   static bool partial_cov(const sock *sk, const skbuff *skb);
//   void tell(msghdr *msg, sock *sk, skbuff *skb, int off, int *addr_len) const;
//                    the sender's address (where asked) and the ancillary
//                    data, on a record the family's recvmsg made

// Datagrams up to this size are verified on arrival, the others when read.
inline constexpr unsigned int UDP_CHECKSUM_BREAK = 76;

// Sets up the check of a received datagram's sum; pseudo(proto) is the
// family's pseudo-header sum of it. UDP-Lite's partial coverage is checked
// later over the covered bytes; a zero field (no sum sent) passes here. A
// device's full sum is checked now (a wrong one is recomputed later in
// software), as is a short datagram; a long one is checked at copy. 0 to
// go on, 1 to drop.
template <typename Pseudo>
int udp_csum_init_rx(skbuff *skb, const udphdr *uh, int proto, Pseudo pseudo) {
  UDP_SKB_CB(skb)->partial_cov = 0;
  UDP_SKB_CB(skb)->cscov = static_cast<u16>(skb->len);
  if (proto == IPPROTO_UDPLITE) {
    if (udplite_checksum_init(skb, uh))
      return 1;
    if (UDP_SKB_CB(skb)->partial_cov) {
      skb->csum = pseudo(static_cast<u8>(proto));
      return 0;
    }
  }
  if (udp_skb_csum_unnecessary(skb) || !uh->check) {
    skb->csum_valid = 1;
    return 0;
  }
  u32 psum = pseudo(static_cast<u8>(proto));
  if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
    skb->csum_valid = 1;
    return 0;
  }
  bool hw_complete = skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw;
  skb->csum = psum;
  skb->csum_valid = 0;
  if (hw_complete)
    skb->ip_summed = CHECKSUM_NONE;  // the device's sum is wrong: recompute it later
  else if (skb->ip_summed == CHECKSUM_COMPLETE)
    return 1;  // software found it wrong
  if (skb->len <= UDP_CHECKSUM_BREAK)
    return __skb_checksum_complete(skb) ? 1 : 0;
  return 0;
}

// Puts a datagram on its socket: the encapsulation hook, UDP-Lite's least
// coverage, the socket filter, then the receive queue. 0 or a protocol to
// hand the packet to again (negated) when taken, Rx::dropped when freed.
template <typename Rx>
__always_inline int udp_queue_rcv_skb_rx(struct sock *sk, skbuff *skb) {
  udp_sock *up = udp_sk(sk);
  Rx::arrive(skb);

  if (Rx::encap_needed() && up->encap_type && up->encap_rcv) {
    if (udp_lib_checksum_complete(skb))
      goto drop;
    int ret = up->encap_rcv(sk, skb);
    if (ret <= 0)
      return -ret;
  }
  // A UDP-Lite socket may ask for a least coverage (0: the whole datagram).
  if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
    if (up->pcrlen == 0 || UDP_SKB_CB(skb)->cscov < up->pcrlen)
      goto drop;
  }
  if (sk->filter) {
    if (udp_lib_checksum_complete(skb))
      goto drop;
    if (sk_filter_trim_cap(sk, skb, sizeof(udphdr)))
      goto drop;
  }
  udp_csum_pull_header(skb);
  Rx::pktinfo(sk, skb);
  skb_dst_drop(skb);

  if (Rx::connected(sk)) {
    sk->incoming_cpu = static_cast<int>(smp_processor_id());
    sk->napi_id = skb->napi_id;
  } else if (!sk->napi_id) {
    sk->napi_id = skb->napi_id;
  }
  if (__udp_enqueue_schedule_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return Rx::dropped;
  }
  return 0;

drop:
  atomic_inc(&sk->drops);
  kfree_skb(skb);
  return Rx::dropped;
}

// A datagram for one socket. A socket that converts sums gets a verified
// UDP datagram as CHECKSUM_COMPLETE; the result is the protocol handler's.
template <typename Rx>
int udp_unicast_rcv_skb_rx(struct sock *sk, skbuff *skb, const udphdr *uh) {
  if (inet_sk(sk)->convert_csum && uh->check && !(udp_sk(sk)->pcflag & UDPLITE_BIT) &&
      skb->ip_summed == CHECKSUM_NONE && skb->csum_valid && !skb->csum_complete_sw) {
    skb->csum = Rx::convert_sum(skb);
    skb->ip_summed = CHECKSUM_COMPLETE;
  }
  int ret = Rx::queue(sk, skb);
  return ret > 0 ? Rx::resubmit(ret) : 0;
}

// Every socket a broadcast or group datagram matches gets it: the first the
// packet itself, the others clones. A long primary slot is passed over for
// the secondary slots of the address and of the wildcard.
template <typename Rx>
int udp_mcast_deliver_rx(net *n, skbuff *skb, const udphdr *uh, typename Rx::addr saddr, typename Rx::addr daddr,
                         struct udp_table *table) {
  u16 hnum = ntohs(uh->dest);
  int dif = Rx::iif(skb);
  udp_hslot *slot = &table->hash[(hnum + net_hash_mix(n)) & table->mask];
  struct sock *first = nullptr;
  auto deliver = [&](struct sock *sk) {
    if (!Rx::mcast_match(n, sk, uh, daddr, saddr, dif, hnum))
      return;
    if (!first) {
      first = sk;
      return;
    }
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb) {
      atomic_inc(&sk->drops);
      return;
    }
    if (Rx::queue(sk, nskb) > 0)
      consume_skb(nskb);
  };
  if (slot->count <= UDP_HSLOT_SCAN_LIMIT) {
    struct sock *sk;
    hlist_for_each_entry(sk, &slot->head, node) deliver(sk);
  } else {
    udp_hslot *s2 = &table->hash2[Rx::portaddr_hash(n, daddr, hnum) & table->mask];
    udp_hslot *any2 = &table->hash2[Rx::portaddr_hash_any(n, hnum) & table->mask];
    udp_hslot *walk[2] = {s2, any2};
    for (int i = 0; i < (any2 == s2 ? 1 : 2); i++)
      for (hlist_node *p = walk[i]->head.first; p; p = p->next)
        deliver(&container_of(p, udp_sock, udp_portaddr_node)->inet.sk);
  }
  if (!first) {
    consume_skb(skb);
    return 0;
  }
  if (Rx::queue(first, skb) > 0)
    consume_skb(skb);
  return 0;
}

// The read loop of recvmsg, once the family has served its error queue: the
// next datagram, copied (and summed where it was not verified yet) with the
// family's address and ancillary data. A datagram whose sum fails is dropped
// and the next one read; the result is the bytes copied (the datagram's
// length with MSG_TRUNC) or the error.
template <typename Rx>
__always_inline int udp_recvmsg_rx(const Rx &rx, struct sock *sk, msghdr *msg, size_t len, int noblock, int flags,
                                   int *addr_len) {
  for (;;) {
    int peeked, err;
    // A peek starts at the peek offset when one is set; a read at the datagram's start.
    int off = (flags & MSG_PEEK) ? sk->peek_off : 0;
    skbuff *skb = __skb_recv_udp(sk, static_cast<unsigned int>(flags), noblock, &peeked, &off, &err);
    if (!skb)
      return err;
    int ulen = static_cast<int>(skb->len);
    int copied = static_cast<int>(len);
    if (copied > ulen - off)
      copied = ulen - off;
    else if (copied < ulen)
      msg->msg_flags |= MSG_TRUNC;

    // A partial copy, a peek or a partly covered datagram cannot verify the
    // sum while copying.
    bool checksum_valid = false;
    if (copied < ulen || peeked || Rx::partial_cov(sk, skb)) {
      checksum_valid = !udp_lib_checksum_complete(skb);
      if (!checksum_valid)
        goto csum_copy_err;
    }
    if (checksum_valid || udp_skb_csum_unnecessary(skb)) {
      err = skb_copy_datagram_iter(skb, off, &msg->msg_iter, copied);
    } else {
      err = skb_copy_and_csum_datagram_msg(skb, off, msg);
      if (err == -EINVAL)
        goto csum_copy_err;
    }
    if (err) {
      if (!peeked)
        atomic_inc(&sk->drops);
      kfree_skb(skb);
      return err;
    }
    __sock_recv_ts_and_drops(msg, sk, skb);
    rx.tell(msg, sk, skb, off, addr_len);
    err = copied;
    if (flags & MSG_TRUNC)
      err = ulen;
    if (flags & MSG_PEEK)
      udp_peek_offset_move(sk, err, true);
    skb_consume_udp(sk, skb, (flags & MSG_PEEK) ? 0 : err);
    return err;

  csum_copy_err:
    // Counted in the drops; taken off the reader queue when only peeked.
    __sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, skb, static_cast<unsigned int>(flags), udp_skb_destructor);
    kfree_skb(skb);
    msg->msg_flags &= ~MSG_TRUNC;
    cond_resched();
  }
}

}  // namespace zavik
