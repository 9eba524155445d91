// The bridge's forwarding cost: a bridge of three test Ethernet devices, the
// destination learnt from a frame it sent, then 64-byte frames received on
// another port and forwarded to it, without and with VLAN filtering; and a
// multicast frame that the MDB sends to the one port of its group. Then a
// flood of source addresses into one port, with what it keeps of memory, and
// ageing times up to the largest that can be set.
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <zavik/bottom_half.h>
#include <zavik/etherdevice.h>
#include <zavik/kernel.h>
#include <zavik/mmzone.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include "../../net/bridge/br_private.h"

namespace zavik {

namespace {

net_bridge_port *netdev_port(net_device *dev) { return br_port_get_rtnl(dev); }

__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

unsigned int br_sent[4];
int stbr_xmit(skbuff *skb, net_device *dev) {
  br_sent[dev->dev_addr[5] & 3]++;
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops stbr_ops = {.ndo_start_xmit = stbr_xmit};
void stbr_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &stbr_ops;
  dev->tx_queue_len = 0;
  dev->priv_flags |= IFF_NO_QUEUE;
}

// A 64-byte frame (60 without the check sequence) from src to dst received on dev.
skbuff *frame(net_device *dev, const u8 *dst, const u8 *src) {
  skbuff *skb = alloc_skb(60 + 64, GFP_ATOMIC);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 32);
  u8 *p = static_cast<u8 *>(skb_put(skb, 60));
  memset(p, 0, 60);
  memcpy(p, dst, ETH_ALEN);
  memcpy(p + ETH_ALEN, src, ETH_ALEN);
  p[12] = 0x88, p[13] = 0xb5;
  skb->protocol = eth_type_trans(skb, dev);
  return skb;
}

// A 64-byte UDP datagram to 239.1.1.1 from src received on dev.
skbuff *mcast_frame(net_device *dev, const u8 *, const u8 *src) {
  const u8 group_mac[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x01};
  skbuff *skb = frame(dev, group_mac, src);
  if (!skb)
    return nullptr;
  skb->protocol = htons(ETH_P_IP);
  u8 *ip = skb->data - ETH_HLEN + 12;
  ip[0] = 0x08, ip[1] = 0x00;
  ip += 2;
  const u8 hdr[20] = {0x45, 0, 0, 46, 0, 0, 0x40, 0, 1, 17, 0, 0, 10, 64, 0, 2, 239, 1, 1, 1};
  memcpy(ip, hdr, 20);
  u32 sum = 0;
  for (int i = 0; i < 20; i += 2)
    sum += u32(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = u8(~sum >> 8), ip[11] = u8(~sum);
  skb_reset_network_header(skb);
  return skb;
}

// A bridge of the test's own, NAMEbr0, over n ports NAME0.. (at most 3) whose
// addresses are 02:TAG:00:00:00:1i, the ports and the bridge up.
struct test_bridge {
  net_device *port[3] = {};
  net_device *dev = nullptr;
  net_bridge *br = nullptr;
  int n = 0;
};

// 0, or the error of the first step that failed.
int bridge_up(test_bridge &t, const char *name, u8 tag, int n) {
  char text[IFNAMSIZ];
  for (; t.n < n; t.n++) {
    snprintf(text, sizeof text, "%s%d", name, t.n);
    net_device *port = alloc_netdev(0, text, NET_NAME_USER, stbr_setup);
    if (!port)
      return -ENOMEM;
    const u8 mac[ETH_ALEN] = {0x02, tag, 0, 0, 0, u8(0x10 + t.n)};
    memcpy(port->dev_addr, mac, ETH_ALEN);
    if (int err = register_netdev(port))
      return err;
    t.port[t.n] = port;
  }
  snprintf(text, sizeof text, "%sbr0", name);
  int err = br_add_bridge(&init_net, text);
  if (err)
    return err;
  rtnl_lock();
  t.dev = __dev_get_by_name(&init_net, text);
  t.br = t.dev ? netdev_bridge(t.dev) : nullptr;
  err = t.br ? 0 : -ENODEV;
  for (int i = 0; i < n && !err; i++)
    err = br_add_if(t.br, t.port[i]);
  for (int i = 0; i <= n && !err; i++) {
    net_device *d = i < n ? t.port[i] : t.dev;
    err = dev_change_flags(d, d->flags | IFF_UP);
  }
  rtnl_unlock();
  return err;
}

void bridge_down(test_bridge &t) {
  rtnl_lock();
  (void)dev_change_flags(t.dev, t.dev->flags & ~IFF_UP);
  br_dev_delete(t.dev, nullptr);
  for (int i = 0; i < t.n; i++)
    unregister_netdevice(t.port[i]);
  rtnl_unlock();
}

// Instructions of one forwarded frame from a to b, the best of rounds.
u32 forward_cost(net_device *a, const u8 *dst, const u8 *src,
                 skbuff *(*make)(net_device *, const u8 *, const u8 *) = frame) {
  u32 best = ~0u;
  for (int i = 0; i < 32; i++) {
    skbuff *skb = make(a, dst, src);
    if (!skb)
      return 0;
    local_bh_disable();
    retired_start();
    u32 t0 = retired();
    netif_receive_skb(skb);
    u32 cost = retired() - t0;
    local_bh_enable();
    if (cost < best)
      best = cost;
  }
  return best;
}

}  // namespace

ZAVIK_SELFTEST(bridge_bench, selftest_stage::late) {
  test_bridge t;
  SELFTEST_CHECK_EQ(bridge_up(t, "stbr", 0x5a, 3), 0);
  net_device *const *port = t.port;
  net_bridge *const br = t.br;
  int err;

  // Port 1's station speaks first, so its address is learnt behind port 1.
  const u8 station[2][ETH_ALEN] = {{0x02, 0x77, 0, 0, 0, 0x20}, {0x02, 0x77, 0, 0, 0, 0x21}};
  skbuff *hello = frame(port[1], station[0], station[1]);
  SELFTEST_CHECK(hello);
  local_bh_disable();
  netif_receive_skb(hello);
  local_bh_enable();
  net_bridge_fdb_entry *f = br_fdb_find_rcu(br, station[1], 0);
  SELFTEST_CHECK(f && f->dst && f->dst->dev == port[1]);

  br_sent[0] = br_sent[1] = 0;
  u32 plain = forward_cost(port[0], station[1], station[0]);
  SELFTEST_CHECK(br_sent[1] >= 32 && br_sent[0] == 0);  // known: nothing floods
  pr_info("bridge bench: forwarded 64-byte frame, learned destination %u instructions (report)\n", plain);

  // 239.1.1.1 joined behind port 2, and a querier heard long enough ago.
  br_ip group;
  memset(&group, 0, sizeof(group));
  group.u.ip4 = cpu_to_be32(0xef010101);
  group.proto = htons(ETH_P_IP);
  local_bh_disable();
  err = br_multicast_add_group(br, netdev_port(port[2]), &group, station[1]);
  br->ip4_other_query.delay_time = jiffies - 1;
  mod_timer(&br->ip4_other_query.timer, jiffies + br->multicast_querier_interval);
  local_bh_enable();
  SELFTEST_CHECK_EQ(err, 0);
  br_sent[0] = br_sent[1] = br_sent[2] = 0;
  u32 mcast = forward_cost(port[0], nullptr, station[0], mcast_frame);
  SELFTEST_CHECK(br_sent[2] >= 32 && br_sent[1] == 0 && br_sent[0] == 0);  // the group's port only
  pr_info("bridge bench: multicast frame forwarded by the MDB to one port of three %u instructions (report)\n",
          mcast);
  del_timer(&br->ip4_other_query.timer);

  rtnl_lock();
  err = br_vlan_filter_toggle(br, 1);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  // What was learnt before is VID 0's, and the frames now belong to the
  // PVID: port 1's station speaks again, or every frame would flood.
  hello = frame(port[1], station[0], station[1]);
  SELFTEST_CHECK(hello);
  local_bh_disable();
  netif_receive_skb(hello);
  local_bh_enable();
  f = br_fdb_find_rcu(br, station[1], br->default_pvid);
  SELFTEST_CHECK(f && f->dst && f->dst->dev == port[1]);
  br_sent[0] = br_sent[1] = br_sent[2] = 0;
  u32 filtered = forward_cost(port[0], station[1], station[0]);
  SELFTEST_CHECK(br_sent[1] >= 32 && br_sent[0] == 0 && br_sent[2] == 0);  // known: nothing floods
  pr_info("bridge bench: the same with VLAN filtering %u instructions (budget 2000)\n", filtered);

  bridge_down(t);
  return 0;
}

// One port receives frames from far more distinct source addresses than the
// table learns: learning stops at its bound, the rest are counted, their
// frames still go out (flooded to the other port), and the memory kept is the
// bound's, not the flood's. Ageing the table gives it back.
ZAVIK_SELFTEST(bridge_fdb_flood, selftest_stage::late) {
  test_bridge t;
  SELFTEST_CHECK_EQ(bridge_up(t, "stfl", 0x5b, 2), 0);
  net_device *const *port = t.port;
  net_bridge *const br = t.br;

  const u32 before = br->fdb_n_entries;  // the local entries
  const u32 sent = BR_FDB_MAX_LEARN + 8192;
  const u8 dst[ETH_ALEN] = {0x02, 0x77, 0, 0, 0, 0x99};
  unsigned long free0 = nr_free_pages();
  br_sent[1] = 0;
  for (u32 i = 0; i < sent; i++) {
    const u8 src[ETH_ALEN] = {0x02, 0x66, u8(i >> 24), u8(i >> 16), u8(i >> 8), u8(i)};
    skbuff *skb = frame(port[0], dst, src);
    SELFTEST_CHECK(skb);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
  }
  long kept = long(free0) - long(nr_free_pages());
  const u32 learnt = BR_FDB_MAX_LEARN - before;
  SELFTEST_CHECK_EQ(br->fdb_n_entries, BR_FDB_MAX_LEARN);
  SELFTEST_CHECK_EQ(br->fdb_learn_refused, sent - learnt);
  SELFTEST_CHECK_EQ(br_sent[1], sent);  // every frame went out, learnt or not
  const u8 first[ETH_ALEN] = {0x02, 0x66, 0, 0, 0, 0};
  const u8 last[ETH_ALEN] = {0x02, 0x66, u8((sent - 1) >> 24), u8((sent - 1) >> 16), u8((sent - 1) >> 8),
                             u8(sent - 1)};
  SELFTEST_CHECK(br_fdb_find_rcu(br, first, 0));
  SELFTEST_CHECK(!br_fdb_find_rcu(br, last, 0));
  // The entries' memory: about 67 bytes each, well under 128.
  SELFTEST_CHECK(kept < long(BR_FDB_MAX_LEARN * 128 / PAGE_SIZE));
  pr_info("bridge: %u source addresses into one port, %u learnt, %u refused, %ld KiB kept\n", sent, learnt,
          br->fdb_learn_refused, kept * long(PAGE_SIZE / 1024));

  // The ageing time passes: the learnt entries go.
  rtnl_lock();
  int err = br_set_ageing_time(br, 0);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  br_fdb_cleanup(&br->gc_work.work);
  SELFTEST_CHECK_EQ(br->fdb_n_entries, before);

  bridge_down(t);
  return 0;
}

// Ageing times up to the largest the control interfaces take: each reads
// back as set, and an entry learnt from a new source is listed and kept by
// the ageing pass (times past the tick comparison's range hold for its
// longest delay). A short time still ages entries out.
ZAVIK_SELFTEST(bridge_ageing_limits, selftest_stage::late) {
  test_bridge t;
  SELFTEST_CHECK_EQ(bridge_up(t, "stag", 0x5c, 2), 0);
  net_device *const *port = t.port;
  net_bridge *const br = t.br;

  static u8 records[64 * 16];
  auto listed = [&](const u8 *addr) {
    const int n = br_fdb_fillbuf(br, records, 64, 0);
    for (int i = 0; i < n; i++)
      if (ether_addr_equal(records + 16 * i, addr))
        return true;
    return false;
  };
  auto set_ageing = [&](u32 t) {
    rtnl_lock();
    const int r = br_set_ageing_time(br, t);
    rtnl_unlock();
    return r;
  };
  auto learn = [&](const u8 *src) {
    const u8 dst[ETH_ALEN] = {0x02, 0x77, 0, 0, 0, 0x98};
    skbuff *skb = frame(port[0], dst, src);
    if (!skb)
      return false;
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    return true;
  };

  const u32 times[] = {0xffffffffu, 3000000000u, 2147483648u, 2147483647u, 30000};
  u8 src[ETH_ALEN] = {0x02, 0x66, 0x5c, 0, 0, 1};
  for (u32 t : times) {
    SELFTEST_CHECK_EQ(set_ageing(t), 0);
    SELFTEST_CHECK_EQ(br->ageing_time, static_cast<unsigned long>(t));
    src[5]++;
    SELFTEST_CHECK(learn(src));
    SELFTEST_CHECK(listed(src));
    br_fdb_cleanup(&br->gc_work.work);
    SELFTEST_CHECK(br_fdb_find_rcu(br, src, 0));
    SELFTEST_CHECK(listed(src));
  }

  // Two ticks: listed at once, gone from the list and the table once they pass.
  SELFTEST_CHECK_EQ(set_ageing(2), 0);
  src[5]++;
  const unsigned long learnt_at = jiffies;
  SELFTEST_CHECK(learn(src));
  SELFTEST_CHECK(jiffies - learnt_at >= 2 || listed(src));
  while (time_before(jiffies, learnt_at + 3))
    schedule_timeout_uninterruptible(1);
  SELFTEST_CHECK(!listed(src));
  br_fdb_cleanup(&br->gc_work.work);
  SELFTEST_CHECK(!br_fdb_find_rcu(br, src, 0));

  bridge_down(t);
  return 0;
}

}  // namespace zavik
