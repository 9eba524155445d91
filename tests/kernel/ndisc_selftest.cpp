// Self-tests of neighbour discovery on the processor, on an Ethernet device
// of the test's own whose frames are read from its transmit tap: a DAD
// probe and a router solicitation as they leave (group address, hop limit,
// options, the ICMPv6 sum checked word by word), and resolution through
// the output path: a packet to an unknown neighbour waits in its entry and
// leaves with the address a received advertisement gives.
#include <net/dev_core.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "test_netdev.h"

namespace zavik {

namespace {

constexpr u8 PEER_MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x0b};

in6_addr addr6(u16 a0, u16 a5, u16 a6, u16 a7) {
  in6_addr a = {};
  const u16 w[8] = {a0, 0, 0, 0, 0, a5, a6, a7};
  for (int i = 0; i < 8; i++) {
    a.s6_addr[2 * i] = static_cast<u8>(w[i] >> 8);
    a.s6_addr[2 * i + 1] = static_cast<u8>(w[i]);
  }
  return a;
}

// Frames leaving the device, whole from their Ethernet header.
constexpr int MAX_FRAMES = 8;
struct frame {
  int len;
  u8 data[200];
} frames[MAX_FRAMES];
int nframes;

int tx_tap(skbuff *skb, net_device *, packet_type *, net_device *) {
  if (skb->pkt_type == PACKET_OUTGOING && nframes < MAX_FRAMES) {
    const u8 *p = skb_mac_header(skb);
    int len = static_cast<int>(skb_tail_pointer(skb) - p);
    frame &f = frames[nframes++];
    f.len = len < static_cast<int>(sizeof(f.data)) ? len : static_cast<int>(sizeof(f.data));
    memcpy(f.data, p, static_cast<size_t>(f.len));
  }
  kfree_skb(skb);
  return 0;
}

// The ICMPv6 sum over the pseudo-header and the message, from the bytes.
u16 icmp6_sum(const u8 *ip6, int payload) {
  u32 sum = 0;
  for (int i = 8; i < 40; i += 2)
    sum += static_cast<u32>(ip6[i] << 8 | ip6[i + 1]);
  sum += static_cast<u32>(payload) + 58;
  for (int i = 0; i < payload; i += 2)
    sum += static_cast<u32>(ip6[40 + i] << 8 | (i + 1 < payload ? ip6[40 + i + 1] : 0));
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(sum);
}

net_device *up_dev(const char *name) {
  net_device *dev = test_netdev::add(name);
  if (!dev)
    return nullptr;
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  if (err || !__in6_dev_get(dev)) {
    test_netdev::remove(dev);
    return nullptr;
  }
  return dev;
}

}  // namespace

// A DAD probe from :: to the solicited-node group carries the nonce and no
// link-layer option; a router solicitation from a given source carries the
// device's address; both leave with hop limit 255 and a sum that checks.
ZAVIK_SELFTEST(ndisc_send_frames, selftest_stage::late) {
  net_device *dev = up_dev("nds0");
  SELFTEST_CHECK(dev != nullptr);
  packet_type tap = {.type = htons(ETH_P_ALL), .dev = dev, .func = tx_tap};
  dev_add_pack(&tap);
  nframes = 0;

  in6_addr target = addr6(0xfe80, 0x11, 0x2233, 0x4455), group, any = {};
  ndisc_solict_mult(&target, &group);
  // The nonce is six bytes at the start of its 64-bit slot, as DAD draws it.
  static const u8 nonce_bytes[6] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
  u64 nonce_slot = 0;
  memcpy(&nonce_slot, nonce_bytes, 6);
  ndisc_send_ns(dev, &target, &group, &any, nonce_slot);
  in6_addr src = addr6(0xfe80, 0, 0, 0x99), routers = addr6(0xff02, 0, 0, 2);
  ndisc_send_rs(dev, &src, &routers);
  dev_remove_pack(&tap);

  SELFTEST_CHECK_EQ(nframes, 2);
  const u8 *ns = frames[0].data;
  static const u8 group_mac[6] = {0x33, 0x33, 0xff, 0x33, 0x44, 0x55};
  SELFTEST_CHECK_EQ(frames[0].len, 14 + 40 + 24 + 8);
  SELFTEST_CHECK(!memcmp(ns, group_mac, 6));
  SELFTEST_CHECK(ns[12] == 0x86 && ns[13] == 0xdd);
  const u8 *ip = ns + 14;
  SELFTEST_CHECK_EQ(ip[7], 255);
  SELFTEST_CHECK(ipv6_addr_any(reinterpret_cast<const in6_addr *>(ip + 8)));
  SELFTEST_CHECK(!memcmp(ip + 24, group.s6_addr, 16));
  SELFTEST_CHECK_EQ(ip[40], NDISC_NEIGHBOUR_SOLICITATION);
  SELFTEST_CHECK(!memcmp(ip + 48, target.s6_addr, 16));
  // The only option is the nonce.
  static const u8 nonce[8] = {ND_OPT_NONCE, 1, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
  SELFTEST_CHECK(!memcmp(ip + 64, nonce, 8));
  SELFTEST_CHECK_EQ(icmp6_sum(ip, 32), 0xffff);

  const u8 *rs = frames[1].data;
  static const u8 routers_mac[6] = {0x33, 0x33, 0, 0, 0, 2};
  SELFTEST_CHECK_EQ(frames[1].len, 14 + 40 + 8 + 8);
  SELFTEST_CHECK(!memcmp(rs, routers_mac, 6));
  ip = rs + 14;
  SELFTEST_CHECK_EQ(ip[7], 255);
  SELFTEST_CHECK_EQ(ip[40], NDISC_ROUTER_SOLICITATION);
  SELFTEST_CHECK(ip[48] == ND_OPT_SOURCE_LL_ADDR && ip[49] == 1);
  SELFTEST_CHECK(!memcmp(ip + 50, dev->dev_addr, 6));
  SELFTEST_CHECK_EQ(icmp6_sum(ip, 16), 0xffff);
  test_netdev::remove(dev);
  return 0;
}

// A packet handed to the ND table for an unknown neighbour waits in a new
// entry; a solicited advertisement with the neighbour's address makes the
// entry reachable and the packet leaves addressed to it.
ZAVIK_SELFTEST(ndisc_resolution, selftest_stage::late) {
  net_device *dev = up_dev("ndr0");
  SELFTEST_CHECK(dev != nullptr);
  packet_type tap = {.type = htons(ETH_P_ALL), .dev = dev, .func = tx_tap};
  dev_add_pack(&tap);
  nframes = 0;
  in6_addr peer = addr6(0xfe80, 0, 0, 0xb), me = addr6(0xfe80, 0, 0, 0xa);

  neighbour *n = __neigh_create(&nd_tbl, &peer, dev, true);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(n));
  skbuff *skb = alloc_skb(128 + 48, GFP_KERNEL);
  SELFTEST_CHECK(skb != nullptr);
  skb_reserve(skb, 128);
  skb_reset_network_header(skb);
  auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, 48));
  memset(h, 0, 48);
  ip6_flow_hdr(h, 0, 0);
  h->payload_len = htons(8);
  h->nexthdr = NEXTHDR_NONE;
  h->hop_limit = 64;
  h->saddr = me;
  h->daddr = peer;
  skb->dev = dev;
  skb->protocol = htons(ETH_P_IPV6);
  {
    bh_guard bh;
    SELFTEST_CHECK_EQ(n->output(n, skb), 0);
  }
  SELFTEST_CHECK_EQ(n->nud_state, NUD_INCOMPLETE);
  SELFTEST_CHECK_EQ(skb_queue_len(&n->arp_queue), 1u);
  int before = nframes;  // solicitations, if the device has a source for them

  // The advertisement as ICMPv6 hands it over: solicited, override, TLLAO.
  skbuff *na = alloc_skb(128 + 40 + 32, GFP_KERNEL);
  SELFTEST_CHECK(na != nullptr);
  skb_reserve(na, 128);
  skb_reset_network_header(na);
  auto *nh = reinterpret_cast<ipv6hdr *>(skb_put(na, 40));
  memset(nh, 0, 40);
  ip6_flow_hdr(nh, 0, 0);
  nh->payload_len = htons(32);
  nh->nexthdr = IPPROTO_ICMPV6;
  nh->hop_limit = 255;
  nh->saddr = peer;
  nh->daddr = me;
  skb_reset_transport_header(na);
  u8 *m = static_cast<u8 *>(skb_put(na, 32));
  memset(m, 0, 32);
  m[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
  m[4] = 0x60;
  memcpy(m + 8, peer.s6_addr, 16);
  m[24] = ND_OPT_TARGET_LL_ADDR;
  m[25] = 1;
  memcpy(m + 26, PEER_MAC, 6);
  skb_set_transport_header(na, 40);
  skb_pull(na, 40 + 8);
  na->dev = dev;
  na->pkt_type = PACKET_HOST;
  {
    bh_guard bh;
    SELFTEST_CHECK_EQ(ndisc_rcv(na), 0);
  }
  kfree_skb(na);
  dev_remove_pack(&tap);

  SELFTEST_CHECK_EQ(n->nud_state, NUD_REACHABLE);
  SELFTEST_CHECK(!memcmp(n->ha, PEER_MAC, 6));
  SELFTEST_CHECK_EQ(skb_queue_len(&n->arp_queue), 0u);
  SELFTEST_CHECK_EQ(nframes, before + 1);
  const u8 *out = frames[nframes - 1].data;
  SELFTEST_CHECK(!memcmp(out, PEER_MAC, 6));
  SELFTEST_CHECK(!memcmp(out + 6, dev->dev_addr, 6));
  SELFTEST_CHECK(!memcmp(out + 14 + 24, peer.s6_addr, 16));
  neigh_release(n);
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
