// IPv4 receive and reassembly on eth0 against a host peer: protocol 253's
// handler records each datagram delivered to it (its first payload byte
// names the peer's case, and its length) until the peer's closing datagram,
// then a 4000-byte datagram goes to the peer for its capture.
#include <net/dev_core.h>
#include <net/flow.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sch_generic.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/ip.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "test_inetdev.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }
constexpr u8 CLOSING = 0xee;

struct delivered {
  u8 tag;
  unsigned int len;
};
delivered got[16];
int got_count;
bool closed;

int peer_rcv(skbuff *skb) {
  if (skb->len && !skb_linearize(skb)) {
    if (got_count < 16)
      got[got_count++] = {skb->data[0], skb->len};
    if (skb->data[0] == CLOSING)
      closed = true;
  }
  consume_skb(skb);
  return 0;
}
const net_protocol peer_proto = {.handler = peer_rcv, .netns_ok = 1};

}  // namespace

ZAVIK_SELFTEST(ipv4_peer, selftest_stage::late) {
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  SELFTEST_CHECK(dev);
  scope_exit put([&] { dev_put(dev); });
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  for (int i = 0; i < 5000 && (!netif_carrier_ok(dev) || dev->qdisc == &noop_qdisc); i++)
    msleep(1);
  SELFTEST_CHECK(netif_carrier_ok(dev));
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, ip(10, 63, 0, 1), 24, ip(10, 63, 0, 255)), 0);
  SELFTEST_CHECK_EQ(inet_add_protocol(&peer_proto, 253), 0);
  scope_exit unregister([&] { inet_del_protocol(&peer_proto, 253); });
  got_count = 0;
  closed = false;
  pr_info("ipv4 peer: ready %pM\n", dev->dev_addr);
  for (int i = 0; i < 60000 && !closed; i++)
    msleep(1);
  for (int i = 0; i < got_count; i++)
    pr_info("ipv4 peer: got %u %u\n", got[i].tag, got[i].len);
  SELFTEST_CHECK(closed);

  // 3980 data bytes for a 1500-byte link.
  flowi4 fl4 = {};
  fl4.daddr = ip(10, 63, 0, 2);
  ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl4, nullptr);
  SELFTEST_CHECK(!IS_ERR(rt));
  const unsigned int room = ll_reserved_space(dev) + 16;
  skbuff *skb = alloc_skb(room + 4000, GFP_KERNEL);
  SELFTEST_CHECK(skb);
  skb_reserve(skb, static_cast<int>(room));
  u8 *p = skb_put(skb, 4000);
  memset(p + 20, 0x3c, 3980);
  auto *iph = reinterpret_cast<iphdr *>(p);
  memset(iph, 0, sizeof(*iph));
  iph->version = 4;
  iph->ihl = 5;
  iph->ttl = 64;
  iph->protocol = 253;
  iph->id = htons(0x4242);
  iph->saddr = fl4.saddr;
  iph->daddr = fl4.daddr;
  skb_reset_network_header(skb);
  memset(IPCB(skb), 0, sizeof(inet_skb_parm));
  skb_dst_set(skb, &rt->dst);
  rcu_read_lock();
  local_bh_disable();
  err = ip_local_out(&init_net, nullptr, skb);
  local_bh_enable();
  rcu_read_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  msleep(300);
  pr_info("ipv4 peer: sent\n");
  return 0;
}

}  // namespace zavik
