// UDP over IPv6 on the shared UDP tables and socket code of net/ipv4: the
// (address, port) hash of IPv6 addresses, the lookup with its scores and
// reuse groups, unicast and multicast receive with early demultiplexing and
// the encapsulation hook, ICMPv6 errors, the send path with its fallback to
// IPv4 for mapped peers, corked datagrams, receive, the options, the
// protocol record and /proc/net/udp6.
#include <net/addrconf.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/ip6_datagram.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/udplite.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/init.h>
#include <zavik/jhash.h>
#include <zavik/netdevice.h>
#include <zavik/proc_fs.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/smp.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include "../ipv4/udp_recv.h"
#include "../ipv4/udp_send.h"

namespace zavik {

namespace {

constexpr int SIN6_LEN_RFC2133 = 24;
// Leaves room for the 8-byte UDP header, so that adding it to the length in udpv6_sendmsg stays
// within an int: 2147483639 + 8 is exactly 2147483647.
constexpr size_t UDP_MAX_LEN6 = 0x7fffffff - sizeof(udphdr);

// Set for good by the first socket that asks for encapsulation.
bool udpv6_encap_needed;

bool is_udplite(const sock *sk) { return udp_sk(sk)->pcflag & UDPLITE_BIT; }

// The secondary table links sockets through udp_portaddr_node, not through the node used by the
// primary table, so its entries need this step back to the socket.
sock *portaddr_sk(hlist_node *node) { return &container_of(node, udp_sock, udp_portaddr_node)->inet.sk; }

// Primary table: chosen by port and namespace alone, so sockets on one port share a chain whatever
// their address. With a mask of 255 and a mix of 0, port 5353 falls in slot 233.
udp_hslot *hashslot(struct udp_table *t, const net *n, unsigned int num) {
  return &t->hash[(num + net_hash_mix(n)) & t->mask];
}
// Secondary table: the hash comes from udp6_portaddr_hash, which covers address and port. The
// namespace is already mixed in there.
udp_hslot *hashslot2(struct udp_table *t, u32 hash) { return &t->hash2[hash & t->mask]; }

// The reuse-group hash of a flow, from two secrets drawn on first use.
u32 udp6_ehashfn(const net *n, const in6_addr *laddr, u16 lport, const in6_addr *faddr, __be16 fport) {
  static u32 udp6_ehash_secret, udp_ipv6_hash_secret;
  static bool drawn;
  if (!drawn) {
    udp6_ehash_secret = get_random_u32();
    udp_ipv6_hash_secret = get_random_u32();
    drawn = true;
  }
  // The remote address goes in whole, its first two words folded together, while the local one
  // adds only its last word. One flow therefore gives one hash and stays with one member of a
  // reuse group.
  u32 fhash = jhash_3words(ipv6_addr_word(faddr, 0) ^ ipv6_addr_word(faddr, 1), ipv6_addr_word(faddr, 2),
                           ipv6_addr_word(faddr, 3), udp_ipv6_hash_secret);
  // The local port is in host order and fills the upper half; the remote port goes in as it stands
  // on the wire. Local port 53 with remote bits 0x1234 gives 0x00351234.
  return jhash_3words(ipv6_addr_word(laddr, 3), fhash, static_cast<u32>(lport) << 16 | fport,
                      udp6_ehash_secret + net_hash_mix(n));
}

// Returns -1 for a socket that must not get the datagram, else one point for each of remote port,
// local address, remote address, device and CPU that the socket fixes and the packet meets. A
// plain wildcard socket scores 0, one bound to an address and connected scores 3, and 5 is the
// highest.
int compute_score(sock *sk, const net *n, const in6_addr *saddr, __be16 sport, const in6_addr *daddr, u16 hnum,
                  int dif, int sdif) {
  if (sock_net(sk) != n || udp_sk(sk)->udp_port_hash != hnum || sk->family != AF_INET6)
    return -1;
  int score = 0;
  if (sk->dport) {
    if (sk->dport != sport)
      return -1;
    score++;
  }
  in6_addr a = sk_v6_rcv_saddr(sk);
  if (!ipv6_addr_any(&a)) {
    if (!ipv6_addr_equal(&a, daddr))
      return -1;
    score++;
  }
  a = sk_v6_daddr(sk);
  if (!ipv6_addr_any(&a)) {
    if (!ipv6_addr_equal(&a, saddr))
      return -1;
    score++;
  }
  // Either interface index will do: dif is the one the packet came in on, sdif a second one the
  // caller may give. The callers here pass 0 for sdif, which cannot equal a nonzero binding.
  if (sk->bound_dev_if) {
    if (sk->bound_dev_if != dif && sk->bound_dev_if != sdif)
      return -1;
    score++;
  }
  // A preference only: a socket tied to another CPU loses the point but stays eligible.
  if (sk->incoming_cpu == static_cast<int>(smp_processor_id()))
    score++;
  return score;
}

// The best socket of one slot, shared among a reuse group's equals by the
// flow hash.
struct slot_scan {
  const net *n;
  const in6_addr *saddr;
  __be16 sport;
  const in6_addr *daddr;
  u16 hnum;
  int dif, sdif;
  skbuff *skb;

  // The running best. It carries over from one chain to the next when __udp6_lib_lookup walks
  // several with the same scan; badness starts at -1, so a score of 0 already wins.
  sock *result = nullptr;
  int badness = -1;
  bool reuseport = false;
  int matches = 0;
  u32 hash = 0;

  // True when a reuse group chose: the result is final.
  bool consider(sock *sk) {
    int score = compute_score(sk, n, saddr, sport, daddr, hnum, dif, sdif);
    // Strictly greater, so among equal sockets outside a reuse group the first in the chain is
    // kept.
    if (score > badness) {
      reuseport = sk->reuseport;
      if (reuseport) {
        hash = udp6_ehashfn(n, daddr, hnum, saddr, sport);
        sock *chosen = reuseport_select_sock(sk, hash, skb, sizeof(udphdr));
        // A group that names a member ends the walk at once, and later sockets are not scored.
        // Without a choice, sk itself stands and equals are drawn from below.
        if (chosen) {
          result = chosen;
          return true;
        }
        matches = 1;
      }
      result = sk;
      badness = score;
    } else if (score == badness && reuseport && score >= 0) {
      matches++;
      // Replaces the result with chance 1/matches, so each equal is about as likely to be kept.
      // For the second match, hash 0x40000000 doubles to 0x80000000, whose upper 32 bits are 0,
      // and sk takes over; 0x90000000 doubles to 0x120000000, whose upper bits are 1, and the
      // earlier socket stays.
      if ((static_cast<u64>(hash) * static_cast<u32>(matches) >> 32) == 0)
        result = sk;
      // Steps the hash on so that the next equal gets a fresh draw, while the whole sequence still
      // depends only on the flow.
      hash = hash * 1664525 + 1013904223;
    }
    return false;
  }
  sock *primary(udp_hslot *slot) {
    sock *sk;
    hlist_for_each_entry(sk, &slot->head, node) {
      if (consider(sk))
        break;
    }
    return result;
  }
  sock *secondary(udp_hslot *slot2) {
    for (hlist_node *p = slot2->head.first; p; p = p->next)
      if (consider(portaddr_sk(p)))
        break;
    return result;
  }
};

}  // namespace

// The port is XORed in last, so the hash for port 0 can be stored and completed later: 0xabcd for
// port 0 becomes 0xabf8 for port 53. A mapped address is hashed by its IPv4 word alone. Different
// addresses may share a value, so users of the chain must still compare addresses.
u32 udp6_portaddr_hash(const net *n, const in6_addr *addr, unsigned int port) {
  u32 mix = net_hash_mix(n);
  u32 hash;
  if (ipv6_addr_any(addr)) {
    hash = jhash_1word(0, mix);
  } else if (ipv6_addr_v4mapped(addr)) {
    hash = jhash_1word(ipv6_addr_v4(addr), mix);
  } else {
    u32 w[4];
    for (int i = 0; i < 4; i++)
      w[i] = ipv6_addr_word(addr, i);
    hash = jhash2(w, 4, mix);
  }
  return hash ^ port;
}

// ---- Binding -------------------------------------------------------------------------------------

int udp_v6_get_port(sock *sk, unsigned short snum) {
  const net *n = sock_net(sk);
  in6_addr any = {};
  // Two hashes are prepared for udp_lib_get_port: the wildcard address with the wanted port, and
  // the socket's own address with port 0, since the final port may not be known yet when snum is
  // 0.
  unsigned int hash2_nulladdr = udp6_portaddr_hash(n, &any, snum);
  in6_addr bound = sk_v6_rcv_saddr(sk);
  udp_sk(sk)->udp_portaddr_hash = static_cast<u16>(udp6_portaddr_hash(n, &bound, 0));
  return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

// Needed when the bound address changes after the port was taken: the socket must move to the
// secondary chain of its new address, or lookups through that table would miss it. The port is
// known by now and goes into the hash.
void udp_v6_rehash(sock *sk) {
  in6_addr bound = sk_v6_rcv_saddr(sk);
  udp_lib_rehash(sk, static_cast<u16>(udp6_portaddr_hash(sock_net(sk), &bound, inet_num(sk))));
}

// ---- Lookup --------------------------------------------------------------------------------------------

sock *__udp6_lib_lookup(net *n, const in6_addr *saddr, __be16 sport, const in6_addr *daddr, __be16 dport, int dif,
                        int sdif, struct udp_table *table, skbuff *skb) {
  u16 hnum = ntohs(dport);
  udp_hslot *slot = hashslot(table, n, hnum);
  rcu_read_guard rcu;
  slot_scan scan{n, saddr, sport, daddr, hnum, dif, sdif, skb};
  sock *result;
  // A short primary chain is simply walked. Only past the limit is the secondary table considered,
  // and then the shorter chain is taken. With 40 sockets on the port's chain and 3 on the
  // address's, the 3 are scanned.
  if (slot->count > UDP_HSLOT_SCAN_LIMIT) {
    udp_hslot *slot2 = hashslot2(table, udp6_portaddr_hash(n, daddr, hnum));
    if (slot->count <= slot2->count)
      return scan.primary(slot);
    result = scan.secondary(slot2);
    // Sockets bound to no address are filed under the wildcard's hash, so a miss on the exact
    // address needs this second chain. A hit above returns without looking at wildcard sockets.
    if (!result) {
      in6_addr any = {};
      udp_hslot *any2 = hashslot2(table, udp6_portaddr_hash(n, &any, hnum));
      // Both hashes led to the same chain, whose sockets have all been scored already without a
      // match.
      if (any2 == slot2)
        return nullptr;
      // The primary chain holds the exact and the wildcard sockets alike, so it can replace the
      // wildcard chain whenever it is no longer.
      if (slot->count <= any2->count)
        return scan.primary(slot);
      result = scan.secondary(any2);
    }
    return result;
  }
  return scan.primary(slot);
}

// Takes the ports from the caller and the addresses from the packet's IPv6 header, which must
// therefore be set.
sock *udp6_lib_lookup_skb(skbuff *skb, __be16 sport, __be16 dport) {
  const ipv6hdr *iph = ipv6_hdr(skb);
  return __udp6_lib_lookup(dev_net(skb->dev), &iph->saddr, sport, &iph->daddr, dport, inet6_iif(skb), 0,
                           &udp_table, skb);
}

// ---- Receive -------------------------------------------------------------------------------------------------

void udpv6_encap_enable() { udpv6_encap_needed = true; }

namespace {

// Unlike compute_score this is a plain yes or no, since each matching socket gets a copy. Unset
// fields on the socket match anything; the group and source filter of inet6_mc_check has the last
// word.
bool udp_v6_is_mcast_sock(const net *n, sock *sk, __be16 loc_port, const in6_addr *loc_addr, __be16 rmt_port,
                          const in6_addr *rmt_addr, int dif, unsigned short hnum) {
  (void)loc_port;
  if (sock_net(sk) != n || udp_sk(sk)->udp_port_hash != hnum || sk->family != AF_INET6 ||
      (sk->dport && sk->dport != rmt_port) || (sk->bound_dev_if && sk->bound_dev_if != dif))
    return false;
  in6_addr a = sk_v6_daddr(sk);
  if (!ipv6_addr_any(&a) && !ipv6_addr_equal(&a, rmt_addr))
    return false;
  a = sk_v6_rcv_saddr(sk);
  if (!ipv6_addr_any(&a) && !ipv6_addr_equal(&a, loc_addr))
    return false;
  return inet6_mc_check(sk, loc_addr, rmt_addr);
}

// How IPv6 receives a datagram, for the steps of net/ipv4/udp_recv.h.
struct udp6_rx {
  ipv6_pinfo *np;  // the reading socket's, for tell()
  using addr = const in6_addr *;
  static constexpr int dropped = -1;
  static bool encap_needed() { return udpv6_encap_needed; }
  static void arrive(skbuff *) {}
  static void pktinfo(sock *, skbuff *) {}
  static bool connected(const sock *sk) {
    in6_addr peer = sk_v6_daddr(sk);
    return !ipv6_addr_any(&peer);
  }
  // The pseudo-header sum over the packet's current length, for turning a verified checksum into
  // one over the whole packet.
  static u32 convert_sum(const skbuff *skb) {
    const ipv6hdr *iph = ipv6_hdr(skb);
    return csum_ipv6_partial(&iph->saddr, &iph->daddr, skb->len, IPPROTO_UDP);
  }
  // IPv6's protocol handlers name the next header to hand the packet on to.
  static int resubmit(int proto) { return proto; }
  static int queue(sock *sk, skbuff *skb) { return udpv6_queue_rcv_skb(sk, skb); }
  static int iif(const skbuff *skb) { return inet6_iif(skb); }
  // A datagram without a sum only reaches sockets that take such.
  static bool mcast_match(net *n, sock *sk, const udphdr *uh, const in6_addr *daddr, const in6_addr *saddr, int dif,
                          u16 hnum) {
    return udp_v6_is_mcast_sock(n, sk, uh->dest, daddr, uh->source, saddr, dif, hnum) &&
           (uh->check || udp_sk(sk)->no_check6_rx);
  }
  static u32 portaddr_hash(const net *n, const in6_addr *a, u16 hnum) { return udp6_portaddr_hash(n, a, hnum); }
  static u32 portaddr_hash_any(const net *n, u16 hnum) {
    in6_addr any = {};
    return udp6_portaddr_hash(n, &any, hnum);
  }
  // Only a UDP-Lite socket can see partial coverage; for others the control block's flag is not
  // consulted.
  static bool partial_cov(const sock *sk, const skbuff *skb) { return is_udplite(sk) && UDP_SKB_CB(skb)->partial_cov; }
  // An IPv4 datagram (to a dual-stack socket) names its sender as a mapped
  // address and carries IPv4's ancillary data.
  void tell(msghdr *msg, sock *sk, skbuff *skb, int off, int *addr_len) const {
    bool is_udp4 = skb->protocol == htons(ETH_P_IP);
    if (msg->msg_name) {
      // Cleared first because the whole structure is copied out: flow information, and the scope
      // of a sender that needs none, reach the reader as zero.
      sockaddr_in6 sin6 = {};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = udp_hdr(skb)->source;
      in6_addr a;
      if (is_udp4) {
        ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &a);
      } else {
        a = ipv6_hdr(skb)->saddr;
        // Such an address, a link-local one for example, means something only together with its
        // interface, so the receiving interface is returned as the scope. A reply to this name can
        // then find its way.
        if (__ipv6_addr_needs_scope_id(ipv6_addr_type(&a)))
          sin6.sin6_scope_id = static_cast<u32>(inet6_iif(skb));
      }
      memcpy(sin6.sin6_addr, &a, sizeof(a));
      memcpy(msg->msg_name, &sin6, sizeof(sin6));
      *addr_len = sizeof(sin6);
    }
    // The common control messages go out for both families. The ones after this depend on the
    // packet's own family, because each set is read from a different network header.
    if (np->rxopt)
      ip6_datagram_recv_common_ctl(sk, msg, skb);
    if (is_udp4) {
      if (inet_sk(sk)->cmsg_flags)
        ip_cmsg_recv_offset(msg, sk, skb, sizeof(udphdr), off);
    } else if (np->rxopt) {
      ip6_datagram_recv_specific_ctl(sk, msg, skb);
    }
  }
};

}  // namespace

int udpv6_queue_rcv_skb(sock *sk, skbuff *skb) { return udp_queue_rcv_skb_rx<udp6_rx>(sk, skb); }

// Takes over the packet on every path. 0 means it is finished with; the delivery steps may return
// another value, which passes to the protocol dispatcher as the next header through
// udp6_rx::resubmit.
int __udp6_lib_rcv(skbuff *skb, struct udp_table *table, int proto) {
  net *n = dev_net(skb->dev);
  if (!pskb_may_pull(skb, sizeof(udphdr)))
    goto discard;
  {
    const ipv6hdr *iph = ipv6_hdr(skb);
    // Copies, not pointers: the pull and trim steps below may move the header, and the addresses
    // are needed after them.
    in6_addr saddr = iph->saddr, daddr = iph->daddr;
    udphdr *uh = udp_hdr(skb);
    unsigned int ulen = ntohs(uh->len);
    if (ulen > skb->len)
      goto discard;
    // Only plain UDP reads the length field as the datagram's size; UDP-Lite uses it for checksum
    // coverage, which must not cut the packet. For UDP, a packet of 60 bytes with a length field
    // of 48 loses its last 12.
    if (proto == IPPROTO_UDP) {
      // A length of 0 is a jumbogram's: the packet's length stands.
      if (ulen == 0)
        ulen = skb->len;
      if (ulen < sizeof(udphdr))
        goto discard;
      if (ulen < skb->len) {
        if (pskb_trim_rcsum(skb, ulen))
          goto discard;
        // Trimming may reallocate the head, so the header pointer is fetched again.
        uh = udp_hdr(skb);
      }
    }
    if (udp6_csum_init(skb, uh, proto))
      goto discard;

    if (skb->sk) {
      // Early demultiplexing found the socket.
      sock *sk = skb->sk;
      // The reference taken by udp_v6_early_demux passes to this function, and sock_put below
      // drops it. Were the destructor left in place, freeing the packet would drop it a second
      // time.
      skb->sk = nullptr;
      skb->destructor = nullptr;
      dst_entry *dst = skb_dst(skb);
      // Remembers the packet's route and its cookie on the socket. The next early demultiplexing
      // can then reuse the route as long as the cookie still checks out.
      if (dst && sk->rx_dst != dst) {
        udp_sk_rx_dst_set(sk, dst);
        inet6_sk(sk)->rx_dst_cookie = rt6_get_cookie(dst_rt6_info(dst));
      }
      int ret = 0;
      if (!uh->check && !udp_sk(sk)->no_check6_rx)
        kfree_skb(skb);
      else
        ret = udp_unicast_rcv_skb_rx<udp6_rx>(sk, skb, uh);
      sock_put(sk);
      return ret;
    }
    if (ipv6_addr_is_multicast(&daddr))
      return udp_mcast_deliver_rx<udp6_rx>(n, skb, uh, &saddr, &daddr, table);

    sock *sk = __udp6_lib_lookup(n, &saddr, uh->source, &daddr, uh->dest, inet6_iif(skb), 0, table, skb);
    if (sk) {
      if (!uh->check && !udp_sk(sk)->no_check6_rx)
        goto discard;
      return udp_unicast_rcv_skb_rx<udp6_rx>(sk, skb, uh);
    }
    // No socket: a datagram without a sum, or with a bad one, draws nothing.
    if (!uh->check)
      goto discard;
    // The checksum may not have been fully verified before this point. It is checked in full here
    // so that a damaged packet, whose ports or addresses may be wrong, triggers no
    // port-unreachable message.
    if (udp_lib_checksum_complete(skb))
      goto discard;
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
  }
// The declarations above sit in their own block because C++ does not let a goto jump forward past
// initialised variables in the same scope.
discard:
  kfree_skb(skb);
  return 0;
}

int udpv6_rcv(skbuff *skb) { return __udp6_lib_rcv(skb, &udp_table, IPPROTO_UDP); }

// ---- Early demultiplexing -----------------------------------------------------------------------------------

namespace {

// Looks at the first socket of the chain only, and accepts it only if it is connected with both
// addresses and both ports exactly equal. A miss costs nothing but the shortcut: __udp6_lib_rcv
// then does the full lookup.
sock *demux_lookup(net *n, __be16 loc_port, const in6_addr *loc_addr, __be16 rmt_port, const in6_addr *rmt_addr,
                   int dif) {
  unsigned short hnum = ntohs(loc_port);
  udp_hslot *slot2 = hashslot2(&udp_table, udp6_portaddr_hash(n, loc_addr, hnum));
  hlist_node *first = slot2->head.first;
  if (!first)
    return nullptr;
  sock *sk = portaddr_sk(first);
  if (sk->state != TCP_ESTABLISHED || sock_net(sk) != n || sk->num != hnum || sk->dport != rmt_port)
    return nullptr;
  in6_addr a = sk_v6_daddr(sk), b = sk_v6_rcv_saddr(sk);
  if (!ipv6_addr_equal(&a, rmt_addr) || !ipv6_addr_equal(&b, loc_addr))
    return nullptr;
  if (sk->bound_dev_if && sk->bound_dev_if != dif)
    return nullptr;
  return sk;
}

}  // namespace

void udp_v6_early_demux(skbuff *skb) {
  if (skb->pkt_type != PACKET_HOST)
    return;
  // The data pointer is not at the UDP header yet, so its offset counts too: 40 bytes of IPv6
  // header plus 8 of UDP make 48.
  if (!pskb_may_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb)) + sizeof(udphdr)))
    return;
  const udphdr *uh = udp_hdr(skb);
  const ipv6hdr *iph = ipv6_hdr(skb);
  net *n = dev_net(skb->dev);
  sock *sk = demux_lookup(n, uh->dest, &iph->daddr, uh->source, &iph->saddr, inet6_iif(skb));
  // The count may already have reached zero while the socket is being torn down; such a socket
  // must not be revived, so the packet goes on without one.
  if (!sk || !atomic_inc_not_zero(&sk->refcnt))
    return;
  skb->sk = sk;
  // Drops the socket reference if the packet is freed before __udp6_lib_rcv takes it over.
  skb->destructor = sock_efree;
  dst_entry *dst = sk->rx_dst;
  // The stored route may be out of date. The check with the cookie returns the route if it still
  // holds, or null, and then the packet is routed in the ordinary way.
  if (dst)
    dst = dst->ops->check(dst, inet6_sk(sk)->rx_dst_cookie);
  // The socket holds its route: the packet borrows it.
  if (dst)
    skb->refdst = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
}

// ---- ICMPv6 errors ------------------------------------------------------------------------------------------------

void __udp6_lib_err(skbuff *skb, inet6_skb_parm *, u8 type, u8 code, int offset, __be32 info, struct udp_table *table) {
  const auto *hdr = reinterpret_cast<const ipv6hdr *>(skb->data);
  auto *uh = reinterpret_cast<udphdr *>(skb->data + offset);
  net *n = dev_net(skb->dev);
  // The quoted packet is one this host sent, so source and destination trade places: its source
  // address and port are the socket's own, its destination is the peer. No packet is given for a
  // reuse group to inspect.
  sock *sk = __udp6_lib_lookup(n, &hdr->daddr, uh->dest, &hdr->saddr, uh->source, inet6_iif(skb), 0, table,
                               nullptr);
  if (!sk)
    return;
  ipv6_pinfo *np = inet6_sk(sk);
  int err;
  bool harderr = icmpv6_err_convert(type, code, &err) != 0;
  // The path MTU is updated even under IPV6_PMTUDISC_DONT, but then the error does not count as
  // hard. The interface and omit settings ignore the message altogether.
  if (type == ICMPV6_PKT_TOOBIG) {
    if (np->pmtudisc == IPV6_PMTUDISC_INTERFACE || np->pmtudisc == IPV6_PMTUDISC_OMIT)
      return;
    ip6_sk_update_pmtu(skb, sk, info);
    if (np->pmtudisc != IPV6_PMTUDISC_DONT)
      harderr = true;
  }
  if (type == NDISC_REDIRECT) {
    ip6_sk_redirect(skb, sk);
    return;
  }
  // Without the error queue, only a hard error on a connected socket is reported. With it, soft
  // errors and those of unconnected sockets are queued and raised as well; the payload handed over
  // starts right after the UDP header.
  if (!np->recverr) {
    if (!harderr || sk->state != TCP_ESTABLISHED)
      return;
  } else {
    ipv6_icmp_error(sk, skb, err, uh->dest, be32_to_cpu(info), reinterpret_cast<u8 *>(uh + 1));
  }
  sk->err = err;
  sk->error_report(sk);
}

void udpv6_err(skbuff *skb, inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info) {
  __udp6_lib_err(skb, opt, type, code, offset, info, &udp_table);
}

// ---- Reading -----------------------------------------------------------------------------------------------------

int udpv6_recvmsg(sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len) {
  ipv6_pinfo *np = inet6_sk(sk);
  // Queued errors and path-MTU notices are answered before ordinary data, and do not consume a
  // datagram. The notice needs both a waiting record and the option that asks for it.
  if (flags & MSG_ERRQUEUE)
    return ipv6_recv_error(sk, msg, static_cast<int>(len), addr_len);
  if (np->rxpmtu && (np->rxopt & RXOPT_RXPMTU))
    return ipv6_recv_rxpmtu(sk, msg, static_cast<int>(len), addr_len);
  return udp_recvmsg_rx(udp6_rx{np}, sk, msg, len, noblock, flags, addr_len);
}

// ---- Sending ----------------------------------------------------------------------------------------------------

namespace {

// How IPv6 sums and sends a datagram of this flow.
struct udp6_tx {
  // Borrowed, so the flow must outlive the send. udp_v6_push_pending_frames keeps a local copy for
  // that, and udpv6_sendmsg its own flow.
  const flowi6 *fl6;
  __always_inline u16 sum(u32 len, u8 proto, u32 csum) const {
    return csum_ipv6_magic(&fl6->saddr, &fl6->daddr, len, proto, csum);
  }
  u8 proto(const sock *) const { return fl6->flowi6_proto; }
  static bool no_check(const sock *sk) { return udp_sk(sk)->no_check6_tx; }
  static bool recverr(const sock *sk) { return inet6_sk(sk)->recverr; }
  static int output(skbuff *skb) { return ip6_send_skb(skb); }
};

int udp_v6_send_skb(skbuff *skb, flowi6 *fl6) {
  return udp_send_skb_tx(skb, fl6->uli.ports.sport, fl6->uli.ports.dport, udp6_tx{fl6});
}

// A corked datagram belongs to the family that began it, so an IPv4 one on this socket is dropped
// by the IPv4 code. With nothing pending this does nothing.
void udp_v6_flush_pending_frames(sock *sk) {
  udp_sock *up = udp_sk(sk);
  if (up->pending == AF_INET) {
    udp_flush_pending_frames(sk);
  } else if (up->pending) {
    up->len = 0;
    up->pending = 0;
    ip6_flush_pending_frames(sk);
  }
}

}  // namespace

int udp_v6_push_pending_frames(sock *sk) {
  if (udp_sk(sk)->pending == AF_INET)
    return udp_push_pending_frames(sk);
  // The flow goes with the cork: keep a copy for the header.
  flowi6 fl6 = inet6_sk(sk)->cork.fl6;
  // Finishing the skb releases the cork and its flow, while the UDP header and checksum are still
  // to be written from the addresses and ports.
  return udp_push_finished(sk, ip6_finish_skb(sk), [&fl6](skbuff *skb) { return udp_v6_send_skb(skb, &fl6); });
}

namespace {

// The IPv6 part of one udpv6_sendmsg call for the shared send steps: its
// flow, options and route (none while appending to the cork, which keeps
// its own).
struct udp6_send_steps {
  static constexpr int family = AF_INET6;
  sock *sk;
  msghdr *msg;
  ip6_getfrag_t getfrag;
  flowi6 *fl6;
  ipcm6_cookie *ipc6;
  dst_entry *dst;
  inet_cork_full *cork;  // a one-go datagram's, while it is built and sent

  skbuff *make_skb(int ulen) const {
    return ip6_make_skb(sk, getfrag, msg, ulen, sizeof(udphdr), ipc6, fl6, dst_rt6_info(dst), msg->msg_flags, cork);
  }
  int send_skb(skbuff *skb) const { return udp_v6_send_skb(skb, fl6); }
  void start_cork() {}  // ip6_append_data sets the cork up from the flow
  int append(int ulen, unsigned int flags) const {
    // A negative value means the message did not say, so the socket's setting applies. The result
    // is written back to ipc6.
    if (ipc6->dontfrag < 0)
      ipc6->dontfrag = static_cast<s8>(inet6_sk(sk)->dontfrag);
    return ip6_append_data(sk, getfrag, msg, ulen, sizeof(udphdr), ipc6, fl6, dst ? dst_rt6_info(dst) : nullptr,
                           flags);
  }
  int push() const { return udp_v6_push_pending_frames(sk); }
  void flush() const { udp_v6_flush_pending_frames(sk); }
};

}  // namespace

int udpv6_sendmsg(sock *sk, msghdr *msg, size_t len) {
  ipv6_txoptions opt_space;
  udp_sock *up = udp_sk(sk);
  inet_sock *inet = inet_sk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  net *n = sock_net(sk);
  auto *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name);
  in6_addr dest;
  const in6_addr *daddr = nullptr;
  const in6_addr *final_p;
  in6_addr final;
  ipv6_txoptions *opt = nullptr, *opt_to_free = nullptr;
  ip6_flowlabel *flowlabel = nullptr;
  flowi6 fl6 = {};
  dst_entry *dst = nullptr;
  ipcm6_cookie ipc6 = {-1, -1, -1, nullptr, 0};
  sockcm_cookie sockc = {sk->mark, sk->tsflags};
  int addr_len = msg->msg_namelen;
  bool connected = false;
  int ulen = static_cast<int>(len);
  // Either the socket option or the flag of this one call keeps the datagram open for more data.
  bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
  int err;
  ip6_getfrag_t getfrag = is_udplite(sk) ? udplite_getfrag : ip_generic_getfrag;
  sockaddr_in sin;

  if (sin6) {
    // Enough bytes for the family field, which must be readable before the switch can judge the
    // rest.
    if (addr_len < static_cast<int>(sizeof(u16)))
      return -EINVAL;
    switch (sin6->sin6_family) {
      case AF_INET6:
        // The shorter, older form of the address is accepted: 24 bytes, without the 4-byte scope
        // id at the end. addr_len goes on to ip6_datagram_tx_named along with the address.
        if (addr_len < SIN6_LEN_RFC2133)
          return -EINVAL;
        memcpy(&dest, sin6->sin6_addr, sizeof(dest));
        // On a socket bound to a mapped address, an unspecified destination means the IPv4
        // loopback. Writing it as a mapped address sends it down the IPv4 branch below.
        if (ipv6_addr_any(&dest) && ipv6_addr_v4mapped(&np->saddr))
          ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &dest);
        daddr = &dest;
        break;
      case AF_INET:
        goto do_udp_sendmsg;
      case AF_UNSPEC:
        // An unspecified family counts as no name at all, so the connected peer, or the datagram
        // already corked, decides where the data goes.
        msg->msg_name = sin6 = nullptr;
        msg->msg_namelen = addr_len = 0;
        break;
      default:
        return -EINVAL;
    }
  } else if (!up->pending) {
    if (sk->state != TCP_ESTABLISHED)
      return -EDESTADDRREQ;
    dest = sk_v6_daddr(sk);
    daddr = &dest;
  }

  if (daddr && ipv6_addr_v4mapped(daddr)) {
    // An assignment, not a declaration: the jump for AF_INET enters this block past it, which C++
    // would refuse for an initialised variable. In that case msg_name already holds an IPv4
    // address.
    sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = sin6 ? sin6->sin6_port : sk->dport;
    sin.sin_addr = ipv6_addr_v4(daddr);
    msg->msg_name = &sin;
    msg->msg_namelen = sizeof(sin);
  do_udp_sendmsg:
    if (sk->ipv6only)
      return -ENETUNREACH;
    return udp_sendmsg(sk, msg, len);
  }
  // The cork was begun through IPv4, so this part must be added there too, even if the call names
  // no address.
  if (up->pending == AF_INET)
    return udp_sendmsg(sk, msg, len);

  // Checked before ulen is used, since ulen was cast down to int above.
  if (len > UDP_MAX_LEN6)
    return -EMSGSIZE;
  // Another part of the corked datagram, to the corked flow.
  if (udp_send_to_pending(udp6_send_steps{sk, msg, getfrag, &fl6, &ipc6, nullptr, nullptr}, ulen, corkreq,
                          -EAFNOSUPPORT, &err))
    goto out;
  // From here on ulen counts the UDP header: 100 bytes of data make 108. Parts added to a pending
  // datagram never get here, as its header is already accounted for.
  ulen += sizeof(udphdr);

  if (sin6) {
    if (sin6->sin6_port == 0)
      return -EINVAL;
    fl6.uli.ports.dport = sin6->sin6_port;
    err = ip6_datagram_tx_named(sk, sin6, addr_len, &fl6, &daddr, &flowlabel);
    if (err)
      return err;
  } else {
    if (sk->state != TCP_ESTABLISHED)
      return -EDESTADDRREQ;
    fl6.uli.ports.dport = sk->dport;
    daddr = reinterpret_cast<const in6_addr *>(sk->v6_daddr);
    fl6.flowlabel = np->flow_label;
    // Allows the route cached on the socket. Each later step that may change the path, such as
    // control messages, a routing header or a multicast interface, takes this back.
    connected = true;
  }
  // The interface is settled in order: the one already in the flow, the socket's binding, then its
  // sticky packet information. The multicast or unicast default fills in only after the control
  // messages have had their say.
  if (!fl6.flowi6_oif)
    fl6.flowi6_oif = sk->bound_dev_if;
  if (!fl6.flowi6_oif)
    fl6.flowi6_oif = np->sticky_pktinfo.ifindex;
  fl6.flowi6_mark = sk->mark;
  fl6.flowi6_uid = sk->uid;

  err = ip6_datagram_tx_options(n, sk, msg, &fl6, &ipc6, &sockc, &opt_space, &flowlabel, &opt, &opt_to_free);
  if (err)
    goto out;
  if (msg->msg_controllen)
    connected = false;  // the messages may name another route
  ipc6.opt = opt;
  __sock_tx_timestamp(sockc.tsflags, &ipc6.tx_flags);

  fl6.flowi6_proto = static_cast<u8>(sk->protocol);
  // An unspecified destination that was not mapped means this host, so the IPv6 loopback takes its
  // place.
  fl6.daddr = ipv6_addr_any(daddr) ? in6_loopback() : *daddr;
  if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
    fl6.saddr = np->saddr;
  fl6.uli.ports.sport = inet->inet_sport;
  // With a routing header in the options, the flow is aimed at the first hop and final_p points to
  // the real destination. The socket's cached route would not fit that.
  final_p = fl6_update_dst(&fl6, opt, &final);
  if (final_p)
    connected = false;
  if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr)) {
    fl6.flowi6_oif = np->mcast_oif;
    connected = false;
  } else if (!fl6.flowi6_oif) {
    fl6.flowi6_oif = np->ucast_oif;
  }
  if (ipc6.tclass < 0)
    ipc6.tclass = np->tclass;
  fl6.flowlabel = ip6_make_flowinfo(static_cast<unsigned int>(ipc6.tclass), fl6.flowlabel);

  if (connected) {
    dst = ip6_sk_dst_lookup_flow(sk, &fl6, final_p);
    if (!IS_ERR(dst)) {
      // The socket keeps the route of its peer.
      dst_hold(dst);
      in6_addr peer = sk_v6_daddr(sk);
      ip6_dst_store(sk, dst, ipv6_addr_equal(&fl6.daddr, &peer) ? reinterpret_cast<in6_addr *>(sk->v6_daddr)
                                                                 : nullptr,
                    ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr);
    }
  } else {
    dst = ip6_dst_lookup_flow(n, sk, &fl6, final_p);
  }
  if (IS_ERR(dst)) {
    err = PTR_ERR<int>(dst);
    // Cleared because dst holds an encoded error here, which the release at the end must not
    // touch.
    dst = nullptr;
    goto out;
  }
  // The message's own limit comes first, then the socket's multicast or unicast setting, and a
  // negative setting falls back to the route's. With no limit in the message and 64 on the socket,
  // 64 is used.
  if (ipc6.hlimit < 0) {
    int hl = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
    ipc6.hlimit = static_cast<s16>(hl < 0 ? ip6_dst_hoplimit(dst) : hl);
  }
  // Left without an initialiser on purpose: the jumps to out pass over this line, and C++ allows
  // that only for a trivial variable declared without one.
  inet_cork_full cork;  // set up by ip6_make_skb
  err = udp_send_routed(udp6_send_steps{sk, msg, getfrag, &fl6, &ipc6, dst, &cork}, dst, &fl6.daddr, len, ulen,
                        corkreq);

// Reached by success and failure alike, with dst and flowlabel still null if they were never
// taken. Success returns the caller's len, not ulen, so the header is not counted.
out:
  if (dst)
    dst_release(dst);
  if (flowlabel)
    fl6_sock_release(flowlabel);
  txopt_put(opt_to_free);
  if (!err)
    return static_cast<int>(len);
  return err;
}

// ---- Options, destroy -------------------------------------------------------------------------------------------

int udpv6_setsockopt(sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  // UDP's own levels are handled by the shared code, which gets the IPv6 push function so that a
  // corked datagram leaves through the right family. Other levels belong to the IPv6 socket layer.
  if (level == SOL_UDP || level == SOL_UDPLITE)
    return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_v6_push_pending_frames);
  return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udpv6_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level == SOL_UDP || level == SOL_UDPLITE)
    return udp_lib_getsockopt(sk, level, optname, optval, optlen);
  return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

// Corked data is dropped under the socket lock, which is released before the encapsulation's hook
// runs. The IPv6 state goes last, so the hook still finds it in place.
void udpv6_destroy_sock(sock *sk) {
  udp_sock *up = udp_sk(sk);
  {
    sock_lock_guard owner(sk);
    udp_v6_flush_pending_frames(sk);
  }
  if (udpv6_encap_needed && up->encap_type && up->encap_destroy)
    up->encap_destroy(sk);
  inet6_destroy_sock(sk);
}

// ---- The protocol, its entries and /proc/net/udp6 ------------------------------------------------------------

proto udpv6_prot = {
    .close = udp_lib_close,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udp_init_sock,
    .destroy = udpv6_destroy_sock,
    .setsockopt = udpv6_setsockopt,
    .getsockopt = udpv6_getsockopt,
    .sendmsg = udpv6_sendmsg,
    .recvmsg = udpv6_recvmsg,
    .release_cb = ip6_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v6_rehash,
    .get_port = udp_v6_get_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .obj_size = sizeof(udp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = &udp_table,
    .name = "UDPv6",
    .diag_destroy = udp_abort,
};

namespace {

// INET6_PROTO_NOPOLICY leaves the IPsec policy check to the protocol instead of the dispatcher,
// and INET6_PROTO_FINAL marks UDP as an end of the header chain.
const inet6_protocol udpv6_protocol = {
    .early_demux = udp_v6_early_demux,
    .early_demux_handler = udp_v6_early_demux,
    .handler = udpv6_rcv,
    .err_handler = udpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

inet_protosw udpv6_protosw = {.list = {},
                              .type = SOCK_DGRAM,
                              .protocol = IPPROTO_UDP,
                              .prot = &udpv6_prot,
                              .ops = &inet6_dgram_ops,
                              .flags = INET_PROTOSW_PERMANENT};

const seq_operations udp6_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp6_seq_show,
};

udp_seq_afinfo udp6_seq_afinfo = {
    .name = "udp6",
    .family = AF_INET6,
    .udp_table = &udp_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = &udp6_seq_ops,
};

}  // namespace

int udp6_seq_show(seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, ip6_dgram_seq_header);
    return 0;
  }
  auto *sk = static_cast<sock *>(v);
  int bucket = static_cast<udp_iter_state *>(seq->private_data)->bucket;
  // The receive figure leaves out forward_deficit, memory already read but not yet given back to
  // the socket's account, so it shows what is still queued.
  __ip6_dgram_sock_seq_show(seq, sk, inet_num(sk), ntohs(sk->dport),
                            sk_rmem_alloc_get(sk) - udp_sk(sk)->forward_deficit, bucket);
  return 0;
}

int udp6_proc_init(net *n) { return udp_proc_register(n, &udp6_seq_afinfo); }
void udp6_proc_exit(net *n) { udp_proc_unregister(n, &udp6_seq_afinfo); }

// Packets can arrive once the first step is done, and sockets can be created after the second. If
// the second fails, the handler is withdrawn again, so an error leaves nothing registered.
int __init udp6_register(const inet6_protocol *prot, inet_protosw *sw, u8 proto) {
  int ret = inet6_add_protocol(prot, proto);
  if (ret)
    return ret;
  ret = inet6_register_protosw(sw);
  if (ret)
    inet6_del_protocol(prot, proto);
  return ret;
}

// Undoes udp6_register in reverse: first no new sockets, then no more packets. Both must get the
// same records and protocol number that were registered.
void udp6_unregister(const inet6_protocol *prot, inet_protosw *sw, u8 proto) {
  inet6_unregister_protosw(sw);
  inet6_del_protocol(prot, proto);
}

int __init udpv6_init() { return udp6_register(&udpv6_protocol, &udpv6_protosw, IPPROTO_UDP); }
void udpv6_exit() { udp6_unregister(&udpv6_protocol, &udpv6_protosw, IPPROTO_UDP); }

}  // namespace zavik
