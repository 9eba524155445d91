// The IPv4 socket level: SOL_IP options, the control messages of sends and
// receives, the router-alert list and the extended error queue (errors from
// ICMP and from local causes, read back with MSG_ERRQUEUE).
#include <net/inet_connection_sock.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/igmp.h>
#include <net/inet6_sock.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/mroute.h>
#include <net/net_namespace.h>
#include <net/nf_queue.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

// Both numbers serve the IPv6 branch of ip_cmsg_send, which takes an IPv6 packet-information
// record on an IPv4 send.
inline constexpr int SOL_IPV6 = 41, IPV6_PKTINFO = 50;
// The two low bits of the TOS byte belong to congestion notification. IP_TOS on a stream socket
// leaves them as they are.
inline constexpr u8 INET_ECN_MASK = 3;
inline constexpr u16 IPPROTO_RAW = 255;
// The timestamping flag that asks for packet information with reports.
inline constexpr u16 SOF_TIMESTAMPING_OPT_CMSG = 0x400;

// User-space layout: ip_cmsg_send overlays this on the message's data, so the field order and
// sizes must not change.
struct in6_pktinfo {
  u8 ipi6_addr[16];
  int ipi6_ifindex;
};

// The IP_RECVERR control message: the error, then the offender's address.
struct sock_ee_data_rfc4884 {
  sock_extended_err ee;
  sockaddr_in offender;
};
// Part of the user-space interface: 16 bytes of error followed by a 16-byte address.
static_assert(sizeof(sock_ee_data_rfc4884) == 32, "the IP_RECVERR message");

// Drops the packet's route (and the reference it holds, if any).
void skb_drop_route(skbuff *skb) {
  // A route marked SKB_DST_NOREF was borrowed without a count, so releasing it would drop a
  // reference the packet never took.
  if (skb->refdst && !(skb->refdst & SKB_DST_NOREF))
    dst_release(skb_dst(skb));
  // Clears the pointer and the flag together, so a second call does nothing.
  skb->refdst = 0;
}

}  // namespace

// ---- Control messages ------------------------------------------------------------------------------

int ip_cmsg_send(sock *sk, msghdr *msg, ipcm_cookie *ipc, bool allow_ipv6) {
  // Walks the control messages and stores what they ask for in ipc. When two messages set the same
  // field, the later one wins. A failure partway returns at once and leaves what earlier messages
  // stored, including any options in ipc->opt.
  net *n = sock_net(sk);
  for (cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
    // Must come before any read of the message's fields: a length that is too small or runs past
    // the control buffer ends the call.
    if (!CMSG_OK(msg, cmsg))
      return -EINVAL;
    if (allow_ipv6 && cmsg->cmsg_level == SOL_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
      if (cmsg->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo)))
        return -EINVAL;
      auto *info = static_cast<in6_pktinfo *>(CMSG_DATA(cmsg));
      static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // Only an IPv4-mapped address (::ffff:a.b.c.d) can be used here. Its first 12 bytes must
      // match, and the last 4 are the IPv4 source address.
      if (memcmp(info->ipi6_addr, mapped, sizeof(mapped)))
        return -EINVAL;
      // Index 0 means no choice of device, so an oif set earlier survives.
      if (info->ipi6_ifindex)
        ipc->oif = info->ipi6_ifindex;
      memcpy(&ipc->addr, info->ipi6_addr + 12, 4);
      continue;
    }
    if (cmsg->cmsg_level == SOL_SOCKET) {
      int err = __sock_cmsg_send(sk, msg, cmsg, &ipc->sockc);
      if (err)
        return err;
      continue;
    }
    // Messages for other levels are skipped, while an unknown type at SOL_IP fails the send.
    if (cmsg->cmsg_level != SOL_IP)
      continue;
    // Cannot wrap below zero, because CMSG_OK has already required room for the header.
    size_t datalen = cmsg->cmsg_len - sizeof(cmsghdr);
    switch (cmsg->cmsg_type) {
      case IP_RETOPTS: {
        // Option bytes beyond MAX_IPOPTLEN are cut off here, not refused.
        int len = datalen < MAX_IPOPTLEN ? static_cast<int>(datalen) : MAX_IPOPTLEN;
        int err = ip_options_get(n, &ipc->opt, static_cast<const unsigned char *>(CMSG_DATA(cmsg)), len);
        if (err)
          return err;
        break;
      }
      case IP_PKTINFO: {
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
          return -EINVAL;
        in_pktinfo info;
        // Copied to a local so the fields are read from properly aligned storage.
        memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
        if (info.ipi_ifindex)
          ipc->oif = info.ipi_ifindex;
        ipc->addr = info.ipi_spec_dst;
        break;
      }
      case IP_TTL: {
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
          return -EINVAL;
        int val;
        memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
        // Zero is refused, so a message cannot ask for the default TTL. The range also makes the
        // narrowing to u8 lossless.
        if (val < 1 || val > 255)
          return -EINVAL;
        ipc->ttl = static_cast<u8>(val);
        break;
      }
      case IP_TOS: {
        int val;
        // Accepts either an int or a single byte. The byte form matters because
        // ip_cmsg_recv_offset reports TOS as one byte, so a receiver can send the message back
        // unchanged.
        if (cmsg->cmsg_len == CMSG_LEN(sizeof(int)))
          memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
        else if (cmsg->cmsg_len == CMSG_LEN(sizeof(u8)))
          val = *static_cast<u8 *>(CMSG_DATA(cmsg));
        else
          return -EINVAL;
        if (val < 0 || val > 255)
          return -EINVAL;
        ipc->tos = static_cast<s16>(val);
        // The queueing priority follows from the TOS, so both are set together for this send.
        ipc->priority = rt_tos2priority(static_cast<u8>(val));
        break;
      }
      default:
        return -EINVAL;
    }
  }
  return 0;
}

namespace {

// Works on a copy of the record left in the packet's control block by ipv4_pktinfo_prepare or
// ip_recv_error. The header's destination is filled in here, and the packet itself is not changed.
void ip_cmsg_recv_pktinfo(msghdr *msg, skbuff *skb) {
  in_pktinfo info = *PKTINFO_SKB_CB(skb);
  info.ipi_addr = ip_hdr(skb)->daddr;
  put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

// Reports the received options turned round into the form a reply would send, which ip_cmsg_send
// accepts back as IP_RETOPTS.
void ip_cmsg_recv_retopts(net *n, msghdr *msg, skbuff *skb) {
  if (IPCB(skb)->opt.optlen == 0)
    return;
  ip_options_buf opt;
  if (__ip_options_echo(n, &opt.opt, skb, nullptr)) {
    // The options could not be echoed: the reader gets no message, but the flag says that control
    // data is missing.
    msg->msg_flags |= MSG_CTRUNC;
    return;
  }
  // Turns the options from the kernel's working form back into the form user space passes in.
  ip_options_undo(&opt.opt);
  put_cmsg(msg, SOL_IP, IP_RETOPTS, opt.opt.optlen, opt.data);
}

void ip_cmsg_recv_dstaddr(msghdr *msg, skbuff *skb) {
  // Both ports lie in the first 4 bytes of the transport header. If that header has already been
  // pulled the offset is negative, for example -8 giving an end of -4, so the length is cast to
  // keep the comparison signed.
  int end = skb_transport_offset(skb) + 4;
  __be16 ports[2];
  if (end > static_cast<int>(skb->len) || skb_copy_bits(skb, skb_transport_offset(skb), ports, 4))
    return;
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr = ip_hdr(skb)->daddr;
  // ports[0] is the sender's port and ports[1] the one the packet was addressed to. It is already
  // in network order, as sockaddr_in wants.
  sin.sin_port = ports[1];
  put_cmsg(msg, SOL_IP, IP_RECVORIGDSTADDR, sizeof(sin), &sin);
}

void ip_cmsg_recv_checksum(msghdr *msg, skbuff *skb, int tlen, int offset) {
  // skb->csum is a sum over the received data only in the CHECKSUM_COMPLETE state. In other states
  // no message is added.
  if (skb->ip_summed != CHECKSUM_COMPLETE)
    return;
  u32 csum = skb->csum;
  if (offset != 0)
    csum = csum_sub(csum, csum_partial(skb_transport_header(skb) + tlen, offset, 0));
  put_cmsg(msg, SOL_IP, IP_CHECKSUM, sizeof(u32), &csum);
}

}  // namespace

// Writes the control messages the socket has switched on, in a fixed order. flags is a local copy
// whose bits are cleared as they are served, so a socket with one early option returns without
// testing the rest. tlen and offset matter only to the checksum message.
void ip_cmsg_recv_offset(msghdr *msg, sock *sk, skbuff *skb, int tlen, int offset) {
  unsigned int flags = inet_sk(sk)->cmsg_flags;
  // Each message in turn, stopping once none asked for is left.
  auto done = [&flags](unsigned int bit) {
    flags &= ~bit;
    return flags == 0;
  };
  if (flags & IP_CMSG_PKTINFO) {
    ip_cmsg_recv_pktinfo(msg, skb);
    if (done(IP_CMSG_PKTINFO))
      return;
  }
  if (flags & IP_CMSG_TTL) {
    int ttl = ip_hdr(skb)->ttl;
    put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
    if (done(IP_CMSG_TTL))
      return;
  }
  if (flags & IP_CMSG_TOS) {
    // One byte, unlike the TTL above, which goes out as an int.
    put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
    if (done(IP_CMSG_TOS))
      return;
  }
  if (flags & IP_CMSG_RECVOPTS) {
    // The raw options sit directly behind the fixed part of the IP header, hence ip_hdr(skb) + 1.
    // A packet without options produces no message.
    if (IPCB(skb)->opt.optlen)
      put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
    if (done(IP_CMSG_RECVOPTS))
      return;
  }
  if (flags & IP_CMSG_RETOPTS) {
    ip_cmsg_recv_retopts(sock_net(sk), msg, skb);
    if (done(IP_CMSG_RETOPTS))
      return;
  }
  // No security module labels packets: IP_PASSSEC adds nothing.
  if ((flags & IP_CMSG_PASSSEC) && done(IP_CMSG_PASSSEC))
    return;
  if (flags & IP_CMSG_ORIGDSTADDR) {
    ip_cmsg_recv_dstaddr(msg, skb);
    if (done(IP_CMSG_ORIGDSTADDR))
      return;
  }
  if (flags & IP_CMSG_CHECKSUM)
    ip_cmsg_recv_checksum(msg, skb, tlen, offset);
  // A size of zero means there is no fragment size to report, so the message is left out.
  if ((flags & IP_CMSG_RECVFRAGSIZE) && IPCB(skb)->frag_max_size) {
    int val = IPCB(skb)->frag_max_size;
    put_cmsg(msg, SOL_IP, IP_RECVFRAGSIZE, sizeof(val), &val);
  }
}

// Completes the packet-information record while the route is still attached, for
// ip_cmsg_recv_pktinfo to read later. If nobody asked, or the packet has no route, the index and
// address are zeroed so no stale values remain.
void ipv4_pktinfo_prepare(const sock *sk, skbuff *skb) {
  in_pktinfo *info = PKTINFO_SKB_CB(skb);
  ipv4_route *rt = skb_rtable(skb);
  // A dual-stack socket's IPV6_RECVPKTINFO reads the same record.
  const ipv6_pinfo *np = inet6_sk(sk);
  bool wanted = (inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) || (np && (np->rxopt & RXOPT_RXINFO));
  if (wanted && rt) {
    // Loopback traffic names the device the route came in by.
    if (info->ipi_ifindex == 1)
      info->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
    info->ipi_spec_dst = fib_compute_spec_dst(skb);
  } else {
    info->ipi_ifindex = 0;
    info->ipi_spec_dst = 0;
  }
  // Must stay last: rt_iif and fib_compute_spec_dst above both need the route. After this call the
  // packet has none.
  skb_drop_route(skb);
}

// ---- Router alert -------------------------------------------------------------------------------------

namespace {

// Runs once no RCU reader can still hold the entry. It uses saved_sk because ip_ra_control has
// already set ra->sk to null, and it drops the reference taken when the entry was added.
void ip_ra_destroy_rcu(rcu_head *head) {
  ip_ra_chain *ra = container_of(head, ip_ra_chain, rcu);
  sock_put(ra->saved_sk);
  kfree(ra);
}

}  // namespace

// Adds the socket to the router-alert list or takes it off. Only raw sockets with a protocol other
// than IPPROTO_RAW qualify, and a socket can be listed once: a second request to join gets
// -EADDRINUSE.
int ip_ra_control(sock *sk, unsigned char on, void (*destructor)(sock *)) {
  if (sk->type != SOCK_RAW || sk->num == IPPROTO_RAW)
    return -EINVAL;
  // Allocated before the guard is taken, since a GFP_KERNEL allocation may sleep. A failure is
  // reported only after the list walk.
  auto *new_ra = on ? static_cast<ip_ra_chain *>(kmalloc(sizeof(ip_ra_chain), GFP_KERNEL)) : nullptr;
  bh_guard guard;  // the router-alert list
  ip_ra_chain **rap = &ip_ra_chain_head;
  // rap points at the link that leads to ra, so an entry can be unlinked without a separate
  // previous pointer. When the walk finds nothing, rap is the tail link, where the new entry goes.
  for (ip_ra_chain *ra; (ra = *rap) != nullptr; rap = &ra->next) {
    if (ra->sk != sk)
      continue;
    if (on) {
      kfree(new_ra);
      return -EADDRINUSE;
    }
    // The entry's own next pointer is left intact, so a reader standing on it can still finish its
    // walk.
    rcu_assign_pointer(*rap, ra->next);
    if (ra->destructor)
      ra->destructor(sk);
    // Readers may still hold the entry: they skip it from now on.
    ra->sk = nullptr;
    call_rcu(&ra->rcu, ip_ra_destroy_rcu);
    return 0;
  }
  // Reached when the allocation failed, and also when a socket that is not listed asks to leave,
  // because new_ra is null in both cases.
  if (!new_ra)
    return -ENOBUFS;
  new_ra->sk = sk;
  new_ra->saved_sk = sk;
  new_ra->destructor = destructor;
  new_ra->next = nullptr;
  // Publish only after every field is set: a reader may follow the link at once.
  rcu_assign_pointer(*rap, new_ra);
  // The list's own reference on the socket, given back in ip_ra_destroy_rcu.
  sock_hold(sk);
  return 0;
}

// ---- The error queue ---------------------------------------------------------------------------------

void ip_icmp_error(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload) {
  // The error needs its own control block and data pointer, so it goes on a clone and the caller
  // keeps its packet. Without memory the error is silently lost.
  skb = skb_clone(skb, GFP_ATOMIC);
  if (!skb)
    return;
  const u8 *icmph = skb_transport_header(skb);
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  serr->ee.ee_errno = static_cast<u32>(err);
  serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
  // The first two bytes of an ICMP message are its type and code.
  serr->ee.ee_type = icmph[0];
  serr->ee.ee_code = icmph[1];
  serr->ee.ee_pad = 0;
  serr->ee.ee_info = info;
  serr->ee.ee_data = 0;
  // The destination of the datagram the message quotes, after its 8 bytes.
  serr->addr_offset =
      static_cast<u16>(icmph + 8 + __builtin_offsetof(iphdr, daddr) - skb_network_header(skb));
  // Together with addr_offset this lets ip_recv_error rebuild the address the failed datagram was
  // sent to. With a 20-byte outer header the offset is 20 + 8 + 16 = 44.
  serr->port = port;
  // payload must lie within the packet's linear data, or the pull length would be meaningless.
  // Pulling up to it makes the reader see only the returned payload, without the headers.
  if (payload >= skb->data && payload <= skb_tail_pointer(skb)) {
    __skb_pull(skb, static_cast<unsigned int>(payload - skb->data));
    skb_reset_transport_header(skb);
    // On success the queue owns the clone. On failure control falls through to kfree_skb.
    if (!sock_queue_err_skb(sk, skb))
      return;
  }
  kfree_skb(skb);
}

// Queues an error raised on this host, for which no packet exists. It builds a packet holding just
// a blank IP header with the destination filled in, so ip_recv_error finds the address through
// addr_offset (here 16) as it does for ICMP errors.
void ip_local_error(sock *sk, int err, __be32 daddr, __be16 port, u32 info) {
  // Without IP_RECVERR nothing is queued. ip_icmp_error makes no such test itself.
  if (!inet_sk(sk)->recverr)
    return;
  // GFP_ATOMIC, so this does not sleep.
  skbuff *skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
  if (!skb)
    return;
  skb_put(skb, sizeof(iphdr));
  skb_reset_network_header(skb);
  iphdr *iph = ip_hdr(skb);
  memset(iph, 0, sizeof(*iph));
  iph->daddr = daddr;
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  serr->ee = {};
  serr->ee.ee_errno = static_cast<u32>(err);
  serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
  serr->ee.ee_info = info;
  serr->addr_offset = static_cast<u16>(reinterpret_cast<u8 *>(&iph->daddr) - skb_network_header(skb));
  serr->port = port;
  // Pulls everything, leaving a length of zero: the reader gets the error but no payload. The
  // header bytes stay reachable through the network header offset.
  __skb_pull(skb, static_cast<unsigned int>(skb_tail_pointer(skb) - skb->data));
  skb_reset_transport_header(skb);
  if (sock_queue_err_skb(sk, skb))
    kfree_skb(skb);
}

// Takes one entry off the error queue and returns it in three parts: payload in the buffer,
// original destination in msg_name, and the error itself as an IP_RECVERR message. It returns the
// number of payload bytes copied, which is 0 for entries from ip_local_error. An empty queue gives
// -EAGAIN without waiting.
int ip_recv_error(sock *sk, msghdr *msg, int len, int *addr_len) {
  skbuff *skb = sock_dequeue_err_skb(sk);
  if (!skb)
    return -EAGAIN;
  int copied = static_cast<int>(skb->len);
  if (copied > len) {
    // A 100-byte payload read into 60 bytes returns 60 and sets this flag. The other 40 bytes are
    // lost, because the entry has left the queue.
    msg->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
  if (err) {
    // The entry is already dequeued, so a bad user buffer costs the caller this error.
    kfree_skb(skb);
    return err;
  }
  if (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->tsflags & (SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE)))
    __sock_recv_timestamp(msg, sk, skb);
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  u8 origin = serr->ee.ee_origin;
  // Entries of other origins carry a usable address only if a port was recorded with them.
  if (msg->msg_name && (origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_LOCAL || serr->port)) {
    auto *sin = static_cast<sockaddr_in *>(msg->msg_name);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, skb_network_header(skb) + serr->addr_offset, 4);
    sin->sin_port = serr->port;
    memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    *addr_len = sizeof(*sin);
  }
  // Zeroed in full, because all 32 bytes go to user space even when no offender is filled in.
  sock_ee_data_rfc4884 errhdr = {};
  errhdr.ee = serr->ee;
  bool offender = origin == SO_EE_ORIGIN_ICMP;
  // Entries of other origins must opt in through the flag and still have a device. The
  // packet-information record is then built here from the packet, for ip_cmsg_recv to report.
  if (origin != SO_EE_ORIGIN_ICMP && origin != SO_EE_ORIGIN_LOCAL && (sk->tsflags & SOF_TIMESTAMPING_OPT_CMSG) &&
      skb->dev) {
    in_pktinfo *info = PKTINFO_SKB_CB(skb);
    info->ipi_spec_dst = ip_hdr(skb)->saddr;
    info->ipi_ifindex = skb->dev->ifindex;
    offender = true;
  }
  if (offender) {
    errhdr.offender.sin_family = AF_INET;
    // For an ICMP error this is the sender of the ICMP message, such as a router on the path, not
    // the destination reported in msg_name.
    errhdr.offender.sin_addr = ip_hdr(skb)->saddr;
    if (inet_sk(sk)->cmsg_flags)
      ip_cmsg_recv(msg, skb);
  }
  put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
  msg->msg_flags |= MSG_ERRQUEUE;
  consume_skb(skb);
  return copied;
}

// Tells whether multicast sent by this socket should also be delivered to this host. A packet with
// no socket is looped, as is one from an unexpected family, which also triggers a one-time
// warning.
bool sk_mc_loop(sock *sk) {
  if (xmit_recursion)
    return false;  // a tunnel's device transmitting through another
  if (!sk)
    return true;
  if (sk->family == AF_INET)
    return inet_sk(sk)->mc_loop;
  if (sk->family == AF_INET6)
    return inet6_sk(sk)->mc_loop;
  WARN_ON_ONCE(1);
  return true;
}

// ---- Setting options -----------------------------------------------------------------------------------

namespace {

// The names whose value is read as an integer.
bool setsockopt_needs_int(int optname) {
  switch (optname) {
    case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_ROUTER_ALERT: case IP_RECVOPTS: case IP_RETOPTS:
    case IP_PKTINFO: case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL: case IP_RECVTOS:
    case IP_FREEBIND: case IP_PASSSEC: case IP_TRANSPARENT: case IP_RECVORIGDSTADDR: case IP_MINTTL:
    case IP_NODEFRAG: case IP_CHECKSUM: case IP_BIND_ADDRESS_NO_PORT: case IP_RECVFRAGSIZE:
    case IP_MULTICAST_TTL: case IP_MULTICAST_LOOP: case IP_MULTICAST_ALL: case IP_UNICAST_IF:
      return true;
  }
  return false;
}

// bit must be a single IP_CMSG_ flag. The complement is computed as an int, so it is cast back to
// the field's 16 bits.
void set_cmsg_flag(inet_sock *inet, u16 bit, int val) {
  if (val)
    inet->cmsg_flags |= bit;
  else
    inet->cmsg_flags &= static_cast<u16>(~bit);
}

// Either capability is enough. Both are checked against the initial user namespace, so being
// privileged inside a nested one does not count.
bool net_capable_any(int cap1, int cap2) {
  return ns_capable(&init_user_ns, cap1) || ns_capable(&init_user_ns, cap2);
}

// Selects the device and source address for outgoing multicast. The value may be a bare address (4
// bytes), an ip_mreq (8) or an ip_mreqn. In-between lengths are rounded down, so 10 bytes are read
// as 8.
int set_multicast_if(sock *sk, char __user *optval, unsigned int optlen) {
  inet_sock *inet = inet_sk(sk);
  if (sk->type == SOCK_STREAM || optlen < 4)
    return -EINVAL;
  ip_mreqn mreq = {};
  unsigned long take = optlen >= sizeof(mreq) ? sizeof(mreq) : optlen >= 8 ? 8 : 4;
  // A bare address belongs in imr_address, which is not the first field. The longer forms fill the
  // structure from its start.
  void *to = take == 4 ? static_cast<void *>(&mreq.imr_address) : static_cast<void *>(&mreq);
  if (copy_from_user(to, optval, take))
    return -EFAULT;
  net *n = sock_net(sk);
  net_device *dev;
  if (!mreq.imr_ifindex) {
    // Neither index nor address given: this is the request to clear an earlier choice.
    if (!mreq.imr_address) {
      inet->mc_index = 0;
      inet->mc_addr = 0;
      return 0;
    }
    // With no index, the device is found from its address. When an index is given it decides, and
    // the address is merely stored.
    dev = __ip_dev_find(n, mreq.imr_address, true);
    if (dev)
      mreq.imr_ifindex = dev->ifindex;
  } else {
    dev = dev_get_by_index(n, mreq.imr_ifindex);
  }
  if (!dev)
    return -EADDRNOTAVAIL;
  // Only the index is kept, so the device reference goes back before the remaining checks.
  dev_put(dev);
  // A socket bound to a device may not send its multicast through another one.
  if (sk->bound_dev_if && mreq.imr_ifindex != sk->bound_dev_if)
    return -EINVAL;
  inet->mc_index = mreq.imr_ifindex;
  inet->mc_addr = mreq.imr_address;
  return 0;
}

// Replaces the socket's IP options. The new set is parsed before anything changes, so bad input
// leaves the old options in force. Runs under the socket lock taken by do_ip_setsockopt.
int set_options(sock *sk, char __user *optval, unsigned int optlen) {
  inet_sock *inet = inet_sk(sk);
  if (optlen > MAX_IPOPTLEN)
    return -EINVAL;
  ip_options_rcu *opt = nullptr;
  int err = ip_options_get_from_user(sock_net(sk), &opt, optval, static_cast<int>(optlen));
  if (err)
    return err;
  ip_options_rcu *old = inet->inet_opt;
  // A connection socket's option bytes come out of every segment's room.
  if (inet->is_icsk && sk->family == AF_INET) {
    // Swaps the old length for the new one: going from 8 to 12 bytes of options raises ext_hdr_len
    // by 4. The segment size is then worked out again from the last known path MTU.
    inet_connection_sock *icsk = inet_csk(sk);
    if (old)
      icsk->ext_hdr_len = static_cast<u16>(icsk->ext_hdr_len - old->opt.optlen);
    if (opt)
      icsk->ext_hdr_len = static_cast<u16>(icsk->ext_hdr_len + opt->opt.optlen);
    icsk->sync_mss(sk, icsk->last_pmtu);
  }
  // Readers may be using the old options under RCU, so they are freed only after a grace period.
  rcu_assign_pointer(inet->inet_opt, opt);
  if (old)
    kfree_rcu(old, rcu);
  return 0;
}

// ---- Memberships and source filters ---------------------------------------------------------

// A join with a first wanted source. A join this call made is undone when
// the source cannot be added, so a failed call leaves no membership behind.
int join_source_group(sock *sk, ip_mreqn *mreq, ip_mreq_source *mreqs, int ifindex) {
  // -EADDRINUSE means the socket is already a member, which is fine when adding a further source.
  // joined then stays false, so a later failure does not remove a membership that existed before
  // the call.
  int err = ip_mc_join_group(sk, mreq);
  if (err && err != -EADDRINUSE)
    return err;
  bool joined = err == 0;
  err = ip_mc_source(1, MCAST_INCLUDE, sk, mreqs, ifindex);
  if (err && joined)
    (void)ip_mc_leave_group(sk, mreq);
  return err;
}

// The address of a protocol-independent request, or -EADDRNOTAVAIL when it
// is not IPv4.
int group_addr(const sockaddr_storage *ss, __be32 *addr) {
  // The family is checked first, since the bytes are an IPv4 address only under AF_INET.
  if (ss->ss_family != AF_INET)
    return -EADDRNOTAVAIL;
  sockaddr_in sin;
  memcpy(&sin, ss, sizeof(sin));
  *addr = sin.sin_addr;
  return 0;
}

// Replaces the whole source list of one group, given in the IPv4-only format. The buffer is a
// temporary copy, freed on every path after the allocation.
int set_ip_msfilter(sock *sk, char __user *optval, unsigned int optlen) {
  if (optlen < IP_MSFILTER_SIZE(0))
    return -EINVAL;
  // Caps the kernel memory one call can demand.
  if (optlen > static_cast<unsigned int>(sysctl_optmem_max))
    return -ENOBUFS;
  auto *msf = static_cast<ip_msfilter *>(kmalloc(optlen, GFP_KERNEL));
  if (!msf)
    return -ENOBUFS;
  int err = 0;
  // The copy comes first because the other tests read imsf_numsrc from it. The count is then
  // limited, and finally matched to the length: 3 sources need 16 + 4 * 3 = 28 bytes. The first
  // limit is the point where 16 + 4 * n reaches 2^32.
  if (copy_from_user(msf, optval, optlen))
    err = -EFAULT;
  else if (msf->imsf_numsrc >= 0x3ffffffcu ||
           msf->imsf_numsrc > static_cast<u32>(sock_net(sk)->ipv4.sysctl_igmp_max_msf))
    err = -ENOBUFS;
  else if (16ull + 4ull * msf->imsf_numsrc > optlen)
    err = -EINVAL;
  else
    err = ip_mc_msfilter(sk, msf, 0);
  kfree(msf);
  return err;
}

// Same job as set_ip_msfilter for the protocol-independent format. Each address is converted to
// IPv4 and the result goes through the same ip_mc_msfilter.
int set_mcast_msfilter(sock *sk, char __user *optval, unsigned int optlen) {
  if (optlen < GROUP_FILTER_SIZE(0))
    return -EINVAL;
  if (optlen > static_cast<unsigned int>(sysctl_optmem_max))
    return -ENOBUFS;
  auto *gsf = static_cast<group_filter *>(kmalloc(optlen, GFP_KERNEL));
  if (!gsf)
    return -ENOBUFS;
  int err = 0;
  // Stays null if an early test fails, and kfree accepts null, so one exit serves every path.
  ip_msfilter *msf = nullptr;
  if (copy_from_user(gsf, optval, optlen)) {
    err = -EFAULT;
  } else if (gsf->gf_numsrc >= 0x1ffffffu ||
             gsf->gf_numsrc > static_cast<u32>(sock_net(sk)->ipv4.sysctl_igmp_max_msf)) {
    err = -ENOBUFS;
  } else if (140ull + 128ull * gsf->gf_numsrc > optlen) {
    err = -EINVAL;
  } else {
    unsigned int msize = IP_MSFILTER_SIZE(gsf->gf_numsrc);
    msf = static_cast<ip_msfilter *>(kmalloc(msize, GFP_KERNEL));
    if (!msf)
      err = -ENOBUFS;
    else
      err = group_addr(&gsf->gf_group, &msf->imsf_multiaddr);
    // Stops at the first address that is not IPv4. The whole filter is then refused, not applied
    // in part.
    for (u32 i = 0; !err && i < gsf->gf_numsrc; i++)
      err = group_addr(&gsf->gf_slist[i], &msf->imsf_slist[i]);
    if (!err) {
      msf->imsf_interface = 0;
      msf->imsf_fmode = gsf->gf_fmode;
      msf->imsf_numsrc = gsf->gf_numsrc;
      // The interface is passed as an index in its own argument, so imsf_interface was set to
      // zero.
      err = ip_mc_msfilter(sk, msf, static_cast<int>(gsf->gf_interface));
    }
  }
  kfree(msf);
  kfree(gsf);
  return err;
}

// Options 35-48, called with the RTNL and socket locks held.
int set_membership(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  switch (optname) {
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
      // Connection-oriented sockets cannot join or leave groups this way.
      if (inet_sk(sk)->is_icsk)
        return -EPROTO;
      if (optlen < sizeof(ip_mreq))
        return -EINVAL;
      ip_mreqn mreq = {};
      // The shorter ip_mreq covers only the two addresses, which leaves imr_ifindex at zero from
      // the initialiser.
      if (copy_from_user(&mreq, optval, optlen >= sizeof(ip_mreqn) ? sizeof(ip_mreqn) : sizeof(ip_mreq)))
        return -EFAULT;
      return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    }
    case IP_UNBLOCK_SOURCE:
    case IP_BLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP: {
      if (optlen != sizeof(ip_mreq_source))
        return -EINVAL;
      ip_mreq_source mreqs;
      if (copy_from_user(&mreqs, optval, sizeof(mreqs)))
        return -EFAULT;
      // Blocking works on an exclude list and source memberships on an include list. The first
      // argument adds (1) or removes (0) the source, so unblocking is a removal from the exclude
      // list.
      if (optname == IP_BLOCK_SOURCE)
        return ip_mc_source(1, MCAST_EXCLUDE, sk, &mreqs, 0);
      if (optname == IP_UNBLOCK_SOURCE)
        return ip_mc_source(0, MCAST_EXCLUDE, sk, &mreqs, 0);
      if (optname == IP_DROP_SOURCE_MEMBERSHIP)
        return ip_mc_source(0, MCAST_INCLUDE, sk, &mreqs, 0);
      ip_mreqn mreq = {mreqs.imr_multiaddr, mreqs.imr_interface, 0};
      return join_source_group(sk, &mreq, &mreqs, 0);
    }
    case IP_MSFILTER:
      return set_ip_msfilter(sk, optval, optlen);
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
      if (optlen < sizeof(group_req))
        return -EINVAL;
      // greq may be longer than needed in the caller's buffer, but exactly this structure is read.
      group_req greq;
      if (copy_from_user(&greq, optval, sizeof(greq)))
        return -EFAULT;
      ip_mreqn mreq = {};
      if (int err = group_addr(&greq.gr_group, &mreq.imr_multiaddr))
        return err;
      mreq.imr_ifindex = static_cast<int>(greq.gr_interface);
      return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    }
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP: {
      if (optlen != sizeof(group_source_req))
        return -EINVAL;
      // Holds two full-size socket addresses, so it is kept off the kernel stack.
      auto *greqs = static_cast<group_source_req *>(kmalloc(sizeof(group_source_req), GFP_KERNEL));
      if (!greqs)
        return -ENOBUFS;
      int err = copy_from_user(greqs, optval, sizeof(*greqs)) ? -EFAULT : 0;
      ip_mreq_source mreqs = {};
      if (!err)
        err = group_addr(&greqs->gsr_group, &mreqs.imr_multiaddr);
      if (!err)
        err = group_addr(&greqs->gsr_source, &mreqs.imr_sourceaddr);
      int ifindex = static_cast<int>(greqs->gsr_interface);
      kfree(greqs);
      if (err)
        return err;
      if (optname == MCAST_BLOCK_SOURCE)
        return ip_mc_source(1, MCAST_EXCLUDE, sk, &mreqs, ifindex);
      if (optname == MCAST_UNBLOCK_SOURCE)
        return ip_mc_source(0, MCAST_EXCLUDE, sk, &mreqs, ifindex);
      if (optname == MCAST_LEAVE_SOURCE_GROUP)
        return ip_mc_source(0, MCAST_INCLUDE, sk, &mreqs, ifindex);
      // These requests name the interface by index, so the address field stays zero.
      ip_mreqn mreq = {mreqs.imr_multiaddr, 0, ifindex};
      return join_source_group(sk, &mreq, &mreqs, ifindex);
    }
    case MCAST_MSFILTER:
      return set_mcast_msfilter(sk, optval, optlen);
    default:
      return -ENOPROTOOPT;
  }
}

// Reads the value, then hands the option to the code that fits its locking: multicast routing
// before any lock here, router alert and memberships under RTNL plus the socket lock, the rest
// under the socket lock alone.
int do_ip_setsockopt(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  int val = 0;
  if (setsockopt_needs_int(optname)) {
    if (optlen >= sizeof(int)) {
      if (copy_from_user(&val, optval, sizeof(val)))
        return -EFAULT;
    } else if (optlen >= 1) {
      // A single byte is widened without sign: 0xff becomes 255, not -1. Asking for a default with
      // -1 therefore needs a full int. With a length of 0 val stays 0, and options that must have
      // a value test optlen themselves.
      u8 ucval;
      if (copy_from_user(&ucval, optval, 1))
        return -EFAULT;
      val = ucval;
    }
  }
  if (optname >= MRT_BASE && optname <= MRT_MAX)
    return ip_mroute_setsockopt(sk, optname, optval, optlen);
  if (optname == IP_ROUTER_ALERT) {
    // RTNL is taken before the socket lock, here, for memberships and in get_msfilter. Reversing
    // the order in one place could deadlock against the others.
    rtnl_lock();
    lock_sock(sk);
    int err = ip_ra_control(sk, val ? 1 : 0, nullptr);
    release_sock(sk);
    rtnl_unlock();
    return err;
  }
  // Relies on the membership options being numbered in one run. A number in the range that
  // set_membership does not know returns -ENOPROTOOPT.
  if (optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER) {
    rtnl_lock();
    lock_sock(sk);
    int err = set_membership(sk, optname, optval, optlen);
    release_sock(sk);
    rtnl_unlock();
    return err;
  }
  int err = 0;
  lock_sock(sk);
  switch (optname) {
    case IP_OPTIONS:
      err = set_options(sk, optval, optlen);
      break;
    case IP_PKTINFO:
      set_cmsg_flag(inet, IP_CMSG_PKTINFO, val);
      break;
    case IP_RECVTTL:
      set_cmsg_flag(inet, IP_CMSG_TTL, val);
      break;
    case IP_RECVTOS:
      set_cmsg_flag(inet, IP_CMSG_TOS, val);
      break;
    case IP_RECVOPTS:
      set_cmsg_flag(inet, IP_CMSG_RECVOPTS, val);
      break;
    case IP_RETOPTS:
      set_cmsg_flag(inet, IP_CMSG_RETOPTS, val);
      break;
    case IP_PASSSEC:
      set_cmsg_flag(inet, IP_CMSG_PASSSEC, val);
      break;
    case IP_RECVORIGDSTADDR:
      set_cmsg_flag(inet, IP_CMSG_ORIGDSTADDR, val);
      break;
    case IP_CHECKSUM:
      if (val) {
        // convert_csum is a counter, so it moves only when the flag really changes. Setting the
        // option twice and clearing it once brings the count back.
        if (!(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
          inet->convert_csum++;
          inet->cmsg_flags |= IP_CMSG_CHECKSUM;
        }
      } else if (inet->cmsg_flags & IP_CMSG_CHECKSUM) {
        if (inet->convert_csum > 0)
          inet->convert_csum--;
        inet->cmsg_flags &= static_cast<u16>(~IP_CMSG_CHECKSUM);
      }
      break;
    case IP_RECVFRAGSIZE:
      if (sk->type != SOCK_RAW && sk->type != SOCK_DGRAM)
        err = -EINVAL;
      else
        set_cmsg_flag(inet, IP_CMSG_RECVFRAGSIZE, val);
      break;
    case IP_TOS:
      // On a stream socket the congestion bits are not the user's to set. With a current TOS of
      // 0x02, a request for 0xb9 becomes 0xb8 | 0x02 = 0xba.
      if (sk->type == SOCK_STREAM) {
        val &= ~INET_ECN_MASK;
        val |= inet->tos & INET_ECN_MASK;
      }
      if (inet->tos != static_cast<u8>(val)) {
        inet->tos = static_cast<u8>(val);
        sk->priority = rt_tos2priority(static_cast<u8>(val));
        // The cached route was looked up with the old TOS, so it is dropped and a new lookup can
        // use the new one.
        sk_dst_reset(sk);
      }
      break;
    case IP_TTL:
      // -1 is stored as it is and stands for the system default, which do_ip_getsockopt
      // substitutes on reading. Zero is refused.
      if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
        err = -EINVAL;
      else
        inet->uc_ttl = static_cast<s16>(val);
      break;
    case IP_HDRINCL:
      if (sk->type != SOCK_RAW)
        err = -ENOPROTOOPT;
      else
        inet->hdrincl = val ? 1 : 0;
      break;
    case IP_NODEFRAG:
      if (sk->type != SOCK_RAW)
        err = -ENOPROTOOPT;
      else
        inet->nodefrag = val ? 1 : 0;
      break;
    case IP_BIND_ADDRESS_NO_PORT:
      inet->bind_address_no_port = val ? 1 : 0;
      break;
    case IP_MTU_DISCOVER:
      if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
        err = -EINVAL;
      else
        inet->pmtudisc = static_cast<u8>(val);
      break;
    case IP_RECVERR:
      inet->recverr = val ? 1 : 0;
      // Switching the option off also discards errors that are still waiting to be read.
      if (!val)
        skb_queue_purge(&sk->error_queue);
      break;
    case IP_MULTICAST_TTL:
      if (sk->type == SOCK_STREAM || optlen < 1) {
        err = -EINVAL;
        break;
      }
      // -1 selects the multicast default of 1. Unlike the unicast TTL, 0 is accepted.
      if (val == -1)
        val = 1;
      if (val < 0 || val > 255)
        err = -EINVAL;
      else
        inet->mc_ttl = static_cast<u8>(val);
      break;
    case IP_MULTICAST_LOOP:
      if (optlen < 1)
        err = -EINVAL;
      else
        inet->mc_loop = val ? 1 : 0;
      break;
    case IP_UNICAST_IF: {
      if (optlen != sizeof(int)) {
        err = -EINVAL;
        break;
      }
      // This option carries the index in network byte order: on a little-endian machine, index 3
      // arrives as 0x03000000.
      int ifindex = static_cast<int>(be32_to_cpu(static_cast<__be32>(val)));
      if (ifindex == 0) {
        inet->uc_index = 0;
        break;
      }
      net_device *dev = dev_get_by_index(n, ifindex);
      if (!dev) {
        err = -EADDRNOTAVAIL;
        break;
      }
      // The lookup only proves that the device exists. No reference is kept, just the index.
      dev_put(dev);
      // A socket already bound to a device cannot name another for unicast, not even the same one.
      // Clearing with 0 above is still allowed.
      if (sk->bound_dev_if)
        err = -EINVAL;
      else
        inet->uc_index = ifindex;
      break;
    }
    case IP_MULTICAST_IF:
      err = set_multicast_if(sk, optval, optlen);
      break;
    case IP_MULTICAST_ALL:
      if (optlen < 1 || (val != 0 && val != 1))
        err = -EINVAL;
      else
        inet->mc_all = val ? 1 : 0;
      break;
    case IP_FREEBIND:
      if (optlen < 1)
        err = -EINVAL;
      else
        inet->freebind = val ? 1 : 0;
      break;
    case IP_IPSEC_POLICY:
    case IP_XFRM_POLICY:
      // No IPsec policies in this system.
      err = ns_capable(&init_user_ns, CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
      break;
    case IP_TRANSPARENT:
      // Privilege is needed only to switch this on. Switching it off is open to everyone.
      if (val && !net_capable_any(CAP_NET_RAW, CAP_NET_ADMIN))
        err = -EPERM;
      else if (optlen < 1)
        err = -EINVAL;
      else
        inet->transparent = val ? 1 : 0;
      break;
    case IP_MINTTL:
      if (optlen < 1 || val < 0 || val > 255)
        err = -EINVAL;
      else
        inet->min_ttl = static_cast<u8>(val);
      break;
    default:
      err = -ENOPROTOOPT;
      break;
  }
  release_sock(sk);
  return err;
}

}  // namespace

// Entry point for SOL_IP options. Those that do_ip_setsockopt does not know are offered to
// netfilter, whose answer then replaces the error.
int ip_setsockopt(sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  if (level != SOL_IP)
    return -ENOPROTOOPT;
  int err = do_ip_setsockopt(sk, optname, optval, optlen);
  // -ENOPROTOOPT can also come from options that are known here but do not apply, such as
  // IP_HDRINCL on a socket that is not raw. The listed exceptions keep that answer from being
  // passed on to netfilter.
  if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY &&
      !(optname >= MRT_BASE && optname <= MRT_MAX))
    err = nf_setsockopt(sk, AF_INET, optname, optval, optlen);
  return err;
}

// ---- Reading options ---------------------------------------------------------------------------------

namespace {

// Writes an integer answer: one byte for a short buffer and a small value,
// else up to four bytes of the value.
int put_int_answer(int val, int len, char __user *optval, int __user *optlen) {
  // A value of 64 read into a 2-byte buffer is returned as one byte with length 1, while 300 does
  // not fit a byte and is cut to the first 2 bytes of the int. A length of 0 writes back only the
  // length.
  if (len < static_cast<int>(sizeof(int)) && len > 0 && val >= 0 && val <= 255) {
    u8 ucval = static_cast<u8>(val);
    len = 1;
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &ucval, 1))
      return -EFAULT;
    return 0;
  }
  if (len > static_cast<int>(sizeof(int)))
    len = sizeof(int);
  if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, static_cast<unsigned long>(len)))
    return -EFAULT;
  return 0;
}

// Copies the options to a local buffer and converts them there, because ip_options_undo edits in
// place and the socket's own copy must keep its working form. do_ip_getsockopt holds the socket
// lock around this call.
int get_ip_options(sock *sk, int len, char __user *optval, int __user *optlen) {
  ip_options_buf buf;
  buf.opt.optlen = 0;
  // Takes the header and the option bytes that follow it in one copy.
  if (ip_options_rcu *opt = inet_sk(sk)->inet_opt)
    memcpy(&buf, &opt->opt, sizeof(ip_options) + opt->opt.optlen);
  // No options is a valid answer: the length is set to 0 and the call succeeds.
  if (buf.opt.optlen == 0) {
    int zero = 0;
    return copy_to_user(optlen, &zero, sizeof(zero)) ? -EFAULT : 0;
  }
  ip_options_undo(&buf.opt);
  if (len > buf.opt.optlen)
    len = buf.opt.optlen;
  if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, buf.data, static_cast<unsigned long>(len)))
    return -EFAULT;
  return 0;
}

// Stream sockets have no per-packet control messages, so this builds a set from the socket's own
// state. put_cmsg writes straight into the caller's buffer. It runs after the socket lock has been
// released.
int get_pktoptions(sock *sk, int len, char __user *optval, int __user *optlen) {
  if (sk->type != SOCK_STREAM)
    return -ENOPROTOOPT;
  inet_sock *inet = inet_sk(sk);
  msghdr msg = {};
  msg.msg_control = optval;
  msg.msg_controllen = static_cast<size_t>(len);
  if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
    // In order: the multicast interface index, then the local address twice, as both preferred
    // source and destination.
    in_pktinfo info = {inet->mc_index, sk->rcv_saddr, sk->rcv_saddr};
    put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
  }
  if (inet->cmsg_flags & IP_CMSG_TTL) {
    int hlim = inet->mc_ttl;
    put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
  }
  if (inet->cmsg_flags & IP_CMSG_TOS) {
    int tos = inet->rcv_tos;
    put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos);
  }
  // put_cmsg lowers msg_controllen by what it uses, so the difference is the number of bytes
  // written. With 100 offered and 68 left, the answer is 32.
  len -= static_cast<int>(msg.msg_controllen);
  return copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
}

// IP_MSFILTER and MCAST_MSFILTER: the caller's head names the group, the
// filter is written back after it.
int get_msfilter(sock *sk, int optname, int len, char __user *optval, int __user *optlen) {
  // Only the fixed head is read from the caller. The helpers get the user pointers and write the
  // filter and its length themselves, so no answer is written here.
  int err;
  rtnl_lock();
  lock_sock(sk);
  if (optname == IP_MSFILTER) {
    ip_msfilter msf;
    if (len < static_cast<int>(IP_MSFILTER_SIZE(0)))
      err = -EINVAL;
    else if (copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0)))
      err = -EFAULT;
    else
      err = ip_mc_msfget(sk, &msf, reinterpret_cast<ip_msfilter __user *>(optval), optlen);
  } else {
    group_filter gsf;
    if (len < static_cast<int>(GROUP_FILTER_SIZE(0)))
      err = -EINVAL;
    else if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
      err = -EFAULT;
    else
      err = ip_mc_gsfget(sk, &gsf, reinterpret_cast<group_filter __user *>(optval), optlen);
  }
  release_sock(sk);
  rtnl_unlock();
  return err;
}

// Most cases put their answer in val and share the exit at the end. Cases that return early must
// release the socket lock themselves.
int do_ip_getsockopt(sock *sk, int optname, char __user *optval, int __user *optlen) {
  inet_sock *inet = inet_sk(sk);
  if (optname >= MRT_BASE && optname <= MRT_MAX)
    return ip_mroute_getsockopt(sk, optname, optval, optlen);
  int len;
  if (copy_from_user(&len, optlen, sizeof(len)))
    return -EFAULT;
  // Later code casts the length to an unsigned type, where a negative value would turn into a huge
  // one.
  if (len < 0)
    return -EINVAL;
  // Handled before lock_sock because get_msfilter has to take RTNL first.
  if (optname == IP_MSFILTER || optname == MCAST_MSFILTER)
    return get_msfilter(sk, optname, len, optval, optlen);
  int val;
  lock_sock(sk);
  switch (optname) {
    case IP_OPTIONS: {
      int err = get_ip_options(sk, len, optval, optlen);
      release_sock(sk);
      return err;
    }
    case IP_PKTINFO: val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0; break;
    case IP_RECVTTL: val = (inet->cmsg_flags & IP_CMSG_TTL) != 0; break;
    case IP_RECVTOS: val = (inet->cmsg_flags & IP_CMSG_TOS) != 0; break;
    case IP_RECVOPTS: val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0; break;
    case IP_RETOPTS: val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0; break;
    case IP_PASSSEC: val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0; break;
    case IP_RECVORIGDSTADDR: val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0; break;
    case IP_CHECKSUM: val = (inet->cmsg_flags & IP_CMSG_CHECKSUM) != 0; break;
    case IP_RECVFRAGSIZE: val = (inet->cmsg_flags & IP_CMSG_RECVFRAGSIZE) != 0; break;
    case IP_TOS: val = inet->tos; break;
    case IP_TTL: val = inet->uc_ttl == -1 ? sock_net(sk)->ipv4.sysctl_ip_default_ttl : inet->uc_ttl; break;
    case IP_HDRINCL: val = inet->hdrincl; break;
    case IP_NODEFRAG: val = inet->nodefrag; break;
    case IP_BIND_ADDRESS_NO_PORT: val = inet->bind_address_no_port; break;
    case IP_MTU_DISCOVER: val = inet->pmtudisc; break;
    case IP_MTU: {
      val = 0;
      // The MTU is known only while the socket has a valid cached route. Without one val stays 0
      // and the caller gets -ENOTCONN.
      if (dst_entry *dst = sk_dst_check(sk, 0)) {
        val = static_cast<int>(dst->ops->mtu(dst));
        dst_release(dst);
      }
      if (!val) {
        release_sock(sk);
        return -ENOTCONN;
      }
      break;
    }
    case IP_RECVERR: val = inet->recverr; break;
    case IP_MULTICAST_TTL: val = inet->mc_ttl; break;
    case IP_MULTICAST_LOOP: val = inet->mc_loop; break;
    // Converted to network order, mirroring what IP_UNICAST_IF expects when it is set.
    case IP_UNICAST_IF: val = static_cast<int>(cpu_to_be32(static_cast<u32>(inet->uc_index))); break;
    case IP_MULTICAST_IF: {
      // Copied under the lock, so the user copy, which may fault and sleep, can run after it is
      // released.
      __be32 addr = inet->mc_addr;
      release_sock(sk);
      if (len > 4)
        len = 4;
      if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &addr, static_cast<unsigned long>(len)))
        return -EFAULT;
      return 0;
    }
    case IP_PKTOPTIONS: {
      release_sock(sk);
      return get_pktoptions(sk, len, optval, optlen);
    }
    case IP_FREEBIND: val = inet->freebind; break;
    case IP_TRANSPARENT: val = inet->transparent; break;
    case IP_MINTTL: val = inet->min_ttl; break;
    case IP_MULTICAST_ALL: val = inet->mc_all; break;
    default:
      release_sock(sk);
      return -ENOPROTOOPT;
  }
  // val is a private copy by now, so the answer goes to user space without the lock.
  release_sock(sk);
  return put_int_answer(val, len, optval, optlen);
}

}  // namespace

// Reads an option at SOL_IP, with the same netfilter fallback as ip_setsockopt. A wrong level
// gives -EOPNOTSUPP here, whereas the setter returns -ENOPROTOOPT.
int ip_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level != SOL_IP)
    return -EOPNOTSUPP;
  int err = do_ip_getsockopt(sk, optname, optval, optlen);
  if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS && !(optname >= MRT_BASE && optname <= MRT_MAX)) {
    // Read again because do_ip_getsockopt kept its copy to itself. netfilter updates this one, and
    // it is written back only on success.
    int len;
    if (copy_from_user(&len, optlen, sizeof(len)))
      return -EFAULT;
    err = nf_getsockopt(sk, AF_INET, optname, optval, &len);
    if (err >= 0 && copy_to_user(optlen, &len, sizeof(len)))
      err = -EFAULT;
  }
  return err;
}

}  // namespace zavik
