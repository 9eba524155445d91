// The UDP socket tables: every bound socket by local port (primary) and by
// local address and port (secondary), port choice for binds, the receiving
// socket's lookup with scoring and reuseport groups, early demultiplexing
// and /proc/net/udp.
#include <net/igmp.h>
#include <net/net_namespace.h>
#include <net/sock_reuseport.h>
#include <net/udp.h>
#include <zavik/bitmap.h>
#include <zavik/bitops.h>
#include <zavik/bottom_half.h>
#include <zavik/inetdevice.h>
#include <zavik/init.h>
#include <zavik/jhash.h>
#include <zavik/kernel.h>
#include <zavik/mmzone.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/smp.h>
#include <zavik/uidgid.h>

#include "udp_demux.h"

namespace zavik {

// A bound socket hangs on two lists at once, one picked by its port and one by its address and
// port. Binding picks or checks a port, writes the hash fields, then links the socket into both
// lists; unhashing and rehashing find the slots again from those fields, so fields and lists must
// change together. Once a port's slot grows long, receive lookups compare list lengths to choose
// what to score. Early demultiplexing tries few candidates and gives up easily. List changes and
// the /proc walk run with bottom halves disabled, while the lookup reads under RCU.
struct udp_table udp_table;
void __init udp_table_init(struct udp_table *table, const char *name) {
  // Each bucket is sized as two slots, so one allocation holds the primary table and, right behind
  // it, an equally long secondary one. The cap of 64 * 1024 buckets keeps mask within 16 bits,
  // which the u16 hashes stored in the sockets rely on.
  table->hash = static_cast<udp_hslot *>(alloc_large_system_hash(name, 2 * sizeof(udp_hslot), uhash_entries, 21, 0,
                                                                 &table->log, &table->mask, UDP_HTABLE_SIZE_MIN,
                                                                 64 * 1024));
  table->hash2 = table->hash + (table->mask + 1);
  for (unsigned int i = 0; i <= table->mask; i++) {
    INIT_HLIST_HEAD(&table->hash[i].head);
    table->hash[i].count = 0;
    INIT_HLIST_HEAD(&table->hash2[i].head);
    table->hash2[i].count = 0;
  }
}

namespace {

// Inline for early demultiplexing, which hashes every datagram to this host.
__always_inline u32 portaddr_hash(const net *n, __be32 saddr, unsigned int port) {
  // The port is XORed in after the address is hashed, so hash(addr, 0) ^ port equals hash(addr,
  // port). udp_lib_get_port relies on this to add a port to a stored address hash and to take it
  // out again.
  return jhash_1word(saddr, net_hash_mix(n)) ^ port;
}

}  // namespace

u32 udp_portaddr_hash(const net *n, __be32 saddr, unsigned int port) { return portaddr_hash(n, saddr, port); }

namespace {

// The most ports that can share a primary slot, reached with the smallest table; larger tables use
// fewer bits of the bitmap.
constexpr unsigned int PORTS_PER_CHAIN = 65536 / UDP_HTABLE_SIZE_MIN;

udp_hslot *udp_hashslot(struct udp_table *t, const net *n, unsigned int num) {
  // The port is added, not hashed, so two ports of a namespace share a slot just when they differ
  // by a multiple of the table size. The port search needs this: port >> log is then distinct
  // within a slot. With 256 slots, ports 5000 and 5256 share one and give bits 19 and 20.
  return &t->hash[(num + net_hash_mix(n)) & t->mask];
}
udp_hslot *udp_hashslot2(struct udp_table *t, unsigned int hash) { return &t->hash2[hash & t->mask]; }

struct sock *portaddr_sk(hlist_node *node) {
  return &container_of(node, udp_sock, udp_portaddr_node)->inet.sk;
}

// The IPv4 form of the bound-address comparison: an IPv6-only socket never
// matches, a wildcard matches when asked to.
bool rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard) {
  if (sk2->ipv6only)
    return false;
  if (sk->rcv_saddr && sk2->rcv_saddr)
    return sk->rcv_saddr == sk2->rcv_saddr;
  return match_wildcard;
}

// Whether sk2 claims the port sk asks for (any port of the slot when
// scanning into a bitmap).
bool overlaps(const net *n, const struct sock *sk, const struct sock *sk2, unsigned int num, bool any_port) {
  // Each condition is a way out of the conflict: another namespace, the socket itself, another
  // port, reuse set on both, or two different bound devices. A socket bound to no device overlaps
  // with one bound to any.
  return sock_net(sk2) == n && sk2 != sk && (any_port || udp_sk(sk2)->udp_port_hash == num) &&
         (!sk2->reuse || !sk->reuse) &&
         (!sk2->bound_dev_if || !sk->bound_dev_if || sk2->bound_dev_if == sk->bound_dev_if) &&
         rcv_saddr_equal(sk, sk2, true);
}
// Overlapping sockets may still share a port when both set reuseport and have the same owner. A sk
// that is already in a group gets no such exemption.
bool compatible(const struct sock *sk, const struct sock *sk2) {
  return sk2->reuseport && sk->reuseport && !sk->reuseport_cb && sk->uid == sk2->uid;
}

// Scans a primary slot: for one port, whether it is taken; with a bitmap,
// marks every port of the slot that is taken.
bool lport_inuse(const net *n, unsigned int num, udp_hslot *slot, unsigned long *bitmap, const struct sock *sk,
                 unsigned int log) {
  struct sock *sk2;
  hlist_for_each_entry(sk2, &slot->head, node) {
    if (!overlaps(n, sk, sk2, num, bitmap != nullptr))
      continue;
    // For a single port the first overlapping socket decides; the rest of the slot is not
    // examined.
    if (!bitmap)
      return !compatible(sk, sk2);
    // A compatible owner leaves the bit clear, so the automatic choice can land on a port held by
    // the same user's reuseport socket.
    if (!compatible(sk, sk2))
      __set_bit(udp_sk(sk2)->udp_port_hash >> log, bitmap);
  }
  return false;
}

// The same test over a secondary list, linked through udp_portaddr_node. Other addresses and ports
// can collide into this slot, so overlaps still has to compare them.
bool lport_inuse2(const net *n, unsigned int num, udp_hslot *slot2, const struct sock *sk) {
  for (hlist_node *p = slot2->head.first; p; p = p->next) {
    struct sock *sk2 = portaddr_sk(p);
    if (overlaps(n, sk, sk2, num, false))
      return !compatible(sk, sk2);
  }
  return false;
}

// Joins the group of a socket bound exactly like sk, or starts one.
int reuseport_add(struct sock *sk, udp_hslot *slot) {
  const net *n = sock_net(sk);
  struct sock *sk2;
  hlist_for_each_entry(sk2, &slot->head, node) {
    if (sock_net(sk2) == n && sk2 != sk && sk2->family == sk->family && sk2->ipv6only == sk->ipv6only &&
        udp_sk(sk2)->udp_port_hash == udp_sk(sk)->udp_port_hash && sk2->bound_dev_if == sk->bound_dev_if &&
        sk2->reuseport && sk2->uid == sk->uid && rcv_saddr_equal(sk, sk2, false))
      return reuseport_add_sock(sk, sk2);
  }
  return reuseport_alloc(sk);
}

// Adds at the head, or at the tail for an IPv6 reuseport socket, so that
// IPv4 members of a group are met first.
void slot_add(hlist_node *node, hlist_head *head, bool tail) {
  // The list head keeps no tail pointer, so a tail insert walks the whole list; an empty list has
  // no node to add behind and takes the head path.
  if (!tail || !head->first) {
    hlist_add_head(node, head);
    return;
  }
  hlist_node *last = head->first;
  while (last->next)
    last = last->next;
  hlist_add_behind(node, last);
}

}  // namespace

// Returns 0 with sk hashed under its port, or 1 on failure; snum 0 asks for a port from the local
// range. The caller must first store the hash of the address with port 0 in udp_portaddr_hash,
// because the port is XORed into it here.
int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr) {
  auto *table = static_cast<struct udp_table *>(sk->prot->h);
  net *n = sock_net(sk);
  udp_hslot *slot;
  bh_guard bh;

  if (!snum) {
    int low, high;
    inet_get_local_port_range(n, &low, &high);
    unsigned int remaining = static_cast<unsigned int>(high - low) + 1;
    u32 rand = prandom_u32();
    // Scales the random number into the range. For ports 32768 to 60999, remaining is 28232; a
    // rand of 0x80000000 gives 14116, so first is 46884.
    u16 first = static_cast<u16>((static_cast<u64>(rand) * remaining >> 32) + static_cast<unsigned int>(low));
    // An odd multiple of the table size walks every port of a slot.
    u16 step = static_cast<u16>((rand | 1) * (table->mask + 1));
    // The outer loop makes one round per primary slot, as first and its slot advance together.
    // Both values wrap as u16: with 65536 slots last equals first, and testing after the increment
    // still gives all rounds.
    u16 last = static_cast<u16>(first + table->mask + 1);
    DECLARE_BITMAP(bitmap, PORTS_PER_CHAIN);
    do {
      slot = udp_hashslot(table, n, first);
      bitmap_zero(bitmap, PORTS_PER_CHAIN);
      // One pass records the taken ports, so the walk below tests bits instead of rescanning the
      // list. The port argument is ignored when a bitmap is given.
      lport_inuse(n, 0, slot, bitmap, sk, table->log);
      u16 port = first;
      do {
        // The walk covers the slot's whole share of the 16-bit port space, so ports outside the
        // local range are skipped here. With 256 slots and a step of 768 it goes 5000, 5768, 6536
        // and is back at 5000 after 256 steps.
        if (low <= port && port <= high && !test_bit(port >> table->log, bitmap) &&
            !inet_is_local_reserved_port(n, port)) {
          snum = port;
          goto found;
        }
        port = static_cast<u16>(port + step);
      } while (port != first);
      // No scan result is carried from one slot to the next, so this is the point to let bottom
      // halves run and yield the CPU. They must be disabled again before the next scan, and for
      // the guard to undo on return.
      if (need_resched()) {
        local_bh_enable();
        cond_resched();
        local_bh_disable();
      }
    } while (++first != last);
    return 1;
  }

  slot = udp_hashslot(table, n, snum);
  if (slot->count > UDP_HSLOT_SCAN_LIMIT) {
    // The stored hash still lacks the port; XOR with snum gives the secondary slot the socket
    // would enter.
    unsigned int slot2 = (udp_sk(sk)->udp_portaddr_hash ^ snum) & table->mask;
    hash2_nulladdr &= table->mask;
    udp_hslot *hslot2 = &table->hash2[slot2];
    if (slot->count >= hslot2->count) {
      bool exist = lport_inuse2(n, snum, hslot2, sk);
      // Sockets bound to the wildcard address hang in the null address's slot. When both hashes
      // name the same slot, it has just been scanned.
      if (!exist && hash2_nulladdr != slot2)
        exist = lport_inuse2(n, snum, &table->hash2[hash2_nulladdr], sk);
      if (exist)
        return 1;
      goto found;
    }
  }
  if (lport_inuse(n, snum, slot, nullptr, sk, 0))
    return 1;

// slot is the primary slot of snum on each way here: the search moves by multiples of the table
// size, which never leave the slot of first.
found: {
  udp_sock *up = udp_sk(sk);
  inet_num(sk) = snum;
  // The hash fields are set before linking, since reuseport_add matches on udp_port_hash and the
  // secondary slot is derived from udp_portaddr_hash.
  up->udp_port_hash = snum;
  up->udp_portaddr_hash = static_cast<u16>(up->udp_portaddr_hash ^ snum);
  if (!udp_sk_hashed(sk)) {
    if (sk->reuseport && reuseport_add(sk, slot)) {
      inet_num(sk) = 0;
      up->udp_port_hash = 0;
      // A second XOR with snum cancels the first and leaves the address-only hash, as it was on
      // entry.
      up->udp_portaddr_hash = static_cast<u16>(up->udp_portaddr_hash ^ snum);
      return 1;
    }
    bool tail = sk->family == AF_INET6 && sk->reuseport;
    // The tables own one reference to the socket, which udp_lib_unhash gives back.
    sock_hold(sk);
    slot_add(&sk->node, &slot->head, tail);
    slot->count++;
    sock_prot_inuse_add(n, sk->prot, 1);
    udp_hslot *hslot2 = udp_hashslot2(table, up->udp_portaddr_hash);
    slot_add(&up->udp_portaddr_node, &hslot2->head, tail);
    hslot2->count++;
  }
  // Lookups return a socket without taking a reference, so its memory must outlast the RCU readers
  // that may still see it.
  sock_set_flag(sk, SOCK_RCU_FREE);
  return 0;
}
}

int udp_v4_get_port(struct sock *sk, unsigned short snum) {
  const net *n = sock_net(sk);
  unsigned int hash2_nulladdr = udp_portaddr_hash(n, 0, snum);
  udp_sk(sk)->udp_portaddr_hash = static_cast<u16>(udp_portaddr_hash(n, inet_rcv_saddr(sk), 0));
  return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

// UDP sockets enter the tables through get_port only.
int udp_lib_hash(struct sock *) {
  BUG();
  return 0;
}

void udp_lib_unhash(struct sock *sk) {
  if (!udp_sk_hashed(sk))
    return;
  auto *table = static_cast<struct udp_table *>(sk->prot->h);
  udp_sock *up = udp_sk(sk);
  // Both slots come from the stored hashes, so they are the ones the socket was linked into and
  // the right counts go down.
  udp_hslot *slot = udp_hashslot(table, sock_net(sk), up->udp_port_hash);
  udp_hslot *hslot2 = udp_hashslot2(table, up->udp_portaddr_hash);
  bh_guard bh;
  if (sk->reuseport_cb)
    reuseport_detach_sock(sk);
  hlist_del_init(&sk->node);
  slot->count--;
  inet_num(sk) = 0;
  sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
  hlist_del_init(&up->udp_portaddr_node);
  hslot2->count--;
  __sock_put(sk);
}

// Moves a hashed socket to the secondary slot of its new address; newhash already includes the
// port. The primary slot depends on the port alone and stays.
void udp_lib_rehash(struct sock *sk, u16 newhash) {
  if (!udp_sk_hashed(sk))
    return;
  auto *table = static_cast<struct udp_table *>(sk->prot->h);
  udp_sock *up = udp_sk(sk);
  // The old slot must be worked out before udp_portaddr_hash is overwritten, or the wrong slot's
  // count would drop.
  udp_hslot *hslot2 = udp_hashslot2(table, up->udp_portaddr_hash);
  udp_hslot *nhslot2 = udp_hashslot2(table, newhash);
  up->udp_portaddr_hash = newhash;
  bh_guard bh;
  // A group is tied to one bound address, so the socket leaves it even when both hashes fall in
  // the same slot.
  if (sk->reuseport_cb)
    reuseport_detach_sock(sk);
  if (hslot2 != nhslot2) {
    hlist_del_init(&up->udp_portaddr_node);
    hslot2->count--;
    hlist_add_head(&up->udp_portaddr_node, &nhslot2->head);
    nhslot2->count++;
  }
}

void udp_v4_rehash(struct sock *sk) {
  udp_lib_rehash(sk, static_cast<u16>(udp_portaddr_hash(sock_net(sk), inet_rcv_saddr(sk), inet_num(sk))));
}

// ---- Lookup ----------------------------------------------------------------------------

namespace {

// Drawn at first use and then kept: a new value would move running flows to other sockets of their
// group.
u32 udp_ehash_secret;
bool udp_ehash_secret_drawn;
u32 udp_hashrnd;
bool udp_hashrnd_drawn;

u32 udp_ehashfn(const net *n, __be32 laddr, u16 lport, __be32 faddr, __be16 fport) {
  if (!udp_ehash_secret_drawn) {
    udp_ehash_secret = get_random_u32();
    udp_ehash_secret_drawn = true;
  }
  return jhash_3words(laddr, faddr, static_cast<u32>(fport) << 16 | lport, udp_ehash_secret + net_hash_mix(n));
}

// A set field that does not match rules the socket out with -1; an unset one merely earns nothing.
// An unbound IPv4 socket scores 2, one bound to the destination address 6, and one also connected
// to the sender 14, with 1 more on its preferred CPU.
int compute_score(struct sock *sk, const net *n, __be32 saddr, __be16 sport, __be32 daddr, u16 hnum, int dif,
                  int sdif) {
  if (sock_net(sk) != n || udp_sk(sk)->udp_port_hash != hnum || sk->ipv6only)
    return -1;
  int score = sk->family == AF_INET ? 2 : 1;
  if (sk->rcv_saddr) {
    if (sk->rcv_saddr != daddr)
      return -1;
    score += 4;
  }
  if (sk->daddr) {
    if (sk->daddr != saddr)
      return -1;
    score += 4;
  }
  if (sk->dport) {
    if (sk->dport != sport)
      return -1;
    score += 4;
  }
  // An sdif of 0 cannot match here, since bound_dev_if is nonzero.
  if (sk->bound_dev_if) {
    if (sk->bound_dev_if != dif && sk->bound_dev_if != sdif)
      return -1;
    score += 4;
  }
  if (sk->incoming_cpu == static_cast<int>(smp_processor_id()))
    score++;
  return score;
}

// The best-scoring socket of one slot's list; equal scores among reuseport
// sockets are shared out by the flow hash.
struct slot_scan {
  const net *n;
  __be32 saddr;
  __be16 sport;
  __be32 daddr;
  u16 hnum;
  int dif, sdif;
  skbuff *skb;

  struct sock *result = nullptr;
  // Starting from 0, a rejected socket (-1) never wins and the weakest match (1) does.
  int badness = 0;
  bool reuseport = false;
  int matches = 0;
  u32 hash = 0;

  // True when the reuseport group chose: the result is final.
  bool consider(struct sock *sk) {
    int score = compute_score(sk, n, saddr, sport, daddr, hnum, dif, sdif);
    if (score > badness) {
      reuseport = sk->reuseport;
      if (reuseport) {
        // The group is asked whenever a reuseport socket takes the lead. If it names no socket,
        // the walk shares the flow out among equal scorers itself.
        hash = udp_ehashfn(n, daddr, hnum, saddr, sport);
        struct sock *chosen = reuseport_select_sock(sk, hash, skb, sizeof(udphdr));
        if (chosen) {
          result = chosen;
          return true;
        }
        matches = 1;
      }
      // Without reuseport a later socket of equal score does not displace this one, so list order
      // decides.
      result = sk;
      badness = score;
    } else if (score == badness && reuseport) {
      matches++;
      // Gives each of n equal sockets a chance of about 1/n: the newcomer wins when hash * matches
      // stays below 2^32. With matches at 2, a hash of 0x60000000 gives 0xC0000000 and switches,
      // while 0x80000000 reaches 2^32 and does not. The hash is then stepped for the next draw, so
      // a flow keeps its socket while the list is unchanged.
      if ((static_cast<u64>(hash) * static_cast<u32>(matches) >> 32) == 0)
        result = sk;
      hash = hash * 1664525 + 1013904223;
    }
    return false;
  }
  struct sock *primary(udp_hslot *slot) {
    struct sock *sk;
    hlist_for_each_entry(sk, &slot->head, node) {
      if (consider(sk))
        break;
    }
    return result;
  }
  struct sock *secondary(udp_hslot *slot2) {
    for (hlist_node *p = slot2->head.first; p; p = p->next)
      if (consider(portaddr_sk(p)))
        break;
    return result;
  }
};

}  // namespace

// The result carries no reference and the RCU section here ends on return, so a caller that uses
// the socket needs an RCU section of its own.
struct sock *__udp4_lib_lookup(net *n, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif, int sdif,
                               struct udp_table *table, skbuff *skb) {
  u16 hnum = ntohs(dport);
  udp_hslot *slot = udp_hashslot(table, n, hnum);
  rcu_read_guard rcu;
  slot_scan scan{n, saddr, sport, daddr, hnum, dif, sdif, skb};
  struct sock *result;
  // The primary list holds the port's sockets for all addresses, so scanning it settles the lookup
  // in one pass. Only a long one is worth the extra address hash.
  if (slot->count > UDP_HSLOT_SCAN_LIMIT) {
    u32 hash2 = udp_portaddr_hash(n, daddr, hnum);
    udp_hslot *hslot2 = udp_hashslot2(table, hash2);
    if (slot->count < hslot2->count) {
      result = scan.primary(slot);
    } else {
      result = scan.secondary(hslot2);
      if (!result) {
        // Nothing matched under the exact address, so wildcard-bound sockets are tried under
        // address 0. If that is the same slot, the first pass has already scored them.
        udp_hslot *any2 = udp_hashslot2(table, udp_portaddr_hash(n, 0, hnum));
        if (any2 == hslot2)
          result = nullptr;
        else if (slot->count < any2->count)
          result = scan.primary(slot);
        else
          result = scan.secondary(any2);
      }
    }
  } else {
    result = scan.primary(slot);
  }
  return result;
}

struct sock *udp4_lib_lookup_skb(skbuff *skb, __be16 sport, __be16 dport) {
  const iphdr *iph = ip_hdr(skb);
  ipv4_route *rt = skb_rtable(skb);
  // A packet without a route, or whose route has no input interface, falls back to the device
  // index stored in the packet.
  int iif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
  return __udp4_lib_lookup(dev_net(skb->dev), iph->saddr, sport, iph->daddr, dport, iif, 0, &udp_table, skb);
}

bool __udp_is_mcast_sock(net *n, struct sock *sk, __be16 loc_port, __be32 loc_addr, __be16 rmt_port,
                         __be32 rmt_addr, int dif, unsigned short hnum) {
  (void)loc_port;
  // The local address here is the group, so a socket bound to a unicast address does not match.
  // Unset peer, port, address and device accept anything; the socket's source filter has the last
  // word.
  if (sock_net(sk) != n || udp_sk(sk)->udp_port_hash != hnum || (sk->daddr && sk->daddr != rmt_addr) ||
      (sk->dport != rmt_port && sk->dport) || (sk->rcv_saddr && sk->rcv_saddr != loc_addr) || sk->ipv6only ||
      (sk->bound_dev_if && sk->bound_dev_if != dif))
    return false;
  return ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif, 0) != 0;
}

u32 udp_flow_hashrnd() {
  if (!udp_hashrnd_drawn) {
    udp_hashrnd = get_random_u32();
    udp_hashrnd_drawn = true;
  }
  return udp_hashrnd;
}

// ---- Early demultiplexing ----------------------------------------------------------

namespace {

// The one socket of the port's primary slot that takes a group datagram;
// none when the slot is long or two sockets match.
struct sock *demux_mcast_lookup(net *n, __be16 loc_port, __be32 loc_addr, __be16 rmt_port, __be32 rmt_addr,
                                int dif) {
  unsigned short hnum = ntohs(loc_port);
  udp_hslot *hslot = udp_hashslot(&udp_table, n, hnum);
  if (hslot->count > UDP_HSLOT_SCAN_LIMIT)
    return nullptr;
  struct sock *result = nullptr, *sk;
  hlist_for_each_entry(sk, &hslot->head, node) {
    if (__udp_is_mcast_sock(n, sk, loc_port, loc_addr, rmt_port, rmt_addr, dif, hnum)) {
      if (result)
        return nullptr;
      result = sk;
    }
  }
  return result;
}

// The packet takes the socket sk found for it, and borrows its route.
int demux_attach(skbuff *skb, struct sock *sk, bool mcast) {
  // The socket was found without a reference and may be on its way out: a count of 0 cannot be
  // raised again, and the packet goes on unattached. Otherwise sock_efree drops the reference
  // taken here.
  if (!atomic_inc_not_zero(&sk->refcnt))
    return 0;
  skb->sk = sk;
  skb->destructor = sock_efree;
  dst_entry *dst = sk->rx_dst;
  if (dst && dst->obsolete && dst->ops->check)
    dst = dst->ops->check(dst, 0);
  // The socket holds its route: the packet borrows it.
  if (dst) {
    // The flag marks the route as not referenced by the packet, so freeing the packet does not
    // release it; the borrowed pointer holds only within the RCU section.
    skb->refdst = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
  } else if (mcast && !sk->daddr) {
    const iphdr *iph = ip_hdr(skb);
    u32 itag = 0;
    return ip_mc_validate_source(skb, iph->daddr, iph->saddr, iph->tos, skb->dev, __in_dev_get_rcu(skb->dev), &itag);
  }
  return 0;
}

// A datagram to this host: the first socket sk of the secondary slot of
// its destination and port is taken when it is connected to the datagram's
// source. Out of line, so that the usual miss (an empty slot: a datagram
// that is forwarded, or one to an unconnected socket) keeps few registers.
noinline int demux_host(skbuff *skb, struct sock *sk, u16 hnum) {
  const udphdr *uh = udp_hdr(skb);
  const iphdr *iph = ip_hdr(skb);
  int dif = skb->dev->ifindex;
  // An unconnected socket has daddr 0 and fails here, as does one that merely collides in the
  // hash. Returning 0 leaves the packet to the full lookup.
  if (sock_net(sk) == dev_net(skb->dev) && sk->daddr == iph->saddr && sk->rcv_saddr == iph->daddr &&
      sk->dport == uh->source && sk->num == hnum && (!sk->bound_dev_if || sk->bound_dev_if == dif))
    return demux_attach(skb, sk, false);
  return 0;
}

noinline int demux_mcast(skbuff *skb) {
  const udphdr *uh = udp_hdr(skb);
  const iphdr *iph = ip_hdr(skb);
  in_device *in_dev = __in_dev_get_rcu(skb->dev);
  if (!in_dev || !ip_check_mc_rcu(in_dev, iph->daddr, iph->saddr, iph->protocol))
    return 0;
  struct sock *sk =
      demux_mcast_lookup(dev_net(skb->dev), uh->dest, iph->daddr, uh->source, iph->saddr, skb->dev->ifindex);
  return sk ? demux_attach(skb, sk, true) : 0;
}

// The header not yet in the linear area: pulled, then demultiplexed.
noinline __attribute__((cold)) int demux_pull(skbuff *skb, unsigned int len) {
  // The pull can move the header, so demultiplexing starts over; the length test then passes and
  // this path is not taken twice.
  return pskb_may_pull(skb, len) ? udp_v4_early_demux(skb) : 0;
}

}  // namespace

// Every call in tail position, so that the usual path needs no frame.
int udp_v4_early_demux(skbuff *skb) {
  if (unsigned int len = static_cast<unsigned int>(skb_transport_offset(skb)) + sizeof(udphdr);
      unlikely(skb_headlen(skb) < len))
    return demux_pull(skb, len);
  if (skb->pkt_type == PACKET_HOST) {
    // Only the first socket of the secondary slot is looked at, so that a
    // miss costs little.
    u16 hnum = ntohs(udp_hdr(skb)->dest);
    const net *n = dev_net(skb->dev);
    // A port that no socket holds has none in the secondary slots either:
    // its primary slot, found without hashing the address, answers the
    // usual miss (a datagram that is forwarded) first.
    if (!udp_demux_port_slot(n, hnum)->head.first)
      return 0;
    udp_hslot *hslot2 = udp_hashslot2(&udp_table, portaddr_hash(n, ip_hdr(skb)->daddr, hnum));
    hlist_node *first = hslot2->head.first;
    return first ? demux_host(skb, portaddr_sk(first), hnum) : 0;
  }
  if (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST)
    return demux_mcast(skb);
  return 0;
}

// ---- /proc/net/udp ----------------------------------------------------------------

namespace {

udp_iter_state *iter_state(seq_file *seq) { return static_cast<udp_iter_state *>(seq->private_data); }

// Returns with bottom halves disabled when a socket is found and enabled when none is.
// state->bucket names the slot being walked, and mask + 1 means the end; udp_get_next and
// udp_seq_stop rely on both.
struct sock *udp_get_first(seq_file *seq, int start) {
  udp_iter_state *state = iter_state(seq);
  for (state->bucket = start; state->bucket <= static_cast<int>(state->udp_table->mask); ++state->bucket) {
    udp_hslot *slot = &state->udp_table->hash[state->bucket];
    if (hlist_empty(&slot->head))
      continue;
    local_bh_disable();
    struct sock *sk;
    hlist_for_each_entry(sk, &slot->head, node) {
      if (sock_net(sk) == state->n && sk->family == state->family)
        return sk;
    }
    local_bh_enable();
  }
  return nullptr;
}

struct sock *udp_get_next(seq_file *seq, struct sock *sk) {
  udp_iter_state *state = iter_state(seq);
  do {
    sk = sk->node.next ? hlist_entry(sk->node.next, struct sock, node) : nullptr;
  } while (sk && (sock_net(sk) != state->n || sk->family != state->family));
  if (!sk) {
    // The slot is exhausted, so its bottom-half disable is undone before udp_get_first makes
    // another.
    if (state->bucket <= static_cast<int>(state->udp_table->mask))
      local_bh_enable();
    return udp_get_first(seq, state->bucket + 1);
  }
  return sk;
}

// Counts matching sockets from slot 0 on each call. If they run out first, pos stays nonzero and
// the result is null.
struct sock *udp_get_idx(seq_file *seq, loff_t pos) {
  struct sock *sk = udp_get_first(seq, 0);
  if (sk)
    while (pos && (sk = udp_get_next(seq, sk)) != nullptr)
      --pos;
  return pos ? nullptr : sk;
}

constexpr size_t UDP_LINE_WIDTH = 127;

int udp4_seq_show(seq_file *seq, void *v) {
  // A line whose text fits is padded to 127 characters, 128 with the newline.
  seq->pad_until = seq->count + UDP_LINE_WIDTH;
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq,
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
             "pointer drops");
  } else {
    auto *sk = static_cast<struct sock *>(v);
    udp_iter_state *state = iter_state(seq);
    seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d", state->bucket,
               be32_to_cpu(sk->rcv_saddr), sk->num, be32_to_cpu(sk->daddr), ntohs(sk->dport), sk->state,
               sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk) - udp_sk(sk)->forward_deficit, 0, 0ul, 0,
               from_kuid_munged(nullptr, sock_i_uid(sk)), 0, sock_i_ino(sk), atomic_read(&sk->refcnt),
               static_cast<void *>(sk), atomic_read(&sk->drops));
  }
  seq_pad(seq, '\n');
  return 0;
}

}  // namespace

void *udp_seq_start(seq_file *seq, loff_t *pos) {
  // 65536 is above any mask udp_table_init can set, so the bucket names no open slot until a walk
  // begins. Position 0 is the heading, so position 1 is socket 0.
  iter_state(seq)->bucket = 65536;
  return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *udp_seq_next(seq_file *seq, void *v, loff_t *pos) {
  struct sock *sk = v == SEQ_START_TOKEN ? udp_get_idx(seq, 0) : udp_get_next(seq, static_cast<struct sock *>(v));
  ++*pos;
  return sk;
}

void udp_seq_stop(seq_file *seq, void *v) {
  udp_iter_state *state = iter_state(seq);
  // Only a walk stopped on a socket still has bottom halves disabled; after the heading or at the
  // end there is nothing to undo.
  if (v && v != SEQ_START_TOKEN && state->bucket <= static_cast<int>(state->udp_table->mask))
    local_bh_enable();
}

// Shared with /proc/net/udplite.
const seq_operations udp4_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp4_seq_show,
};

namespace {

int udp_seq_open(inode *ino, file *f) {
  auto *afinfo = static_cast<udp_seq_afinfo *>(PDE_DATA(ino));
  int err = seq_open_net(ino, f, afinfo->seq_ops, sizeof(udp_iter_state));
  if (err < 0)
    return err;
  // The state exists only once seq_open_net has succeeded. It takes table and family from the
  // registered afinfo, so one open function serves several files.
  udp_iter_state *state = iter_state(static_cast<seq_file *>(f->private_data));
  state->family = afinfo->family;
  state->udp_table = afinfo->udp_table;
  state->n = static_cast<net *>(proc_get_parent_data(ino));
  return 0;
}

}  // namespace

const file_operations udp_afinfo_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = udp_seq_open,
    .release = seq_release_net,
};

namespace {

udp_seq_afinfo udp4_seq_afinfo = {
    .name = "udp",
    .family = AF_INET,
    .udp_table = &udp_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = &udp4_seq_ops,
};

int udp4_proc_init_net(net *n) { return udp_proc_register(n, &udp4_seq_afinfo); }
void udp4_proc_exit_net(net *n) { udp_proc_unregister(n, &udp4_seq_afinfo); }

pernet_operations udp4_net_ops = {
    .init = udp4_proc_init_net,
    .exit = udp4_proc_exit_net,
};

}  // namespace

int udp_proc_register(net *n, udp_seq_afinfo *afinfo) {
  // The entry keeps a pointer to afinfo, which each open reads, so afinfo must live until
  // udp_proc_unregister.
  if (!proc_create_data(afinfo->name, 0444, n->proc_net, afinfo->seq_fops, afinfo))
    return -ENOMEM;
  return 0;
}

void udp_proc_unregister(net *n, udp_seq_afinfo *afinfo) { remove_proc_entry(afinfo->name, n->proc_net); }

// Registering runs the init hook for the namespaces that exist and for each one created later.
int __init udp4_proc_init() { return register_pernet_subsys(&udp4_net_ops); }
void udp4_proc_exit() { unregister_pernet_subsys(&udp4_net_ops); }

}  // namespace zavik
