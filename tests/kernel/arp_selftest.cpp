// Self-tests of ARP on the processor: the ioctls from kernel buffers with
// their errors, the /proc/net/arp lines of a permanent and a proxy entry,
// multicast groups that need no resolution, and what received requests and
// replies teach the table.
#include <net/arp.h>
#include <net/dev_core.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "pseudo_read.h"
#include "test_inetdev.h"
#include "test_netdev.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

arpreq request(__be32 addr, const char *dev, int flags) {
  arpreq r;
  memset(&r, 0, sizeof(r));
  u16 inet = 2;
  memcpy(r.arp_pa, &inet, 2);
  memcpy(r.arp_pa + 4, &addr, 4);
  r.arp_flags = flags;
  strcpy(r.arp_dev, dev);
  return r;
}

// An ARP packet as it arrives on dev in an Ethernet frame to dst: through
// the Ethernet classification and the receive core.
void receive_arp(net_device *dev, const u8 *dst, u16 op, const u8 *sha, __be32 sip, __be32 tip) {
  skbuff *skb = alloc_skb(64 + 14 + 28, GFP_KERNEL);
  if (!skb)
    return;
  skb_reserve(skb, 64);
  u8 *p = static_cast<u8 *>(skb_put(skb, 14 + 28));
  memset(p, 0, 14 + 28);
  memcpy(p, dst, 6);
  memcpy(p + 6, sha, 6);
  p[12] = 0x08;
  p[13] = 0x06;
  u8 *a = p + 14;
  static constexpr u8 head[6] = {0, 1, 8, 0, 6, 4};
  memcpy(a, head, 6);
  a[7] = static_cast<u8>(op);
  memcpy(a + 8, sha, 6);
  memcpy(a + 14, &sip, 4);
  memcpy(a + 24, &tip, 4);
  skb->protocol = eth_type_trans(skb, dev);
  skb_reset_network_header(skb);
  local_bh_disable();
  (void)netif_receive_skb(skb);
  local_bh_enable();
}

// ARP replies leaving the device, seen on its transmit tap: how many, and
// the last one's target addresses.
int replies_sent;
__be32 reply_tip;
u8 reply_tha[6];
int reply_tap(skbuff *skb, net_device *, packet_type *, net_device *) {
  const u8 *a = skb_network_header(skb);
  if (skb->pkt_type == PACKET_OUTGOING && skb->protocol == htons(ETH_P_ARP) && a[7] == ARPOP_REPLY) {
    replies_sent++;
    memcpy(reply_tha, a + 18, 6);
    memcpy(&reply_tip, a + 24, 4);
  }
  kfree_skb(skb);
  return 0;
}

}  // namespace

// Received ARP: a duplicate-address probe (sender 0.0.0.0) is answered to
// 0.0.0.0 when it asks for this host's address, and, for this host's address
// or another's, leaves no entry for 0.0.0.0; a reply makes a known
// entry reachable only when it was sent to this host: broadcast it leaves
// the entry stale, and one for another host's address (seen in promiscuous
// mode) changes nothing.
ZAVIK_SELFTEST(arp_receive, selftest_stage::late) {
  net_device *dev = test_inetdev::up_dev("arpr0");
  SELFTEST_CHECK(dev);
  scope_exit remove([&] { test_netdev::remove(dev); });
  const __be32 me = ip(10, 9, 1, 1);
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, me, 24, ip(10, 9, 1, 255)), 0);
  static constexpr u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  static constexpr u8 other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  const u8 *mine = dev->dev_addr;
  const __be32 zero = 0;
  packet_type tap = {.type = htons(ETH_P_ALL), .dev = dev, .func = reply_tap};
  dev_add_pack(&tap);
  scope_exit untap([&] { dev_remove_pack(&tap); });

  const struct {
    __be32 target;
    int answers;
  } probes[] = {{me, 1}, {ip(10, 9, 1, 77), 0}};
  for (const auto &c : probes) {
    const u8 sha[6] = {0x02, 0x50, 0x00, 0x00, 0x00, 0x01};
    replies_sent = 0;
    reply_tip = ~0u;
    receive_arp(dev, bcast, ARPOP_REQUEST, sha, zero, c.target);
    SELFTEST_CHECK_EQ(replies_sent, c.answers);
    if (c.answers) {
      SELFTEST_CHECK_EQ(reply_tip, 0u);
      SELFTEST_CHECK(!memcmp(reply_tha, sha, 6));
    }
    neighbour *n = neigh_lookup(&arp_tbl, &zero, dev);
    SELFTEST_CHECK(n == nullptr);
  }

  struct {
    const u8 *dst;
    u8 state;
    bool learnt;
  } replies[] = {
      {mine, NUD_REACHABLE, true},
      {bcast, NUD_STALE, true},
      {other, NUD_NONE, false},
  };
  u8 last = 20;
  for (const auto &c : replies) {
    const __be32 peer = ip(10, 9, 1, last);
    const u8 sha[6] = {0x02, 0x50, 0x00, 0x00, 0x00, last++};
    neighbour *n = neigh_create(&arp_tbl, &peer, dev);
    SELFTEST_CHECK(!IS_ERR_OR_NULL(n));
    SELFTEST_CHECK_EQ(n->nud_state, NUD_NONE);
    receive_arp(dev, c.dst, ARPOP_REPLY, sha, peer, me);
    u8 state = n->nud_state;
    bool learnt = !memcmp(n->ha, sha, 6);
    neigh_release(n);
    SELFTEST_CHECK_EQ(state, c.state);
    SELFTEST_CHECK_EQ(learnt, c.learnt);
  }
  return 0;
}

// "arp_ignore" on a device with two subnets, for a request from a sender
// on the other one: 1 and 3 answer for any address of the device (whoever
// asks), 2 only a sender on the target's subnet, 8 never.
ZAVIK_SELFTEST(arp_ignore_levels, selftest_stage::late) {
  net_device *dev = test_inetdev::up_dev("arpi0");
  SELFTEST_CHECK(dev);
  scope_exit remove([&] { test_netdev::remove(dev); });
  const __be32 target = ip(10, 9, 2, 1);
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, target, 24, ip(10, 9, 2, 255)), 0);
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, ip(10, 9, 3, 1), 24, ip(10, 9, 3, 255)), 0);
  in_device *in_dev = __in_dev_get_rtnl(dev);
  static constexpr u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  packet_type tap = {.type = htons(ETH_P_ALL), .dev = dev, .func = reply_tap};
  dev_add_pack(&tap);
  scope_exit untap([&] { dev_remove_pack(&tap); });
  const struct {
    int level;
    __be32 sender;
    int answers;
  } cases[] = {
      {0, ip(10, 9, 3, 50), 1}, {1, ip(10, 9, 3, 51), 1}, {2, ip(10, 9, 3, 52), 0},
      {2, ip(10, 9, 2, 53), 1}, {3, ip(10, 9, 3, 54), 1}, {8, ip(10, 9, 2, 55), 0},
  };
  u8 last = 0x40;
  for (const auto &c : cases) {
    ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_ARP_IGNORE, c.level);
    const u8 sha[6] = {0x02, 0x50, 0x00, 0x00, 0x00, last++};
    replies_sent = 0;
    receive_arp(dev, bcast, ARPOP_REQUEST, sha, c.sender, target);
    if (replies_sent != c.answers) {
      pr_err("arp_ignore_levels: level %d, sender %pI4: %d replies\n", c.level, &c.sender, replies_sent);
      return 1;
    }
    if (c.answers)
      SELFTEST_CHECK_EQ(reply_tip, c.sender);
  }
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_ARP_IGNORE, 0);
  return 0;
}

ZAVIK_SELFTEST(arp_ioctls, selftest_stage::late) {
  net_device *dev = test_netdev::add("arpt0");
  SELFTEST_CHECK(dev);
  rtnl_lock();
  SELFTEST_CHECK_EQ(dev_open(dev), 0);
  rtnl_unlock();

  arpreq r = request(ip(10, 9, 0, 7), "arpt0", 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &r), -ENXIO);
  r = request(ip(10, 9, 0, 7), "arpt0", ATF_PUBL | ATF_NETMASK);
  __be32 mask24 = ip(255, 255, 255, 0);
  memcpy(r.arp_netmask + 4, &mask24, 4);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCSARP, &r), -EINVAL);
  r = request(ip(10, 9, 0, 7), "arpt0", ATF_NETMASK);  // a netmask needs the publish flag
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCSARP, &r), -EINVAL);
  r = request(ip(10, 9, 0, 7), "nosuch0", 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &r), -ENODEV);
  r = request(ip(10, 9, 0, 7), "arpt0", 0);
  u16 inet6 = 10;
  memcpy(r.arp_pa, &inet6, 2);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &r), -EPFNOSUPPORT);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, 0x8956, &r), -EINVAL);

  // Without the administration capability nothing may be set or deleted.
  const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  arpreq perm = request(ip(10, 9, 0, 7), "arpt0", ATF_PERM | ATF_COM);
  u16 ether = ARPHRD_ETHER;
  memcpy(perm.arp_ha, &ether, 2);
  memcpy(perm.arp_ha + 2, mac, 6);
  cred *c = prepare_creds();
  SELFTEST_CHECK(c != nullptr);
  cap_lower(c->cap_effective, CAP_NET_ADMIN);
  const cred *old = override_creds(c);
  int unpriv_set = arp_ioctl(&init_net, SIOCSARP, &perm);
  int unpriv_del = arp_ioctl(&init_net, SIOCDARP, &perm);
  int unpriv_get = arp_ioctl(&init_net, SIOCGARP, &perm);
  revert_creds(old);
  put_cred(c);
  SELFTEST_CHECK_EQ(unpriv_set, -EPERM);
  SELFTEST_CHECK_EQ(unpriv_del, -EPERM);
  SELFTEST_CHECK_EQ(unpriv_get, -ENXIO);  // reading needs no privilege

  // A permanent entry: read back, listed, deleted.
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCSARP, &perm), 0);
  arpreq got = request(ip(10, 9, 0, 7), "arpt0", 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &got), 0);
  SELFTEST_CHECK_EQ(got.arp_flags, ATF_PERM | ATF_COM);
  SELFTEST_CHECK(!memcmp(got.arp_ha + 2, mac, 6));
  // A proxy entry for one address on the device.
  arpreq pub = request(ip(10, 9, 0, 8), "arpt0", ATF_PUBL);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCSARP, &pub), 0);

  static char text[4096];
  long len = read_pseudo("proc", "1/net/arp", text, sizeof(text));
  SELFTEST_CHECK(len > 0);
  SELFTEST_CHECK(strstr(text, "IP address       HW type     Flags       HW address            Mask     Device\n") ==
                 text);
  SELFTEST_CHECK(strstr(text, "10.9.0.7         0x1         0x6         02:11:22:33:44:55     *        arpt0\n"));
  SELFTEST_CHECK(strstr(text, "10.9.0.8         0x1         0xc         00:00:00:00:00:00     *        arpt0\n"));
  // Read a few bytes a call, the listing resumes at each entry in turn,
  // the proxy entries behind the others, and reads the same.
  static char chunked[4096];
  SELFTEST_CHECK_EQ(read_pseudo("proc", "1/net/arp", chunked, sizeof(chunked), 7), len);
  SELFTEST_CHECK(!strcmp(chunked, text));

  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCDARP, &pub), 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCDARP, &perm), 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &got), -ENXIO);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCDARP, &perm), -ENXIO);
  len = read_pseudo("proc", "1/net/arp", text, sizeof(text));
  SELFTEST_CHECK(len > 0 && !strstr(text, "arpt0"));

  // A multicast group maps straight to its Ethernet address.
  u8 ha[6];
  SELFTEST_CHECK_EQ(arp_mc_map(ip(224, 129, 2, 3), ha, dev, 0), 0);
  const u8 want[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  SELFTEST_CHECK(!memcmp(ha, want, 6));
  __be32 group = ip(224, 129, 2, 3);
  neighbour *n = neigh_create(&arp_tbl, &group, dev);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(n));
  if (!IS_ERR_OR_NULL(n)) {
    SELFTEST_CHECK_EQ(n->nud_state, NUD_NOARP);
    SELFTEST_CHECK(!memcmp(n->ha, want, 6));
    neigh_release(n);
  }
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
