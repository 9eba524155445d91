// UDP over IPv4: the protocol 17 receive and error handlers, delivery into
// a socket's two queues with receive-memory accounting, the reader side
// (recvmsg, poll, ioctl), one-shot and corked sends with their checksums,
// the UDP-level options, disconnect and close, and the protocol records.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/ip_fib.h>
#include <net/icmp.h>
#include <net/inet6_sock.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/udplite.h>
#include <zavik/err.h>
#include <zavik/filter.h>
#include <zavik/inetdevice.h>
#include <zavik/init.h>
#include <zavik/ip.h>
#include <zavik/irqflags.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/smp.h>
#include <zavik/socket.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

#include "udp_recv.h"
#include "udp_send.h"

namespace zavik {

// Counts the memory held for UDP sockets through udp_prot.memory_allocated, in units of
// SK_MEM_QUANTUM: the accounting calls below pass byte amounts shifted by SK_MEM_QUANTUM_SHIFT.
long udp_memory_allocated;
// Three ascending limits filled in by udp_init and reached by the socket memory code through
// udp_prot.sysctl_mem.
long sysctl_udp_mem[3];
int sysctl_udp_rmem_min;
int sysctl_udp_wmem_min;

namespace {

constexpr unsigned int MSG_SENDPAGE_NOTLAST = 0x20000;
constexpr int SIOCINQ = 0x467F, SIOCOUTQ = 0x7472;
// Top bit of the control block's scratch word. The charged size shares that word, so it has to fit
// in the lower 31 bits.
constexpr u32 UDP_SKB_STATELESS = 0x80000000u;
constexpr int UDP_MAX_LEN = 0xFFFF;
constexpr u8 RTO_ONLINK = 0x01;  // the routing TOS bit that keeps the route on the link

// Set once a socket asks for encapsulation; until then receive skips the step.
bool udp_encap_needed;

// The drop count lives at byte 44 of the control block, so whatever else is kept in cb while a
// datagram is queued must end before that offset.
u32 &skb_dropcount(skbuff *skb) { return *reinterpret_cast<u32 *>(skb->cb + 44); }

// Gives the size charged at enqueue, with the flag bit masked off. Release uses this saved figure
// so that charge and refund match even if skb->truesize is altered in between.
int udp_skb_truesize(const skbuff *skb) { return static_cast<int>(UDP_SKB_CB(skb)->scratch & ~UDP_SKB_STATELESS); }

// Moves the whole of from to the tail of to.
void queue_splice_tail_init(skbuff_queue *from, skbuff_queue *to) {
  // An empty ring's next is its own head. Without this return the head of from would be linked
  // into to as if it were a datagram.
  if (skb_queue_empty(from))
    return;
  skbuff *first = from->next, *last = from->prev, *at = to->prev;
  first->prev = at;
  at->next = first;
  // The queue head stands in as a node of the ring, which works because its link pointers lie
  // where an skb's do.
  last->next = reinterpret_cast<skbuff *>(to);
  to->prev = last;
  to->qlen += from->qlen;
  __skb_queue_head_init(from);
}

}  // namespace

// ---- Shared with UDP over IPv6 ----------------------------------------------------------

// 0 when the datagram's sum (pseudo-header included) verifies; a UDP-Lite
// datagram of partial coverage is summed over its covered bytes only.
u16 udp_lib_checksum_complete(skbuff *skb) {
  // The result is zero for a good sum, so callers treat non-zero as "drop".
  if (udp_skb_csum_unnecessary(skb))
    return 0;
  if (!UDP_SKB_CB(skb)->partial_cov)
    return __skb_checksum_complete(skb);
  // The sum starts from skb->csum, which already carries the pseudo-header, and runs over cscov
  // bytes from the current data pointer.
  u16 sum = csum_fold(skb_checksum(skb, 0, UDP_SKB_CB(skb)->cscov, skb->csum));
  // The verdict is written back just when no one else holds the skb, since a shared one must not
  // be modified.
  if (atomic_read(&skb->users) == 1)
    skb->csum_valid = !sum;
  return sum;
}



void udp_peek_offset_move(struct sock *sk, int val, bool forward) {
  // A negative offset means peeking at an offset is switched off, and it stays so. Otherwise a
  // peek moves it forward and a consuming read moves it back, stopping at zero: with the offset at
  // 100, consuming 300 bytes gives 0, not -200.
  s32 off = sk->peek_off;
  if (off < 0)
    return;
  sk->peek_off = forward ? off + val : (off >= val ? off - val : 0);
}

void udp_csum_pull_header(skbuff *skb) {
  // With the sum still to be verified in software, the header's bytes are added to it before they
  // are pulled off. Otherwise the later check over the payload would miss them.
  if (!skb->csum_valid && skb->ip_summed == CHECKSUM_NONE)
    skb->csum = csum_partial(skb->data, sizeof(udphdr), skb->csum);
  skb_pull_rcsum(skb, sizeof(udphdr));
  // Coverage is counted from the data pointer, so it shrinks with the pull: a coverage of 20
  // becomes 12 once the 8 header bytes are gone.
  UDP_SKB_CB(skb)->cscov = static_cast<u16>(UDP_SKB_CB(skb)->cscov - sizeof(udphdr));
}

// ---- Receive memory -------------------------------------------------------------------

namespace {

// Hands size bytes of receive memory back; with partial set, in batches of a
// quarter of the buffer while the reader has more queued.
void udp_rmem_release(struct sock *sk, int size, int partial, bool rx_queue_lock_held) {
  (void)rx_queue_lock_held;  // one processor: the queues' locks are masked interrupts
  // The datagram being released must already be off the reader queue, because the emptiness test
  // below decides whether to hold the refund back.
  udp_sock *up = udp_sk(sk);
  if (partial) {
    up->forward_deficit += size;
    size = up->forward_deficit;
    // With a buffer of 8000 the threshold is 2000: three reads of 768 leave deficits of 768 and
    // 1536, and the third reaches 2304 and is released in one go. An emptied reader queue releases
    // at once, so a reader that has caught up leaves no charge behind.
    if (size < (sk->rcvbuf >> 2) && !skb_queue_empty(&up->reader_queue))
      return;
  } else {
    // The final release also collects what earlier partial releases held back.
    size += up->forward_deficit;
  }
  up->forward_deficit = 0;
  irq_save_guard guard;
  // Enqueueing from softirq changes forward_alloc as well, so this update runs with interrupts
  // masked.
  sk->forward_alloc += size;
  // Whole quanta go back to the protocol and the rest stays with the socket. With a quantum of
  // 4096 and 9000 bytes in hand, 8192 are returned and 808 kept. Subtracting partial matters on an
  // exact multiple: 8192 in hand returns 4096 when partial is 1, keeping one quantum for the next
  // datagram, and the full 8192 when it is 0.
  int amt = (sk->forward_alloc - partial) & ~(SK_MEM_QUANTUM - 1);
  sk->forward_alloc -= amt;
  if (amt)
    __sk_mem_reduce_allocated(sk, amt >> SK_MEM_QUANTUM_SHIFT);
  atomic_sub(size, &sk->rmem_alloc);
  // Anything that arrived meanwhile is moved over while interrupts are masked anyway, so the next
  // read can find it on the reader queue without a splice of its own.
  queue_splice_tail_init(&sk->receive_queue, &up->reader_queue);
}

// The variant handed to the queue walk after the receive queue has been spliced. It differs from
// udp_skb_destructor in the lock flag, which udp_rmem_release ignores.
void udp_skb_dtor_locked(struct sock *sk, skbuff *skb) { udp_rmem_release(sk, udp_skb_truesize(skb), 1, true); }

}  // namespace

void udp_skb_destructor(struct sock *sk, skbuff *skb) { udp_rmem_release(sk, udp_skb_truesize(skb), 1, false); }

// Charges a datagram to the socket and puts it on the receive queue, or returns a negative error
// with the charge undone and the drop counted. On error the skb is not freed here, so it remains
// the caller's to dispose of.
int __udp_enqueue_schedule_skb(struct sock *sk, skbuff *skb) {
  // A cheap first look that turns away a flood before anything is charged. The binding test comes
  // after the atomic add.
  int rmem = atomic_read(&sk->rmem_alloc);
  int err = -ENOMEM;
  if (rmem > sk->rcvbuf)
    goto drop;
  // Past half the buffer a small paged packet gives its pages back.
  if (rmem > (sk->rcvbuf >> 1))
    skb_condense(skb);
  {
    // Read after skb_condense, which can lower truesize. The figure saved in scratch must be the
    // one charged.
    int size = static_cast<int>(skb->truesize);
    UDP_SKB_CB(skb)->scratch = static_cast<u32>(size) | UDP_SKB_STATELESS;
    // An empty queue always admits one datagram, whatever its size.
    rmem = atomic_add_return(size, &sk->rmem_alloc);
    // Equivalent to asking whether the memory in use before this datagram exceeded the buffer.
    // With a buffer of 10000 and 9000 in use, a datagram of 5000 brings the total to 14000, below
    // 15000, and is admitted, so usage can overshoot by one datagram.
    if (rmem > size + sk->rcvbuf)
      goto uncharge_drop;
    irq_save_guard guard;  // the receive queue's lock
    if (size >= sk->forward_alloc) {
      // Rounds up to whole quanta. With a quantum of 4096, a datagram of 768 against 500 bytes in
      // reserve raises 4096, leaving 500 + 4096 - 768 = 3828 for those that follow.
      int amt = (size + SK_MEM_QUANTUM - 1) & ~(SK_MEM_QUANTUM - 1);
      // A refusal has already taken the pages back off the protocol's count.
      if (!__sk_mem_raise_allocated(sk, amt, amt >> SK_MEM_QUANTUM_SHIFT, SK_MEM_RECV)) {
        err = -ENOBUFS;
        // This path jumps past uncharge_drop, so it has to take the charge back itself.
        atomic_sub(size, &sk->rmem_alloc);
        goto drop;
      }
      sk->forward_alloc += amt;
    }
    sk->forward_alloc -= size;
    // The running drop total is stamped on the datagram at queueing time, so a reader can see how
    // many were lost before it. The stamp is zero unless the socket asked for it.
    skb_dropcount(skb) = sock_flag(sk, SOCK_RXQ_OVFL) ? static_cast<u32>(atomic_read(&sk->drops)) : 0;
    __skb_queue_tail(&sk->receive_queue, skb);
  }
  // Runs after the guard's scope has ended, so the wake-up is not done with interrupts masked by
  // this function.
  if (!sock_flag(sk, SOCK_DEAD))
    sk->data_ready(sk);
  return 0;

uncharge_drop:
  atomic_sub(static_cast<int>(skb->truesize), &sk->rmem_alloc);
drop:
  atomic_inc(&sk->drops);
  return err;
}

// ---- Receive ---------------------------------------------------------------------

namespace {

// Frees every datagram the ESP-in-UDP sockets are given: no IPsec stands behind them.
int xfrm4_udp_encap_rcv(struct sock *, skbuff *skb) {
  kfree_skb(skb);
  return 0;
}

// How IPv4 receives a datagram, for the steps of udp_recv.h.
struct udp4_rx {
  using addr = __be32;
  // Zero, because a negative result from an IPv4 handler would be read as a request to hand the
  // packet to another protocol. A resubmission to protocol 50 is returned as -50.
  static constexpr int dropped = 0;
  static bool encap_needed() { return udp_encap_needed; }
  static void arrive(skbuff *skb) { ip_nf_reset_ct(skb); }
  static void pktinfo(struct sock *sk, skbuff *skb) { ipv4_pktinfo_prepare(sk, skb); }
  // A non-zero peer address is what marks the socket as connected; __udp_disconnect clears it.
  static bool connected(const struct sock *sk) { return sk->daddr; }
  static u32 convert_sum(const skbuff *skb) {
    const iphdr *iph = ip_hdr(skb);
    return ~csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, 0);
  }
  // IPv4's protocol handlers ask for the packet to be handed on by a negative protocol.
  static int resubmit(int proto) { return -proto; }
  static int queue(struct sock *sk, skbuff *skb) { return udp_queue_rcv_skb(sk, skb); }
  static int iif(const skbuff *skb) { return skb->dev->ifindex; }
  static bool mcast_match(net *n, struct sock *sk, const udphdr *uh, __be32 daddr, __be32 saddr, int dif,
                          u16 hnum) {
    return __udp_is_mcast_sock(n, sk, uh->dest, daddr, uh->source, saddr, dif, hnum);
  }
  static u32 portaddr_hash(const net *n, __be32 a, u16 hnum) { return udp_portaddr_hash(n, a, hnum); }
  // The slot for sockets bound to no particular address, hashed as if bound to address 0.
  static u32 portaddr_hash_any(const net *n, u16 hnum) { return udp_portaddr_hash(n, 0, hnum); }
  static bool partial_cov(const struct sock *, const skbuff *skb) { return UDP_SKB_CB(skb)->partial_cov; }
  // Reports the sender and ancillary data to the reader. The sender comes from the packet's own
  // headers, which stay reachable after the data pointer has moved past them.
  void tell(msghdr *msg, struct sock *sk, skbuff *skb, int off, int *addr_len) const {
    if (msg->msg_name) {
      auto *sin = static_cast<sockaddr_in *>(msg->msg_name);
      sin->sin_family = AF_INET;
      sin->sin_port = udp_hdr(skb)->source;
      sin->sin_addr = ip_hdr(skb)->saddr;
      __builtin_memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
      *addr_len = sizeof(*sin);
    }
    if (inet_sk(sk)->cmsg_flags)
      ip_cmsg_recv_offset(msg, sk, skb, sizeof(udphdr), off);
  }
};

}  // namespace

int udp_queue_rcv_skb(struct sock *sk, skbuff *skb) { return udp_queue_rcv_skb_rx<udp4_rx>(sk, skb); }

bool udp_sk_rx_dst_set(struct sock *sk, dst_entry *dst) {
  // The new reference is taken before the old route is released, so setting the same route again
  // cannot drop its last reference in between. The result says whether the route changed.
  dst_hold(dst);
  dst_entry *old = sk->rx_dst;
  sk->rx_dst = dst;
  if (old)
    dst_release(old);
  return old != dst;
}

namespace {

// Validates the sum set-up of a received datagram: 0 to go on, else drop.
int udp4_csum_init(skbuff *skb, const udphdr *uh, int proto) {
  const iphdr *iph = ip_hdr(skb);
  return udp_csum_init_rx(skb, uh, proto,
                          [&](u8 p) { return csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len, p, 0); });
}

}  // namespace

// Takes ownership of the skb. It ends up with a socket, with the group delivery, or freed here;
// the drop paths return 0 so that the IP layer does not resubmit the packet.
int __udp4_lib_rcv(skbuff *skb, struct udp_table *table, int proto) {
  // Makes the 8 header bytes contiguous before they are read through a pointer.
  if (!pskb_may_pull(skb, sizeof(udphdr)))
    goto drop;
  {
    const udphdr *uh = udp_hdr(skb);
    unsigned int ulen = ntohs(uh->len);
    __be32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
    ipv4_route *rt = skb_rtable(skb);
    net *n = dev_net(skb->dev);
    // A length field larger than what arrived means a truncated or forged datagram.
    if (ulen > skb->len)
      goto drop;
    if (proto == IPPROTO_UDP) {
      // Link padding after the datagram is cut off: a length field of 12 in an skb of 26 bytes
      // leaves 12. This is done for plain UDP alone, since UDP-Lite uses the same field for its
      // checksum coverage.
      if (ulen < sizeof(udphdr) || pskb_trim_rcsum(skb, ulen))
        goto drop;
      // Trimming may have moved the packet's header memory, which would leave the earlier pointer
      // stale.
      uh = udp_hdr(skb);
    }
    if (udp4_csum_init(skb, uh, proto))
      goto drop;

    if (skb->sk) {
      // Early demultiplexing found the socket.
      struct sock *sk = skb->sk;
      // The socket reference the skb carried is taken over here and given up by sock_put below.
      // Left in place, the skb's destructor would act on it as well.
      skb->sk = nullptr;
      skb->destructor = nullptr;
      dst_entry *dst = skb_dst(skb);
      if (dst && sk->rx_dst != dst)
        udp_sk_rx_dst_set(sk, dst);
      int ret = udp_unicast_rcv_skb_rx<udp4_rx>(sk, skb, uh);
      sock_put(sk);
      return ret;
    }
    // Broadcast and multicast can have several receivers, so they skip the single-socket lookup.
    if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
      return udp_mcast_deliver_rx<udp4_rx>(n, skb, uh, saddr, daddr, table);

    // The interface comes from the route when it has one, and otherwise from the skb's record of
    // where it arrived.
    struct sock *sk = __udp4_lib_lookup(n, saddr, uh->source, daddr, uh->dest,
                                        rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif, 0, table, skb);
    if (sk)
      return udp_unicast_rcv_skb_rx<udp4_rx>(sk, skb, uh);

    ip_nf_reset_ct(skb);
    // No socket: a datagram with a bad sum draws nothing.
    if (udp_lib_checksum_complete(skb))
      goto drop;
    // The port unreachable reply quotes the datagram, so it has to go out before the skb is freed.
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
  }
drop:
  kfree_skb(skb);
  return 0;
}

int udp_rcv(skbuff *skb) { return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP); }

// ---- ICMP errors -------------------------------------------------------------------

void __udp4_lib_err(skbuff *skb, u32 info, struct udp_table *table) {
  // The data pointer is at the quoted IP header of the original datagram. Its header length counts
  // 32-bit words, so an ihl of 5 puts the UDP header 20 bytes further on.
  const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
  auto *uh = reinterpret_cast<udphdr *>(skb->data + (iph->ihl << 2));
  const u8 *icmph = skb_transport_header(skb);
  int type = icmph[0], code = icmph[1];
  net *n = dev_net(skb->dev);
  // The quoted packet was outgoing, so its destination is the remote end and its source the local
  // one: the pairs are passed the other way round from the receive path.
  struct sock *sk = __udp4_lib_lookup(n, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, 0, table,
                                      nullptr);
  if (!sk)
    return;
  inet_sock *inet = inet_sk(sk);
  int err = 0;
  bool harderr = false;
  switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
      err = EHOSTUNREACH;
      break;
    case ICMP_SOURCE_QUENCH:
      return;
    case ICMP_PARAMETERPROB:
      err = EPROTO;
      harderr = true;
      break;
    case ICMP_DEST_UNREACH:
      if (code == ICMP_FRAG_NEEDED) {
        // The path MTU is updated whether or not the socket wants to hear of it. The socket's
        // discovery setting decides just whether EMSGSIZE is reported.
        ipv4_sk_update_pmtu(skb, sk, info);
        if (inet->pmtudisc != IP_PMTUDISC_DONT) {
          err = EMSGSIZE;
          harderr = true;
          break;
        }
        return;
      }
      err = EHOSTUNREACH;
      // The code comes from the network, so it is checked before it indexes the table. Larger
      // codes keep the EHOSTUNREACH set above.
      if (code <= NR_ICMP_UNREACH) {
        harderr = icmp_err_convert[code].fatal;
        err = icmp_err_convert[code].errno_;
      }
      break;
    case ICMP_REDIRECT:
      ipv4_sk_redirect(skb, sk);
      return;
  }
  // Without IP_RECVERR, only fatal errors on a connected socket are reported, since an unconnected
  // one could not tell which destination failed. With it, the error also goes on the error queue
  // along with the payload that follows the quoted UDP header.
  if (!inet->recverr) {
    if (!harderr || sk->state != TCP_ESTABLISHED)
      return;
  } else {
    ip_icmp_error(sk, skb, err, uh->dest, info, reinterpret_cast<u8 *>(uh + 1));
  }
  sk->err = err;
  sk->error_report(sk);
}

void udp_err(skbuff *skb, u32 info) { __udp4_lib_err(skb, info, &udp_table); }

// ---- Reading ----------------------------------------------------------------------

namespace {

// A read that does not peek takes the reader queue's first datagram (the
// general walk's first step) without the walk and its indirect destructor.
__always_inline skbuff *reader_queue_take(struct sock *sk, skbuff_queue *queue, bool locked, int *off) {
  // The caller must have seen the queue non-empty with interrupts masked, since an empty ring
  // would hand back its own head.
  skbuff *skb = queue->next;
  __skb_unlink(skb, queue);
  udp_rmem_release(sk, udp_skb_truesize(skb), 1, locked);
  *off = 0;
  return skb;
}

}  // namespace

// Looks in the reader queue first, then splices in the receive queue and looks again, and sleeps
// only when neither gives a datagram. A null return leaves the reason in err.
skbuff *__skb_recv_udp(struct sock *sk, unsigned int flags, int noblock, int *peeked, int *off, int *err) {
  skbuff_queue *sk_queue = &sk->receive_queue;
  skbuff_queue *queue = &udp_sk(sk)->reader_queue;
  if (noblock)
    flags |= MSG_DONTWAIT;
  long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
  int error;
  do {
    // A pending socket error comes before queued data, and is checked again after each wake-up.
    error = sock_error(sk);
    if (error)
      break;
    error = -EAGAIN;
    *peeked = 0;
    do {
      skbuff *last, *skb;
      {
        irq_save_guard guard;  // the reader queue's lock
        // An empty reader queue has nothing to give: no walk (a reader that
        // keeps up finds it empty before every wait and after every wake).
        if (!skb_queue_empty(queue)) {
          // A peek has to take the general walk, which honours the peek offset and leaves the
          // datagram queued.
          if (!(flags & MSG_PEEK))
            return reader_queue_take(sk, queue, false, off);
          skb = __skb_try_recv_from_queue(sk, queue, flags, udp_skb_destructor, peeked, off, &error, &last);
          if (skb)
            return skb;
        }
        if (skb_queue_empty(sk_queue))
          break;
        // The softirq's queue, taken in one splice.
        queue_splice_tail_init(sk_queue, queue);
        if (!(flags & MSG_PEEK))
          return reader_queue_take(sk, queue, true, off);
        skb = __skb_try_recv_from_queue(sk, queue, flags, udp_skb_dtor_locked, peeked, off, &error, &last);
        if (skb)
          return skb;
      }
      // The guard has ended by now, so polling the device runs without the interrupt mask taken
      // for the queues.
      if (!(sk->ll_usec && sk->napi_id > 1) || signal_pending(current))
        break;
      // Busy polling: spin on the device's context while packets arrive.
      napi_busy_loop(sk->napi_id, nullptr, nullptr);
    } while (!skb_queue_empty(sk_queue));
  } while (timeo &&
           !__skb_wait_for_more_packets(sk, &error, &timeo, reinterpret_cast<const skbuff *>(sk_queue)));
  *err = error;
  return nullptr;
}

void skb_consume_udp(struct sock *sk, skbuff *skb, int len) {
  if (sk->peek_off >= 0)
    udp_peek_offset_move(sk, len, false);
  // A count of 1 means no one else holds the datagram, which saves the atomic decrement. A peeked
  // datagram still on the queue has further references, and the last holder frees it.
  if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users))
    return;
  consume_skb(skb);
}

namespace {

// The length of the first datagram whose sum is good, dropping bad ones; -1 when none.
int first_packet_length(struct sock *sk) {
  skbuff_queue *rcvq = &udp_sk(sk)->reader_queue;
  skbuff_queue *sk_queue = &sk->receive_queue;
  // Bad datagrams are gathered here and freed after interrupts are unmasked, which keeps the
  // masked stretch short.
  skbuff_queue list_kill;
  __skb_queue_head_init(&list_kill);
  int total = 0, res;
  {
    bh_guard bh;
    irq_save_guard guard;
    skbuff *skb;
    auto walk = [&] {
      while ((skb = skb_peek(rcvq)) != nullptr && udp_lib_checksum_complete(skb)) {
        atomic_inc(&sk->drops);
        __skb_unlink(skb, rcvq);
        total += udp_skb_truesize(skb);
        __skb_queue_tail(&list_kill, skb);
      }
    };
    walk();
    // The first walk ends with a null skb only when the reader queue has run out, so the receive
    // queue is brought in just then.
    if (!skb && !skb_queue_empty(sk_queue)) {
      queue_splice_tail_init(sk_queue, rcvq);
      walk();
    }
    // The length is kept while the queue is still locked, because the skb may be taken by another
    // reader afterwards. An empty datagram gives 0, distinct from the -1 for no datagram.
    res = skb ? static_cast<int>(skb->len) : -1;
  }
  if (total)
    udp_rmem_release(sk, total, 1, false);
  skb_queue_purge(&list_kill);
  return res;
}

}  // namespace

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg) {
  int amount;
  switch (cmd) {
    case SIOCOUTQ:
      amount = sk_wmem_alloc_get(sk);
      break;
    case SIOCINQ:
      // Reports the size of the next datagram, not the total queued. No datagram and an empty one
      // both read as 0.
      amount = first_packet_length(sk);
      if (amount < 0)
        amount = 0;
      break;
    default:
      return -ENOIOCTLCMD;
  }
  if (copy_to_user(reinterpret_cast<void __user *>(arg), &amount, sizeof(amount)))
    return -EFAULT;
  return 0;
}

unsigned int udp_poll(file *f, socket *sock, poll_table_struct *wait) {
  unsigned int mask = datagram_poll(f, sock, wait);
  struct sock *sk = sock->sk;
  // datagram_poll judges readability by the receive queue, so datagrams already spliced to the
  // reader queue have to be added here.
  if (!skb_queue_empty(&udp_sk(sk)->reader_queue))
    mask |= POLLIN | POLLRDNORM;
  // Only bad datagrams queued: a blocking reader would not be woken.
  if ((mask & POLLRDNORM) && !(f->f_flags & O_NONBLOCK) && !(sk->shutdown & RCV_SHUTDOWN) &&
      first_packet_length(sk) == -1)
    mask &= ~(POLLIN | POLLRDNORM);
  return mask;
}

int udp_recvmsg(struct sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len) {
  if (flags & MSG_ERRQUEUE)
    return ip_recv_error(sk, msg, static_cast<int>(len), addr_len);
  return udp_recvmsg_rx(udp4_rx{}, sk, msg, len, noblock, flags, addr_len);
}

// ---- Sending ----------------------------------------------------------------------

namespace {

// How IPv4 sums and sends a datagram of this flow.
struct udp4_tx {
  // Borrowed, so the flow must outlive the send. For a corked datagram it is the cork's own flow.
  const flowi4 *fl4;
  __always_inline u16 sum(u32 len, u8 proto, u32 csum) const {
    return csum_tcpudp_magic(fl4->saddr, fl4->daddr, len, proto, csum);
  }
  u8 proto(const struct sock *sk) const { return static_cast<u8>(sk->protocol); }
  static bool no_check(const struct sock *sk) { return sk->no_check_tx; }
  static bool recverr(const struct sock *sk) { return inet_sk(sk)->recverr; }
  static int output(skbuff *skb) { return ip_send_skb(sock_net(skb->sk), skb); }
};

}  // namespace

// Fills in the checksum field for a datagram of len bytes, UDP header included, either finished or
// prepared for completion further down.
void udp_set_csum(bool nocheck, skbuff *skb, __be32 saddr, __be32 daddr, int len) {
  udphdr *uh = udp_hdr(skb);
  if (nocheck) {
    // Over IPv4 a zero field tells the receiver that no checksum was computed.
    uh->check = 0;
  } else if (skb_is_gso(skb)) {
    // The field is seeded with the uncomplemented pseudo-header sum, and segmentation completes it
    // for the segments.
    uh->check = static_cast<__be16>(~csum_tcpudp_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0));
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // The field lies inside the range about to be summed, so a leftover value would spoil the
    // result.
    uh->check = 0;
    // The local offload value: the sum from the transport header on.
    u32 csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
    uh->check = csum_tcpudp_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, csum);
    // A sum that comes out as zero is sent as all ones, which is equal in one's complement
    // arithmetic and is not mistaken for "no checksum".
    if (uh->check == 0)
      uh->check = CSUM_MANGLED_0;
  } else {
    skb->ip_summed = CHECKSUM_PARTIAL;
    // Measured from the start of the buffer, not from the data pointer, so it still holds when
    // lower layers push their headers.
    skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(udphdr, check);
    uh->check = static_cast<__be16>(~csum_tcpudp_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0));
  }
}

namespace {

int udp_send_skb(skbuff *skb, flowi4 *fl4) {
  return udp_send_skb_tx(skb, inet_sk(skb->sk)->inet_sport, fl4->uli.ports.dport, udp4_tx{fl4});
}

}  // namespace

// Joins the corked pieces into one skb and sends it with the flow kept in the cork. The flow
// belongs to the socket, so callers hold the socket lock.
int udp_push_pending_frames(struct sock *sk) {
  flowi4 *fl4 = &inet_sk(sk)->cork.fl4;
  return udp_push_finished(sk, ip_finish_skb(sk, fl4), [fl4](skbuff *skb) { return udp_send_skb(skb, fl4); });
}

void udp_flush_pending_frames(struct sock *sk) {
  udp_sock *up = udp_sk(sk);
  // With nothing corked there is nothing to undo, so close and error paths can call this
  // unconditionally.
  if (up->pending) {
    up->len = 0;
    up->pending = 0;
    ip_flush_pending_frames(sk);
  }
}

namespace {

// The IPv4 part of one udp_sendmsg call for the shared send steps: its
// flow (the cork's while appending to it), cookie and route.
struct udp4_send_steps {
  static constexpr int family = AF_INET;
  struct sock *sk;
  msghdr *msg;
  ip_getfrag_t getfrag;
  flowi4 *fl4;
  ipcm_cookie *ipc;
  ipv4_route **rtp;
  __be16 dport = 0;  // the destination port a new cork keeps

  skbuff *make_skb(int ulen) const {
    return ip_make_skb(sk, fl4, getfrag, msg, ulen, sizeof(udphdr), ipc, rtp, msg->msg_flags);
  }
  int send_skb(skbuff *skb) const { return udp_send_skb(skb, fl4); }
  // The cork keeps the routed flow's source and the destination itself
  // (not the first hop of a source route).
  void start_cork() {
    inet_sock *inet = inet_sk(sk);
    flowi4 *cork = &inet->cork.fl4;
    cork->daddr = ipc->addr;
    cork->saddr = fl4->saddr;
    cork->uli.ports.dport = dport;
    cork->uli.ports.sport = inet->inet_sport;
    // From here on append works on the socket's flow, since the one on udp_sendmsg's stack is gone
    // by the time a later call adds data.
    fl4 = cork;
  }
  int append(int ulen, unsigned int flags) const {
    return ip_append_data(sk, fl4, getfrag, msg, ulen, sizeof(udphdr), ipc, rtp, flags);
  }
  int push() const { return udp_push_pending_frames(sk); }
  void flush() const { udp_flush_pending_frames(sk); }
};

// The peer's cached route goes with the socket's flow from connect, whose
// ends a datagram corked to another destination since then has rewritten.
noinline void udp4_flow_to_peer(struct sock *sk, flowi4 *fl4) {
  const inet_sock *inet = inet_sk(sk);
  fl4->daddr = inet_daddr(sk);
  fl4->saddr = inet->inet_saddr;
  fl4->uli.ports.dport = inet_dport(sk);
  fl4->uli.ports.sport = inet->inet_sport;
}

}  // namespace

// Sends one datagram, or adds to a corked one. It settles the destination, options and source,
// finds a route (the socket's cached one if nothing in this call could change it), and passes the
// result to the shared send steps.
int udp_sendmsg(struct sock *sk, msghdr *msg, size_t len) {
  inet_sock *inet = inet_sk(sk);
  udp_sock *up = udp_sk(sk);
  flowi4 fl4_stack;
  flowi4 *fl4;
  int ulen = static_cast<int>(len);
  ipcm_cookie ipc;
  ipv4_route *rt = nullptr;
  bool free = false;
  bool connected = false;
  __be32 daddr, faddr, saddr;
  __be16 dport;
  u8 tos;
  int err;
  // Either the socket option or this call's flag is enough to hold the datagram back for more
  // data.
  bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
  ip_getfrag_t getfrag = (up->pcflag & UDPLITE_BIT) ? udplite_getfrag : ip_generic_getfrag;
  // The socket's options, copied: they may change while this send runs.
  struct {
    ip_options_rcu r;
    u8 bytes[MAX_IPOPTLEN];
  } opt_copy;

  // The bound comes before ulen is used: len is wider than int, and the UDP header is still to be
  // added.
  if (len > UDP_MAX_LEN)
    return -EMSGSIZE;
  if (msg->msg_flags & MSG_OOB)
    return -EOPNOTSUPP;

  fl4 = &inet->cork.fl4;
  // Set up before the corked step too: the shared append reads the cookie
  // whenever it finds the queue empty.
  ipcm_init_sk(&ipc, inet);
  if (udp_send_to_pending(udp4_send_steps{sk, msg, getfrag, fl4, &ipc, &rt}, ulen, corkreq, -EINVAL, &err))
    goto out;
  // The header is counted after the pending step, because data appended to an existing cork brings
  // no second header.
  ulen += sizeof(udphdr);

  if (msg->msg_name) {
    auto *usin = static_cast<const sockaddr_in *>(msg->msg_name);
    if (msg->msg_namelen < static_cast<int>(sizeof(*usin)))
      return -EINVAL;
    if (usin->sin_family != AF_INET) {
      // An address with family AF_UNSPEC is taken as an IPv4 address.
      if (usin->sin_family != AF_UNSPEC)
        return -EAFNOSUPPORT;
    }
    daddr = usin->sin_addr;
    dport = usin->sin_port;
    if (dport == 0)
      return -EINVAL;
  } else {
    if (sk->state != TCP_ESTABLISHED)
      return -EDESTADDRREQ;
    daddr = inet_daddr(sk);
    dport = inet_dport(sk);
    // Open fast path for connected socket: the route is checked later.
    connected = true;
  }

  if (msg->msg_controllen) {
    err = ip_cmsg_send(sk, msg, &ipc, sk->family == AF_INET6);
    if (err)
      return err;
    if (ipc.opt)
      free = true;
    // Control messages can change the source, interface or options, so the route cached for the
    // peer no longer has to fit.
    connected = false;
  }
  if (!ipc.opt) {
    rcu_read_guard rcu;
    ip_options_rcu *inet_opt = inet->inet_opt;
    if (inet_opt) {
      // The option bytes follow the structure directly and land in opt_copy.bytes, which has room
      // for MAX_IPOPTLEN. After the copy the RCU section can end.
      __builtin_memcpy(&opt_copy.r.opt, &inet_opt->opt, sizeof(inet_opt->opt) + inet_opt->opt.optlen);
      ipc.opt = &opt_copy.r;
    }
  }
  // Until this point ipc.addr holds the requested source address; from the next line on it holds
  // the destination. The source must be saved first.
  saddr = ipc.addr;
  ipc.addr = faddr = daddr;
  __sock_tx_timestamp(ipc.sockc.tsflags, &ipc.tx_flags);
  if (sock_flag(sk, SOCK_WIFI_STATUS))
    ipc.tx_flags |= SKBTX_WIFI_STATUS;

  if (ipc.opt && ipc.opt->opt.srr) {
    // A source route is sent towards its first hop, while ipc.addr keeps the real destination.
    // That needs a destination given by the caller.
    if (!daddr) {
      err = -EINVAL;
      goto out_free;
    }
    faddr = ipc.opt->opt.faddr;
    connected = false;
  }
  // A negative value means this message set no TOS, so the socket's applies.
  tos = static_cast<u8>(ipc.tos >= 0 ? ipc.tos : inet->tos);
  tos &= IPTOS_RT_MASK;
  if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
      (ipc.opt && ipc.opt->opt.is_strictroute)) {
    tos |= RTO_ONLINK;
    connected = false;
  }

  // The socket's multicast interface and source are defaults: values given with the message win.
  if (ipv4_is_multicast(daddr)) {
    if (!ipc.oif)
      ipc.oif = inet->mc_index;
    if (!saddr)
      saddr = inet->mc_addr;
    connected = false;
  } else if (!ipc.oif) {
    ipc.oif = inet->uc_index;
  }

  if (connected) {
    // Returns null when the cached route has gone stale, in which case the full lookup below runs
    // and stores a fresh one.
    rt = reinterpret_cast<ipv4_route *>(sk_dst_check(sk, 0));
    if (rt) {
      // The peer's flow on the stack: the cork's is another send's to write,
      // under the socket lock, which this path does not take.
      fl4_stack = inet->cork.fl4;
      fl4 = &fl4_stack;
      udp4_flow_to_peer(sk, fl4);
    }
  }

  if (!rt) {
    fl4 = &fl4_stack;
    *fl4 = {};
    fl4->flowi4_oif = ipc.oif;
    fl4->flowi4_mark = ipc.sockc.mark;
    fl4->flowi4_tos = tos;
    fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4->flowi4_proto = static_cast<u8>(sk->protocol);
    // Transparent and header-including sockets may send from an address that is not local to this
    // host.
    fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
    fl4->daddr = faddr;
    fl4->saddr = saddr;
    fl4->uli.ports.dport = dport;
    fl4->uli.ports.sport = inet->inet_sport;
    fl4->flowi4_uid = sk->uid;
    rt = ip_route_output_flow(sock_net(sk), fl4, sk);
    if (IS_ERR(rt)) {
      err = PTR_ERR<int>(rt);
      // The common exit releases rt, so the error pointer must not reach it.
      rt = nullptr;
      goto out;
    }
    err = -EACCES;
    // Sending to a broadcast address takes an explicit SO_BROADCAST. The error is set beforehand,
    // so the jump returns -EACCES.
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
      goto out;
    if (connected) {
      // The socket keeps the route of its peer.
      dst_hold(&rt->dst);
      sk_dst_set(sk, &rt->dst);
    }
  }

  // With no destination given, the address that routing put into the flow is used.
  if (!ipc.addr)
    ipc.addr = fl4->daddr;
  err = udp_send_routed(udp4_send_steps{sk, msg, getfrag, fl4, &ipc, &rt, dport}, &rt->dst, &fl4->daddr, len, ulen,
                        corkreq);

out:
  ip_rt_put(rt);
out_free:
  // Options allocated by ip_cmsg_send are freed here; those copied from the socket live on the
  // stack.
  if (free)
    kfree(ipc.opt);
  if (!err)
    return static_cast<int>(len);
  return err;
}

// Appends a page to the corked datagram, starting a cork first if there is none, and pushes it
// unless more data is announced.
int udp_sendpage(struct sock *sk, page *pg, int offset, size_t size, int flags) {
  inet_sock *inet = inet_sk(sk);
  udp_sock *up = udp_sk(sk);
  if (flags & MSG_SENDPAGE_NOTLAST)
    flags |= MSG_MORE;
  if (!up->pending) {
    // Sets the cork up: only a connected socket has somewhere to send.
    msghdr msg = {};
    msg.msg_flags = static_cast<unsigned int>(flags) | MSG_MORE;
    int ret = udp_sendmsg(sk, &msg, 0);
    if (ret < 0)
      return ret;
  }
  lock_sock(sk);
  int ret;
  // Checked again under the lock, as the cork may have been pushed or flushed after udp_sendmsg
  // returned.
  if (!up->pending) {
    release_sock(sk);
    return -EINVAL;
  }
  ret = static_cast<int>(ip_append_page(sk, &inet->cork.fl4, pg, offset, size, flags));
  if (ret == -EOPNOTSUPP) {
    release_sock(sk);
    return static_cast<int>(sock_no_sendpage_op(sk->socket, pg, offset, size, flags));
  }
  if (ret < 0) {
    // A failed append discards the whole corked datagram, not just this page.
    udp_flush_pending_frames(sk);
    release_sock(sk);
    return ret;
  }
  up->len = static_cast<u16>(up->len + size);
  if (!(up->corkflag || (flags & MSG_MORE)))
    ret = udp_push_pending_frames(sk);
  // A zero result means success so far, and callers expect the number of bytes taken.
  if (!ret)
    ret = static_cast<int>(size);
  release_sock(sk);
  return ret;
}

// ---- Options ----------------------------------------------------------------------

void udp_encap_enable() { udp_encap_needed = true; }

// Shared by the IPv4 and IPv6 option handlers, which is why the function that pushes a corked
// datagram is passed in.
int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen,
                       int (*push_pending_frames)(struct sock *)) {
  udp_sock *up = udp_sk(sk);
  bool is_udplite = up->pcflag & UDPLITE_BIT;
  int val, err = 0;
  (void)level;
  if (optlen < sizeof(int))
    return -EINVAL;
  if (copy_from_user(&val, optval, sizeof(val)))
    return -EFAULT;
  bool valbool = val != 0;
  switch (optname) {
    case UDP_CORK:
      if (val != 0) {
        up->corkflag = 1;
      } else {
        // Cleared before the push, so that sends from now on are not held back by the option.
        up->corkflag = 0;
        sock_lock_guard owner(sk);
        push_pending_frames(sk);
      }
      break;
    case UDP_ENCAP:
      switch (val) {
        case 0:
        case UDP_ENCAP_ESPINUDP:
        case UDP_ENCAP_ESPINUDP_NON_IKE:
          up->encap_rcv = xfrm4_udp_encap_rcv;
          [[fallthrough]];
        // The L2TP type is stored without touching encap_rcv; the ESP types also install the
        // handler above.
        case UDP_ENCAP_L2TPINUDP:
          up->encap_type = static_cast<u8>(val);
          if (sk->family == AF_INET6)
            udpv6_encap_enable();
          else
            udp_encap_enable();
          break;
        default:
          err = -ENOPROTOOPT;
          break;
      }
      break;
    case UDP_NO_CHECK6_TX:
      up->no_check6_tx = valbool;
      break;
    case UDP_NO_CHECK6_RX:
      up->no_check6_rx = valbool;
      break;
    case UDPLITE_SEND_CSCOV:
    case UDPLITE_RECV_CSCOV:
      if (!is_udplite)
        return -ENOPROTOOPT;
      // Coverage has to include the 8-byte header, and 0 stands for the whole datagram. So 0 stays
      // 0, 3 becomes 8 and 70000 becomes 65535.
      if (val != 0 && val < 8)
        val = 8;
      else if (val > 0xFFFF)
        val = 0xFFFF;
      if (optname == UDPLITE_SEND_CSCOV) {
        up->pcslen = static_cast<u16>(val);
        // The flag records that a coverage was set, which a stored value of 0 alone could not
        // show.
        up->pcflag |= UDPLITE_SEND_CC;
      } else {
        up->pcrlen = static_cast<u16>(val);
        up->pcflag |= UDPLITE_RECV_CC;
      }
      break;
    default:
      err = -ENOPROTOOPT;
      break;
  }
  return err;
}

int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  udp_sock *up = udp_sk(sk);
  int val, len;
  (void)level;
  if (copy_from_user(&len, optlen, sizeof(len)))
    return -EFAULT;
  // Refused before the length is widened to unsigned long for the copy, where a negative one would
  // turn huge.
  if (len < 0)
    return -EINVAL;
  // A shorter buffer gets the first len bytes of the value, and the length actually used is
  // written back before the value.
  if (len > static_cast<int>(sizeof(int)))
    len = sizeof(int);
  switch (optname) {
    case UDP_CORK:
      val = static_cast<int>(up->corkflag);
      break;
    case UDP_ENCAP:
      val = up->encap_type;
      break;
    case UDP_NO_CHECK6_TX:
      val = up->no_check6_tx;
      break;
    case UDP_NO_CHECK6_RX:
      val = up->no_check6_rx;
      break;
    case UDPLITE_SEND_CSCOV:
      val = up->pcslen;
      break;
    case UDPLITE_RECV_CSCOV:
      val = up->pcrlen;
      break;
    default:
      return -ENOPROTOOPT;
  }
  if (copy_to_user(optlen, &len, sizeof(len)))
    return -EFAULT;
  if (copy_to_user(optval, &val, static_cast<unsigned long>(len)))
    return -EFAULT;
  return 0;
}

int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  if (level == SOL_UDP || level == SOL_UDPLITE)
    return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
  return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level == SOL_UDP || level == SOL_UDPLITE)
    return udp_lib_getsockopt(sk, level, optname, optval, optlen);
  return ip_getsockopt(sk, level, optname, optval, optlen);
}

// ---- Disconnect and close ----------------------------------------------------------

int __udp_disconnect(struct sock *sk, int flags) {
  (void)flags;
  inet_sock *inet = inet_sk(sk);
  // Forgets the peer and whatever was chosen automatically. An address or port the user bound
  // explicitly, as recorded in userlocks, survives. The callers here hold the socket lock.
  sk->state = TCP_CLOSE;
  inet_daddr(sk) = 0;
  inet_dport(sk) = 0;
  sk->bound_dev_if = 0;
  if (!(sk->userlocks & SOCK_BINDADDR_LOCK)) {
    inet->inet_saddr = 0;
    inet_rcv_saddr(sk) = 0;
    if (sk->family == AF_INET6) {
      __builtin_memset(sk->v6_rcv_saddr, 0, sizeof(sk->v6_rcv_saddr));
      // The IPv6 source address goes with it.
      if (ipv6_pinfo *np = inet6_sk(sk))
        np->saddr = {};
    }
  }
  if (!(sk->userlocks & SOCK_BINDPORT_LOCK)) {
    // A port that was picked automatically is given up, so the socket leaves the hash table with
    // it.
    sk->prot->unhash(sk);
    inet->inet_sport = 0;
  }
  // The cached route leads to the former peer, so a later connected send must not find it.
  sk_dst_reset(sk);
  return 0;
}

int udp_disconnect(struct sock *sk, int flags) {
  sock_lock_guard owner(sk);
  __udp_disconnect(sk, flags);
  return 0;
}

int udp_abort(struct sock *sk, int err) {
  sock_lock_guard owner(sk);
  // The error is set before the report wakes sleepers, so they find it when they look.
  sk->err = err;
  sk->error_report(sk);
  __udp_disconnect(sk, 0);
  return 0;
}

int udp_init_sock(struct sock *sk) {
  // The reader queue is this protocol's own addition to the socket, so it is set up here and
  // drained by udp_destruct_sock.
  skb_queue_head_init(&udp_sk(sk)->reader_queue);
  sk->destruct = udp_destruct_sock;
  return 0;
}

void udp_destroy_sock(struct sock *sk) {
  udp_sock *up = udp_sk(sk);
  bool slow = lock_sock_fast(sk);
  // Data still corked is discarded, not sent, and the lock keeps a concurrent send from adding to
  // it.
  udp_flush_pending_frames(sk);
  unlock_sock_fast(sk, slow);
  // The global flag is tested first, so sockets skip the encapsulation fields while no one has
  // asked for it.
  if (udp_encap_needed && up->encap_type && up->encap_destroy)
    up->encap_destroy(sk);
}

void udp_destruct_sock(struct sock *sk) {
  udp_sock *up = udp_sk(sk);
  unsigned int total = 0;
  // Joining the queues first lets one loop free both.
  queue_splice_tail_init(&sk->receive_queue, &up->reader_queue);
  skbuff *skb;
  while ((skb = __skb_dequeue(&up->reader_queue)) != nullptr) {
    total += static_cast<unsigned int>(udp_skb_truesize(skb));
    kfree_skb(skb);
  }
  // With partial at 0 this also returns the held-back deficit and leaves less than one quantum in
  // forward_alloc. It runs before inet_sock_destruct, while the accounting is still in use.
  udp_rmem_release(sk, static_cast<int>(total), 0, true);
  inet_sock_destruct(sk);
}

void udp_lib_close(struct sock *sk, long) { sk_common_release(sk); }

// ---- Protocol records -------------------------------------------------------------

proto udp_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udp_init_sock,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udp_table,
    .name = "UDP",
    .diag_destroy = udp_abort,
};

void __init udp_init() {
  udp_table_init(&udp_table, "UDP");
  unsigned long limit = nr_free_buffer_pages() / 8;
  // The middle limit is an eighth of the free buffer pages, but at least 128. The lower limit is
  // three quarters of it and the upper twice the lower: 1000000 pages give 93750, 125000 and
  // 187500, and the floor gives 96, 128 and 192.
  if (limit < 128)
    limit = 128;
  sysctl_udp_mem[0] = static_cast<long>(limit / 4 * 3);
  sysctl_udp_mem[1] = static_cast<long>(limit);
  sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
  sysctl_udp_rmem_min = SK_MEM_QUANTUM;
  sysctl_udp_wmem_min = SK_MEM_QUANTUM;
}

}  // namespace zavik
