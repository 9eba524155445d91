// Self-test of multicast forwarding on the processor: a group datagram fed
// to ip_rcv on one VIF leaves on two others with its TTL lowered, a (*,G)
// entry never sends back to the VIF a datagram came in on, and the
// instructions of a datagram forwarded to two VIFs.
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/mroute.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/inetdevice.h>
#include <zavik/namei.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "test_inetdev.h"
#include "test_netdev.h"
#include "user_program.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

// What left each captured device, with the TTL of the last datagram.
struct leg {
  net_device *dev;
  int count;
  u8 ttl;
  bool csum_ok;
};
leg legs[3];
u32 last_insns;

int capture_output(neighbour *n, skbuff *skb) {
  last_insns = perf_read();
  const auto *iph = reinterpret_cast<const iphdr *>(skb->data);
  for (leg &l : legs) {
    if (l.dev == n->dev) {
      l.count++;
      l.ttl = iph->ttl;
      l.csum_ok = ip_fast_csum(iph, iph->ihl) == 0;
    }
  }
  consume_skb(skb);
  return 0;
}

neighbour *captured_neigh(net_device *dev, __be32 addr) {
  neighbour *n = neigh_create(&arp_tbl, &addr, dev);
  if (IS_ERR_OR_NULL(n))
    return nullptr;
  n->nud_state = NUD_NOARP;
  n->output = capture_output;
  return n;
}

skbuff *group_frame(net_device *dev, __be32 saddr, __be32 group, u8 ttl) {
  skbuff *skb = alloc_skb(64 + 20 + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  u8 *p = skb_put(skb, 20 + 64);
  memset(p + 20, 0x5A, 64);
  auto *iph = reinterpret_cast<iphdr *>(p);
  memset(iph, 0, sizeof(*iph));
  iph->version = 4;
  iph->ihl = 5;
  iph->tot_len = htons(20 + 64);
  iph->ttl = ttl;
  iph->protocol = 17;
  iph->saddr = saddr;
  iph->daddr = group;
  ip_send_check(iph);
  skb_reset_network_header(skb);
  skb->dev = dev;
  skb->skb_iif = dev->ifindex;
  skb->protocol = htons(ETH_P_IP);
  skb->pkt_type = PACKET_MULTICAST;
  return skb;
}

void feed(skbuff *skb) {
  rcu_read_lock();
  local_bh_disable();
  perf_start();
  ip_rcv(skb, skb->dev, &ip_packet_type, skb->dev);
  local_bh_enable();
  rcu_read_unlock();
}

void reset_legs() {
  for (leg &l : legs)
    l.count = 0;
}

}  // namespace

ZAVIK_SELFTEST(mroute_forward, selftest_stage::late) {
  net_device *devs[3] = {test_inetdev::up_dev("mr0"), test_inetdev::up_dev("mr1"), test_inetdev::up_dev("mr2")};
  for (int i = 0; i < 3; i++) {
    SELFTEST_CHECK(devs[i] != nullptr);
    SELFTEST_CHECK_EQ(test_inetdev::add_addr(devs[i], ip(192, 168, 40 + i, 1), 24, ip(192, 168, 40 + i, 255)), 0);
    legs[i] = {devs[i], 0, 0, false};
  }
  const __be32 src = ip(192, 168, 40, 7), group = ip(239, 5, 5, 5);
  neighbour *n1 = captured_neigh(devs[1], group), *n2 = captured_neigh(devs[2], group);
  SELFTEST_CHECK(n1 != nullptr && n2 != nullptr);

  // What a daemon's MRT_INIT turns on, three VIFs and one entry from VIF 0
  // to VIFs 1 and 2.
  rtnl_lock();
  ipv4_devconf_set(&ipv4_devconf_all, IPV4_DEVCONF_MC_FORWARDING, 1);
  mr_table *mrt = ipmr_get_table(&init_net, RT_TABLE_DEFAULT);
  SELFTEST_CHECK(mrt != nullptr);
  for (int i = 0; i < 3; i++) {
    vifctl v = {};
    v.vifc_vifi = static_cast<u16>(i);
    v.vifc_flags = VIFF_USE_IFINDEX;
    v.vifc_threshold = 1;
    v.vifc_lcl_ifindex = devs[i]->ifindex;
    SELFTEST_CHECK_EQ(vif_add(&init_net, mrt, &v, false), 0);
  }
  mfcctl sg = {};
  sg.mfcc_origin = src;
  sg.mfcc_mcastgrp = group;
  sg.mfcc_parent = 0;
  sg.mfcc_ttls[1] = 1;
  sg.mfcc_ttls[2] = 8;
  SELFTEST_CHECK_EQ(ipmr_mfc_add(&init_net, mrt, &sg, false, -1), 0);
  rtnl_unlock();
  rt_cache_flush(&init_net);

  // TTL 9 passes both thresholds, TTL 8 only VIF 1's, TTL 1 neither; on
  // the wrong VIF nothing leaves.
  struct {
    int in;
    u8 ttl;
    int out1, out2;
  } cases[] = {{0, 9, 1, 1}, {0, 8, 1, 0}, {0, 1, 0, 0}, {1, 9, 0, 0}};
  for (auto &c : cases) {
    reset_legs();
    feed(group_frame(devs[c.in], src, group, c.ttl));
    SELFTEST_CHECK_EQ(legs[1].count, c.out1);
    SELFTEST_CHECK_EQ(legs[2].count, c.out2);
    SELFTEST_CHECK_EQ(legs[0].count, 0);
    if (c.out1) {
      SELFTEST_CHECK_EQ(legs[1].ttl, c.ttl - 1);
      SELFTEST_CHECK(legs[1].csum_ok);
    }
  }

  // The instructions of a datagram forwarded to two VIFs, up to the
  // second one's next hop.
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    reset_legs();
    feed(group_frame(devs[0], src, group, 9));
    SELFTEST_CHECK(legs[1].count == 1 && legs[2].count == 1);
    if (last_insns < best)
      best = last_insns;
  }
  pr_info("mroute bench: multicast datagram forwarded to two VIFs, ip_rcv to the last dev_queue_xmit %u "
          "instructions per datagram\n",
          best);

  // A (*,G) entry whose parent is VIF 0 and which forwards on VIFs 0 and 1:
  // a datagram arriving on VIF 0 does not go back out of it.
  rtnl_lock();
  mfcctl any = {};
  any.mfcc_mcastgrp = ip(239, 6, 6, 6);
  any.mfcc_parent = 0;
  any.mfcc_ttls[0] = 1;
  any.mfcc_ttls[1] = 1;
  SELFTEST_CHECK_EQ(ipmr_mfc_add(&init_net, mrt, &any, false, -1), 0);
  rtnl_unlock();
  neighbour *n0 = captured_neigh(devs[0], any.mfcc_mcastgrp), *n1g = captured_neigh(devs[1], any.mfcc_mcastgrp);
  SELFTEST_CHECK(n0 != nullptr && n1g != nullptr);
  reset_legs();
  feed(group_frame(devs[0], src, any.mfcc_mcastgrp, 9));
  SELFTEST_CHECK_EQ(legs[0].count, 0);
  SELFTEST_CHECK_EQ(legs[1].count, 1);

  rtnl_lock();
  SELFTEST_CHECK_EQ(ipmr_mfc_delete(mrt, &any, -1), 0);
  SELFTEST_CHECK_EQ(ipmr_mfc_delete(mrt, &sg, -1), 0);
  for (int i = 0; i < 3; i++)
    SELFTEST_CHECK_EQ(vif_delete(mrt, i, false, nullptr), 0);
  ipv4_devconf_set(&ipv4_devconf_all, IPV4_DEVCONF_MC_FORWARDING, 0);
  rtnl_unlock();
  neigh_release(n0);
  neigh_release(n1g);
  neigh_release(n1);
  neigh_release(n2);
  for (net_device *d : devs)
    test_netdev::remove(d);
  return 0;
}

}  // namespace zavik
