// IGMP and MLD snooping: reports and leaves become memberships, queries of
// other queriers elect the link's querier and mark router ports, and the
// bridge's own querier sends general queries on every port and to the host
// (group-specific ones on leaves). Also the snooping counters and the
// querier tests other drivers ask.
#include <net/checksum.h>
#include <net/ipv6.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/ip.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>

#include <net/igmp.h>
#include <net/ip_fib.h>

#include "br_private.h"

namespace zavik {

namespace {

// IGMP message types, the first byte of the IGMP header. Receiving dispatches on them, and the
// same byte is kept in the skb's control block to pick a counter afterwards.
constexpr u8 IGMP_QUERY = 0x11, IGMPV1_REPORT = 0x12, IGMPV2_REPORT = 0x16, IGMP_LEAVE = 0x17,
             IGMPV3_REPORT = 0x22;
// MLD message types, which are ICMPv6 type values. They share the control block's igmp field with
// the IGMP types, so a stored type can be read only together with skb->protocol.
constexpr u8 MLD_QUERY = 130, MLDV1_REPORT = 131, MLD_DONE = 132, MLDV2_REPORT = 143;
// The two record types that describe an include filter. With an empty source list, "include
// nothing" means the host wants no traffic for the group, so the report parsers treat such a
// record as a leave.
constexpr u8 REC_MODE_IS_INCLUDE = 1, REC_CHANGE_TO_INCLUDE = 3;

// Reads a big-endian 16-bit field byte by byte, so the pointer needs no alignment and the result
// is in host order.
u16 rd16(const u8 *p) { return static_cast<u16>((p[0] << 8) | p[1]); }
void wr16(u16 v, u8 *p) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

// The ones' complement sum of the bytes, folded and inverted.
u16 br_csum(const u8 *p, unsigned int len, u32 sum = 0) {
  // Words are summed in host order by rd16, and wr16 stores the result big-endian, so the checksum
  // is right on either byte order. A caller must have the checksum field zero while summing.
  for (unsigned int i = 0; i + 1 < len; i += 2)
    sum += rd16(p + i);
  // An odd last byte counts as the high half of a word padded with zero: 0xab adds 0xab00.
  if (len & 1)
    sum += u32{p[len - 1]} << 8;
  // One fold may carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, then 0 + 1 =
  // 1, and the result is 0xfffe.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(~sum);
}

// 224.0.0.0/24: link-local groups, never snooped.

bool ipv6_is_all_nodes(const in6_addr *a) {
  static const u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return !memcmp(a->s6_addr, all_nodes, 16);
}

// A null port stands for the bridge itself, here and in the handlers below, so the host's own
// traffic is counted in the bridge's record. The result can be null, which both counting functions
// check.
bridge_mcast_stats *stats_of(const net_bridge *br, const net_bridge_port *p) {
  return p ? p->mcast_stats : br->mcast_stats;
}

// Counts a packet that the IGMP or MLD validator rejected. Such a packet has no usable message
// type, so it bypasses br_multicast_count and goes into a single counter per protocol, without a
// direction.
void br_multicast_count_error(net_bridge *br, const net_bridge_port *p, bool is_ipv6) {
  if (!br->multicast_stats_enabled)
    return;
  bridge_mcast_stats *stats = stats_of(br, p);
  if (WARN_ON(!stats))
    return;
  br_mcast_stats *s = &this_cpu_ptr(stats)->mstats;
  if (is_ipv6)
    s->mld_parse_errors++;
  else
    s->igmp_parse_errors++;
}

// ---- Membership from reports ------------------------------------------------------------------------------------------

int br_ip4_multicast_add_group(net_bridge *br, net_bridge_port *port, __be32 group, u16 vid,
                               const unsigned char *src) {
  // Link-local groups succeed without creating an entry. Returning 0 rather than an error matters
  // to the IGMPv3 loop, which stops at the first nonzero result and would drop the records that
  // follow.
  if (ipv4_is_local_multicast(group))
    return 0;
  br_ip ip;
  // An IPv4 address fills only 4 of the key's 16 address bytes. Clearing the whole key first keeps
  // stack garbage out of the other 12.
  memset(&ip, 0, sizeof(ip));
  ip.u.ip4 = group;
  ip.proto = htons(ETH_P_IP);
  ip.vid = vid;
  return br_multicast_add_group(br, port, &ip, src);
}

int br_ip6_multicast_add_group(net_bridge *br, net_bridge_port *port, const in6_addr *group, u16 vid,
                               const unsigned char *src) {
  if (ipv6_is_all_nodes(group))
    return 0;
  br_ip ip;
  memset(&ip, 0, sizeof(ip));
  memcpy(&ip.u.ip6, group, sizeof(in6_addr));
  ip.proto = htons(ETH_P_IPV6);
  ip.vid = vid;
  return br_multicast_add_group(br, port, &ip, src);
}

// Builds the same key as the add path, so address, protocol and VLAN must all match for a leave to
// find its membership.
void br_ip4_multicast_leave_group(net_bridge *br, net_bridge_port *port, __be32 group, u16 vid,
                                  const unsigned char *src) {
  if (ipv4_is_local_multicast(group))
    return;
  br_ip ip;
  memset(&ip, 0, sizeof(ip));
  ip.u.ip4 = group;
  ip.proto = htons(ETH_P_IP);
  ip.vid = vid;
  // The own query handed down belongs to the port that heard the leave, or to the bridge for the
  // host, while the other-querier state is kept once per bridge and protocol.
  bridge_mcast_own_query *own = port ? &port->ip4_own_query : &br->ip4_own_query;
  br_multicast_leave_group(br, port, &ip, &br->ip4_other_query, own, src);
}

void br_ip6_multicast_leave_group(net_bridge *br, net_bridge_port *port, const in6_addr *group, u16 vid,
                                  const unsigned char *src) {
  if (ipv6_is_all_nodes(group))
    return;
  br_ip ip;
  memset(&ip, 0, sizeof(ip));
  memcpy(&ip.u.ip6, group, sizeof(in6_addr));
  ip.proto = htons(ETH_P_IPV6);
  ip.vid = vid;
  // Same split as for IPv4: the own query is per port or host, the other querier is bridge-wide.
  bridge_mcast_own_query *own = port ? &port->ip6_own_query : &br->ip6_own_query;
  br_multicast_leave_group(br, port, &ip, &br->ip6_other_query, own, src);
}

// Walks the group records of an IGMPv3 report. `len` is the number of bytes from skb->data that
// must be linear, starting after the 8-byte report header. Records handled before a truncated one
// stay applied even though the call then returns -EINVAL.
int br_ip4_multicast_igmp3_report(net_bridge *br, net_bridge_port *port, skbuff *skb, u16 vid) {
  const unsigned char *src = eth_hdr(skb)->h_source;
  unsigned int len = static_cast<unsigned int>(skb_transport_offset(skb)) + 8;
  u16 num = rd16(skb_transport_header(skb) + 6);
  int err = 0;
  for (u16 i = 0; i < num; i++) {
    len += 8;
    if (!pskb_may_pull(skb, len))
      return -EINVAL;
    // Taken after the pull, which may move the packet data. Type, source count and group are
    // copied out before the next pull, because grec may be stale after it.
    const u8 *grec = skb->data + len - 8;
    u8 type = grec[0];
    u16 nsrcs = rd16(grec + 2);
    __be32 group;
    memcpy(&group, grec + 4, 4);
    // Sources are 4 bytes each and are skipped, not stored: a record with 3 sources takes 8 + 12 =
    // 20 bytes. They must still be present, or the report is malformed.
    len += 4u * nsrcs;
    if (!pskb_may_pull(skb, len))
      return -EINVAL;
    // An unknown record type is ignored, but only after its length was added, so the next record
    // is still found at the right place.
    if (type < 1 || type > 6)
      continue;
    // An include record with no sources is a leave. Every other known record counts as a join for
    // the whole group, whatever sources it lists, since memberships here carry no source filter.
    if ((type == REC_CHANGE_TO_INCLUDE || type == REC_MODE_IS_INCLUDE) && nsrcs == 0) {
      br_ip4_multicast_leave_group(br, port, group, vid, src);
    } else {
      err = br_ip4_multicast_add_group(br, port, group, vid, src);
      if (err)
        break;
    }
  }
  return err;
}

// The MLDv2 counterpart of the IGMPv3 walk. Here `len` stays at the start of the current record
// until the whole record has been pulled, and only then moves past it.
int br_ip6_multicast_mld2_report(net_bridge *br, net_bridge_port *port, skbuff *skb, u16 vid) {
  const unsigned char *src = eth_hdr(skb)->h_source;
  unsigned int len = static_cast<unsigned int>(skb_transport_offset(skb)) + 8;
  if (!pskb_may_pull(skb, len))
    return -EINVAL;
  u16 num = rd16(skb_transport_header(skb) + 6);
  int err = 0;
  for (u16 i = 0; i < num; i++) {
    // The first 4 bytes are enough to read the source count, which gives the size of the rest:
    // with 2 sources a record is 20 + 32 = 52 bytes.
    if (!pskb_may_pull(skb, len + 4))
      return -EINVAL;
    u16 nsrcs = rd16(skb->data + len + 2);
    if (!pskb_may_pull(skb, len + 20 + 16u * nsrcs))
      return -EINVAL;
    // The pointer is formed after the last pull of this round and before `len` advances, so it
    // addresses the current record in the current buffer.
    const u8 *grec = skb->data + len;
    len += 20 + 16u * nsrcs;
    u8 type = grec[0];
    if (type < 1 || type > 6)
      continue;
    in6_addr group;
    memcpy(&group, grec + 4, sizeof(group));
    if ((type == REC_CHANGE_TO_INCLUDE || type == REC_MODE_IS_INCLUDE) && nsrcs == 0) {
      br_ip6_multicast_leave_group(br, port, &group, vid, src);
    } else {
      err = br_ip6_multicast_add_group(br, port, &group, vid, src);
      if (err)
        break;
    }
  }
  return err;
}

// ---- Queries of other queriers ------------------------------------------------------------------------------------------

bool br_ip4_multicast_select_querier(net_bridge *br, net_bridge_port *port, __be32 saddr) {
  // While a querier is active, ours or another's, a newcomer wins only with an address that is not
  // higher. With neither timer running the stored address is out of date and any sender is
  // accepted. An equal address passes too, which lets the elected querier refresh its own timer.
  if (timer_pending(&br->ip4_own_query.timer) || timer_pending(&br->ip4_other_query.timer)) {
    if (br->ip4_querier.addr.u.ip4 && be32_to_cpu(saddr) > be32_to_cpu(br->ip4_querier.addr.u.ip4))
      return false;
  }
  br->ip4_querier.addr.u.ip4 = saddr;
  // Readers under RCU compare this pointer with their own port in
  // br_multicast_has_querier_adjacent. Null means the querier is on the bridge itself.
  rcu_assign_pointer(br->ip4_querier.port, port);
  return true;
}

bool br_ip6_multicast_select_querier(net_bridge *br, net_bridge_port *port, const in6_addr *saddr) {
  if (timer_pending(&br->ip6_own_query.timer) || timer_pending(&br->ip6_other_query.timer)) {
    // Network byte order puts the most significant byte first, so memcmp orders IPv6 addresses
    // numerically without conversion.
    if (memcmp(saddr, &br->ip6_querier.addr.u.ip6, sizeof(in6_addr)) > 0)
      return false;
  }
  br->ip6_querier.addr.u.ip6 = *saddr;
  rcu_assign_pointer(br->ip6_querier.port, port);
  return true;
}

void br_multicast_update_query_timer(net_bridge *br, bridge_mcast_other_query *query, unsigned long max_delay) {
  // The delay is set only when a querier newly appears. Hosts may take up to max_delay to answer
  // its first query, and until then the group table is incomplete. Later queries merely extend the
  // timer; resetting the delay each time would keep postponing the moment the querier counts as
  // present.
  if (!timer_pending(&query->timer))
    query->delay_time = jiffies + max_delay;
  mod_timer(&query->timer, jiffies + br->multicast_querier_interval);
}

// A group-specific query: the group's and its members' timers come down to
// the last-member time.
void br_multicast_group_query(net_bridge *br, const br_ip *group, unsigned long max_delay) {
  net_bridge_mdb_entry *mp = br_mdb_ip_get(br->mdb, group);
  if (!mp)
    return;
  // The querier repeats a group-specific query, so members get that many response times to answer:
  // a 1 s delay with a count of 2 leaves 2 s. Timers are only brought forward, so a membership due
  // sooner keeps its time.
  max_delay *= br->multicast_last_member_count;
  unsigned long now = jiffies;
  if (mp->host_joined)
    br_multicast_lower_timer(&mp->timer, now + max_delay);
  for (net_bridge_port_group *p = mp->ports; p; p = p->next)
    br_multicast_lower_timer(&p->timer, now + max_delay);
}

// Handles a query of another querier. The message length tells the versions apart: 8 bytes is
// IGMPv1 or v2, 12 or more is v3, and anything between is ignored. A general query takes part in
// the querier election; a group-specific one only shortens timers.
int br_ip4_multicast_query(net_bridge *br, net_bridge_port *port, skbuff *skb, u16 vid) {
  bh_guard lock;
  if (!netif_running(br->dev) || (port && port->state == BR_STATE_DISABLED))
    return 0;
  const u8 *ih = skb_transport_header(skb);
  unsigned int offset = static_cast<unsigned int>(skb_transport_offset(skb));
  __be32 group;
  memcpy(&group, ih + 4, 4);
  unsigned long max_delay;
  if (skb->len == offset + 8) {
    // The code field counts tenths of a second, so 100 gives 100 * (BR_HZ / 10) jiffies, which is
    // 10 s.
    max_delay = ih[1] * (BR_HZ / 10);
    if (!max_delay) {  // IGMPv1: always general, 10 s
      max_delay = 10 * BR_HZ;
      group = 0;
    }
  } else if (skb->len >= offset + 12) {
    // Validation pulled the 8-byte header; the source count lies beyond it.
    if (!pskb_may_pull(skb, offset + 12))
      return -EINVAL;
    // The pull may have moved the header, so the pointer is fetched again. The group was copied
    // earlier and stays valid.
    ih = skb_transport_header(skb);
    // Queries for particular sources change nothing, because memberships are kept per group and
    // not per source.
    if (rd16(ih + 10))
      return 0;
    u8 code = ih[1];
    // From 128 up the code is a small floating-point number: 3 bits of exponent and 4 of mantissa
    // with an implied leading one. Code 0x8a has exponent 0 and mantissa 10, so (10 | 16) << 3 =
    // 208 tenths, or 20.8 s. Code 0 becomes a delay of one jiffy.
    unsigned long mrc = code < 128 ? code : ((code & 0xfu) | 0x10u) << (((code >> 4) & 7) + 3);
    max_delay = code ? mrc * (BR_HZ / 10) : 1;
  } else {
    return 0;
  }
  if (!group) {
    __be32 saddr = ip_hdr(skb)->saddr;
    // Only the election winner refreshes the other-querier timer and marks its port as a router
    // port; a losing query has no effect on either.
    if (br_ip4_multicast_select_querier(br, port, saddr)) {
      br_multicast_update_query_timer(br, &br->ip4_other_query, max_delay);
      br_multicast_mark_router(br, port);
    }
    return 0;
  }
  br_ip ip;
  memset(&ip, 0, sizeof(ip));
  ip.u.ip4 = group;
  ip.proto = htons(ETH_P_IP);
  ip.vid = vid;
  br_multicast_group_query(br, &ip, max_delay);
  return 0;
}

// The MLD counterpart: exactly 24 bytes is MLDv1, anything else is read as MLDv2. `group` stays
// null for queries to be ignored and points to the local copy otherwise, so an all-zero address
// can still mean a general query.
int br_ip6_multicast_query(net_bridge *br, net_bridge_port *port, skbuff *skb, u16 vid) {
  bh_guard lock;
  if (!netif_running(br->dev) || (port && port->state == BR_STATE_DISABLED))
    return 0;
  unsigned int offset = static_cast<unsigned int>(skb_transport_offset(skb));
  const in6_addr *group = nullptr;
  in6_addr mca;
  unsigned long max_delay;
  if (skb->len == offset + 24) {
    const u8 *mld = skb_transport_header(skb);
    max_delay = msecs_to_jiffies(rd16(mld + 4));
    memcpy(&mca, mld + 8, sizeof(mca));
    // An MLDv1 query with a maximum delay that converts to zero jiffies is dropped, since `group`
    // stays null.
    if (max_delay)
      group = &mca;
  } else {
    if (!pskb_may_pull(skb, offset + 28))
      return -EINVAL;
    const u8 *mld = skb_transport_header(skb);
    memcpy(&mca, mld + 8, sizeof(mca));
    // As with IGMPv3, a query that lists sources is ignored.
    if (!rd16(mld + 26))
      group = &mca;
    u16 code = rd16(mld + 4);
    // Same scheme as IGMPv3 with wider fields and milliseconds: 3 bits of exponent, 12 of
    // mantissa. Code 0x8000 gives 0x1000 << 3 = 32768 ms, which continues directly from the
    // largest plain value, 32767.
    unsigned long mrc = code < 32768 ? code : ((code & 0xfffu) | 0x1000u) << (((code >> 12) & 7) + 3);
    max_delay = msecs_to_jiffies(static_cast<unsigned int>(mrc));
    if (max_delay < 1)
      max_delay = 1;
  }
  if (!group)
    return 0;
  if (ipv6_addr_any(group)) {
    in6_addr saddr = ipv6_hdr(skb)->saddr;
    if (br_ip6_multicast_select_querier(br, port, &saddr)) {
      br_multicast_update_query_timer(br, &br->ip6_other_query, max_delay);
      br_multicast_mark_router(br, port);
    }
    return 0;
  }
  br_ip ip;
  memset(&ip, 0, sizeof(ip));
  ip.u.ip6 = *group;
  ip.proto = htons(ETH_P_IPV6);
  ip.vid = vid;
  br_multicast_group_query(br, &ip, max_delay);
  return 0;
}

// A PIM Hello to all PIM routers (224.0.0.13): version 2, type 0.
bool pim_ipv4_hello(const skbuff *skb) {
  const iphdr *iph = ip_hdr(skb);
  if (iph->daddr != cpu_to_be32(0xe000000d) || iph->protocol != 103)
    return false;
  // The IP header may carry options, so the PIM header is found through ihl. With ihl 5 it starts
  // 20 bytes after the network header.
  unsigned int off = static_cast<unsigned int>(skb_network_offset(skb)) + iph->ihl * 4u;
  // Only the linear part is examined. A Hello whose first PIM byte lies outside it is not
  // recognised, and the port is then simply not marked.
  if (skb_headlen(skb) < off + 1)
    return false;
  // Version and type share one byte: version 2 in the high half and type 0 in the low half make
  // 0x20.
  return skb->data[off] == 0x20;
}

// Validates and dispatches one IPv4 packet. The validator may return a separate trimmed skb
// without padding; the message is parsed from that one, while control block flags and counting use
// the original that goes on through the bridge.
int br_multicast_ipv4_rcv(net_bridge *br, net_bridge_port *port, skbuff *skb, u16 vid) {
  skbuff *skb_trimmed = nullptr;
  int err = ip_mc_check_igmp(skb, &skb_trimmed);
  if (err == -ENOMSG) {
    if (!ipv4_is_local_multicast(ip_hdr(skb)->daddr)) {
      BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
    } else if (pim_ipv4_hello(skb)) {
      bh_guard lock;
      br_multicast_mark_router(br, port);
    }
    return 0;
  }
  if (err < 0) {
    br_multicast_count_error(br, port, false);
    return err;
  }
  skbuff *t = skb_trimmed ? skb_trimmed : skb;
  const u8 *ih = skb_transport_header(t);
  __be32 group;
  memcpy(&group, ih + 4, 4);
  const unsigned char *src = eth_hdr(skb)->h_source;
  // The type is saved in the control block because `ih` may point into the trimmed skb, which is
  // freed before the packet is counted.
  BR_INPUT_SKB_CB(skb)->igmp = ih[0];
  switch (ih[0]) {
  case IGMPV1_REPORT:
  case IGMPV2_REPORT:
    // IGMPv1 and v2 reports are flagged for router ports only. A host that hears another's report
    // for its group suppresses its own, and the bridge would then miss that member. IGMPv3 has no
    // such suppression, so its reports are not flagged.
    BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
    err = br_ip4_multicast_add_group(br, port, group, vid, src);
    break;
  case IGMPV3_REPORT:
    err = br_ip4_multicast_igmp3_report(br, port, t, vid);
    break;
  case IGMP_QUERY:
    err = br_ip4_multicast_query(br, port, t, vid);
    break;
  case IGMP_LEAVE:
    br_ip4_multicast_leave_group(br, port, group, vid, src);
    break;
  }
  // Only a separate trimmed skb is released here; the original still belongs to the caller, also
  // when an error is returned.
  if (skb_trimmed && skb_trimmed != skb)
    kfree_skb(skb_trimmed);
  br_multicast_count(br, port, skb, static_cast<u8>(BR_INPUT_SKB_CB(skb)->igmp), BR_MCAST_DIR_RX);
  return err;
}

// Follows the IPv4 path with the MLD validator. Non-MLD packets are flagged for router ports
// unless sent to all nodes, and there is no PIM detection on this side.
int br_multicast_ipv6_rcv(net_bridge *br, net_bridge_port *port, skbuff *skb, u16 vid) {
  skbuff *skb_trimmed = nullptr;
  int err = ipv6_mc_check_mld(skb, &skb_trimmed);
  if (err == -ENOMSG) {
    if (!ipv6_is_all_nodes(&ipv6_hdr(skb)->daddr))
      BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
    return 0;
  }
  if (err < 0) {
    br_multicast_count_error(br, port, true);
    return err;
  }
  skbuff *t = skb_trimmed ? skb_trimmed : skb;
  const u8 *mld = skb_transport_header(t);
  const unsigned char *src = eth_hdr(skb)->h_source;
  BR_INPUT_SKB_CB(skb)->igmp = mld[0];
  in6_addr group;
  switch (mld[0]) {
  case MLDV1_REPORT:
    // MLDv1 hosts suppress their reports as IGMPv2 hosts do, so the flag is set for this version
    // only.
    BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
    memcpy(&group, mld + 8, sizeof(group));
    err = br_ip6_multicast_add_group(br, port, &group, vid, src);
    break;
  case MLDV2_REPORT:
    err = br_ip6_multicast_mld2_report(br, port, t, vid);
    break;
  case MLD_QUERY:
    err = br_ip6_multicast_query(br, port, t, vid);
    break;
  case MLD_DONE:
    memcpy(&group, mld + 8, sizeof(group));
    br_ip6_multicast_leave_group(br, port, &group, vid, src);
    break;
  }
  if (skb_trimmed && skb_trimmed != skb)
    kfree_skb(skb_trimmed);
  br_multicast_count(br, port, skb, static_cast<u8>(BR_INPUT_SKB_CB(skb)->igmp), BR_MCAST_DIR_RX);
  return err;
}

// ---- The own querier --------------------------------------------------------------------------------------------------

skbuff *br_ip4_multicast_alloc_query(net_bridge *br, __be32 group, u8 *igmp_type) {
  bool v3 = br->multicast_igmp_version == 3;
  unsigned int igmp_len = v3 ? 12 : 8;
  // Ethernet header, a 24-byte IP header with one option, and the message: 14 + 24 + 8 = 46 bytes
  // for IGMPv2, 50 for v3.
  unsigned int len = ETH_HLEN + 24 + igmp_len;
  skbuff *skb = netdev_alloc_skb_ip_align(br->dev, len);
  if (!skb)
    return nullptr;
  skb->protocol = htons(ETH_P_IP);
  skb_reset_mac_header(skb);
  u8 *f = skb_put(skb, len);
  // Fields not written below rely on this zeroing, among them the IP identification, both checksum
  // fields while they are being summed, and the v3 source count.
  memset(f, 0, len);
  static const u8 all_hosts_mac[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  memcpy(f, all_hosts_mac, 6);
  memcpy(f + 6, br->dev->dev_addr, 6);
  wr16(ETH_P_IP, f + 12);
  u8 *iph = f + ETH_HLEN;
  // Version 4 with a header of 6 words, 24 bytes, because the router alert option (0x94, 0x04)
  // takes the last 4.
  iph[0] = 0x46;
  iph[1] = 0xc0;
  wr16(static_cast<u16>(24 + igmp_len), iph + 2);
  wr16(0x4000, iph + 6);
  // A TTL of 1 keeps the query on the link.
  iph[8] = 1;
  iph[9] = IPPROTO_IGMP;
  // Without the setting the source is 0.0.0.0. The election accepts any sender over a stored zero
  // address, so such a bridge yields to every other querier it hears.
  __be32 saddr = br->multicast_query_use_ifaddr ? inet_select_addr(br->dev, 0, RT_SCOPE_LINK) : 0;
  memcpy(iph + 12, &saddr, 4);
  put_be32(0xe0000001, iph + 16);
  iph[20] = 0x94;
  iph[21] = 0x04;
  // Must follow all other IP header writes, options included, as the checksum covers the full 24
  // bytes.
  wr16(br_csum(iph, 24), iph + 10);
  u8 *ih = iph + 24;
  unsigned long interval = group ? br->multicast_last_member_interval : br->multicast_query_response_interval;
  ih[0] = IGMP_QUERY;
  // Converted to tenths of a second, the inverse of the parsing above: an interval of 1 s is sent
  // as 10.
  ih[1] = static_cast<u8>(interval / (BR_HZ / 10));
  memcpy(ih + 4, &group, 4);
  if (v3) {
    ih[8] = 0x02;
    ih[9] = static_cast<u8>(br->multicast_query_interval / BR_HZ);
  }
  wr16(br_csum(ih, igmp_len), ih + 2);
  skb_set_network_header(skb, ETH_HLEN);
  skb_set_transport_header(skb, ETH_HLEN + 24);
  // Leaves skb->data at the network header, as in a received frame, while the MAC header stays
  // reachable. Both the transmit and the local receive path start from this layout.
  __skb_pull(skb, ETH_HLEN);
  *igmp_type = IGMP_QUERY;
  return skb;
}

skbuff *br_ip6_multicast_alloc_query(net_bridge *br, const in6_addr *group, u8 *igmp_type) {
  bool v2 = br->multicast_mld_version == 2;
  unsigned int mld_len = v2 ? 28 : 24;
  unsigned int len = ETH_HLEN + 40 + 8 + mld_len;
  static const in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  in6_addr saddr;
  // MLD needs a valid source address, so without one no query is built. The result is remembered
  // in has_ipv6_addr, which keeps __br_multicast_querier_exists from counting the own IPv6 querier
  // as present while it cannot send.
  if (ipv6_dev_get_saddr(dev_net(br->dev), br->dev, &all_nodes, 0, &saddr)) {
    br->has_ipv6_addr = false;
    return nullptr;
  }
  br->has_ipv6_addr = true;
  skbuff *skb = netdev_alloc_skb_ip_align(br->dev, len);
  if (!skb)
    return nullptr;
  skb->protocol = htons(ETH_P_IPV6);
  skb_reset_mac_header(skb);
  u8 *f = skb_put(skb, len);
  memset(f, 0, len);
  static const u8 all_nodes_mac[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  memcpy(f, all_nodes_mac, 6);
  memcpy(f + 6, br->dev->dev_addr, 6);
  wr16(ETH_P_IPV6, f + 12);
  u8 *ip6 = f + ETH_HLEN;
  ip6[0] = 0x60;
  // The payload length includes the 8-byte hop-by-hop header: 8 + 24 = 32 for MLDv1, 36 for MLDv2.
  wr16(static_cast<u16>(8 + mld_len), ip6 + 4);
  ip6[6] = 0;  // hop-by-hop options
  ip6[7] = 1;
  memcpy(ip6 + 8, &saddr, 16);
  memcpy(ip6 + 24, &all_nodes, 16);
  u8 *hop = ip6 + 40;
  // Next header 58 is ICMPv6. The length byte stays 0, meaning a single 8-byte block, and the
  // trailing zero bytes serve as padding options.
  hop[0] = 58;
  hop[2] = 5;  // router alert: MLD
  hop[3] = 2;
  u8 *mld = hop + 8;
  unsigned long interval = ipv6_addr_any(group) ? br->multicast_query_response_interval
                                                : br->multicast_last_member_interval;
  mld[0] = MLD_QUERY;
  wr16(static_cast<u16>(jiffies_to_msecs(interval)), mld + 4);
  memcpy(mld + 8, group, 16);
  if (v2) {
    mld[24] = 0x02;
    mld[25] = static_cast<u8>(br->multicast_query_interval / BR_HZ);
  }
  // ICMPv6 checksums cover a pseudo-header as well. Its length is that of the MLD message alone,
  // without the hop-by-hop header, and the sum is handed to br_csum as the starting value.
  u32 pseudo = mld_len + 58;  // the pseudo-header: addresses, length, next header
  for (int i = 0; i < 16; i += 2)
    pseudo += rd16(saddr.s6_addr + i) + rd16(all_nodes.s6_addr + i);
  wr16(br_csum(mld, mld_len, pseudo), mld + 2);
  skb_set_network_header(skb, ETH_HLEN);
  skb_set_transport_header(skb, ETH_HLEN + 48);
  __skb_pull(skb, ETH_HLEN);
  *igmp_type = MLD_QUERY;
  return skb;
}

}  // namespace

void br_multicast_port_query_expired(net_bridge_port *port, bridge_mcast_own_query *query) {
  net_bridge *br = port->br;
  bh_guard lock;
  // Returning without a query also leaves the timer unarmed, so the port's queries stop until
  // something arms it again, such as br_multicast_start_querier.
  if (port->state == BR_STATE_DISABLED || port->state == BR_STATE_BLOCKING)
    return;
  if (query->startup_sent < br->multicast_startup_query_count)
    query->startup_sent++;
  br_multicast_send_query(br, port, query);
}

// Builds one query and sends it out of a port, or hands it to the host when port is null. An
// all-zero group address makes it a general query. Failure to build it is silent; for general
// queries the caller still re-arms its timer and so tries again later.
void __br_multicast_send_query(net_bridge *br, net_bridge_port *port, const br_ip *ip) {
  u8 igmp_type = 0;
  skbuff *skb = ip->proto == htons(ETH_P_IP) ? br_ip4_multicast_alloc_query(br, ip->u.ip4, &igmp_type)
                                             : br_ip6_multicast_alloc_query(br, &ip->u.ip6, &igmp_type);
  if (!skb)
    return;
  if (port) {
    skb->dev = port->dev;
    br_multicast_count(br, port, skb, igmp_type, BR_MCAST_DIR_TX);
    (void)br_dev_queue_push_xmit(skb);
  } else {
    // The host copy also records the bridge's own source address as the querier's, which is what
    // later queries from other queriers are compared with in the election.
    if (ip->proto == htons(ETH_P_IP))
      br->ip4_querier.addr.u.ip4 = ip_hdr(skb)->saddr;
    else
      br->ip6_querier.addr.u.ip6 = ipv6_hdr(skb)->saddr;
    // Counted as received because the query enters the bridge device's own receive path through
    // netif_rx.
    br_multicast_count(br, port, skb, igmp_type, BR_MCAST_DIR_RX);
    (void)netif_rx(skb);
  }
}

// Sends a general query and re-arms the timer that led to it. Each early return leaves that timer
// stopped, so the query cycle ends when the bridge is down, snooping or the querier is off, or
// another querier is active.
void br_multicast_send_query(net_bridge *br, net_bridge_port *port, bridge_mcast_own_query *own_query) {
  if (!netif_running(br->dev) || br->multicast_disabled || !br->multicast_querier)
    return;
  br_ip group;
  memset(&group, 0, sizeof(group));
  bridge_mcast_other_query *other_query;
  // The protocol is recognised by the address of the query record, so own_query must be a member
  // of this very port or bridge and not a copy.
  if (port ? own_query == &port->ip4_own_query : own_query == &br->ip4_own_query) {
    other_query = &br->ip4_other_query;
    group.proto = htons(ETH_P_IP);
  } else {
    other_query = &br->ip6_other_query;
    group.proto = htons(ETH_P_IPV6);
  }
  // The bridge stays quiet while another querier is alive. When that querier's timer runs out,
  // br_multicast_querier_expired starts the cycle again.
  if (timer_pending(&other_query->timer))
    return;
  __br_multicast_send_query(br, port, &group);
  // With a startup count of 2, the first expiry raises startup_sent to 1 and the next query
  // follows after the startup interval; the second raises it to 2, and from then on the normal
  // interval applies.
  unsigned long time = jiffies + (own_query->startup_sent < br->multicast_startup_query_count
                                      ? br->multicast_startup_query_interval
                                      : br->multicast_query_interval);
  mod_timer(&own_query->timer, time);
}

void br_multicast_query_expired(net_bridge *br, bridge_mcast_own_query *query, bridge_mcast_querier *querier) {
  bh_guard lock;
  if (query->startup_sent < br->multicast_startup_query_count)
    query->startup_sent++;
  // The bridge's own turn to query has come, so no port is recorded as the querier's location any
  // more.
  rcu_assign_pointer(querier->port, nullptr);
  br_multicast_send_query(br, nullptr, query);
}

// Restarts the startup phase for one protocol on the bridge and on each port that is neither
// disabled nor blocking. Timers are set to expire at once, so the queries go out from the timer
// handlers and not from this call.
void br_multicast_start_querier(net_bridge *br, bridge_mcast_own_query *query) {
  query->startup_sent = 0;
  if (!br->multicast_disabled)
    mod_timer(&query->timer, jiffies);
  net_bridge_port *port;
  list_for_each_entry(port, &br->port_list, list) {
    if (port->state == BR_STATE_DISABLED || port->state == BR_STATE_BLOCKING)
      continue;
    // The caller passes the bridge's own record; its address decides whether the ports' IPv4 or
    // IPv6 queries are started.
    bridge_mcast_own_query *q = query == &br->ip4_own_query ? &port->ip4_own_query : &port->ip6_own_query;
    q->startup_sent = 0;
    mod_timer(&q->timer, jiffies);
  }
}

// The other querier has been silent for the whole querier interval, so the bridge takes over.
// Whether it really sends is decided later in br_multicast_send_query, which checks
// multicast_querier.
void br_multicast_querier_expired(net_bridge *br, bridge_mcast_own_query *query) {
  bh_guard lock;
  if (!netif_running(br->dev) || br->multicast_disabled)
    return;
  br_multicast_start_querier(br, query);
}

// Timer callbacks get their object as an integer. This and the five functions below cast it back
// and choose the IPv4 or IPv6 state, so the timers must be set up with a port or bridge pointer to
// match.
void br_ip4_multicast_port_query_expired(unsigned long data) {
  auto *port = reinterpret_cast<net_bridge_port *>(data);
  br_multicast_port_query_expired(port, &port->ip4_own_query);
}
void br_ip6_multicast_port_query_expired(unsigned long data) {
  auto *port = reinterpret_cast<net_bridge_port *>(data);
  br_multicast_port_query_expired(port, &port->ip6_own_query);
}
void br_ip4_multicast_querier_expired(unsigned long data) {
  auto *br = reinterpret_cast<net_bridge *>(data);
  br_multicast_querier_expired(br, &br->ip4_own_query);
}
void br_ip6_multicast_querier_expired(unsigned long data) {
  auto *br = reinterpret_cast<net_bridge *>(data);
  br_multicast_querier_expired(br, &br->ip6_own_query);
}
void br_ip4_multicast_query_expired(unsigned long data) {
  auto *br = reinterpret_cast<net_bridge *>(data);
  br_multicast_query_expired(br, &br->ip4_own_query, &br->ip4_querier);
}
void br_ip6_multicast_query_expired(unsigned long data) {
  auto *br = reinterpret_cast<net_bridge *>(data);
  br_multicast_query_expired(br, &br->ip6_own_query, &br->ip6_querier);
}

// ---- Receiving ------------------------------------------------------------------------------------------------------

int br_multicast_rcv(net_bridge *br, net_bridge_port *port, skbuff *skb, u16 vid) {
  // Both control block fields are reset before any early return, so later stages do not read
  // leftovers from the skb's previous user, also when snooping is off.
  BR_INPUT_SKB_CB(skb)->igmp = 0;
  BR_INPUT_SKB_CB(skb)->mrouters_only = 0;
  if (br->multicast_disabled)
    return 0;
  switch (ntohs(skb->protocol)) {
  case ETH_P_IP:
    return br_multicast_ipv4_rcv(br, port, skb, vid);
  case ETH_P_IPV6:
    return br_multicast_ipv6_rcv(br, port, skb, vid);
  default:
    return 0;
  }
}

// ---- Settings ---------------------------------------------------------------------------------------------------------

int br_multicast_set_querier(net_bridge *br, unsigned long val) {
  bool on = val != 0;
  bh_guard lock;
  // Setting the same value again changes nothing; in particular it does not restart the startup
  // queries.
  if (br->multicast_querier == on)
    return 0;
  br->multicast_querier = on;
  // Switching off needs no timer work: the next expiry finds multicast_querier clear in
  // br_multicast_send_query and does not re-arm.
  if (!on)
    return 0;
  unsigned long max_delay = br->multicast_query_response_interval;
  // With no other querier known, the table is not to be relied on until hosts had one response
  // interval to answer our first query. If one is already active, its delay stands.
  if (!timer_pending(&br->ip4_other_query.timer))
    br->ip4_other_query.delay_time = jiffies + max_delay;
  br_multicast_start_querier(br, &br->ip4_own_query);
  if (!timer_pending(&br->ip6_other_query.timer))
    br->ip6_other_query.delay_time = jiffies + max_delay;
  br_multicast_start_querier(br, &br->ip6_own_query);
  return 0;
}

int br_multicast_set_igmp_version(net_bridge *br, unsigned long val) {
  if (val != 2 && val != 3)
    return -EINVAL;
  bh_guard lock;
  // Takes effect with the next query built, which reads the version to choose its size and format.
  br->multicast_igmp_version = static_cast<u8>(val);
  return 0;
}

int br_multicast_set_mld_version(net_bridge *br, unsigned long val) {
  if (val != 1 && val != 2)
    return -EINVAL;
  bh_guard lock;
  br->multicast_mld_version = static_cast<u8>(val);
  return 0;
}

// ---- Querier tests -----------------------------------------------------------------------------------------------------

namespace {
// Tells whether the group table can be relied on: the start-up delay must have passed, and either
// the own querier is enabled or another one was heard within the querier interval. For IPv6 the
// own querier counts only while the bridge has a source address.
bool __br_multicast_querier_exists(const net_bridge *br, const bridge_mcast_other_query *querier, bool is_ipv6) {
  bool own_querier_enabled = is_ipv6 ? br->multicast_querier && br->has_ipv6_addr : br->multicast_querier;
  return time_is_before_jiffies(querier->delay_time) && (own_querier_enabled || timer_pending(&querier->timer));
}
}  // namespace

bool br_multicast_querier_exists(net_bridge *br, const skbuff *skb) {
  switch (ntohs(skb->protocol)) {
  case ETH_P_IP:
    return __br_multicast_querier_exists(br, &br->ip4_other_query, false);
  case ETH_P_IPV6:
    return __br_multicast_querier_exists(br, &br->ip6_other_query, true);
  default:
    return false;
  }
}

bool br_multicast_has_querier_anywhere(net_device *dev, int proto) {
  if (!br_port_exists(dev))
    return false;
  // The port is looked up again under RCU and checked for null, since the device may leave the
  // bridge after the first test.
  rcu_read_guard rcu;
  net_bridge_port *port = br_port_get_rcu(dev);
  bool ret = false;
  if (port && port->br) {
    net_bridge *br = port->br;
    if (proto == ETH_P_IP)
      ret = __br_multicast_querier_exists(br, &br->ip4_other_query, false);
    else if (proto == ETH_P_IPV6)
      ret = __br_multicast_querier_exists(br, &br->ip6_other_query, true);
  }
  return ret;
}

bool br_multicast_has_querier_adjacent(net_device *dev, int proto) {
  if (!br_port_exists(dev))
    return false;
  rcu_read_guard rcu;
  net_bridge_port *port = br_port_get_rcu(dev);
  bool ret = false;
  if (port && port->br) {
    net_bridge *br = port->br;
    switch (proto) {
    case ETH_P_IP:
      // True only if another querier is active and was heard on a different port than this
      // device's own. A querier behind the device itself does not count, nor does the bridge's own
      // querier.
      ret = timer_pending(&br->ip4_other_query.timer) && rcu_dereference(br->ip4_querier.port) != port;
      break;
    case ETH_P_IPV6:
      ret = timer_pending(&br->ip6_other_query.timer) && rcu_dereference(br->ip6_querier.port) != port;
      break;
    }
  }
  return ret;
}

// ---- Counters -----------------------------------------------------------------------------------------------------------

void br_multicast_count(net_bridge *br, const net_bridge_port *p, const skbuff *skb, u8 type, u8 dir) {
  // Type 0 is what br_multicast_rcv stores before parsing, so packets that are not IGMP or MLD are
  // not counted here.
  if (!type || !br->multicast_stats_enabled)
    return;
  bridge_mcast_stats *stats = stats_of(br, p);
  if (WARN_ON(!stats))
    return;
  br_mcast_stats *s = &this_cpu_ptr(stats)->mstats;
  switch (ntohs(skb->protocol)) {
  case ETH_P_IP:
    switch (type) {
    case IGMPV1_REPORT:
      s->igmp_v1reports[dir]++;
      break;
    case IGMPV2_REPORT:
      s->igmp_v2reports[dir]++;
      break;
    case IGMPV3_REPORT:
      s->igmp_v3reports[dir]++;
      break;
    case IGMP_LEAVE:
      s->igmp_leaves[dir]++;
      break;
    case IGMP_QUERY: {
      // Query versions share one type, so they are told apart by message length, total length
      // minus IP header: other than 8 bytes is v3, and at 8 bytes a zero code means v1. For our
      // own v2 query, 32 - 24 = 8.
      unsigned int t_len = ntohs(ip_hdr(skb)->tot_len) - ip_hdrlen(skb);
      if (t_len != 8)
        s->igmp_v3queries[dir]++;
      else if (skb_transport_header(skb)[1] == 0)
        s->igmp_v1queries[dir]++;
      else
        s->igmp_v2queries[dir]++;
      break;
    }
    }
    break;
  case ETH_P_IPV6:
    switch (type) {
    case MLDV1_REPORT:
      s->mld_v1reports[dir]++;
      break;
    case MLDV2_REPORT:
      s->mld_v2reports[dir]++;
      break;
    case MLD_DONE:
      s->mld_leaves[dir]++;
      break;
    case MLD_QUERY: {
      // The payload length excludes the fixed 40-byte header but includes the hop-by-hop header,
      // so both are brought in before subtracting the distance to the MLD message. For our own
      // MLDv1 query, 32 + 40 - 48 = 24.
      unsigned int t_len = ntohs(ipv6_hdr(skb)->payload_len) + 40 -
                           static_cast<unsigned int>(skb_transport_header(skb) - skb_network_header(skb));
      if (t_len == 24)
        s->mld_v1queries[dir]++;
      else
        s->mld_v2queries[dir]++;
      break;
    }
    }
    break;
  }
}

void br_multicast_get_stats(const net_bridge *br, const net_bridge_port *p, br_mcast_stats *dest) {
  // Cleared before the null check, so the caller gets zeros and not garbage when there is no
  // counter record.
  memset(dest, 0, sizeof(*dest));
  bridge_mcast_stats *stats = p ? p->mcast_stats : br->mcast_stats;
  if (!stats)
    return;
  // The counters are 64-bit and bumped in softirq context: read them with
  // bottom halves off so that no half-updated counter is seen.
  bh_guard lock;
  // The record is added up as a plain array of u64, which works only while each of its members is
  // a u64 or an array of them; the size assertion beside the structure guards part of that.
  const u64 *src = reinterpret_cast<const u64 *>(&per_cpu_ptr(stats, 0)->mstats);
  u64 *dst = reinterpret_cast<u64 *>(dest);
  for (size_t i = 0; i < sizeof(*dest) / sizeof(u64); i++)
    dst[i] += src[i];
}

}  // namespace zavik
