// The IPv6 receive path on the processor: frames fed to ipv6_rcv on
// devices of the test's own, with routes put straight into the tables.
// What passes the receive checks is seen at the pre-routing hook; forwarded
// packets at their route's output; the ICMPv6 errors the path asks for at
// the error sender's slot (the test's recorder stands in it for the
// duration, in place of the family's sender when there is one).
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/inetpeer.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_exthdrs.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "test_netdev.h"

namespace zavik {

// The family's error sender, when it is built.
[[gnu::weak]] void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr);

namespace {

constexpr u8 TEST_PROTO = 200;     // marks the test's routes
constexpr u8 DELIVER_PROTO = 253;  // the test's transport
constexpr u32 MARK_FLOW = 0x5eed7;  // flow label of the test's frames

struct icmp_rec {
  u8 type, code;
  u32 info;
  net_device *dev;  // the offending packet's device when it was asked for
};
icmp_rec icmps[8];
int n_icmps;
void record_icmp(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *) {
  if (n_icmps < 8)
    icmps[n_icmps] = {type, code, info, skb->dev};
  n_icmps++;
}

// Packets that passed the receive checks, by length; dropped there.
int seen_len[4];
int n_seen;
unsigned int observe(void *, skbuff *skb, const nf_hook_state *) {
  const ipv6hdr *h = ipv6_hdr(skb);
  u32 flow = ((h->flow_lbl[0] & 0x0f) << 16) | (h->flow_lbl[1] << 8) | h->flow_lbl[2];
  if (flow != MARK_FLOW)
    return NF_ACCEPT;
  if (n_seen < 4)
    seen_len[n_seen] = static_cast<int>(skb->len);
  n_seen++;
  return NF_DROP;
}
nf_hook_ops observer = {observe, nullptr, nullptr, NFPROTO_IPV6, false, NF_INET_PRE_ROUTING, 0};

// Forwarded packets leaving by a test route.
struct out_rec {
  net_device *dev;
  u8 hop_limit;
  unsigned int len;
};
out_rec outs[8];
int n_outs;
int capture_out(net *, sock *, skbuff *skb) {
  if (n_outs < 8)
    outs[n_outs] = {skb_dst(skb)->dev, ipv6_hdr(skb)->hop_limit, skb->len};
  n_outs++;
  kfree_skb(skb);
  return 0;
}

// Datagrams of the test's transport delivered locally.
int delivered_thoff;
int n_delivered;
int deliver_rcv(skbuff *skb) {
  delivered_thoff = static_cast<int>(skb_network_header_len(skb));
  n_delivered++;
  kfree_skb(skb);
  return 0;
}
const inet6_protocol deliver_protocol = {nullptr, nullptr, deliver_rcv, nullptr, INET6_PROTO_FINAL};

void reset() {
  n_icmps = n_seen = n_outs = n_delivered = 0;
}

// Constant-initialised: the kernel runs no constructors.
constexpr in6_addr addr(u16 w0, u16 w1, u16 w2, u16 last) {
  in6_addr a = {{{static_cast<u8>(w0 >> 8), static_cast<u8>(w0), static_cast<u8>(w1 >> 8), static_cast<u8>(w1),
                  static_cast<u8>(w2 >> 8), static_cast<u8>(w2), 0, 0, 0, 0, 0, 0, 0, 0, static_cast<u8>(last >> 8),
                  static_cast<u8>(last)}}};
  return a;
}
constinit const in6_addr NET1_HOST = addr(0x2001, 0xdb8, 1, 5), NET1_OTHER = addr(0x2001, 0xdb8, 1, 7),
               NET2_HOST = addr(0x2001, 0xdb8, 2, 5), LOCAL = addr(0x2001, 0xdb8, 0xff, 1),
               LINKLOCAL = addr(0xfe80, 0, 0, 5), LOOPBACK = addr(0, 0, 0, 1), NODELOCAL_ALL = addr(0xff01, 0, 0, 1);

struct frame {
  in6_addr saddr, daddr;
  u8 nexthdr = DELIVER_PROTO;
  u8 hop_limit = 64;
  unsigned int payload_len = 16;  // the header's field
  unsigned int bytes = 16;        // what follows the header in the frame
  const u8 *ext = nullptr;        // the first bytes after the header
  unsigned int ext_len = 0;
};

// The frame f as received on dev, its data at the IPv6 header.
skbuff *build(net_device *dev, const frame &f) {
  skbuff *skb = alloc_skb(64 + 40 + f.bytes, GFP_ATOMIC);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, 40 + f.bytes));
  memset(h, 0, 40 + f.bytes);
  h->version_tc = 0x60;
  h->flow_lbl[0] = static_cast<u8>(MARK_FLOW >> 16);
  h->flow_lbl[1] = static_cast<u8>(MARK_FLOW >> 8);
  h->flow_lbl[2] = static_cast<u8>(MARK_FLOW);
  h->payload_len = cpu_to_be16(static_cast<u16>(f.payload_len));
  h->nexthdr = f.nexthdr;
  h->hop_limit = f.hop_limit;
  h->saddr = f.saddr;
  h->daddr = f.daddr;
  if (f.ext_len)
    memcpy(h + 1, f.ext, f.ext_len);
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->pkt_type = PACKET_HOST;
  return skb;
}

// Hands skb to ipv6_rcv as a receive softirq would; the instructions it
// took.
u32 receive(skbuff *skb) {
  local_bh_disable();
  rcu_read_lock();
  test_netdev::retired_start();
  ipv6_rcv(skb, skb->dev, nullptr, skb->dev);
  u32 insns = test_netdev::retired();
  rcu_read_unlock();
  local_bh_enable();
  return insns;
}

void feed(net_device *dev, const frame &f) {
  if (skbuff *skb = build(dev, f))
    receive(skb);
}

// Routing starts with the tables here when nothing has started it yet.
bool start_routing() {
  if (net_fib6(&init_net)->fib6_started)
    return true;
  if (!ip6_dst_cachep)
    ip6_dst_cachep = kmem_cache_create("ip6_dst_cache", sizeof(rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!ip6_dst_cachep || ip6_route_net_init(&init_net))
    return false;
  ip6_route_init_special_entries();
  if (fib6_init())
    return false;
  return net_fib6(&init_net)->fib6_started || !fib6_net_init(&init_net);
}

int add_route(net_device *dev, const in6_addr &prefix, int plen, int (*input)(skbuff *)) {
  rt6_info *rt = ip6_dst_alloc(&init_net, dev, 0);
  if (!rt)
    return -ENOMEM;
  rt->rt6i_dst.addr = prefix;
  rt->rt6i_dst.plen = static_cast<u8>(plen);
  rt->rt6i_flags = RTF_UP;
  rt->rt6i_metric = 1024;
  rt->rt6i_table = net_fib6(&init_net)->fib6_main_tbl;
  rt->rt6i_protocol = TEST_PROTO;
  rt->rt6i_idev = in6_dev_get(dev);
  rt->dst.input = input;
  rt->dst.output = capture_out;
  nl_info6 info = {};
  info.nl_net = &init_net;
  return __ip6_ins_rt(rt, &info, nullptr, nullptr);
}

struct rig {
  net_device *dev0 = nullptr, *dev1 = nullptr;
  ip6_icmp_send_t *family_sender = nullptr;
  bool hooked = false, proto = false;
};

int setup(rig &r) {
  SELFTEST_CHECK(start_routing());
  r.dev0 = test_netdev::add("v6rx0");
  r.dev1 = test_netdev::add("v6rx1");
  SELFTEST_CHECK(r.dev0 && r.dev1);
  SELFTEST_CHECK(__in6_dev_get(r.dev0) && __in6_dev_get(r.dev1));
  __in6_dev_get(r.dev1)->cnf.mtu6 = 1280;
  SELFTEST_CHECK_EQ(add_route(r.dev0, addr(0x2001, 0xdb8, 1, 0), 64, ip6_forward), 0);
  SELFTEST_CHECK_EQ(add_route(r.dev1, addr(0x2001, 0xdb8, 2, 0), 64, ip6_forward), 0);
  SELFTEST_CHECK_EQ(add_route(r.dev0, LOCAL, 128, ip6_input), 0);
  SELFTEST_CHECK_EQ(add_route(r.dev0, addr(0xff05, 0, 0, 0), 16, ip6_mc_input), 0);
  if (icmp6_send) {
    SELFTEST_CHECK_EQ(inet6_unregister_icmp_sender(icmp6_send), 0);
    r.family_sender = icmp6_send;
  }
  SELFTEST_CHECK_EQ(inet6_register_icmp_sender(record_icmp), 0);
  SELFTEST_CHECK_EQ(inet6_add_protocol(&deliver_protocol, DELIVER_PROTO), 0);
  r.proto = true;
  return 0;
}

void teardown(rig &r) {
  if (r.hooked)
    nf_unregister_net_hook(&init_net, &observer);
  if (r.proto)
    inet6_del_protocol(&deliver_protocol, DELIVER_PROTO);
  inet6_unregister_icmp_sender(record_icmp);
  if (r.family_sender)
    (void)inet6_register_icmp_sender(r.family_sender);
  fib6_clean_all(&init_net, [](rt6_info *rt, void *) { return rt->rt6i_protocol == TEST_PROTO ? -1 : 0; }, nullptr);
  synchronize_rcu();
  test_netdev::remove(r.dev0);
  test_netdev::remove(r.dev1);
}

int rcv_checks(rig &r) {
  SELFTEST_CHECK_EQ(nf_register_net_hook(&init_net, &observer), 0);
  r.hooked = true;
  net_device *lo = init_net.loopback_dev;
  struct {
    const char *what;
    net_device *dev;
    frame f;
    int len;  // seen at pre-routing, or -1 when dropped before
  } cases[] = {
      {"payload length 100 in a 200-byte frame", r.dev0, {NET1_HOST, NET2_HOST, DELIVER_PROTO, 64, 100, 160}, 140},
      {"payload length 200 in a 140-byte frame", r.dev0, {NET1_HOST, NET2_HOST, DELIVER_PROTO, 64, 200, 100}, -1},
      {"::1 from Ethernet", r.dev0, {LOOPBACK, NET2_HOST}, -1},
      {"to ::1 from Ethernet", r.dev0, {NET1_HOST, LOOPBACK}, -1},
      {"::1 on the loopback device", lo, {LOOPBACK, LOOPBACK}, 56},
      {"ff01::1 from the wire", r.dev0, {NET1_HOST, NODELOCAL_ALL}, -1},
      {"ff00::1 anywhere", lo, {LOOPBACK, addr(0xff00, 0, 0, 1)}, -1},
      {"a multicast source", r.dev0, {addr(0xff02, 0, 0, 1), NET2_HOST}, -1},
      {"an IPv4-mapped source", r.dev0, {addr(0, 0, 0xffff >> 0, 0), NET2_HOST}, -1},
      {"payload length 0 with next header 6", r.dev0, {NET1_HOST, NET2_HOST, 6, 64, 0, 16}, 40},
  };
  // ::ffff:0.0.0.0 as a source: the mapped prefix in words 5.
  in6_addr mapped = {};
  mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
  mapped.s6_addr[15] = 9;
  cases[8].f.saddr = mapped;
  for (auto &c : cases) {
    reset();
    feed(c.dev, c.f);
    if (c.len < 0) {
      if (n_seen) {
        selftest_fail("%s: passed the checks", c.what);
        return 1;
      }
    } else if (n_seen != 1 || seen_len[0] != c.len) {
      selftest_fail("%s: seen %d times, length %d", c.what, n_seen, n_seen ? seen_len[0] : 0);
      return 1;
    }
    SELFTEST_CHECK_EQ(n_icmps, 0);
  }
  nf_unregister_net_hook(&init_net, &observer);
  r.hooked = false;
  return 0;
}

int local_delivery(rig &r) {
  // Hop-by-hop (PadN) then the test's transport: delivered past both.
  const u8 hbh[8] = {DELIVER_PROTO, 0, 1, 4, 0, 0, 0, 0};
  reset();
  feed(r.dev0, {NET1_HOST, LOCAL, NEXTHDR_HOP, 64, 24, 24, hbh, 8});
  SELFTEST_CHECK_EQ(n_delivered, 1);
  SELFTEST_CHECK_EQ(delivered_thoff, 48);
  SELFTEST_CHECK_EQ(n_icmps, 0);
  // Destination options naming next header 200, which nothing handles:
  // code 1 pointing at the options' next-header byte.
  const u8 dopt[8] = {200, 0, 1, 4, 0, 0, 0, 0};
  reset();
  feed(r.dev0, {NET1_HOST, LOCAL, NEXTHDR_DEST, 64, 24, 24, dopt, 8});
  SELFTEST_CHECK_EQ(n_delivered, 0);
  SELFTEST_CHECK_EQ(n_icmps, 1);
  SELFTEST_CHECK_EQ(icmps[0].type, 4);
  SELFTEST_CHECK_EQ(icmps[0].code, 1);
  SELFTEST_CHECK_EQ(icmps[0].info, 40);
  // The same next header straight after the base header: byte 6.
  reset();
  feed(r.dev0, {NET1_HOST, LOCAL, 200});
  SELFTEST_CHECK_EQ(n_icmps, 1);
  SELFTEST_CHECK_EQ(icmps[0].info, 6);
  // As a multicast router, to a group nobody here joined: with router
  // alert 0 only MLD is taken, after the extension headers (ICMPv6 lends
  // the test its slot for this).
  ipv6_devconf *all = init_net.ipv6.devconf_all;
  s32 saved_mc = all->mc_forwarding;
  all->mc_forwarding = 1;
  const in6_addr group = addr(0xff05, 0, 0, 0x1234);
  const inet6_protocol *icmp = inet6_protos[IPPROTO_ICMPV6];
  if (icmp)
    SELFTEST_CHECK_EQ(inet6_del_protocol(icmp, IPPROTO_ICMPV6), 0);
  SELFTEST_CHECK_EQ(inet6_add_protocol(&deliver_protocol, IPPROTO_ICMPV6), 0);
  const u8 mld_report[16] = {IPPROTO_ICMPV6, 0, 5, 2, 0, 0, 1, 0, 143}, echo[16] = {IPPROTO_ICMPV6, 0, 5, 2, 0, 0, 1, 0, 128};
  reset();
  feed(r.dev0, {NET1_HOST, group, NEXTHDR_HOP, 1, 24, 24, mld_report, 16});
  int mld = n_delivered, mld_thoff = delivered_thoff;
  reset();
  feed(r.dev0, {NET1_HOST, group, NEXTHDR_HOP, 1, 24, 24, echo, 16});
  int not_mld = n_delivered;
  reset();
  feed(r.dev0, {NET1_HOST, group, DELIVER_PROTO, 1});
  int other = n_delivered;
  inet6_del_protocol(&deliver_protocol, IPPROTO_ICMPV6);
  if (icmp)
    SELFTEST_CHECK_EQ(inet6_add_protocol(icmp, IPPROTO_ICMPV6), 0);
  all->mc_forwarding = saved_mc;
  SELFTEST_CHECK_EQ(mld, 1);
  SELFTEST_CHECK_EQ(mld_thoff, 48);
  SELFTEST_CHECK_EQ(not_mld, 0);
  SELFTEST_CHECK_EQ(other, 0);
  // A fragment header of offset 0 with M clear is stepped over.
  const u8 atomic_frag[8] = {DELIVER_PROTO, 0, 0, 0, 0, 0, 0, 1};
  reset();
  feed(r.dev0, {NET1_HOST, LOCAL, NEXTHDR_FRAGMENT, 64, 24, 24, atomic_frag, 8});
  SELFTEST_CHECK_EQ(n_delivered, 1);
  SELFTEST_CHECK_EQ(delivered_thoff, 48);
  return 0;
}

int forwarding(rig &r) {
  ipv6_devconf *all = init_net.ipv6.devconf_all;
  s32 saved = all->forwarding;
  all->forwarding = 0;
  reset();
  feed(r.dev0, {NET1_HOST, NET2_HOST});
  SELFTEST_CHECK_EQ(n_outs + n_icmps, 0);

  all->forwarding = 1;
  struct {
    const char *what;
    frame f;
    int out_hop_limit;  // of the forwarded packet, or 0
    u8 type, code;      // of the error, or type 0
    u32 info;
  } cases[] = {
      {"hop limit 2 goes on with 1", {NET1_HOST, NET2_HOST, DELIVER_PROTO, 2}, 1, 0, 0, 0},
      {"hop limit 1 runs out", {NET1_HOST, NET2_HOST, DELIVER_PROTO, 1}, 0, 3, 0, 0},
      {"a link-local source to another port", {LINKLOCAL, NET2_HOST}, 0, 1, 2, 0},
      {"from ::", {addr(0, 0, 0, 0), NET2_HOST}, 0, 0, 0, 0},
      {"1500 bytes onto 1280", {NET1_HOST, NET2_HOST, DELIVER_PROTO, 64, 1460, 1460}, 0, 2, 0, 1280},
  };
  for (auto &c : cases) {
    reset();
    feed(r.dev0, c.f);
    bool ok = c.out_hop_limit ? n_outs == 1 && outs[0].hop_limit == c.out_hop_limit && outs[0].dev == r.dev1
                              : n_outs == 0;
    if (c.type)
      ok = ok && n_icmps == 1 && icmps[0].type == c.type && icmps[0].code == c.code && icmps[0].info == c.info;
    else
      ok = ok && n_icmps == 0;
    // Errors of a router come from the outgoing interface.
    if (ok && c.type && c.type != 1)
      ok = icmps[0].dev == r.dev1;
    if (!ok) {
      selftest_fail("%s: %d out (hop limit %d), %d errors (%d/%d %u)", c.what, n_outs, n_outs ? outs[0].hop_limit : 0,
                    n_icmps, n_icmps ? icmps[0].type : 0, n_icmps ? icmps[0].code : 0, n_icmps ? icmps[0].info : 0);
      all->forwarding = saved;
      return 1;
    }
  }
  // Back out of the port it came in on: still forwarded; the redirect it
  // earns is limited by the destination's peer record.
  reset();
  feed(r.dev0, {NET1_HOST, NET1_OTHER});
  SELFTEST_CHECK_EQ(n_outs, 1);
  SELFTEST_CHECK(outs[0].dev == r.dev0);
  inetpeer_addr key = {};
  memcpy(key.a, &NET1_OTHER, 16);
  key.family = 10;
  inet_peer *peer = inet_getpeer(net_ipv6_peers(&init_net), &key, 0);
  SELFTEST_CHECK(peer != nullptr);
  inet_putpeer(peer);
  all->forwarding = saved;
  return 0;
}

int bench(rig &r) {
  ipv6_devconf *all = init_net.ipv6.devconf_all;
  s32 saved = all->forwarding;
  all->forwarding = 1;
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    reset();
    skbuff *skb = build(r.dev0, {NET1_HOST, NET2_HOST});
    SELFTEST_CHECK(skb != nullptr);
    u32 insns = receive(skb);
    SELFTEST_CHECK_EQ(n_outs, 1);
    if (insns < best)
      best = insns;
  }
  all->forwarding = saved;
  pr_info("ipv6 bench: forwarded packet %u instructions (report)\n", best);
  return 0;
}

}  // namespace

ZAVIK_SELFTEST(ip6_rcv_paths, selftest_stage::late) {
  rig r;
  int ret = setup(r);
  if (!ret)
    ret = rcv_checks(r);
  if (!ret)
    ret = local_delivery(r);
  if (!ret)
    ret = forwarding(r);
  teardown(r);
  return ret;
}

}  // namespace zavik

namespace zavik {

// Instructions from ipv6_rcv to the route's output for a packet forwarded
// between two ports, once the route's per-CPU copy exists.
ZAVIK_SELFTEST(ip6_forward_bench, selftest_stage::late) {
  rig r;
  int ret = setup(r);
  if (!ret)
    ret = bench(r);
  teardown(r);
  return ret;
}

}  // namespace zavik
