// What the send paths of UDP over IPv4 (udp.cpp) and IPv6 (net/ipv6/udp.cpp)
// share: the header and its sum, the push of a corked datagram, and the part
// of sendmsg from the route on, where a datagram is built in one go or added
// to the socket's cork. The family's part comes in as a template argument,
// and the steps of the uncorked path are inlined into each family's own
// functions: the shared form adds no call and no indirect jump.
#pragma once

#include <net/checksum.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/udplite.h>
#include <zavik/compiler.h>
#include <zavik/err.h>
#include <zavik/skbuff.h>
#include <zavik/socket.h>

namespace zavik {

// How a family sums and sends a datagram (the Tx of the steps below), over
// the datagram's flow:
//   u16 sum(u32 len, u8 proto, u32 csum) const;  the pseudo-header folded in
//   u8 proto(const sock *sk) const;             the protocol it names
//   static bool no_check(const sock *sk);       the socket sends no sum
//   static bool recverr(const sock *sk);        the socket asked for errors
//   static int output(skbuff *skb);             to the network layer
// The socket's settings are read where they decide, not before.

// Checksum offload of a datagram: a single buffer leaves the device to
// finish the sum from the transport header on; a fragment list is summed
// here, since the device sees only the first buffer.
template <typename Tx>
void udp_hwcsum_tx(skbuff *skb, Tx tx) {
  udphdr *uh = udp_hdr(skb);
  int offset = skb_transport_offset(skb);
  int len = static_cast<int>(skb->len) - offset;
  if (!skb_has_frag_list(skb)) {
    skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(udphdr, check);
    uh->check = static_cast<__be16>(~tx.sum(static_cast<u32>(len), IPPROTO_UDP, 0));
    return;
  }
  u32 csum = 0;
  int first_len = len;
  for (skbuff *frags = skb_shinfo(skb)->frag_list; frags; frags = frags->next) {
    csum = csum_add(csum, frags->csum);
    first_len -= static_cast<int>(frags->len);
  }
  csum = skb_checksum(skb, offset, first_len, csum);
  skb->ip_summed = CHECKSUM_NONE;
  uh->check = tx.sum(static_cast<u32>(len), IPPROTO_UDP, csum);
  if (uh->check == 0)
    uh->check = CSUM_MANGLED_0;
}

// Fills the header of a finished datagram (ports, length, sum) and hands it
// to the family's output. The sum is UDP-Lite's partial one, none when the
// socket turned it off, the device's when offloaded, or the software sum of
// the header and the data already summed at copy-in. A full device queue is
// success unless the socket asked for errors.
template <typename Tx>
__always_inline int udp_send_skb_tx(skbuff *skb, __be16 sport, __be16 dport, const Tx &tx) {
  struct sock *sk = skb->sk;
  int offset = skb_transport_offset(skb);
  int len = static_cast<int>(skb->len) - offset;
  udphdr *uh = udp_hdr(skb);
  uh->source = sport;
  uh->dest = dport;
  uh->len = htons(static_cast<u16>(len));
  uh->check = 0;

  if (udp_sk(sk)->pcflag & UDPLITE_BIT) {
    uh->check = tx.sum(static_cast<u32>(len), tx.proto(sk), udplite_csum(skb));
    if (uh->check == 0)
      uh->check = CSUM_MANGLED_0;
  } else if (Tx::no_check(sk)) {
    skb->ip_summed = CHECKSUM_NONE;
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    udp_hwcsum_tx(skb, tx);
  } else {
    u32 csum = csum_partial(skb_transport_header(skb), sizeof(udphdr), skb->csum);
    for (skbuff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
      csum = csum_add(csum, frag->csum);
    uh->check = tx.sum(static_cast<u32>(len), tx.proto(sk), csum);
    if (uh->check == 0)
      uh->check = CSUM_MANGLED_0;
  }
  int err = Tx::output(skb);
  if (err == -ENOBUFS && !Tx::recverr(sk))
    err = 0;
  return err;
}

// Sends skb, what the cork was finished into (none: the cork was empty),
// with send(skb); the corked length and mark are cleared whatever happens.
template <typename Send>
int udp_push_finished(struct sock *sk, skbuff *skb, Send send) {
  int err = skb ? send(skb) : 0;
  udp_sock *up = udp_sk(sk);
  up->len = 0;
  up->pending = 0;
  return err;
}

// The family's part of one sendmsg call (the Steps of the steps below), a
// small record of pointers into the call's flow, options and route, made
// where a step is called. The steps that run locked take their own copy, so
// the uncorked path keeps the record in registers.
//   static constexpr int family;     the pending mark of a datagram it corks
//   struct sock *sk; msghdr *msg;
//   skbuff *make_skb(int ulen) const;  the whole datagram in one buffer
//                                      chain, NULL when nothing is to be sent
//   int send_skb(skbuff *skb) const;   header, sum and output
//   void start_cork();                 the flow the cork keeps (locked)
//   int append(int ulen, unsigned int flags);  data to the cork
//   int push() const;  void flush() const;     the cork sent or dropped

// Adds ulen bytes to the socket's corked datagram, with the socket locked;
// a send that ends the cork pushes it, a failed append drops it all.
template <typename Steps>
int udp_append_corked_locked(Steps s, int ulen, bool corkreq) {
  struct sock *sk = s.sk;
  udp_sock *up = udp_sk(sk);
  unsigned int flags = s.msg->msg_flags;
  up->len = static_cast<u16>(up->len + ulen);
  int err = s.append(ulen, corkreq ? flags | MSG_MORE : flags);
  if (err)
    s.flush();
  else if (!corkreq)
    err = s.push();
  else if (skb_queue_empty(&sk->write_queue))
    up->pending = 0;  // nothing was queued (a probe): nothing is corked
  return err;
}

// A send while a datagram is corked goes to that datagram (ulen is this
// call's data alone): true with *err set when it did, or with `mismatch`
// when the cork is the other family's; false when nothing is corked and the
// caller builds a new datagram.
template <typename Steps>
__always_inline bool udp_send_to_pending(const Steps &s, int ulen, bool corkreq, int mismatch, int *err) {
  struct sock *sk = s.sk;
  udp_sock *up = udp_sk(sk);
  if (likely(!up->pending))
    return false;
  sock_lock_guard owner(sk);
  if (!up->pending)
    return false;
  *err = up->pending == Steps::family ? udp_append_corked_locked(s, ulen, corkreq) : mismatch;
  return true;
}

// A new corked datagram: under the socket lock, the family's cork flow
// and the pending mark set, and the first data appended.
template <typename Steps>
int udp_start_cork(Steps s, int ulen) {
  struct sock *sk = s.sk;
  sock_lock_guard owner(sk);
  udp_sock *up = udp_sk(sk);
  if (up->pending)
    return -EINVAL;  // a datagram was corked meanwhile: two sends raced
  s.start_cork();
  up->pending = Steps::family;
  return udp_append_corked_locked(s, ulen, true);
}

// The rest of a send once the route (dst, with the peer daddr for the
// neighbour) is known: a confirmed peer refreshes the neighbour (a probe of
// length 0 sends nothing); an uncorked datagram is built and sent without
// the socket lock, a corked one goes to the socket's cork.
template <typename Steps>
__always_inline int udp_send_routed(const Steps &s, dst_entry *dst, const void *daddr, size_t len, int ulen,
                                    bool corkreq) {
  unsigned int flags = s.msg->msg_flags;
  if (unlikely((flags & MSG_CONFIRM) && (flags & MSG_PROBE))) {
    if (dst->ops->confirm_neigh)
      dst->ops->confirm_neigh(dst, daddr);
    if (!len)
      return 0;
  }
  if (unlikely(corkreq))
    return udp_start_cork(s, ulen);
  skbuff *skb = s.make_skb(ulen);
  if (IS_ERR(skb))
    return PTR_ERR<int>(skb);
  return skb ? s.send_skb(skb) : 0;
}

}  // namespace zavik
