// TCP over IPv6: the family glue of the shared engine. The protocol table
// "TCPv6" with its switch, next-header and namespace entries, the receive
// entry with its lookups and backlog handler (which latches the packet
// options a socket asked for), early demultiplexing, the stateless RST and
// ACK replies of the control socket, ICMPv6 errors and the path-MTU
// reaction; connect, the listener's request operations, the SYN-ACK, the
// child of a handshake, and the two operation tables of IPv6 sockets, the
// native one and the one of sockets that carry an IPv4 connection.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gso.h>
#include <net/icmpv6.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/inet6_sock.h>
#include <net/ip.h>
#include <net/ip6_datagram.h>
#include <net/ip6_fib.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/netns_ipv6.h>
#include <net/route.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <net/tcp_family.h>
#include <net/tcp_fastopen.h>
#include <net/tcp_syncookies.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/init.h>
#include <zavik/math64.h>
#include <zavik/mem_share.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

namespace zavik {

namespace {

// The IPv6 TCP socket: the TCP socket with the IPv6 record at its end.
struct tcp6_sock {
  // The TCP socket comes first, so one pointer serves the generic socket code, the TCP engine and
  // this family.
  tcp_sock tcp;
  ipv6_pinfo inet6;
};
// The TCP socket's object (1512 bytes on the processor) with the IPv6
// record behind it.
constexpr unsigned int TCP6_SOCK_SIZE = TCP_SOCK_SIZE + sizeof(ipv6_pinfo);
// The check binds only where pointers are four bytes wide. With wider pointers it passes whatever
// the sizes are, and the protocol table picks the larger of the two for its objects.
static_assert(sizeof(tcp6_sock) <= TCP6_SOCK_SIZE || sizeof(void *) != 4, "the IPv6 TCP socket fits its object");
// A connection a listener holds: its request and child, and room as large
// again for the buffers of the handshake (a FIN, a route).
static_assert(2 * (TCP6_SOCK_SIZE + TCP_REQUEST_SOCK_SIZE) <= mem_share::LISTEN_CHILD_COST,
              "the connection cost the listeners' bound is scaled by");

// The clamp is what a packet of the smallest IPv6 MTU leaves for data: 1280 - 20 - 40 = 1220
// bytes.
constexpr unsigned int TCP6_MSS_CLAMP = IPV6_MIN_MTU - sizeof(tcphdr) - sizeof(ipv6hdr);  // 1220
// The masks apply to the first word of the IPv6 header, in network order: four bits of version,
// eight of traffic class, twenty of flow label. The ECN mask covers the two lowest traffic class
// bits.
constexpr __be32 FLOWINFO_MASK = cpu_to_be32(0x0fffffff), FLOWLABEL_MASK = cpu_to_be32(0x000fffff),
                 FLOWINFO_ECN_MASK = cpu_to_be32(0x00300000);
constexpr unsigned int REPLY_LL_ROOM = 128;  // link-layer headroom of a stateless reply


inline const in6_addr *peer6_of(const sock *sk) { return reinterpret_cast<const in6_addr *>(sk->v6_daddr); }
inline const in6_addr *local6_of(const sock *sk) { return reinterpret_cast<const in6_addr *>(sk->v6_rcv_saddr); }
// The label stays in network order, ready to be put back into a header or a flow.
inline __be32 ip6_label_of(const ipv6hdr *h) { return ip6_flowinfo(h) & FLOWLABEL_MASK; }
// The shift leaves version and traffic class, and the cast to u8 drops the version: a first word
// of 0x6b812345 gives 0x6b8 and then 0xb8.
inline u8 ip6_tclass(const ipv6hdr *h) { return static_cast<u8>(be32_to_cpu(ip6_flowinfo(h)) >> 20); }
// The value wraps after 2^32 milliseconds, about 49.7 days, so two readings may only be compared
// by modular difference.
inline u32 tcp_ms_clock() { return static_cast<u32>(div_u64(tcp_clock_us(), 1000)); }

// A destination whose route must name its interface.
inline bool rt6_need_strict(const in6_addr *daddr) {
  return ipv6_addr_type(daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// The packet was routed to this host.
inline bool ipv6_unicast_destination(const skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  // A packet without a route counts as not ours. The container_of relies on the attached route
  // being an IPv6 one.
  return dst && (container_of(dst, rt6_info, dst)->rt6i_flags & RTF_LOCAL);
}

void tcp_v6_fill_cb(skbuff *skb, const ipv6hdr *hdr, const tcphdr *th) {
  // The IPv6 parameters move first because the TCP fields written below share the packet's control
  // block with them. The areas may overlap, hence memmove and not memcpy.
  memmove(tcp_h6(skb), IP6CB(skb), sizeof(inet6_skb_parm));
  tcp_seg_cb *cb = TCP_SKB_CB(skb);
  cb->seq = be32_to_cpu(th->seq);
  // SYN and FIN each take one sequence number, and skb->len still includes the TCP header. A
  // segment with sequence 1000, a FIN, a 20-byte header and 100 bytes of data ends at 1000 + 1 +
  // 120 - 20 = 1101.
  cb->end_seq = cb->seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                __tcp_hdrlen(th);
  cb->ack_seq = be32_to_cpu(th->ack_seq);
  cb->tcp_flags = th->flags;
  cb->tcp_tw_isn = 0;
  cb->ip_dsfield = ip6_tclass(hdr);
  cb->sacked = 0;
  cb->has_rxtstamp = skb->tstamp != 0;
}

// The inverse of the move in tcp_v6_fill_cb. It overwrites TCP fields, so nothing may read
// TCP_SKB_CB of the packet afterwards.
void tcp_v6_restore_cb(skbuff *skb) { memmove(IP6CB(skb), tcp_h6(skb), sizeof(inet6_skb_parm)); }

void tcp_v6_fill_cb_skb(skbuff *skb) {
  // The packet's data must already start at the TCP header here.
  tcp_v6_fill_cb(skb, ipv6_hdr(skb), reinterpret_cast<const tcphdr *>(skb->data));
}

bool tcp_v6_below_min_hops(const sock *sk, const skbuff *skb) {
  // Equality passes: with a minimum of 255, a segment arriving with 254 is below it and one with
  // 255 is not. A minimum of zero lets every segment through.
  return ipv6_hdr(skb)->hop_limit < inet6_sk(sk)->min_hopcount;
}

bool tcp_v6_checksum_init(skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // The pseudo-header takes skb->len as the TCP length, so the IPv6 header must have been pulled
  // off before.
  return tcp_checksum_init_pseudo(skb, csum_ipv6_partial(&hdr->saddr, &hdr->daddr, skb->len, IPPROTO_TCP));
}

sock *tcp_v6_lookup_established(skbuff *skb, const tcphdr *th) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // The packet's source is the socket's peer, so source address and port go in as the remote pair.
  // The remote port stays in network order while the local one is converted to host order.
  return __inet6_lookup_established(dev_net(skb->dev), &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                    ntohs(th->dest), inet6_iif(skb), 0);
}

sock *tcp_v6_lookup_listener(skbuff *skb, const tcphdr *th, int iif) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  return inet6_lookup_listener(dev_net(skb->dev), &tcp_hashinfo, skb, __tcp_hdrlen(th), &hdr->saddr, th->source,
                               &hdr->daddr, ntohs(th->dest), iif, 0);
}

int tcp_v6_lookup_iif(const skbuff *skb) { return inet6_iif(skb); }

// A connection notes the processor its segments arrive on (the only one).
void tcp_v6_note_cpu(sock *sk, skbuff *) {
  if (sk->state != TCP_LISTEN)
    sk->incoming_cpu = 0;
}

bool tcp_v6_timewait_rcv(sock *sk, skbuff *skb);

// The shared receive path reaches everything specific to IPv6 through this table, which tcp_v6_rcv
// hands it. The two control block entries are a pair: what fill_cb moves, restore_cb moves back.
const tcp_rcv_family tcp_v6_rcv_family = {
    .fill_cb = tcp_v6_fill_cb_skb,
    .restore_cb = tcp_v6_restore_cb,
    .below_min_hops = tcp_v6_below_min_hops,
    .do_rcv = tcp_v6_do_rcv,
    .send_reset = tcp_v6_send_reset,
    .checksum_init = tcp_v6_checksum_init,
    .lookup_established = tcp_v6_lookup_established,
    .lookup_listener = tcp_v6_lookup_listener,
    .input_iif = tcp_v6_lookup_iif,
    .cb_input_iif = tcp_v6_iif,
    .before_filter = tcp_v6_note_cpu,
    .timewait_rcv = tcp_v6_timewait_rcv,
};

// ---- Stateless replies --------------------------------------------------------------------

void tcp_v6_send_response(const sock *sk, skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                          bool rst, u8 tclass, __be32 label) {
  // Builds a bare TCP header answering skb, with addresses and ports swapped, and sends it through
  // the namespace's control socket, so no connection is needed. Every failure just drops the
  // reply; the caller keeps skb in all cases.
  const tcphdr *th = tcp_hdr(skb);
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // An echo value of zero means no timestamp option. The header is then 20 bytes, and 32 with the
  // padded option.
  unsigned int tot_len = sizeof(tcphdr) + (tsecr ? TCPOLEN_TSTAMP_ALIGNED : 0);
  // Without a socket the namespace is read from the packet's route, so such a caller must have
  // made sure there is one. tcp_v6_send_reset does so with its destination check.
  net *n = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
  sock *ctl_sk = n->ipv6.tcp_sk;
  // The control socket is null once the namespace's exit has cleared it.
  if (!ctl_sk)
    return;
  skbuff *buff = alloc_skb(REPLY_LL_ROOM + sizeof(ipv6hdr) + tot_len, GFP_ATOMIC);
  if (!buff)
    return;
  // All the room is reserved and only the TCP part pushed back, which leaves space in front for
  // the IPv6 and link-layer headers.
  skb_reserve(buff, REPLY_LL_ROOM + sizeof(ipv6hdr) + tot_len);
  auto *t1 = reinterpret_cast<tcphdr *>(skb_push(buff, tot_len));
  skb_reset_transport_header(buff);
  memset(t1, 0, tot_len);
  t1->dest = th->source;
  t1->source = th->dest;
  // The header length is stored in 32-bit words in the upper four bits: 32 bytes are 8 words,
  // which gives 0x80.
  t1->doff_res = static_cast<u8>((tot_len / 4) << 4);
  t1->seq = cpu_to_be32(seq);
  t1->ack_seq = cpu_to_be32(ack);
  // A reset carries ACK only when the segment it answers had none, since its sequence number then
  // proves nothing to the peer. Replies that are no reset always carry ACK.
  t1->flags = static_cast<u8>((rst ? TCPHDR_RST : 0) | ((rst && (th->flags & TCPHDR_ACK)) ? 0 : TCPHDR_ACK));
  t1->window = htons(static_cast<u16>(win));
  if (tsecr) {
    auto *opt = reinterpret_cast<__be32 *>(t1 + 1);
    opt[0] = cpu_to_be32(TCP_TS_OPTION_WORD);
    opt[1] = cpu_to_be32(tsval);
    opt[2] = cpu_to_be32(tsecr);
  }

  flowi6 fl6 = {};
  fl6.daddr = hdr->saddr;
  fl6.saddr = hdr->daddr;
  fl6.flowlabel = label;
  // Partial mode makes the checksum helper store only the pseudo-header sum and note where the
  // rest is to be filled in. It must be set before the call.
  buff->ip_summed = CHECKSUM_PARTIAL;
  buff->csum = 0;
  __tcp_v6_send_check(buff, &fl6.saddr, &fl6.daddr);
  fl6.flowi6_proto = IPPROTO_TCP;
  // A link-local peer, for example, exists on one link only, so the reply has to leave by the
  // interface the segment came in on.
  if (!oif && rt6_need_strict(&fl6.daddr))
    oif = tcp_v6_iif(skb);
  fl6.flowi6_oif = oif;
  fl6.flowi6_mark = n->ipv6.sysctl.fwmark_reflect ? skb->mark : 0;
  fl6.uli.ports.dport = t1->dest;
  fl6.uli.ports.sport = t1->source;
  // Only a full socket has an owner to ask for. Request and TIME-WAIT records are smaller objects,
  // and their replies go out with user id 0.
  fl6.flowi6_uid = sk && tcp_fullsock(sk) ? sock_i_uid(const_cast<sock *>(sk)) : 0;

  dst_entry *dst = ip6_dst_lookup_flow(n, ctl_sk, &fl6, nullptr);
  if (IS_ERR(dst)) {
    // Nothing has taken the buffer yet, so it is freed here.
    kfree_skb(buff);
    return;
  }
  // The reference gained by the lookup passes to the packet, so there is no release here.
  buff->refdst = reinterpret_cast<unsigned long>(dst);
  ip6_xmit(ctl_sk, buff, &fl6, fl6.flowi6_mark, nullptr, tclass);
}

}  // namespace

void tcp_v6_send_reset(const sock *sk, skbuff *skb) {
  const tcphdr *th = tcp_hdr(skb);
  // A reset is never answered with a reset, or two hosts could keep replying to each other.
  if (th->flags & TCPHDR_RST)
    return;
  // Without a socket only what was addressed to this host is answered.
  if (!sk && !ipv6_unicast_destination(skb))
    return;
  // If the segment acknowledges something, the reset takes that number as its sequence. Otherwise
  // the sequence is 0 and the reset acknowledges all the segment occupied: a plain SYN with
  // sequence 500 is answered with acknowledgement 501.
  u32 seq = 0, ack = 0;
  if (th->flags & TCPHDR_ACK)
    seq = be32_to_cpu(th->ack_seq);
  else
    ack = be32_to_cpu(th->seq) + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) +
          skb->len - __tcp_hdrlen(th);
  tcp_v6_send_response(sk, skb, seq, ack, 0, 0, 0, sk ? sk->bound_dev_if : 0, true, 0, 0);
}

namespace {

void tcp_v6_reqsk_send_ack(const sock *sk, skbuff *skb, request_sock *req) {
  const tcp_request_sock *treq = tcp_rsk(req);
  // On a listener the only thing sent so far is the SYN-ACK, so the next number is its initial
  // sequence plus one. Any other socket passed here has its own send state, which may be further
  // on.
  u32 seq = sk->state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
  // The header field holds the window in scaled units: a window of 65536 with a scale of 7 goes
  // out as 512.
  tcp_v6_send_response(sk, skb, seq, treq->rcv_nxt, req->rsk_rcv_wnd >> inet_rsk(req)->rcv_wscale,
                       tcp_ms_clock() + treq->ts_off, req->ts_recent, sk->bound_dev_if, false, 0, 0);
}

void tcp_v6_timewait_ack(sock *sk, skbuff *skb) {
  inet_timewait_sock *tw = inet_twsk(sk);
  tcp_timewait_sock *tcptw = tcp_twsk(sk);
  // Everything comes from the TIME-WAIT record, which keeps the sequence numbers, window,
  // timestamps, traffic class and flow label of the finished connection. The reply thus looks like
  // one the connection itself would have sent.
  tcp_v6_send_response(sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                       tcp_ms_clock() + tcptw->tw_ts_offset, tcptw->tw_ts_recent, sk->bound_dev_if, false,
                       static_cast<u8>(tw->tw_tos), cpu_to_be32(tw->tw_flowlabel));
}

// A TIME-WAIT record's verdict on a segment: true when a listener takes a
// new connection (the record went; the caller looks the listener up), else
// the segment was answered or dropped and freed.
bool tcp_v6_timewait_rcv(sock *sk, skbuff *skb) {
  inet_timewait_sock *tw = inet_twsk(sk);
  const tcphdr *th = reinterpret_cast<const tcphdr *>(skb->data);
  switch (tcp_timewait_state_process(tw, skb, th)) {
  case TCP_TW_SYN: {
    const ipv6hdr *hdr = ipv6_hdr(skb);
    // The lookup only tests whether someone listens. The caller repeats it after a true return,
    // when the old record no longer stands in the way.
    if (inet6_lookup_listener(sock_net(sk), &tcp_hashinfo, skb, __tcp_hdrlen(th), &hdr->saddr, th->source,
                              &hdr->daddr, ntohs(th->dest), tcp_v6_iif(skb), 0)) {
      // The record is taken off its timer and given up, which frees the address and port pair for
      // the new connection.
      inet_twsk_deschedule_put(sk);
      return true;
    }
    // Nobody listens: the old connection answers.
    [[fallthrough]];
  }
  case TCP_TW_ACK:
    tcp_v6_timewait_ack(sk, skb);
    // Only the reference is dropped here; the record lives on until its timer ends it.
    inet_twsk_put(tw);
    break;
  case TCP_TW_RST:
    tcp_v6_send_reset(sk, skb);
    // After a reset the old connection has no more use, so the record is removed at once and does
    // not wait for its timer.
    inet_twsk_deschedule_put(sk);
    break;
  case TCP_TW_SUCCESS:
    break;
  }
  // The answers above only read the segment, so it is freed here for each verdict except the one
  // that hands it back to the caller.
  kfree_skb(skb);
  return false;
}

}  // namespace

// ---- Receiving ----------------------------------------------------------------------------

int tcp_v6_rcv(skbuff *skb) { return tcp_rcv(&tcp_v6_rcv_family, skb); }

// Runs one segment through the engine in the socket's current state and consumes it. The IPv6 path
// returns 0 even after a drop or reset, because both were dealt with here. The clone of the
// segment is either latched on the socket or freed on each way out.
int tcp_v6_do_rcv(sock *sk, skbuff *skb) {
  // An IPv4 segment of a mapped connection, queued on the backlog.
  if (skb->protocol == htons(ETH_P_IP))
    return tcp_v4_do_rcv(sk, skb);
  ipv6_pinfo *np = inet6_sk(sk);
  tcp_sock *tp = tcp_sk(sk);
  // The candidate for the latched options; it must be taken before the
  // engine consumes the segment.
  skbuff *opt_skb = np->rxopt ? skb_clone(skb, GFP_ATOMIC) : nullptr;

  if (sk->state == TCP_ESTABLISHED) {
    sk->txhash = skb->hash;
    if (dst_entry *dst = sk->rx_dst) {
      // The cached input route holds only for the interface it was learned on and while its cookie
      // is current. A stale one is dropped here, and inet6_sk_rx_dst_set can store a new one
      // later.
      if (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif || !dst->ops->check(dst, np->rx_dst_cookie)) {
        dst_release(dst);
        sk->rx_dst = nullptr;
      }
    }
    tcp_rcv_established(sk, skb, tcp_hdr(skb));
    goto latch;
  }
  // The established path above skips this check and leaves it to tcp_rcv_established. All other
  // states need a verified segment before they act on it.
  if (tcp_checksum_complete(skb))
    goto discard;
  if (sk->state == TCP_LISTEN) {
    if (!(tcp_hdr(skb)->flags & TCPHDR_SYN)) {
      // A segment without SYN on a listener may complete a handshake that was kept only in a
      // cookie. Null means drop, the listener itself means go on as usual, and any other socket is
      // the new child, which then gets the segment.
      sock *nsk = cookie_v6_check(sk, skb);
      if (!nsk)
        goto discard;
      if (nsk != sk) {
        if (tcp_child_process(sk, nsk, skb))
          goto reset;
        // The child has the segment, so nothing is latched on the listener.
        if (opt_skb)
          __kfree_skb(opt_skb);
        return 0;
      }
    }
  } else {
    sk->txhash = skb->hash;
  }
  if (tcp_rcv_state_process(sk, skb))
    goto reset;
  goto latch;

reset:
  // The reset has to go out first, since the steps below free the segment it is built from. The
  // label then falls through into the drop.
  tcp_v6_send_reset(sk, skb);
discard:
  if (opt_skb)
    __kfree_skb(opt_skb);
  tcp_drop(sk, skb);
  return 0;

latch:
  if (!opt_skb)
    return 0;
  // Only a segment that was taken in order sets what a reader sees.
  if (TCP_SKB_CB(opt_skb)->end_seq == tp->rcv_nxt && sk->state != TCP_CLOSE && sk->state != TCP_LISTEN) {
    const ipv6hdr *oh = ipv6_hdr(opt_skb);
    if (np->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO))
      np->mcast_oif = tcp_v6_iif(opt_skb);
    // Each field is refreshed only when the socket asked for something that reads it.
    if (np->rxopt & (RXOPT_RXHLIM | RXOPT_RXOHLIM))
      np->mcast_hops = oh->hop_limit;
    if (np->rxopt & (RXOPT_RXFLOW | RXOPT_RXTCLASS))
      np->rcv_flowinfo = ip6_flowinfo(oh);
    if (np->repflow)
      np->flow_label = ip6_label_of(oh);
    skbuff *old;
    if (ipv6_opt_accepted(sk, opt_skb, tcp_h6(opt_skb))) {
      // The clone is charged to the socket's receive memory, and its IPv6 parameters go back to
      // their usual place, where readers of the options look for them.
      skb_set_owner_r(opt_skb, sk);
      tcp_v6_restore_cb(opt_skb);
      old = np->pktoptions;
      np->pktoptions = opt_skb;
    } else {
      __kfree_skb(opt_skb);
      // A segment without wanted options also clears what was latched, so a reader doesn't get
      // options of an older segment.
      old = np->pktoptions;
      np->pktoptions = nullptr;
    }
    // The replaced packet, possibly null, takes the clone's place in the variable, so the single
    // kfree_skb below serves both outcomes.
    opt_skb = old;
  }
  kfree_skb(opt_skb);
  return 0;
}

// Finds the socket before routing, so that a packet of a known connection can use the socket's
// cached route and skip the route lookup. Each early return just leaves the packet to the normal
// path.
void tcp_v6_early_demux(skbuff *skb) {
  if (skb->pkt_type != PACKET_HOST)
    return;
  if (!pskb_may_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb)) + sizeof(tcphdr)))
    return;
  // The header pointers are taken only after the pull, which may move the packet's data.
  const ipv6hdr *hdr = ipv6_hdr(skb);
  const tcphdr *th = tcp_hdr(skb);
  if (tcp_doff(th) < 5)
    return;
  sock *sk = __inet6_lookup_established(dev_net(skb->dev), &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                        ntohs(th->dest), inet6_iif(skb), 0);
  if (!sk)
    return;
  // The reference from the lookup now belongs to the packet, and the destructor gives it back.
  skb->sk = sk;
  skb->destructor = sock_edemux;
  // TIME-WAIT and request records may be found too, but they have no cached route to offer.
  if (tcp_fullsock(sk)) {
    dst_entry *dst = sk->rx_dst;
    if (dst)
      dst = dst->ops->check(dst, inet6_sk(sk)->rx_dst_cookie);
    if (dst && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
      skb->refdst = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
  }
}

// ---- ICMPv6 errors --------------------------------------------------------------------------

void tcp_v6_err(skbuff *skb, inet6_skb_parm *, u8 type, u8 code, int offset, __be32 info) {
  // The data starts at the quoted packet, which this host once sent, while ipv6_hdr still gives
  // the header of the ICMPv6 message. That is why the lookup takes the quoted destination as the
  // peer and the quoted source as the local end.
  const auto *hdr = reinterpret_cast<const ipv6hdr *>(skb->data);
  const auto *th = reinterpret_cast<const tcphdr *>(skb->data + offset);
  net *n = dev_net(skb->dev);
  sock *sk = __inet6_lookup_established(n, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr, ntohs(th->source),
                                        skb->dev->ifindex, 0);
  if (!sk)
    return;
  if (sk->state == TCP_TIME_WAIT) {
    // A TIME-WAIT record isn't a full socket, so it needs the put that looks at the kind of
    // object.
    sock_gen_put(sk);
    return;
  }
  u32 seq = be32_to_cpu(th->seq);
  int err = 0;
  bool fatal = icmpv6_err_convert(type, code, &err) != 0;
  if (sk->state == TCP_NEW_SYN_RECV) {
    tcp_req_err(sk, seq, fatal);
    return;
  }
  ipv6_pinfo *np = inet6_sk(sk);
  tcp_sock *tp = tcp_sk(sk);
  if (sk->state == TCP_CLOSE || ipv6_hdr(skb)->hop_limit < np->min_hopcount)
    goto out;
  {
    request_sock *fastopen = tp->fastopen_rsk;
    // The quoted sequence must lie in what is sent and not yet acknowledged. With 5000
    // unacknowledged and 8000 next, an error quoting 6000 counts and one quoting 4000 is ignored.
    // A Fast Open child whose request is still pending starts at its SYN-ACK's number.
    u32 snd_una = fastopen ? tcp_rsk_snt_isn(fastopen) : tp->snd_una;
    if (sk->state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt))
      goto out;
  }
  if (type == NDISC_REDIRECT) {
    // The route is changed only while no user holds the socket. Otherwise the redirect is ignored,
    // not put off.
    if (!sock_owned_by_user(sk)) {
      dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
      if (dst && dst->ops->redirect)
        dst->ops->redirect(dst, sk, skb);
    }
    goto out;
  }
  if (type == ICMPV6_PKT_TOOBIG) {
    // A listener has no path of its own, and the two modes tell the socket not to follow reported
    // path MTUs.
    if (sk->state == TCP_LISTEN || np->pmtudisc == IPV6_PMTUDISC_INTERFACE || np->pmtudisc == IPV6_PMTUDISC_OMIT)
      goto out;
    // The MTU is stored before the call because tcp_v6_mtu_reduced reads it from here, possibly
    // later, when the socket's owner lets go of it.
    tp->mtu_info = be32_to_cpu(info);
    tcp_mtu_reduced_or_defer(sk);
    goto out;
  }
  tcp_err_deliver(sk, err, np->recverr);
out:
  sock_put(sk);
}

void tcp_v6_mtu_reduced(sock *sk) {
  // The state is checked again because the call may have been deferred, and the socket may have
  // closed in between.
  if (sk->state == TCP_LISTEN || sk->state == TCP_CLOSE)
    return;
  dst_entry *dst = inet6_csk_update_pmtu(sk, tcp_sk(sk)->mtu_info);
  if (!dst)
    return;
  u32 mtu = tcp_dst_mtu(dst);
  // Segments only shrink here. If the last path MTU was 1500 and the route now says 1280, the
  // segment size is recomputed and what was too large is sent again; with 1500 or more nothing
  // happens.
  if (inet_csk(sk)->last_pmtu > mtu) {
    tcp_sync_mss(sk, mtu);
    tcp_simple_retransmit(sk);
  }
}

// ---- Checksums and the input route --------------------------------------------------------

void __tcp_v6_send_check(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr) {
  tcphdr *th = tcp_hdr(skb);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // The field gets the pseudo-header sum without the final inversion. The device, or the
    // software fallback, adds header and data from csum_start and writes the result at byte 16 of
    // the TCP header, where the checksum field lies.
    put_be16(static_cast<u16>(~csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0)), &th->check);
    skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 16;
  } else {
    // The field is part of the summed header, so it must be zero first. skb->csum has to hold the
    // sum of the data already.
    put_be16(0, &th->check);
    u32 sum = csum_partial(th, static_cast<int>(__tcp_hdrlen(th)), skb->csum);
    put_be16(csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, sum), &th->check);
  }
}

void tcp_v6_send_check(sock *sk, skbuff *skb) { __tcp_v6_send_check(skb, &inet6_sk(sk)->saddr, peer6_of(sk)); }

void inet6_sk_rx_dst_set(sock *sk, const skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  // A route whose count has reached zero is being freed and must not be revived, so nothing is
  // cached then. Route, interface and cookie are set together because the receive path checks them
  // as one. The old pointer is overwritten without a release.
  if (dst && atomic_inc_not_zero(&dst->__refcnt)) {
    sk->rx_dst = dst;
    inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
    inet6_sk(sk)->rx_dst_cookie = rt6_get_cookie(container_of(dst, rt6_info, dst));
  }
}

// ---- Connect ------------------------------------------------------------------------------

int tcp_v6_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  // Checks the address, then either hands a mapped destination to the IPv4 code or picks route and
  // source, enters the hash tables and sends the SYN. The order matters: the port is known only
  // after hashing, and the initial sequence number depends on it.
  auto *usin = reinterpret_cast<sockaddr_in6 *>(uaddr);
  inet_sock *inet = inet_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  tcp_sock *tp = tcp_sk(sk);
  net *n = sock_net(sk);
  // An address that stops before the scope id is long enough. The scope is read further down only
  // if the length covers the whole structure.
  if (addr_len < 24)
    return -EINVAL;
  if (usin->sin6_family != AF_INET6)
    return -EAFNOSUPPORT;

  flowi6 fl6 = {};
  if (np->sndflow) {
    fl6.flowlabel = usin->sin6_flowinfo & FLOWINFO_MASK & ~FLOWINFO_ECN_MASK;
    if (fl6.flowlabel & FLOWLABEL_MASK) {
      // A label other than zero must be one the socket has obtained before. The lookup is only a
      // test of that, so its reference goes back at once.
      zavik::ip6_flowlabel *flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
      if (!flowlabel)
        return -EINVAL;
      fl6_sock_release(flowlabel);
    }
  }

  in6_addr daddr;
  memcpy(&daddr, usin->sin6_addr, sizeof(daddr));
  // Connecting to the unspecified address means this host.
  if (ipv6_addr_any(&daddr)) {
    if (ipv6_addr_v4mapped(local6_of(sk)))
      ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &daddr);
    else
      daddr = in6_loopback();
    // The caller's structure is changed too, so later users of it see the address really used.
    memcpy(usin->sin6_addr, &daddr, sizeof(daddr));
  }
  int addr_type = __ipv6_addr_type(&daddr);
  if (addr_type & IPV6_ADDR_MULTICAST)
    return -ENETUNREACH;
  if (addr_type & IPV6_ADDR_LINKLOCAL) {
    if (addr_len >= static_cast<int>(sizeof(sockaddr_in6)) && usin->sin6_scope_id) {
      // A scope other than the bound interface contradicts the binding.
      if (sk->bound_dev_if && sk->bound_dev_if != static_cast<int>(usin->sin6_scope_id))
        return -EINVAL;
      sk->bound_dev_if = static_cast<int>(usin->sin6_scope_id);
    }
    // A link-local address says nothing about the link, so without a scope or a bound interface
    // there is no way to choose a route.
    if (!sk->bound_dev_if)
      return -EINVAL;
  }
  // On a reconnect to another peer the old peer's timestamps mean nothing. The zeroed write_seq
  // makes the code below draw a new initial sequence number.
  if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_equal(peer6_of(sk), &daddr)) {
    tp->rx_opt.ts_recent = 0;
    tp->rx_opt.ts_recent_stamp = 0;
    tp->write_seq = 0;
  }
  sk_set_v6_daddr(sk, &daddr);
  np->flow_label = fl6.flowlabel;

  int err;
  if (addr_type & IPV6_ADDR_MAPPED) {
    const u16 exthdrlen = icsk->ext_hdr_len;
    if (sk->ipv6only)
      return -ENETUNREACH;
    if (sock_flag(sk, SOCK_DBG))
      pr_debug("connect: ipv4 mapped\n");
    // The switch comes before the IPv4 connect because that call may already send through these
    // operations. If it fails, tables, backlog handler and extension header length are put back.
    icsk->af_ops = &ipv4_mapped_specific;
    sk->backlog_rcv = tcp_v4_do_rcv;
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = usin->sin6_port;
    // A mapped address carries the IPv4 one in the last four of its sixteen bytes.
    memcpy(&sin.sin_addr, daddr.s6_addr + 12, 4);
    err = tcp_v4_connect(sk, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    if (err) {
      icsk->ext_hdr_len = exthdrlen;
      icsk->af_ops = &ipv6_specific;
      sk->backlog_rcv = tcp_v6_do_rcv;
      goto failure;
    }
    // The names are the IPv4 ones in mapped form.
    ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
    in6_addr local;
    ipv6_addr_set_v4mapped(sk->rcv_saddr, &local);
    sk_set_v6_rcv_saddr(sk, &local);
    return 0;
  }
  // A socket that carried an IPv4 connection before is native again.
  icsk->af_ops = &ipv6_specific;
  sk->backlog_rcv = tcp_v6_do_rcv;

  {
    // A bound local address wins, then an earlier source. If both are unset, the route lookup
    // chooses the source in fl6 and that becomes the socket's local address.
    in6_addr saddr = ipv6_addr_any(local6_of(sk)) ? np->saddr : *local6_of(sk);
    const bool have_saddr = !ipv6_addr_any(&saddr);
    fl6.flowi6_proto = IPPROTO_TCP;
    fl6.daddr = daddr;
    fl6.saddr = saddr;
    fl6.flowi6_oif = sk->bound_dev_if;
    fl6.flowi6_mark = sk->mark;
    fl6.uli.ports.dport = usin->sin6_port;
    fl6.uli.ports.sport = inet->inet_sport;
    fl6.flowi6_uid = sk->uid;
    in6_addr final;
    const in6_addr *final_p;
    ipv6_txoptions *opt;
    {
      rcu_read_guard rcu;
      opt = rcu_dereference(np->opt);
      // With a routing header the flow is routed to the first hop, and final_p keeps the real
      // destination. Without one final_p is null.
      final_p = fl6_update_dst(&fl6, opt, &final);
    }
    dst_entry *dst = ip6_dst_lookup_flow(n, sk, &fl6, final_p);
    if (IS_ERR(dst)) {
      err = PTR_ERR<int>(dst);
      goto failure;
    }
    if (!have_saddr) {
      saddr = fl6.saddr;
      sk_set_v6_rcv_saddr(sk, &saddr);
    }
    np->saddr = saddr;
    sk->rcv_saddr = cpu_to_be32(LOOPBACK4_IPV6);
    sk->gso_type = SKB_GSO_TCPV6;
    ip6_dst_store(sk, dst, nullptr, nullptr);
    // The length of the extension headers is kept because it comes off the room for data in each
    // segment.
    icsk->ext_hdr_len = opt ? static_cast<u16>(opt->opt_flen + opt->opt_nflen) : 0;
    tp->rx_opt.mss_clamp = TCP6_MSS_CLAMP;
    sk->dport = usin->sin6_port;

    // The state is set before the socket enters the hash tables, so a lookup that finds it sees a
    // connecting socket. From here on a failure must also go back through TCP_CLOSE.
    tcp_set_state(sk, TCP_SYN_SENT);
    tcp_death_row.sysctl_max_tw_buckets = n->ipv4.sysctl_tcp_max_tw_buckets;
    err = inet6_hash_connect(&tcp_death_row, sk);
    if (err)
      goto late_failure;
    // A random value of 0 becomes 1, so the hash is never zero here.
    sk->txhash = get_random_u32() ?: 1;
    // A socket under repair has its sequence number and timestamp offset set from outside, and
    // they must survive.
    if (likely(!tp->repair)) {
      const auto *s32 = reinterpret_cast<const __be32 *>(&np->saddr);
      const auto *d32 = reinterpret_cast<const __be32 *>(sk->v6_daddr);
      if (!tp->write_seq)
        tp->write_seq = secure_tcpv6_seq(s32, d32, inet->inet_sport, sk->dport);
      tp->tsoffset = secure_tcpv6_ts_off(n, s32, d32);
    }
    // With Fast Open the SYN may wait for the first data to be sent. The connect then ends here
    // with the result left in err, and no SYN goes out yet.
    if (tcp_fastopen_defer_connect(sk, &err))
      return err;
    if (err)
      goto late_failure;
    err = tcp_connect(sk);
    if (err)
      goto late_failure;
    return 0;
  }

late_failure:
  // Leaving SYN_SENT also undoes the hashing, which the earlier failures never reached.
  tcp_set_state(sk, TCP_CLOSE);
failure:
  // With the port cleared the socket no longer looks connected and can be tried again.
  sk->dport = 0;
  sk->route_caps = 0;
  return err;
}

// ---- The listener's request operations ------------------------------------------------------

int tcp_v6_conn_request(sock *sk, skbuff *skb) {
  // An IPv4 SYN reaching a dual-stack listener.
  if (skb->protocol == htons(ETH_P_IP))
    return tcp_v4_conn_request(sk, skb);
  if (!ipv6_unicast_destination(skb)) {
    // A SYN to a multicast address, for example, is counted and dropped. The 0 makes it a silent
    // drop, not a reset.
    tcp_listendrop(sk);
    return 0;
  }
  return tcp_conn_request(&tcp6_request_sock_ops, &tcp_request_sock_ipv6_ops, sk, skb);
}

void tcp_v6_init_req(request_sock *req, const sock *sk_listener, skbuff *skb) {
  inet_request_sock *ireq = inet_rsk(req);
  const ipv6_pinfo *np = inet6_sk(sk_listener);
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // The request is written from the listener's side: the SYN's source is the peer, its destination
  // the local address.
  memcpy(req->v6_daddr, &hdr->saddr, sizeof(req->v6_daddr));
  memcpy(req->v6_rcv_saddr, &hdr->daddr, sizeof(req->v6_rcv_saddr));
  req->daddr = req->rcv_saddr = cpu_to_be32(LOOPBACK4_IPV6);
  // The child will be bound to this interface. An unbound listener leaves it zero, except for a
  // link-local peer, which can be reached only over the link it came from.
  ireq->ir_iif = sk_listener->bound_dev_if;
  if (!sk_listener->bound_dev_if && (ipv6_addr_type(&hdr->saddr) & IPV6_ADDR_LINKLOCAL))
    ireq->ir_iif = tcp_v6_iif(skb);
  // The SYN is kept, by an extra reference, only if the child will need its options, hop limit or
  // flow label. tcp_v6_syn_recv_sock moves it to the child, or the request's destructor frees it.
  if (!TCP_SKB_CB(skb)->tcp_tw_isn &&
      (ipv6_opt_accepted(sk_listener, skb, tcp_h6(skb)) ||
       (np->rxopt & (RXOPT_RXINFO | RXOPT_RXOINFO | RXOPT_RXHLIM | RXOPT_RXOHLIM)) || np->repflow))
    ireq->pktopts = skb_get(skb);
}

namespace {

dst_entry *tcp_v6_route_req(const sock *sk, flowi *fl, const request_sock *req) {
  return inet6_csk_route_req(sk, &fl->ip6, req, IPPROTO_TCP);
}

u32 tcp_v6_init_seq(const skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  // The packet's destination is the local end, so it goes first, in the same order as in
  // tcp_v6_connect.
  return secure_tcpv6_seq(reinterpret_cast<const __be32 *>(&hdr->daddr),
                          reinterpret_cast<const __be32 *>(&hdr->saddr), tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
}

u32 tcp_v6_init_ts_off(const net *n, const skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  return secure_tcpv6_ts_off(n, reinterpret_cast<const __be32 *>(&hdr->daddr),
                             reinterpret_cast<const __be32 *>(&hdr->saddr));
}

int tcp_v6_send_synack(const sock *sk, dst_entry *dst, flowi *fl, request_sock *req, tcp_fastopen_cookie *foc,
                       enum tcp_synack_type synack_type) {
  inet_request_sock *ireq = inet_rsk(req);
  const ipv6_pinfo *np = inet6_sk(sk);
  flowi6 own;
  flowi6 *fl6 = fl ? &fl->ip6 : &own;
  if (!dst && !(dst = inet6_csk_route_req(sk, fl6, req, IPPROTO_TCP)))
    return -ENOMEM;
  skbuff *skb = tcp_make_synack(sk, dst, req, foc, synack_type);
  if (!skb)
    return -ENOMEM;
  const sock *rs = req_to_sk(req);
  // The addresses come from the request and not from the listener, which may be bound to the
  // unspecified address.
  __tcp_v6_send_check(skb, local6_of(rs), peer6_of(rs));
  fl6->daddr = *peer6_of(rs);
  // The flow label of the kept SYN is sent back when the listener asked for reflection.
  if (np->repflow && ireq->pktopts)
    fl6->flowlabel = ip6_label_of(ipv6_hdr(ireq->pktopts));
  // The listener's options may be replaced at any time, so the guard lasts until the packet has
  // been built from them.
  rcu_read_guard rcu;
  ipv6_txoptions *opt = ireq->ipv6_opt ? ireq->ipv6_opt : rcu_dereference(np->opt);
  int err = ip6_xmit(sk, skb, fl6, sk->mark, opt, np->tclass);
  // NET_XMIT_CN reports congestion, not a lost packet for certain, so it counts as sent.
  return err == NET_XMIT_CN ? 0 : err;
}

void tcp_v6_reqsk_destructor(request_sock *req) {
  inet_request_sock *ireq = inet_rsk(req);
  // Both pointers may be null, as the child may have taken the kept SYN before. Clearing them
  // keeps a second pass from freeing twice.
  kfree(ireq->ipv6_opt);
  ireq->ipv6_opt = nullptr;
  kfree_skb(ireq->pktopts);
  ireq->pktopts = nullptr;
}

}  // namespace

request_sock_ops tcp6_request_sock_ops = {
    .family = AF_INET6,
    .obj_size = sizeof(tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v6_reqsk_send_ack,
    .send_reset = tcp_v6_send_reset,
    .destructor = tcp_v6_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

const tcp_request_sock_af_ops tcp_request_sock_ipv6_ops = {
    .mss_clamp = TCP6_MSS_CLAMP,
    .init_req = tcp_v6_init_req,
    .cookie_init_seq = cookie_v6_init_sequence,
    .route_req = tcp_v6_route_req,
    .init_seq = tcp_v6_init_seq,
    .init_ts_off = tcp_v6_init_ts_off,
    .send_synack = tcp_v6_send_synack,
};

// The operations of a native connection. The 8 bytes for fragments are the size of the IPv6
// fragment header.
inet_connection_sock_af_ops ipv6_specific = {
    .queue_xmit = inet6_csk_xmit,
    .send_check = tcp_v6_send_check,
    .rebuild_header = inet6_sk_rebuild_header,
    .sk_rx_dst_set = inet6_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = sizeof(ipv6hdr),
    .net_frag_header_len = 8,
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .mtu_reduced = tcp_v6_mtu_reduced,
};

// Packets are built, checksummed and routed as IPv4, while socket options and address sizes stay
// IPv6, since the application still holds an IPv6 socket. The request entries are the IPv6 ones,
// which branch on the packet's protocol themselves.
inet_connection_sock_af_ops ipv4_mapped_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
    .ipv4_send_check = true,
    .ipv4_queue_xmit = true,
};

// ---- The child ------------------------------------------------------------------------------

sock *tcp_v6_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst, request_sock *req_unhash,
                           bool *own_req) {
  // Turns a completed handshake into a child socket. Null means none was made, and on the native
  // path the listener's drop counter is then raised. A child that lost the race for the hash table
  // is still returned, with own_req false.
  const ipv6_pinfo *np = inet6_sk(sk);
  inet_request_sock *ireq = inet_rsk(req);
  sock *newsk;

  if (skb->protocol == htons(ETH_P_IP)) {
    // An IPv4 connection of a dual-stack listener: its child keeps the
    // IPv4 tables for life.
    newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst, req_unhash, own_req);
    if (!newsk)
      return nullptr;
    ipv6_pinfo *newnp = inet6_sk(newsk);
    // The IPv6 view of the child must show the mapped form of its addresses, and its tables must
    // be IPv4 before it handles its next segment.
    newnp->saddr = sk_v6_rcv_saddr(newsk);
    inet_csk(newsk)->af_ops = &ipv4_mapped_specific;
    newsk->backlog_rcv = tcp_v4_do_rcv;
    newnp->mcast_oif = skb->skb_iif;
    newnp->mcast_hops = ip_hdr(skb)->ttl;
    newnp->rcv_flowinfo = 0;
    if (np->repflow)
      newnp->flow_label = 0;
    // The IPv4 path sized the segments with the IPv6 header's length.
    tcp_sync_mss(newsk, inet_csk(newsk)->last_pmtu);
    return newsk;
  }

  flowi6 fl6;
  ipv6_txoptions *opt;
  tcp_sock *newtp;
  ipv6_pinfo *newnp;
  if (sk_acceptq_is_full(sk))
    goto exit_overflow;
  // A route handed in and one looked up here are treated alike: this function owns the reference
  // until ip6_dst_store gives it to the child.
  if (!dst && !(dst = inet6_csk_route_req(sk, &fl6, req, IPPROTO_TCP)))
    goto exit;
  newsk = tcp_create_openreq_child(sk, req, skb);
  if (!newsk)
    goto exit_nonewsk;

  newsk->gso_type = SKB_GSO_TCPV6;
  ip6_dst_store(newsk, dst, nullptr, nullptr);
  inet6_sk_rx_dst_set(newsk, skb);
  newtp = tcp_sk(newsk);
  newnp = inet6_sk(newsk);
  sk_set_v6_daddr(newsk, peer6_of(req_to_sk(req)));
  newnp->saddr = *local6_of(req_to_sk(req));
  sk_set_v6_rcv_saddr(newsk, local6_of(req_to_sk(req)));
  newsk->bound_dev_if = ireq->ir_iif;
  // The child must not share the listener's IPv4 options, which belong to the listener.
  inet_sk(newsk)->inet_opt = nullptr;
  newnp->rxopt = np->rxopt;
  newnp->mcast_oif = tcp_v6_iif(skb);
  newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
  newnp->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
  if (np->repflow)
    newnp->flow_label = ip6_label_of(ipv6_hdr(skb));

  // The request's transmit options, else the listener's: the child's copy.
  {
    rcu_read_guard rcu;
    opt = ireq->ipv6_opt ? ireq->ipv6_opt : rcu_dereference(np->opt);
    if (opt) {
      // The child gets a copy of its own because request and listener free theirs independently.
      // If the copy fails, opt is null and the connection goes on without options, with a header
      // length of 0.
      opt = ipv6_dup_options(newsk, opt);
      newnp->opt = opt;
    }
  }
  inet_csk(newsk)->ext_hdr_len = opt ? static_cast<u16>(opt->opt_nflen + opt->opt_flen) : 0;

  tcp_child_size(sk, newsk, dst);
  newsk->daddr = newsk->rcv_saddr = inet_sk(newsk)->inet_saddr = cpu_to_be32(LOOPBACK4_IPV6);

  if (__inet_inherit_port(sk, newsk) < 0) {
    // The half-built child is torn down in the regular way, and its route goes with it. That is
    // why the jump skips dst_release.
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    goto exit;
  }
  *own_req = inet_ehash_nolisten(newsk, req_unhash ? req_to_sk(req_unhash) : nullptr);
  // Only the child that entered the table takes over what the request holds. Otherwise the request
  // keeps it for the socket that did.
  if (*own_req) {
    // The saved SYN changes owner; without the null the request would free it as well.
    newtp->saved_syn = req->saved_syn;
    req->saved_syn = nullptr;
    // The SYN the request kept becomes the child's latched options.
    if (ireq->pktopts) {
      // If the clone fails, the connection only loses these options. The request's reference is
      // dropped either way.
      newnp->pktoptions = skb_clone(ireq->pktopts, GFP_ATOMIC);
      consume_skb(ireq->pktopts);
      ireq->pktopts = nullptr;
      if (newnp->pktoptions) {
        tcp_v6_restore_cb(newnp->pktoptions);
        skb_set_owner_r(newnp->pktoptions, newsk);
      }
    }
  }
  return newsk;

exit_overflow:
exit_nonewsk:
  // Up to here no child holds the route, so the reference is released by hand.
  dst_release(dst);
exit:
  tcp_listendrop(sk);
  return nullptr;
}

// ---- The socket -------------------------------------------------------------------------------

namespace {

int tcp_v6_init_sock(sock *sk) {
  tcp_init_sock(sk);
  // Each new socket starts out native. Only a connect to a mapped address, or an IPv4 child,
  // switches the table.
  inet_csk(sk)->af_ops = &ipv6_specific;
  return 0;
}

void tcp_v6_destroy_sock(sock *sk) {
  // The TCP state is taken down first, then the IPv6 record with its options.
  tcp_v4_destroy_sock(sk);
  inet6_destroy_sock(sk);
}

}  // namespace

// Most entries are the shared TCP ones; connect, init, destroy, backlog and hashing differ for
// IPv6. Because of SLAB_DESTROY_BY_RCU a freed socket's memory may be reused while a lookup still
// looks at it, so lookups must check the addresses again after taking a reference.
proto tcpv6_prot = {
    .close = tcp_close,
    .connect = tcp_v6_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v6_init_sock,
    .destroy = tcp_v6_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .backlog_rcv = tcp_v6_do_rcv,
    .release_cb = tcp_release_cb,
    .hash = inet6_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .stream_memory_free = tcp_stream_memory_free,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = sysctl_tcp_wmem,
    .sysctl_rmem = sysctl_tcp_rmem,
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .obj_size = sizeof(tcp6_sock) > TCP6_SOCK_SIZE ? sizeof(tcp6_sock) : TCP6_SOCK_SIZE,  // 64-bit hosts need more
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp6_request_sock_ops,
    .twsk_prot = &tcp6_timewait_sock_ops,
    .h = &tcp_hashinfo,
    .name = "TCPv6",
    .diag_destroy = tcp_abort,
};

namespace {

const inet6_protocol tcpv6_protocol = {
    .early_demux = tcp_v6_early_demux,
    .early_demux_handler = tcp_v6_early_demux,
    .handler = tcp_v6_rcv,
    .err_handler = tcp_v6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

inet_protosw tcpv6_protosw = {.list = {},
                              .type = SOCK_STREAM,
                              .protocol = IPPROTO_TCP,
                              .prot = &tcpv6_prot,
                              .ops = &inet6_stream_ops,
                              .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK};

// Each namespace gets its own raw control socket, the one tcp_v6_send_response sends through.
int tcpv6_net_init(net *n) { return inet_ctl_sock_create(&n->ipv6.tcp_sk, AF_INET6, SOCK_RAW, IPPROTO_TCP, n); }

void tcpv6_net_exit(net *n) {
  sock *sk = n->ipv6.tcp_sk;
  // The pointer is cleared before the socket is released, so that new replies find null and give
  // up.
  n->ipv6.tcp_sk = nullptr;
  if (sk && sk->socket)
    sock_release(sk->socket);
}

// One pass over the shared table serves the whole batch of dying namespaces, which is cheaper than
// one pass for each.
void tcpv6_net_exit_batch(list_head *) { inet_twsk_purge(&tcp_hashinfo, AF_INET6); }

pernet_operations tcpv6_net_ops = {.list = {},
                                   .init = tcpv6_net_init,
                                   .exit = tcpv6_net_exit,
                                   .exit_batch = tcpv6_net_exit_batch,
                                   .id = nullptr,
                                   .size = 0};

}  // namespace

// Registers the receive handler, the socket type and the namespace operations. A step that fails
// undoes the earlier ones in reverse order and returns its error.
int __init tcpv6_init() {
  int ret = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
  if (ret)
    return ret;
  ret = inet6_register_protosw(&tcpv6_protosw);
  if (ret)
    goto out_protocol;
  ret = register_pernet_subsys(&tcpv6_net_ops);
  if (ret)
    goto out_protosw;
  return 0;
out_protosw:
  inet6_unregister_protosw(&tcpv6_protosw);
out_protocol:
  inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
  return ret;
}

void tcpv6_exit() {
  // The exact reverse of the registration in tcpv6_init.
  unregister_pernet_subsys(&tcpv6_net_ops);
  inet6_unregister_protosw(&tcpv6_protosw);
  inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

}  // namespace zavik
