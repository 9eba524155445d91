// ICMP for IPv4: the receive handler with its per-type table, echo and
// timestamp replies, errors handed to raw sockets and transports, and the
// rate-limited sender every other part of IPv4 reports errors through.

#include <net/checksum.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/string.h>

namespace zavik {

// Received messages enter at icmp_rcv, which checks them, owns the buffer and picks a handler from
// icmp_pointers by type; the handler answers, discards or passes the message on, and reports only
// whether it was good. Answers leave through icmp_reply, errors raised elsewhere through
// __icmp_send. Both fill an icmp_bxm, draw on the system-wide bucket, look up a route, ask the
// per-destination limit and end in icmp_push_reply. They share the namespace's icmp_sk, whose tos,
// mark and write queue serve one message at a time, so both hold bh_guard from before the bucket
// until the message is out. Until icmp_sk_init has set that socket, they send nothing.
int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;

namespace {

// One message to send: what it answers and its header (with the
// timestamps of a timestamp reply).
struct icmp_bxm {
  skbuff *skb;
  // May be negative: when skb->data already stands 20 bytes past the IP header, an offset of -20
  // makes the quote start at that header.
  int offset;  // where the quoted data starts, relative to skb->data
  int data_len;
  struct {
    icmphdr icmph;
    __be32 times[3];
  } data;
  // Selects how much of data goes out, counted from icmph: 8 bytes for a bare header, 20 when the
  // three timestamps follow it.
  int head_len;
  // The spare bytes directly behind opt give its variable-length option data room on the stack, up
  // to the longest option list IPv4 allows.
  struct {
    ip_options_rcu opt;
    u8 data[MAX_IPOPTLEN];
  } replyopts;
};

struct icmp_control {
  // True means the message was dealt with, even if ignored; false means it was malformed or
  // unreadable. Either way icmp_rcv releases the buffer afterwards, so a handler must not free it.
  bool (*handler)(skbuff *skb);
  bool error;  // the type is an error message
};
// Declared ahead of its definition because icmp_is_error needs the table, while the table needs
// the handlers further down.
extern const icmp_control icmp_pointers[NR_ICMP_TYPES + 1];

// A type above the table counts as no error here, so a caller that wants to treat unknown types
// like errors has to test the range itself, as __icmp_send does.
bool icmp_is_error(int type) { return type <= NR_ICMP_TYPES && icmp_pointers[type].error; }

// The bucket shared by every ICMP sender of the system.
struct {
  u32 credit;
  // The jiffies value of the last refill that added credit, not of the last message sent.
  unsigned long stamp;
} icmp_global;

net *icmp_net(const skbuff *skb) { return dev_net(skb_dst(skb)->dev); }

// Types above the table, fragmentation needed and types outside the
// ratemask are never limited.
bool icmpv4_mask_allow(net *n, int type, int code) {
  // Besides exempting unknown types, this keeps the shift below within the width of an int.
  if (type > NR_ICMP_TYPES)
    return true;
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
    return true;
  // A set bit means limited. With the mask 0x1818, type 3 tests bit 0x8, which is set, and is
  // limited; an echo reply, type 0, tests bit 0x1 and goes free.
  return !((1 << type) & n->ipv4.sysctl_icmp_ratemask);
}

bool icmpv4_global_allow(net *n, int type, int code) {
  // The mask comes first, so exempt messages take no credit from the shared bucket.
  return icmpv4_mask_allow(n, type, code) || icmp_global_allow();
}

// The per-destination limit kept in the destination's peer record.
bool icmpv4_xrlim_allow(net *n, ipv4_route *rt, flowi4 *fl4, int type, int code) {
  if (icmpv4_mask_allow(n, type, code))
    return true;
  if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
    return true;
  // Looks up the peer record, creating it if needed. A record that is returned carries a
  // reference, which is put back below once the limit has been asked.
  inet_peer *peer = inet_getpeer_v4(net_ipv4_peers(n), fl4->daddr, 1);
  bool rc = inet_peer_xrlim_allow(peer, n->ipv4.sysctl_icmp_ratelimit);
  if (peer)
    inet_putpeer(peer);
  return rc;
}

// Copies quoted data from the answered packet, summing it.
int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  // ip_append_data calls this for each piece of payload it places, with offset counted from the
  // start of the quoted data. The sums gather in skb->csum, where icmp_push_reply picks them up;
  // odd tells csum_block_add that the piece starts at an odd byte, so its sum has to be shifted by
  // one byte before it is added.
  auto *param = static_cast<icmp_bxm *>(from);
  u32 csum = skb_copy_and_csum_bits(param->skb, param->offset + offset, reinterpret_cast<u8 *>(to), len, 0);
  skb->csum = csum_block_add(skb->csum, csum, odd);
  // An error travels with the connection-tracking entry of what it quotes.
  if (icmp_is_error(param->data.icmph.type) && !skb->nfct && param->skb->nfct) {
    // The word holds state bits beside the pointer, so they are masked off before the reference is
    // counted. With only state bits set there is no entry to count, yet the word is still copied.
    auto *use = reinterpret_cast<atomic_t *>(param->skb->nfct & NFCT_PTRMASK);
    if (use)
      atomic_inc(use);
    skb->nfct = param->skb->nfct;
  }
  return 0;
}

// Callers hold bh_guard and have zeroed the checksum field. The route is passed by address because
// ip_append_data gets it that way; callers then release whatever pointer is left there.
void icmp_push_reply(sock *sk, icmp_bxm *param, flowi4 *fl4, ipcm_cookie *ipc, ipv4_route **rt) {
  // The header is counted in the length and reserved at the front, to be filled in below.
  // MSG_DONTWAIT is needed because this may run in a softirq, which cannot sleep.
  if (ip_append_data(sk, fl4, icmp_glue_bits, param, param->data_len + param->head_len, param->head_len, ipc, rt,
                     MSG_DONTWAIT) < 0) {
    // The socket is shared: pieces left in its queue would end up in the next message.
    ip_flush_pending_frames(sk);
    return;
  }
  skbuff *skb = skb_peek(&sk->write_queue);
  if (!skb)
    return;
  u32 csum = 0;
  // A message may span several buffers, each with its own partial sum. The list is circular, so
  // the walk ends on reaching the queue head itself.
  for (skbuff *s = skb; s != reinterpret_cast<const skbuff *>(&sk->write_queue); s = s->next)
    csum = csum_add(csum, s->csum);
  icmphdr *icmph = icmp_hdr(skb);
  // The header goes in last, since its checksum covers all the data. The copy adds the header's
  // bytes to the sum in the same pass, with the checksum field still 0.
  csum = csum_partial_copy_nocheck(&param->data, icmph, param->head_len, csum);
  icmph->checksum = csum_fold(csum);
  skb->ip_summed = CHECKSUM_NONE;
  (void)ip_push_pending_frames(sk, fl4);
}

// Sends an echo or timestamp reply to the sender of param->skb.
void icmp_reply(icmp_bxm *param, skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  net *n = dev_net(rt->dst.dev);
  if (__ip_options_echo(n, &param->replyopts.opt.opt, skb, &IPCB(skb)->opt))
    return;
  // With bottom halves off, no softirq on this CPU can start another ICMP message on icmp_sk while
  // this one is half built.
  bh_guard bh;
  if (!icmpv4_global_allow(n, param->data.icmph.type, param->data.icmph.code))
    return;
  sock *sk = n->ipv4.icmp_sk;
  if (!sk)
    return;
  inet_sock *inet = inet_sk(sk);
  // An echo reply's header was copied from the request, checksum included; left in place, the old
  // value would be summed into the new one.
  param->data.icmph.checksum = 0;
  ipcm_cookie ipc;
  ipcm_init_sk(&ipc, inet);
  inet->tos = ip_hdr(skb)->tos;
  sk->mark = n->ipv4.sysctl_fwmark_reflect ? skb->mark : 0;
  __be32 daddr = ip_hdr(skb)->saddr;
  ipc.addr = daddr;
  __be32 saddr = fib_compute_spec_dst(skb);
  if (param->replyopts.opt.opt.optlen) {
    ipc.opt = &param->replyopts.opt;
    // With a source route the packet first goes to faddr, so the route is looked up for that
    // address, while ipc.addr keeps the final destination.
    if (ipc.opt->opt.srr)
      daddr = param->replyopts.opt.opt.faddr;
  }
  flowi4 fl4 = {};
  fl4.daddr = daddr;
  fl4.saddr = saddr;
  fl4.flowi4_mark = sk->mark;
  fl4.flowi4_tos = ip_hdr(skb)->tos & IPTOS_TOS_MASK;
  fl4.flowi4_proto = IPPROTO_ICMP;
  fl4.uli.ports.dport = htons(static_cast<u16>(param->data.icmph.type << 8 | param->data.icmph.code));
  // From here rt is the output route with a reference of its own, dropped at the end; the input
  // route read above still belongs to skb.
  rt = ip_route_output_key_hash(n, &fl4, nullptr);
  if (IS_ERR(rt))
    return;
  if (icmpv4_xrlim_allow(n, rt, &fl4, param->data.icmph.type, param->data.icmph.code))
    icmp_push_reply(sk, param, &fl4, &ipc, &rt);
  ip_rt_put(rt);
}

// ---- Receive handlers (data at the ICMP body) ------------------------------------

void icmp_socket_deliver(skbuff *skb, u32 info) {
  auto *iph = reinterpret_cast<const iphdr *>(skb->data);
  if (!pskb_may_pull(skb, iph->ihl * 4u + 8))
    return;
  // Read again because the pull may have moved the data. It guarantees the quoted IP header with
  // its options and 8 bytes beyond, enough for an error handler to read the ports.
  iph = reinterpret_cast<const iphdr *>(skb->data);
  int protocol = iph->protocol;
  raw_icmp_error(skb, protocol, info);
  const net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
  if (ipprot && ipprot->err_handler)
    ipprot->err_handler(skb, info);
}

bool icmp_unreach(skbuff *skb) {
  net *n = icmp_net(skb);
  if (!pskb_may_pull(skb, sizeof(iphdr)))
    return false;
  icmphdr *icmph = icmp_hdr(skb);
  auto *iph = reinterpret_cast<const iphdr *>(skb->data);
  if (iph->ihl < 5)
    return false;
  u32 info = 0;
  if (icmph->type == ICMP_DEST_UNREACH) {
    if (icmph->code == ICMP_FRAG_NEEDED) {
      // Mode 0 passes the reported MTU on, mode 2 swallows the message, and mode 3 passes it only
      // for protocols that validate such errors strictly. Any other mode still delivers the error,
      // but with an info of 0.
      switch (n->ipv4.sysctl_ip_no_pmtu_disc) {
        case 0:
          info = ntohs(icmph->un.frag.mtu);
          break;
        case 2:
          return true;
        case 3: {
          const net_protocol *ipprot = rcu_dereference(inet_protos[iph->protocol]);
          if (!ipprot || !ipprot->icmp_strict_tag_validation)
            return true;
          info = ntohs(icmph->un.frag.mtu);
          break;
        }
        default:
          break;
      }
    } else if (icmph->code > NR_ICMP_UNREACH) {
      return true;
    }
  } else if (icmph->type == ICMP_PARAMETERPROB) {
    // The pointer is the first byte of the word: 0x14000000 gives 20, the offset of the first byte
    // after a plain IP header.
    info = be32_to_cpu(icmph->un.gateway) >> 24;
  } else if (icmph->type == ICMP_TIME_EXCEEDED && icmph->code == ICMP_EXC_FRAGTIME) {
    return true;
  }
  // Runs only with the setting at 0: an error quoting a packet that was sent to a broadcast
  // address is then logged, at a limited rate, and goes no further.
  if (!n->ipv4.sysctl_icmp_ignore_bogus_error_responses &&
      inet_addr_type_dev_table(n, skb->dev, iph->daddr) == RTN_BROADCAST) {
    if (net_ratelimit()) {
      __be32 saddr = ip_hdr(skb)->saddr, daddr = iph->daddr;
      pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n", &saddr,
              icmph->type, icmph->code, &daddr, skb->dev ? skb->dev->name : "");
    }
    return true;
  }
  icmp_socket_deliver(skb, info);
  return true;
}

bool icmp_redirect(skbuff *skb) {
  if (skb->len < sizeof(iphdr) || !pskb_may_pull(skb, sizeof(iphdr)))
    return false;
  // The gateway is handed on in network byte order, unlike the MTU, which icmp_unreach converts.
  icmp_socket_deliver(skb, icmp_hdr(skb)->un.gateway);
  return true;
}

bool icmp_echo(skbuff *skb) {
  net *n = icmp_net(skb);
  if (!n->ipv4.sysctl_icmp_echo_ignore_all) {
    icmp_bxm param = {};
    param.data.icmph = *icmp_hdr(skb);
    param.data.icmph.type = ICMP_ECHOREPLY;
    param.skb = skb;
    param.offset = 0;
    // The body is sent back whole; the identifier and sequence number are part of the header
    // copied above.
    param.data_len = static_cast<int>(skb->len);
    param.head_len = sizeof(icmphdr);
    icmp_reply(&param, skb);
  }
  return true;
}

bool icmp_timestamp(skbuff *skb) {
  if (skb->len < 4)
    return false;
  icmp_bxm param = {};
  // Receive and transmit time are the same reading, as the reply is built at once. The first slot
  // takes the sender's own time from the request body.
  param.data.times[1] = inet_current_timestamp();
  param.data.times[2] = param.data.times[1];
  if (skb_copy_bits(skb, 0, &param.data.times[0], 4))
    return false;
  param.data.icmph = *icmp_hdr(skb);
  param.data.icmph.type = ICMP_TIMESTAMPREPLY;
  param.data.icmph.code = 0;
  param.skb = skb;
  param.offset = 0;
  param.data_len = 0;
  param.head_len = sizeof(icmphdr) + 12;
  icmp_reply(&param, skb);
  return true;
}

bool icmp_discard(skbuff *) { return true; }

bool icmp_ping_rcv(skbuff *skb) { return ping_rcv(skb); }

// Indexed by message type, so the order of the rows matters and an index must be at most
// NR_ICMP_TYPES. The error flag also steers the senders: it decides which messages may not be
// answered with an error.
constexpr icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {icmp_ping_rcv, false},   // 0 echo reply
    {icmp_discard, true},     // 1
    {icmp_discard, true},     // 2
    {icmp_unreach, true},     // 3 destination unreachable
    {icmp_unreach, true},     // 4 source quench
    {icmp_redirect, true},    // 5 redirect
    {icmp_discard, true},     // 6
    {icmp_discard, true},     // 7
    {icmp_echo, false},       // 8 echo request
    {icmp_discard, true},     // 9
    {icmp_discard, true},     // 10
    {icmp_unreach, true},     // 11 time exceeded
    {icmp_unreach, true},     // 12 parameter problem
    {icmp_timestamp, false},  // 13 timestamp request
    {icmp_discard, false},    // 14 timestamp reply
    {icmp_discard, false},    // 15
    {icmp_discard, false},    // 16
    {icmp_discard, false},    // 17 address mask request
    {icmp_discard, false},    // 18 address mask reply
};

}  // namespace

// ---- Rate limit -------------------------------------------------------------------

bool icmp_global_allow() {
  // An empty bucket refills no sooner than two ticks on: refuse early.
  if (!icmp_global.credit && jiffies - icmp_global.stamp < 2)
    return false;
  bh_guard bh;
  u32 incr = 0;
  unsigned long now = jiffies;
  unsigned long delta = now - icmp_global.stamp;
  // The cap keeps the product below small after a long idle time; the burst limit would cut the
  // credit anyway.
  if (delta > 100)
    delta = 100;
  if (delta >= 2) {
    // At 1000 messages a second, 2 ticks add 20. At 20 a second, 2 ticks give 0, so the stamp
    // stays put and the time keeps adding up until 5 ticks yield 1.
    incr = static_cast<u32>(sysctl_icmp_msgs_per_sec) * static_cast<u32>(delta) / 100;
    if (incr)
      icmp_global.stamp = now;
  }
  u32 credit = icmp_global.credit + incr;
  if (credit > static_cast<u32>(sysctl_icmp_msgs_burst))
    credit = static_cast<u32>(sysctl_icmp_msgs_burst);
  if (!credit) {
    icmp_global.credit = 0;
    return false;
  }
  // A message costs 0, 1 or 2, one on average, so the remaining credit cannot be worked out by
  // counting replies. A cost at or above the credit empties the bucket rather than wrapping below
  // 0.
  u32 cost = prandom_u32() % 3;
  credit -= cost < credit ? cost : credit;
  icmp_global.credit = credit;
  return true;
}

void icmp_out_count(net *, unsigned char) {}

// ---- Sending errors -----------------------------------------------------------------

void __icmp_send(skbuff *skb_in, int type, int code, __be32 info, const ip_options *opt) {
  ipv4_route *rt = skb_rtable(skb_in);
  if (!rt || !rt->dst.dev)
    return;
  net *n = dev_net(rt->dst.dev);
  // The header must lie within the buffer.
  const iphdr *iph = ip_hdr(skb_in);
  // Checked before any header field is read, since callers may pass a packet at various stages of
  // processing.
  if (reinterpret_cast<const u8 *>(iph) < skb_in->head ||
      reinterpret_cast<const u8 *>(iph) + sizeof(*iph) > skb_tail_pointer(skb_in))
    return;
  // Only about unicast first fragments addressed to this host.
  if (skb_in->pkt_type != PACKET_HOST)
    return;
  if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
    return;
  if (iph->frag_off & htons(IP_OFFSET))
    return;
  // Never an error about an ICMP error (or an unknown ICMP type).
  if (icmp_is_error(type) && iph->protocol == IPPROTO_ICMP) {
    u8 inner;
    if (skb_copy_bits(skb_in, skb_network_offset(skb_in) + iph->ihl * 4, &inner, 1))
      return;
    // Unknown types need the explicit range test, which also keeps the table index in bounds.
    if (inner > NR_ICMP_TYPES || icmp_pointers[inner].error)
      return;
  }

  bh_guard bh;
  // Asked before the route lookup, so a flood of errors is turned away cheaply. Packets that came
  // in over loopback skip the bucket.
  if (!(skb_in->dev && (skb_in->dev->flags & IFF_LOOPBACK)) && !icmpv4_global_allow(n, type, code))
    return;
  sock *sk = n->ipv4.icmp_sk;
  if (!sk)
    return;

  // Zero leaves the source to the route lookup. A packet for this host is answered from the
  // address it was sent to; a forwarded one, if the setting asks for it, from an address of the
  // interface it arrived on.
  __be32 saddr = 0;
  if (rt->rt_flags & RTCF_LOCAL) {
    saddr = iph->daddr;
  } else if (rt->rt_is_input && n->ipv4.sysctl_icmp_errors_use_inbound_ifaddr) {
    rcu_read_guard rcu;
    net_device *dev = dev_get_by_index_rcu(n, rt->rt_iif ? rt->rt_iif : skb_in->skb_iif);
    if (dev)
      saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
  }
  // Errors keep the packet's TOS bits and set the top two: 0x08 becomes 0xC8.
  u8 tos = icmp_is_error(type) ? static_cast<u8>((iph->tos & IPTOS_TOS_MASK) | 0xC0) : iph->tos;
  u32 mark = n->ipv4.sysctl_fwmark_reflect ? skb_in->mark : 0;

  icmp_bxm param = {};
  if (__ip_options_echo(n, &param.replyopts.opt.opt, skb_in, opt))
    return;
  param.data.icmph.type = static_cast<u8>(type);
  param.data.icmph.code = static_cast<u8>(code);
  param.data.icmph.un.gateway = info;
  param.data.icmph.checksum = 0;
  param.skb = skb_in;
  param.offset = skb_network_offset(skb_in);
  inet_sk(sk)->tos = tos;
  sk->mark = mark;
  ipcm_cookie ipc;
  ipcm_init_sk(&ipc, inet_sk(sk));
  ipc.addr = iph->saddr;
  ipc.opt = &param.replyopts.opt;

  flowi4 fl4 = {};
  fl4.daddr = param.replyopts.opt.opt.srr ? param.replyopts.opt.opt.faddr : iph->saddr;
  fl4.saddr = saddr;
  fl4.flowi4_mark = mark;
  fl4.flowi4_tos = tos & IPTOS_TOS_MASK;
  fl4.flowi4_proto = IPPROTO_ICMP;
  // Type and code stand where a port would, so the lookup can tell messages apart: type 3, code 4
  // gives 0x0304.
  fl4.uli.ports.dport = htons(static_cast<u16>(type << 8 | code));
  ipv4_route *out = ip_route_output_key_hash(n, &fl4, skb_in);
  if (IS_ERR(out))
    return;
  if (icmpv4_xrlim_allow(n, out, &fl4, type, code)) {
    // The error, with what it quotes, never exceeds 576 bytes.
    int room = static_cast<int>(out->dst.ops->mtu(&out->dst));
    if (room > 576)
      room = 576;
    // With an MTU of 1500 and no options, room is 576 - 20 - 8 = 548 bytes of quoted packet.
    room -= static_cast<int>(sizeof(iphdr)) + param.replyopts.opt.opt.optlen + static_cast<int>(sizeof(icmphdr));
    param.data_len = static_cast<int>(skb_in->len) - param.offset;
    if (param.data_len > room)
      param.data_len = room;
    param.head_len = sizeof(icmphdr);
    // Negative when the MTU cannot even hold the headers and options; nothing is sent then.
    if (param.data_len >= 0)
      icmp_push_reply(sk, &param, &fl4, &ipc, &out);
  }
  ip_rt_put(out);
}

void icmp_send(skbuff *skb_in, int type, int code, __be32 info) {
  __icmp_send(skb_in, type, code, info, &IPCB(skb_in)->opt);
}

// ---- Receive -------------------------------------------------------------------------

int icmp_rcv(skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  net *n = dev_net(rt->dst.dev);
  if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL) {
    // verified by the device, or sent by this host with the sum still open
  } else if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(skb->csum)) {
    skb->ip_summed = CHECKSUM_UNNECESSARY;
  } else {
    // ICMP has no pseudo-header: the sum starts from nothing.
    skb->csum = 0;
    if (__skb_checksum_complete(skb)) {
      kfree_skb(skb);
      return 1;
    }
  }
  // Moves skb->data to the body, where the handlers expect it, and rejects messages shorter than a
  // header. The header is looked up only afterwards, as the pull may move the buffer.
  if (!pskb_pull(skb, sizeof(icmphdr))) {
    kfree_skb(skb);
    return 1;
  }
  const icmphdr *icmph = icmp_hdr(skb);
  if (icmph->type > NR_ICMP_TYPES) {
    kfree_skb(skb);
    return 1;
  }
  // For broadcast and multicast, echo and timestamp requests pass only if the setting allows them,
  // and address mask messages always do; everything else is dropped, errors included.
  if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
    bool echo = icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP;
    bool ok = echo ? !n->ipv4.sysctl_icmp_echo_ignore_broadcasts
                   : icmph->type == ICMP_ADDRESS || icmph->type == ICMP_ADDRESSREPLY;
    if (!ok) {
      kfree_skb(skb);
      return 1;
    }
  }
  if (icmp_pointers[icmph->type].handler(skb)) {
    consume_skb(skb);
    return 0;
  }
  kfree_skb(skb);
  return 1;
}

void icmp_err(skbuff *skb, u32 info) {
  // skb->data is at the quoted IP header while icmp_hdr is still the received error's own header.
  // icmp_socket_deliver has already made the quoted header and 8 bytes after it readable.
  auto *iph = reinterpret_cast<const iphdr *>(skb->data);
  int offset = iph->ihl << 2;
  auto *quoted = reinterpret_cast<const icmphdr *>(skb->data + offset);
  int type = icmp_hdr(skb)->type;
  int code = icmp_hdr(skb)->code;
  net *n = dev_net(skb->dev);
  // Errors about our requests belong to the ping socket that sent them.
  if (quoted->type != ICMP_ECHOREPLY) {
    ping_err(skb, offset, info);
    return;
  }
  // What was quoted is an echo reply, for which no ping socket is waiting, so only the routing
  // layer learns of a new MTU or gateway.
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
    ipv4_update_pmtu(skb, n, info, 0, 0, IPPROTO_ICMP, 0);
  else if (type == ICMP_REDIRECT)
    ipv4_redirect(skb, n, 0, 0, IPPROTO_ICMP, 0);
}


// ---- Namespaces -----------------------------------------------------------------------

namespace {

int icmp_sk_init(net *n) {
  sock *sk = nullptr;
  int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, n);
  if (err < 0)
    return err;
  // Room for two 64 KiB replies in flight.
  sk->sndbuf = 131840;
  sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
  // Messages go out without the don't-fragment bit, so a large echo reply can be fragmented on its
  // way.
  inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
  n->ipv4.icmp_sk = sk;
  n->ipv4.sysctl_icmp_echo_ignore_all = 0;
  n->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
  n->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
  n->ipv4.sysctl_icmp_ratelimit = 1 * HZ;
  // Bits 3, 4, 11 and 12: unreachable, source quench, time exceeded and parameter problem are
  // limited, while echo and timestamp replies are not.
  n->ipv4.sysctl_icmp_ratemask = 0x1818;
  n->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
  return 0;
}

void icmp_sk_exit(net *n) {
  sock *sk = n->ipv4.icmp_sk;
  // Cleared before the release, so that a sender finds null and gives up rather than using a
  // socket that is going away.
  n->ipv4.icmp_sk = nullptr;
  if (sk && sk->socket)
    sock_release(sk->socket);
}

pernet_operations icmp_sk_ops = {
    .list = {}, .init = icmp_sk_init, .exit = icmp_sk_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

// Registration runs icmp_sk_init for the namespaces that exist already and for each one created
// later.
int icmp_init() { return register_pernet_subsys(&icmp_sk_ops); }

}  // namespace zavik
