// The bridge's multicast database and snooping over their real sources: the
// table's growth, its limit and the resize during a grace period; leaves
// (fast, shortened, permanent memberships); IGMP and MLD frames as the
// receive path hands them over; the own querier's schedule and frame. The
// IGMP validator is the test's (bridge_standins.cpp): it finds the message
// behind the IPv4 header; MLD frames pass IPv6's own validator.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <host/printk.h>
#include <host/services.h>
#include <host/timer.h>
#include <zavik/errno.h>
#include <zavik/mm_types.h>
#include <zavik/rtnetlink.h>

#include "../../../net/bridge/br_private.h"
#include "bridge_port.h"

using namespace zavik;

namespace {

std::vector<std::string> sent;  // frames the port devices were given

int capture_xmit(skbuff *skb, net_device *) {
  sent.emplace_back(reinterpret_cast<const char *>(skb->data), skb->len);
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops capture_ops = {.ndo_start_xmit = capture_xmit};

using bridge_test::Port;

const unsigned char host_a[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0xa};

br_ip ip4(u32 group, u16 vid = 0) {
  br_ip ip;
  ::memset(&ip, 0, sizeof(ip));
  ip.u.ip4 = cpu_to_be32(group);
  ip.proto = htons(ETH_P_IP);
  ip.vid = vid;
  return ip;
}

br_ip ip6(u8 first, u8 second, u8 last) {
  br_ip ip;
  ::memset(&ip, 0, sizeof(ip));
  ip.u.ip6.s6_addr[0] = first;
  ip.u.ip6.s6_addr[1] = second;
  ip.u.ip6.s6_addr[15] = last;
  ip.proto = htons(ETH_P_IPV6);
  return ip;
}

void put16(u8 *p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
u16 get16(const u8 *p) { return static_cast<u16>((p[0] << 8) | p[1]); }

// The ones' complement sum of a checksummed block: 0xffff when it checks.
u16 sum16(const u8 *p, size_t len) {
  u32 s = 0;
  for (size_t i = 0; i + 1 < len; i += 2)
    s += get16(p + i);
  while (s >> 16)
    s = (s & 0xffff) + (s >> 16);
  return static_cast<u16>(s);
}

// A frame from host_a as the receive path hands it over: data at the
// network header.
skbuff *frame(u16 proto, const std::vector<u8> &l3) {
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  skb_reserve(skb, 32);
  u8 *h = static_cast<u8 *>(skb_put(skb, static_cast<unsigned int>(ETH_HLEN + l3.size())));
  const u8 eth[12] = {0x01, 0x00, 0x5e, 0, 0, 1, 0x02, 0, 0, 0, 0, 0xa};
  ::memcpy(h, eth, 12);
  put16(h + 12, proto);
  ::memcpy(h + ETH_HLEN, l3.data(), l3.size());
  skb_reset_mac_header(skb);
  skb_pull(skb, ETH_HLEN);
  skb_reset_network_header(skb);
  skb->protocol = htons(proto);
  return skb;
}

skbuff *igmp(u32 saddr, u32 daddr, const std::vector<u8> &msg) {
  std::vector<u8> l3(20);
  l3[0] = 0x45;
  put16(&l3[2], static_cast<u16>(20 + msg.size()));
  l3[8] = 1;
  l3[9] = 2;
  for (int i = 0; i < 4; i++) {
    l3[12 + i] = static_cast<u8>(saddr >> (24 - 8 * i));
    l3[16 + i] = static_cast<u8>(daddr >> (24 - 8 * i));
  }
  l3.insert(l3.end(), msg.begin(), msg.end());
  return frame(ETH_P_IP, l3);
}

std::vector<u8> be32v(u32 v) {
  return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)};
}

// An IGMPv3 report of one record.
std::vector<u8> v3_report(u8 type, u32 group, int nsrcs) {
  std::vector<u8> m = {0x22, 0, 0, 0, 0, 0, 0, 1, type, 0, 0, static_cast<u8>(nsrcs)};
  for (u8 b : be32v(group))
    m.push_back(b);
  for (int i = 0; i < nsrcs; i++)
    for (u8 b : be32v(0x0a000001u + static_cast<u32>(i)))
      m.push_back(b);
  return m;
}

std::vector<u8> igmp_msg(u8 type, u8 code, u32 group) {
  std::vector<u8> m = {type, code, 0, 0};
  for (u8 b : be32v(group))
    m.push_back(b);
  return m;
}

// An MLD message from fe80::<src> behind a hop-by-hop header with the
// router alert, its checksum set (bad_sum: off by one); hbh false puts the
// message right behind the IPv6 header; pad adds link-layer fill.
skbuff *mld(u8 src, const br_ip &dst, const std::vector<u8> &msg, bool hbh = true, bool bad_sum = false,
            size_t pad = 0) {
  std::vector<u8> l3(40);
  l3[0] = 0x60;
  put16(&l3[4], static_cast<u16>((hbh ? 8 : 0) + msg.size()));
  l3[6] = hbh ? 0 : 58;
  l3[7] = 1;
  l3[8] = 0xfe;
  l3[9] = 0x80;
  l3[23] = src;
  ::memcpy(&l3[24], dst.u.ip6.s6_addr, 16);
  if (hbh)
    l3.insert(l3.end(), {58, 0, 5, 2, 0, 0, 1, 0});
  std::vector<u8> m = msg;
  m[2] = m[3] = 0;
  std::vector<u8> pseudo(l3.begin() + 8, l3.begin() + 40);
  pseudo.insert(pseudo.end(), {0, 0, static_cast<u8>(m.size() >> 8), static_cast<u8>(m.size()), 0, 0, 0, 58});
  pseudo.insert(pseudo.end(), m.begin(), m.end());
  if (pseudo.size() & 1)
    pseudo.push_back(0);
  put16(&m[2], static_cast<u16>(~sum16(pseudo.data(), pseudo.size()) + (bad_sum ? 1 : 0)));
  l3.insert(l3.end(), m.begin(), m.end());
  l3.insert(l3.end(), pad, 0xee);
  return frame(ETH_P_IPV6, l3);
}

std::vector<u8> mld_msg(u8 type, u16 delay, const br_ip &group) {
  std::vector<u8> m = {type, 0, 0, 0, 0, 0, 0, 0};
  put16(&m[4], delay);
  m.insert(m.end(), group.u.ip6.s6_addr, group.u.ip6.s6_addr + 16);
  return m;
}

class Mcast : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once;
    if (!once) {
      once = true;
      skb_init();
    }
  }
  void SetUp() override {
    jiffies = 100000;
    sent.clear();
    ASSERT_EQ(br_fdb_init(), 0);
    rtnl_lock();
    dev = alloc_netdev(sizeof(net_bridge), "br0", NET_NAME_UNKNOWN, br_dev_setup);
    ASSERT_NE(dev, nullptr);
    ::strcpy(dev->name, "br0");
    br = netdev_bridge(dev);
    ASSERT_EQ(br_multicast_init_stats(br), 0);
    set_bit(__LINK_STATE_START, &dev->state);
    for (int i = 0; i < 3; i++)
      add_port(&ports[i], i);
    host::reset_printk();
  }
  void TearDown() override {
    for (auto &pt : ports)
      br_multicast_del_port(&pt.p);
    br_multicast_stop(br);
    br_multicast_dev_del(br);
    host::rcu_grace_period();
    host::rcu_grace_period();
    br_multicast_uninit_stats(br);
    rtnl_unlock();
    free_netdev(dev);
    br_fdb_fini();
  }
  void add_port(Port *pt, int i) {
    bridge_test::init_port(pt, br, i, static_cast<unsigned char>(i + 1), &capture_ops);
    pt->p.state = BR_STATE_FORWARDING;
    list_add_tail(&pt->p.list, &br->port_list);
    ASSERT_EQ(br_multicast_add_port(&pt->p), 0);
  }
  net_bridge_port *port(int i) { return &ports[i].p; }
  net_bridge_mdb_entry *get(const br_ip &ip) { return br_mdb_ip_get(br->mdb, &ip); }
  net_bridge_port_group *pg_of(const br_ip &ip, int i) {
    net_bridge_mdb_entry *mp = get(ip);
    for (net_bridge_port_group *p = mp ? mp->ports : nullptr; p; p = p->next)
      if (p->port == port(i))
        return p;
    return nullptr;
  }
  int rcv(int i, skbuff *skb) {
    int err = br_multicast_rcv(br, port(i), skb, 0);
    last_mrouters_only = BR_INPUT_SKB_CB(skb)->mrouters_only;
    kfree_skb(skb);
    return err;
  }
  bool logged(const char *text) { return ::strstr(host::printk_messages.text, text) != nullptr; }

  net_device *dev = nullptr;
  net_bridge *br = nullptr;
  Port ports[3];
  int last_mrouters_only = 0;
};

// Adds groups 239.0.x.y from `from` up to (not including) `to`.
int join_range(net_bridge *br, net_bridge_port *p, u32 from, u32 to) {
  for (u32 i = from; i < to; i++) {
    br_ip ip = ip4(0xef000000u + i);
    int err = br_multicast_add_group(br, p, &ip, host_a);
    if (err)
      return err;
  }
  return 0;
}

TEST_F(Mcast, TableDoublesAndStopsAtHashMax) {
  br->hash_elasticity = 1000;  // no chain-length rehash: only growth
  ASSERT_EQ(join_range(br, port(0), 0, 256), 0);
  EXPECT_EQ(br->mdb->max, 256u);
  ASSERT_EQ(join_range(br, port(0), 256, 257), 0);
  EXPECT_EQ(br->mdb->max, 512u);
  EXPECT_EQ(br->mdb->size, 257u);
  host::rcu_grace_period();  // the 256-bucket table goes
  EXPECT_EQ(br->mdb->old, nullptr);
  ASSERT_EQ(join_range(br, port(0), 257, 512), 0);
  br_ip next = ip4(0xef000000u + 512);
  EXPECT_EQ(br_multicast_add_group(br, port(0), &next, host_a), -E2BIG);
  EXPECT_TRUE(logged("br0: Multicast hash table maximum of 512 reached, disabling snooping: eth0"));
  EXPECT_TRUE(br->multicast_disabled);
  EXPECT_EQ(br->mdb->size, 512u);  // the table keeps its groups
  br_ip first = ip4(0xef000000u);
  EXPECT_NE(get(first), nullptr);

  // hash_max: a power of two, not below the groups held.
  EXPECT_EQ(br_multicast_set_hash_max(br, 300), -EINVAL);
  EXPECT_EQ(br_multicast_set_hash_max(br, 0), -EINVAL);
  EXPECT_EQ(br_multicast_set_hash_max(br, 256), -EINVAL);
  EXPECT_EQ(br->hash_max, 512u);
}

TEST_F(Mcast, ResizeDuringTheOldTablesGracePeriodIsRefused) {
  br->hash_elasticity = 1000;
  ASSERT_EQ(br_multicast_set_hash_max(br, 1024), 0);  // no table: only stored
  ASSERT_EQ(join_range(br, port(0), 0, 512), 0);  // grew at 257; the old table waits
  ASSERT_NE(br->mdb->old, nullptr);
  br_ip next = ip4(0xef000000u + 512);
  EXPECT_EQ(br_multicast_add_group(br, port(0), &next, host_a), -EEXIST);
  EXPECT_TRUE(logged("br0: Multicast hash table on fire: eth0"));
  EXPECT_FALSE(br->multicast_disabled);
  EXPECT_EQ(br_multicast_set_hash_max(br, 2048), -EEXIST);
  EXPECT_EQ(br->hash_max, 1024u);
  host::rcu_grace_period();
  EXPECT_EQ(br_multicast_add_group(br, port(0), &next, host_a), 0);
  EXPECT_EQ(br->mdb->max, 1024u);
  // Every group is still found through the new table.
  for (u32 i = 0; i <= 512; i++) {
    br_ip ip = ip4(0xef000000u + i);
    ASSERT_NE(get(ip), nullptr) << i;
  }
}

TEST_F(Mcast, LeavesShortenOrRemoveAndPermanentGroupsStay) {
  br_ip g = ip4(0xef010101);
  ASSERT_EQ(br_multicast_add_group(br, port(0), &g, host_a), 0);
  net_bridge_port_group *pg = pg_of(g, 0);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->timer.expires, jiffies + 26000);
  EXPECT_TRUE(::memcmp(pg->eth_addr, host_a, ETH_ALEN) == 0);

  // Another querier active: a leave changes nothing.
  mod_timer(&br->ip4_other_query.timer, jiffies + 1000);
  br_multicast_leave_group(br, port(0), &g, &br->ip4_other_query, &port(0)->ip4_own_query, host_a);
  EXPECT_EQ(pg->timer.expires, jiffies + 26000);
  del_timer(&br->ip4_other_query.timer);
  // None: the membership is cut to 2 x 1 s.
  br_multicast_leave_group(br, port(0), &g, &br->ip4_other_query, &port(0)->ip4_own_query, host_a);
  EXPECT_EQ(pg->timer.expires, jiffies + 200);
  EXPECT_TRUE(sent.empty());  // no own querier: no group query

  // Fast leave: gone at once, and the empty group expires now.
  port(0)->flags |= BR_MULTICAST_FAST_LEAVE;
  br_multicast_leave_group(br, port(0), &g, &br->ip4_other_query, &port(0)->ip4_own_query, host_a);
  EXPECT_EQ(pg_of(g, 0), nullptr);
  net_bridge_mdb_entry *mp = get(g);
  ASSERT_NE(mp, nullptr);
  EXPECT_TRUE(host::timer_pending(&mp->timer));
  EXPECT_EQ(mp->timer.expires, jiffies);
  ASSERT_TRUE(host::run_timer(&mp->timer));
  EXPECT_EQ(get(g), nullptr);

  // A permanent membership outlives fast leave, its timer and a port
  // disable, but not the port's removal.
  mp = br_multicast_new_group(br, port(1), &g);
  ASSERT_FALSE(IS_ERR(mp));
  mp->ports = br_multicast_new_port_group(port(1), &g, nullptr, MDB_PG_FLAGS_PERMANENT, nullptr);
  port(1)->flags |= BR_MULTICAST_FAST_LEAVE;
  br_multicast_leave_group(br, port(1), &g, &br->ip4_other_query, &port(1)->ip4_own_query, nullptr);
  pg = pg_of(g, 1);
  ASSERT_NE(pg, nullptr);
  pg->timer.function(pg->timer.data);
  EXPECT_EQ(pg_of(g, 1), pg);
  br_multicast_disable_port(port(1));
  EXPECT_EQ(pg_of(g, 1), pg);
  br_multicast_del_port(port(1));
  EXPECT_EQ(pg_of(g, 1), nullptr);
  ASSERT_EQ(br_multicast_add_port(port(1)), 0);  // for the fixture's removal
}

TEST_F(Mcast, MulticastToUnicastKeepsOneMembershipPerHost) {
  const unsigned char host_b[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0xb};
  br_ip g = ip4(0xef010101);
  port(0)->flags |= BR_MULTICAST_TO_UNICAST;
  ASSERT_EQ(br_multicast_add_group(br, port(0), &g, host_a), 0);
  ASSERT_EQ(br_multicast_add_group(br, port(0), &g, host_b), 0);
  ASSERT_EQ(br_multicast_add_group(br, port(0), &g, host_a), 0);
  int n = 0;
  for (net_bridge_port_group *p = get(g)->ports; p; p = p->next)
    n++;
  EXPECT_EQ(n, 2);
}

TEST_F(Mcast, IgmpFramesJoinLeaveAndElectTheQuerier) {
  br_ip g = ip4(0xef010101);
  // Change-to-include with one source joins, with none leaves.
  EXPECT_EQ(rcv(0, igmp(0x0a000002, 0xe0000016, v3_report(3, 0xef010101, 1))), 0);
  ASSERT_NE(pg_of(g, 0), nullptr);
  EXPECT_EQ(pg_of(g, 0)->timer.expires, jiffies + 26000);
  EXPECT_EQ(rcv(0, igmp(0x0a000002, 0xe0000016, v3_report(3, 0xef010101, 0))), 0);
  EXPECT_EQ(pg_of(g, 0)->timer.expires, jiffies + 200);
  // A record cut short fails the frame.
  std::vector<u8> cut = v3_report(4, 0xef020202, 2);
  cut.resize(cut.size() - 4);
  EXPECT_EQ(rcv(0, igmp(0x0a000002, 0xe0000016, cut)), -EINVAL);

  // A v2 report for 224.0.0.251 makes no group but goes to routers only.
  br_ip local = ip4(0xe00000fb);
  EXPECT_EQ(rcv(1, igmp(0x0a000003, 0xe00000fb, igmp_msg(0x16, 0, 0xe00000fb))), 0);
  EXPECT_EQ(get(local), nullptr);
  EXPECT_EQ(last_mrouters_only, 1);
  EXPECT_EQ(rcv(1, igmp(0x0a000003, 0xef030303, igmp_msg(0x16, 0, 0xef030303))), 0);
  br_ip g3 = ip4(0xef030303);
  EXPECT_NE(pg_of(g3, 1), nullptr);

  // Election: 192.168.1.1 wins, .2 then changes nothing, .0 wins again.
  EXPECT_EQ(rcv(0, igmp(0xc0a80101, 0xe0000001, igmp_msg(0x11, 100, 0))), 0);
  EXPECT_TRUE(host::timer_pending(&br->ip4_other_query.timer));
  EXPECT_EQ(br->ip4_other_query.timer.expires, jiffies + 25500);
  EXPECT_EQ(br->ip4_other_query.delay_time, jiffies + 1000);
  EXPECT_EQ(br->ip4_querier.addr.u.ip4, cpu_to_be32(0xc0a80101));
  EXPECT_FALSE(hlist_unhashed(&port(0)->rlist));
  EXPECT_EQ(rcv(1, igmp(0xc0a80102, 0xe0000001, igmp_msg(0x11, 100, 0))), 0);
  EXPECT_TRUE(hlist_unhashed(&port(1)->rlist));
  EXPECT_EQ(br->ip4_querier.addr.u.ip4, cpu_to_be32(0xc0a80101));
  EXPECT_EQ(rcv(1, igmp(0xc0a80100, 0xe0000001, igmp_msg(0x11, 100, 0))), 0);
  EXPECT_FALSE(hlist_unhashed(&port(1)->rlist));
  EXPECT_EQ(br->ip4_querier.port, port(1));

  // A group query lowers the members' timers to last-member-count x delay.
  EXPECT_EQ(rcv(1, igmp(0xc0a80100, 0xef030303, igmp_msg(0x11, 10, 0xef030303))), 0);
  EXPECT_EQ(pg_of(g3, 1)->timer.expires, jiffies + 2 * 10 * 10);
}

TEST_F(Mcast, AnIgmpV1QueryIsGeneralWithTenSeconds) {
  EXPECT_EQ(rcv(2, igmp(0x0a000009, 0xe0000001, igmp_msg(0x11, 0, 0xef010101))), 0);
  EXPECT_TRUE(host::timer_pending(&br->ip4_other_query.timer));
  EXPECT_EQ(br->ip4_other_query.delay_time, jiffies + 1000);
  EXPECT_FALSE(hlist_unhashed(&port(2)->rlist));
  EXPECT_EQ(port(2)->multicast_router_timer.expires, jiffies + 25500);
}

// An IGMPv3 general query whose tail (flags, interval, source count and the
// sources) lies in a page fragment: the count comes from the fragment, not
// from the stale bytes behind the linear part. One listing a source is
// ignored; one listing none elects its sender.
TEST_F(Mcast, NonLinearIgmpV3QueryReadsTheSourceCountFromItsFragment) {
  struct Case {
    u8 nsrcs;
    u8 stale;  // what lies behind the linear part where the count would be
    bool elects;
  };
  for (Case c : {Case{1, 0x00, false}, Case{0, 0xff, true}}) {
    SCOPED_TRACE(c.nsrcs);
    std::vector<u8> msg = igmp_msg(0x11, 100, 0);
    msg.insert(msg.end(), {0x02, 125, 0, c.nsrcs});
    for (int i = 0; i < c.nsrcs; i++)
      msg.insert(msg.end(), {10, 0, 0, 7});
    skbuff *skb = igmp(0xc0a80105, 0xe0000001, msg);
    unsigned int tail_len = static_cast<unsigned int>(msg.size() - 8);
    skb_trim(skb, skb->len - tail_len);
    ::memset(skb_tail_pointer(skb), c.stale, tail_len);
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    ::memcpy(page_address(pg), msg.data() + 8, tail_len);
    skb_add_rx_frag(skb, 0, pg, 0, static_cast<int>(tail_len), 4096);
    ASSERT_TRUE(skb_is_nonlinear(skb));
    EXPECT_EQ(rcv(0, skb), 0);
    EXPECT_EQ(host::timer_pending(&br->ip4_other_query.timer), c.elects);
    EXPECT_EQ(br->ip4_querier.addr.u.ip4, c.elects ? cpu_to_be32(0xc0a80105) : 0u);
  }
}

TEST_F(Mcast, MldFramesJoinAndOddQueriesAreIgnored) {
  br_ip g = ip6(0xff, 0x15, 1);
  br_ip all_routers = ip6(0xff, 0x02, 0x16);
  // An MLDv2 report with one change-to-exclude record joins ff15::1.
  std::vector<u8> rep = {143, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0};
  rep.insert(rep.end(), g.u.ip6.s6_addr, g.u.ip6.s6_addr + 16);
  EXPECT_EQ(rcv(0, mld(2, all_routers, rep)), 0);
  ASSERT_NE(pg_of(g, 0), nullptr);
  // An MLDv1 report for ff02::1 makes no group.
  br_ip all_nodes = ip6(0xff, 0x02, 1);
  EXPECT_EQ(rcv(1, mld(3, all_nodes, mld_msg(131, 0, all_nodes))), 0);
  EXPECT_EQ(get(all_nodes), nullptr);

  br_ip any = ip6(0, 0, 0);
  // MLDv1 general query with delay 0: ignored.
  EXPECT_EQ(rcv(1, mld(5, all_nodes, mld_msg(130, 0, any))), 0);
  EXPECT_FALSE(host::timer_pending(&br->ip6_other_query.timer));
  // MLDv2 query listing a source: ignored, also for a known group.
  std::vector<u8> q2 = mld_msg(130, 1000, g);
  q2.insert(q2.end(), {0x02, 125, 0, 1});
  q2.insert(q2.end(), 16, 0x20);
  EXPECT_EQ(rcv(1, mld(5, g, q2)), 0);
  EXPECT_EQ(pg_of(g, 0)->timer.expires, jiffies + 26000);
  // A truncated MLDv2 query fails the frame.
  std::vector<u8> short_q = mld_msg(130, 1000, any);
  short_q.push_back(0);
  EXPECT_EQ(rcv(1, mld(5, all_nodes, short_q)), -EINVAL);
  // MLDv1 general query of 1000 ms: the sender becomes querier.
  EXPECT_EQ(rcv(1, mld(5, all_nodes, mld_msg(130, 1000, any))), 0);
  EXPECT_TRUE(host::timer_pending(&br->ip6_other_query.timer));
  EXPECT_EQ(br->ip6_other_query.delay_time, jiffies + 100);
  EXPECT_FALSE(hlist_unhashed(&port(1)->rlist));
}

TEST_F(Mcast, MldFramesTheValidatorRefusesMakeNoMembership) {
  br->multicast_stats_enabled = true;
  br_ip g = ip6(0xff, 0x15, 1);
  std::vector<u8> rep = mld_msg(131, 0, g);
  // A wrong sum: a parse error, no group.
  EXPECT_EQ(rcv(0, mld(2, g, rep, true, true)), -EINVAL);
  EXPECT_EQ(get(g), nullptr);
  // No hop-by-hop header: not MLD, forwarded as a plain frame to routers.
  EXPECT_EQ(rcv(0, mld(2, g, rep, false)), 0);
  EXPECT_EQ(get(g), nullptr);
  EXPECT_EQ(last_mrouters_only, 1);
  br_mcast_stats s;
  br_multicast_get_stats(br, port(0), &s);
  EXPECT_EQ(s.mld_parse_errors, 1u);
  EXPECT_EQ(s.mld_v1reports[BR_MCAST_DIR_RX], 0u);
  // Link-layer fill after the message: read from the trimmed copy.
  EXPECT_EQ(rcv(0, mld(2, g, rep, true, false, 10)), 0);
  ASSERT_NE(pg_of(g, 0), nullptr);
  br_multicast_get_stats(br, port(0), &s);
  EXPECT_EQ(s.mld_v1reports[BR_MCAST_DIR_RX], 1u);
  // A done message leaves.
  EXPECT_EQ(rcv(0, mld(2, g, mld_msg(132, 0, g))), 0);
}

TEST_F(Mcast, OwnQuerierSendsAtZeroThirtyOneAndEvery125Seconds) {
  ASSERT_EQ(br_multicast_set_querier(br, 1), 0);
  timer_list *t = &port(0)->ip4_own_query.timer;
  ASSERT_TRUE(host::timer_pending(t));
  unsigned long start = jiffies;
  EXPECT_EQ(t->expires, start);
  // Frames for groups still flood for the response interval.
  skbuff *probe = igmp(0x0a000002, 0xef010101, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(br_multicast_querier_exists(br, probe));
  std::vector<unsigned long> at;
  for (int i = 0; i < 4; i++) {
    jiffies = t->expires;
    at.push_back(jiffies - start);
    sent.clear();
    ASSERT_TRUE(host::run_timer(t));
    ASSERT_EQ(sent.size(), 1u) << i;
  }
  EXPECT_EQ(at, (std::vector<unsigned long>{0, 3125, 15625, 28125}));
  EXPECT_TRUE(br_multicast_querier_exists(br, probe));
  kfree_skb(probe);

  // The IGMPv2 general query: 46 bytes, code 100, source 0.0.0.0.
  const u8 *f = reinterpret_cast<const u8 *>(sent[0].data());
  ASSERT_EQ(sent[0].size(), 46u);
  const u8 mac[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
  EXPECT_EQ(::memcmp(f, mac, 6), 0);
  EXPECT_EQ(::memcmp(f + 6, dev->dev_addr, 6), 0);
  EXPECT_EQ(get16(f + 12), ETH_P_IP);
  EXPECT_EQ(f[14], 0x46);
  EXPECT_EQ(get16(f + 16), 32);
  EXPECT_EQ(f[22], 1);
  EXPECT_EQ(f[23], 2);
  EXPECT_EQ(get16(f + 26) | get16(f + 28), 0);
  EXPECT_EQ(get16(f + 30), 0xe000);
  EXPECT_EQ(f[34], 0x94);
  EXPECT_EQ(sum16(f + 14, 24), 0xffff);
  EXPECT_EQ(f[38], 0x11);
  EXPECT_EQ(f[39], 100);
  EXPECT_EQ(sum16(f + 38, 8), 0xffff);

  // A better querier silences it; its expiry hands the link back.
  br->ip4_querier.addr.u.ip4 = 0;
  sent.clear();
  EXPECT_EQ(rcv(1, igmp(0xc0a80101, 0xe0000001, igmp_msg(0x11, 100, 0))), 0);
  jiffies = t->expires;
  ASSERT_TRUE(host::run_timer(t));
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(host::timer_pending(t));
  ASSERT_TRUE(host::run_timer(&br->ip4_other_query.timer));
  EXPECT_TRUE(host::timer_pending(t));
  EXPECT_EQ(t->expires, jiffies);
}

TEST_F(Mcast, CountersFollowTheMessages) {
  br->multicast_stats_enabled = true;
  EXPECT_EQ(rcv(0, igmp(0x0a000002, 0xef010101, igmp_msg(0x16, 0, 0xef010101))), 0);
  EXPECT_EQ(rcv(0, igmp(0xc0a80101, 0xe0000001, igmp_msg(0x11, 0, 0))), 0);
  EXPECT_EQ(rcv(0, igmp(0xc0a80101, 0xe0000001, igmp_msg(0x11, 100, 0))), 0);
  br_mcast_stats s;
  br_multicast_get_stats(br, port(0), &s);
  EXPECT_EQ(s.igmp_v2reports[BR_MCAST_DIR_RX], 1u);
  EXPECT_EQ(s.igmp_v1queries[BR_MCAST_DIR_RX], 1u);
  EXPECT_EQ(s.igmp_v2queries[BR_MCAST_DIR_RX], 1u);
  br_multicast_get_stats(br, nullptr, &s);
  EXPECT_EQ(s.igmp_v2reports[BR_MCAST_DIR_RX], 0u);
}

}  // namespace
