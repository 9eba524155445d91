// The queue verdict through a test queue handler (bypass, re-injection
// with repeat, stop, accept after a changed header), the option ranges,
// the transport checksum helpers on built IPv4 packets, and the IPv6
// helpers IPv6 start-up publishes.
#include <net/checksum.h>
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/nf_queue.h>
#include <net/flow.h>
#include <net/route.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/inetdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include "test_netdev.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

// The first hook answers with first_verdict once, then with later_verdict;
// the second counts the packets it sees.
unsigned int first_verdict, later_verdict, first_calls, second_calls, delivered, queued_num;
nf_queue_entry *held;

unsigned int first_hook(void *, skbuff *, const nf_hook_state *) {
  return first_calls++ ? later_verdict : first_verdict;
}
unsigned int second_hook(void *, skbuff *, const nf_hook_state *) {
  second_calls++;
  return NF_ACCEPT;
}
int deliver(net *, sock *, skbuff *skb) {
  delivered++;
  kfree_skb(skb);
  return 0;
}

int hold_entry(nf_queue_entry *entry, unsigned int num) {
  held = entry;
  queued_num = num;
  return 0;
}
int no_listener(nf_queue_entry *, unsigned int) { return -ESRCH; }
void drop_none(net *) {}
const nf_queue_handler holding = {.enqueue = hold_entry, .nf_hook_drop = drop_none};
const nf_queue_handler refusing = {.enqueue = no_listener, .nf_hook_drop = drop_none};

const nf_hook_ops test_hooks[] = {
    {.hook_fn = first_hook, .dev = nullptr, .priv = nullptr, .family = NFPROTO_IPV4, .exclusive = false,
     .hook_point = 3, .priority = -100},
    {.hook_fn = second_hook, .dev = nullptr, .priv = nullptr, .family = NFPROTO_IPV4, .exclusive = false,
     .hook_point = 3, .priority = 100},
};

// A UDP datagram from saddr to daddr with a valid IPv4 header; the UDP
// checksum is left to the caller. The network header is at data.
skbuff *udp_packet(__be32 saddr, __be32 daddr, u8 proto, unsigned int payload) {
  skbuff *skb = alloc_skb(128 + 28 + payload, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *h = static_cast<u8 *>(skb_put_zero(skb, 28 + payload));
  unsigned int total = 28 + payload;
  h[0] = 0x45;
  h[1] = 0x10;
  h[2] = static_cast<u8>(total >> 8);
  h[3] = static_cast<u8>(total);
  h[8] = 64;
  h[9] = proto;
  memcpy(h + 12, &saddr, 4);
  memcpy(h + 16, &daddr, 4);
  u16 sum = csum_fold(csum_partial(h, 20, 0));
  memcpy(h + 10, &sum, 2);
  h[20] = 0x12, h[21] = 0x34, h[22] = 0x00, h[23] = 0x35;
  h[24] = static_cast<u8>((8 + payload) >> 8);
  h[25] = static_cast<u8>(8 + payload);
  for (unsigned int i = 0; i < payload; i++)
    h[28 + i] = static_cast<u8>(i * 7 + 1);
  return skb;
}

// Fills the transport checksum covering cover bytes of the transport part.
void set_transport_sum(skbuff *skb, u8 proto, unsigned int cover) {
  u8 *h = skb->data;
  __be32 s, d;
  memcpy(&s, h + 12, 4);
  memcpy(&d, h + 16, 4);
  h[26] = h[27] = 0;
  u32 sum = csum_partial(h + 20, static_cast<int>(cover), 0);
  u16 check = csum_tcpudp_magic(s, d, skb->len - 20, proto, sum);
  memcpy(h + 26, &check, 2);
}

nf_hook_state local_out_state() {
  return {.hook_point = 3, .family = NFPROTO_IPV4, .in = nullptr, .out = nullptr, .sk = nullptr, .net_ = &init_net,
          .okfn = deliver};
}

int walk(skbuff *skb) {
  nf_hook_state st = local_out_state();
  const nf_hook_entries *e = nf_hook_head(&init_net, NFPROTO_IPV4, 3, nullptr);
  return nf_hook_slow(skb, &st, e, 0);
}

void reset(unsigned int first, unsigned int later) {
  first_verdict = first;
  later_verdict = later;
  first_calls = second_calls = delivered = 0;
  held = nullptr;
}

net_device *up_dev(const char *name) {
  net_device *dev = test_netdev::add(name);
  if (!dev)
    return nullptr;
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  return err ? nullptr : dev;
}

int add_addr(net_device *dev, __be32 local, int len) {
  in_ifaddr *ifa = inet_alloc_ifa();
  if (!ifa)
    return -ENOMEM;
  rtnl_lock();
  in_device *in_dev = __in_dev_get_rtnl(dev);
  ifa->ifa_local = ifa->ifa_address = local;
  ifa->ifa_prefixlen = static_cast<u8>(len);
  ifa->ifa_mask = inet_make_mask(len);
  ifa->ifa_broadcast = local | ~inet_make_mask(len);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  strcpy(ifa->ifa_label, dev->name);
  set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  int err = inet_insert_ifa(ifa);
  rtnl_unlock();
  return err;
}

// Attaches the output route to daddr, with its reference.
bool attach_route(skbuff *skb, __be32 daddr) {
  flowi4 fl = {};
  fl.daddr = daddr;
  ipv4_route *rt = ip_route_output_flow(&init_net, &fl, nullptr);
  if (IS_ERR(rt))
    return false;
  skb->refdst = reinterpret_cast<unsigned long>(&rt->dst);
  return true;
}

net_device *route_dev(const skbuff *skb) {
  return reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK)->dev;
}

}  // namespace

ZAVIK_SELFTEST(nf_queue_verdicts, selftest_stage::late) {
  SELFTEST_CHECK_EQ(nf_register_net_hooks(&init_net, test_hooks, 2), 0);
  constexpr unsigned int queue5 = NF_QUEUE | (5u << 16);

  // Without a handler: the bypass flag goes on, no flag frees the packet.
  reset(queue5 | NF_VERDICT_FLAG_QUEUE_BYPASS, NF_ACCEPT);
  skbuff *skb = udp_packet(ip(10, 1, 0, 1), ip(10, 1, 0, 2), 17, 8);
  SELFTEST_CHECK_EQ(walk(skb), 1);
  SELFTEST_CHECK_EQ(second_calls, 1u);
  kfree_skb(skb);
  reset(queue5, NF_ACCEPT);
  skb = udp_packet(ip(10, 1, 0, 1), ip(10, 1, 0, 2), 17, 8);
  skb_get(skb);
  SELFTEST_CHECK_EQ(walk(skb), 0);
  SELFTEST_CHECK_EQ(second_calls, 0u);
  SELFTEST_CHECK_EQ(atomic_read(&skb->users), 1);  // the walk dropped its hold
  kfree_skb(skb);

  // A handler without a listener behaves as none; with the bypass flag the walk goes on.
  nf_register_queue_handler(&init_net, &refusing);
  reset(queue5 | NF_VERDICT_FLAG_QUEUE_BYPASS, NF_ACCEPT);
  skb = udp_packet(ip(10, 1, 0, 1), ip(10, 1, 0, 2), 17, 8);
  SELFTEST_CHECK_EQ(walk(skb), 1);
  SELFTEST_CHECK_EQ(second_calls, 1u);
  kfree_skb(skb);
  nf_unregister_queue_handler(&init_net);

  // Held by the handler, then given back: repeat calls the hook again and
  // the walk goes on after it; stop skips the rest; drop frees.
  nf_register_queue_handler(&init_net, &holding);
  struct {
    unsigned int reinject, later, calls, second, delivered;
  } const cases[] = {
      {NF_REPEAT, NF_ACCEPT, 2, 1, 1},
      {NF_STOP, NF_ACCEPT, 1, 0, 1},
      {NF_ACCEPT, NF_ACCEPT, 1, 1, 1},
      {NF_DROP, NF_ACCEPT, 1, 0, 0},
      {NF_REPEAT, NF_STOP, 2, 0, 1},
  };
  for (const auto &c : cases) {
    reset(queue5, c.later);
    skb = udp_packet(ip(10, 1, 0, 1), ip(10, 1, 0, 2), 17, 8);
    SELFTEST_CHECK_EQ(walk(skb), 0);
    SELFTEST_CHECK(held != nullptr);
    SELFTEST_CHECK_EQ(queued_num, 5u);
    SELFTEST_CHECK_EQ(held->hook_index, 0u);
    SELFTEST_CHECK(held->skb == skb);
    nf_reinject(held, c.reinject);
    SELFTEST_CHECK_EQ(first_calls, c.calls);
    SELFTEST_CHECK_EQ(second_calls, c.second);
    SELFTEST_CHECK_EQ(delivered, c.delivered);
  }

  // Accept after a module changed a locally sent packet routes it again;
  // an unchanged one keeps its route. The packet starts on a route through
  // b that its header does not ask for, so a new lookup shows as a.
  net_device *a = up_dev("nfq0");
  net_device *b = up_dev("nfq1");
  SELFTEST_CHECK(a && b);
  SELFTEST_CHECK_EQ(add_addr(a, ip(192, 168, 41, 1), 24), 0);
  SELFTEST_CHECK_EQ(add_addr(b, ip(192, 168, 42, 1), 24), 0);
  struct {
    __be32 new_daddr;
    u32 new_mark;
    net_device *dev;
  } const changes[] = {
      {ip(192, 168, 41, 9), 0, b},
      {ip(192, 168, 41, 7), 0, a},
      {ip(192, 168, 41, 9), 7, a},
  };
  for (const auto &c : changes) {
    reset(queue5, NF_ACCEPT);
    skb = udp_packet(ip(192, 168, 41, 1), ip(192, 168, 41, 9), 17, 8);
    SELFTEST_CHECK(attach_route(skb, ip(192, 168, 42, 9)));
    skb_get(skb);
    SELFTEST_CHECK_EQ(walk(skb), 0);
    SELFTEST_CHECK(held != nullptr);
    memcpy(skb_network_header(skb) + 16, &c.new_daddr, 4);
    skb->mark = c.new_mark;
    nf_reinject(held, NF_ACCEPT);
    SELFTEST_CHECK_EQ(delivered, 1u);
    SELFTEST_CHECK_EQ(second_calls, 1u);
    SELFTEST_CHECK(route_dev(skb) == c.dev);
    kfree_skb(skb);
  }
  nf_unregister_queue_handler(&init_net);
  nf_unregister_net_hooks(&init_net, test_hooks, 2);
  return 0;
}

ZAVIK_SELFTEST(route_me_harder, selftest_stage::late) {
  // A source that is neither local nor unicast routes with source 0; a
  // device with a longer hardware header grows the headroom by whole 16s.
  net_device *dev = up_dev("nfq2");
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(add_addr(dev, ip(192, 168, 43, 1), 24), 0);
  dev->hard_header_len = 100;
  skbuff *skb = udp_packet(ip(224, 0, 0, 5), ip(192, 168, 43, 9), 17, 8);
  unsigned int room = skb_headroom(skb);
  SELFTEST_CHECK_EQ(ip_route_me_harder(&init_net, nullptr, skb, RTN_UNSPEC), 0);
  SELFTEST_CHECK(route_dev(skb) == dev);
  SELFTEST_CHECK(skb_headroom(skb) >= 100);
  SELFTEST_CHECK_EQ((skb_headroom(skb) - room) % 16, 0u);
  kfree_skb(skb);
  skb = udp_packet(ip(192, 168, 43, 1), ip(203, 0, 113, 77), 17, 8);
  SELFTEST_CHECK_EQ(ip_route_me_harder(&init_net, nullptr, skb, RTN_UNSPEC), -ENETUNREACH);
  kfree_skb(skb);
  dev->hard_header_len = ETH_HLEN;
  return 0;
}

ZAVIK_SELFTEST(nf_sockopt_ranges, selftest_stage::late) {
  static int set_seen, get_seen;
  auto set = [](sock *, int opt, void __user *, unsigned int) { return set_seen = opt, 0; };
  auto get = [](sock *, int opt, void __user *, int *) { return get_seen = opt, 0; };
  nf_sockopt_ops first = {.list = {}, .pf = NFPROTO_IPV4, .set_optmin = 60, .set_optmax = 65, .set = set,
                          .get_optmin = 60, .get_optmax = 65, .get = get, .owner = nullptr};
  nf_sockopt_ops clash = first, other_family = first;
  clash.set_optmin = 64, clash.set_optmax = 68, clash.get_optmin = 100, clash.get_optmax = 101;
  other_family.pf = NFPROTO_IPV6, other_family.set_optmin = 64, other_family.set_optmax = 68;
  SELFTEST_CHECK_EQ(nf_register_sockopt(&first), 0);
  SELFTEST_CHECK_EQ(nf_register_sockopt(&clash), -EBUSY);
  SELFTEST_CHECK_EQ(nf_register_sockopt(&other_family), 0);

  int len = 4;
  SELFTEST_CHECK_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 64, nullptr, 4), 0);
  SELFTEST_CHECK_EQ(set_seen, 64);
  SELFTEST_CHECK_EQ(nf_getsockopt(nullptr, NFPROTO_IPV4, 60, nullptr, &len), 0);
  SELFTEST_CHECK_EQ(get_seen, 60);
  SELFTEST_CHECK_EQ(nf_getsockopt(nullptr, NFPROTO_IPV4, 65, nullptr, &len), -ENOPROTOOPT);
  SELFTEST_CHECK_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 59, nullptr, 4), -ENOPROTOOPT);
  SELFTEST_CHECK_EQ(nf_setsockopt(nullptr, 7, 62, nullptr, 4), -ENOPROTOOPT);
  nf_unregister_sockopt(&first);
  SELFTEST_CHECK_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 62, nullptr, 4), -ENOPROTOOPT);
  nf_unregister_sockopt(&other_family);
  return 0;
}

ZAVIK_SELFTEST(nf_checksums, selftest_stage::late) {
  // A whole-datagram checksum: good, then one payload byte changed.
  skbuff *skb = udp_packet(ip(10, 2, 0, 1), ip(10, 2, 0, 2), 17, 12);
  set_transport_sum(skb, 17, skb->len - 20);
  skb->ip_summed = CHECKSUM_NONE;
  SELFTEST_CHECK_EQ(nf_checksum(skb, 0, 20, 17, NFPROTO_IPV4), 0);
  skb->data[30] ^= 0x40;
  skb->ip_summed = CHECKSUM_NONE;
  SELFTEST_CHECK(nf_checksum(skb, 0, 20, 17, NFPROTO_IPV4) != 0);
  kfree_skb(skb);

  // Partial coverage: 12 of 20 transport bytes, with the pseudo-header
  // carrying the full length. Bytes past the coverage do not count.
  skb = udp_packet(ip(10, 2, 0, 1), ip(10, 2, 0, 2), 136, 12);
  set_transport_sum(skb, 136, 12);
  skb->ip_summed = CHECKSUM_NONE;
  SELFTEST_CHECK_EQ(nf_checksum_partial(skb, 0, 20, 12, 136, NFPROTO_IPV4), 0);
  skb->data[skb->len - 1] ^= 0x55;
  SELFTEST_CHECK_EQ(nf_checksum_partial(skb, 0, 20, 12, 136, NFPROTO_IPV4), 0);
  skb->data[29] ^= 0x55;
  SELFTEST_CHECK(nf_checksum_partial(skb, 0, 20, 12, 136, NFPROTO_IPV4) != 0);
  kfree_skb(skb);

  // A device's complete sum at the input hook marks a good packet unnecessary.
  skb = udp_packet(ip(10, 2, 0, 1), ip(10, 2, 0, 2), 17, 12);
  set_transport_sum(skb, 17, skb->len - 20);
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(skb->data + 20, static_cast<int>(skb->len - 20), 0);
  SELFTEST_CHECK_EQ(nf_checksum(skb, 1, 20, 17, NFPROTO_IPV4), 0);
  SELFTEST_CHECK_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
  kfree_skb(skb);
  return 0;
}

namespace {

// A UDP datagram from ::1 to ::1 with a good checksum; the network header
// is at data.
skbuff *udp6_loopback_packet(unsigned int payload) {
  skbuff *skb = alloc_skb(128 + 48 + payload, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *h = static_cast<u8 *>(skb_put_zero(skb, 48 + payload));
  h[0] = 0x60;
  h[4] = static_cast<u8>((8 + payload) >> 8);
  h[5] = static_cast<u8>(8 + payload);
  h[6] = 17;
  h[7] = 64;
  h[23] = 1;  // source ::1
  h[39] = 1;  // destination ::1
  u8 *udp = h + 40;
  udp[0] = 0x12, udp[1] = 0x34, udp[2] = 0x00, udp[3] = 0x35;
  udp[4] = h[4], udp[5] = h[5];
  for (unsigned int i = 0; i < payload; i++)
    udp[8 + i] = static_cast<u8>(i * 13 + 1);
  in6_addr lo = {};
  lo.s6_addr[15] = 1;
  u16 sum = csum_ipv6_magic(&lo, &lo, 8 + payload, 17, csum_partial(udp, static_cast<int>(8 + payload), 0));
  memcpy(udp + 6, &sum, 2);
  return skb;
}

}  // namespace

// IPv6 start-up publishes its helpers to the family dispatchers: checksums,
// the route lookup and re-routing; without the table the family does nothing.
ZAVIK_SELFTEST(nf_ipv6_helpers, selftest_stage::late) {
  SELFTEST_CHECK(nf_ipv6_ops != nullptr);
  skbuff *skb = udp6_loopback_packet(12);
  SELFTEST_CHECK(skb);
  skb->ip_summed = CHECKSUM_NONE;
  SELFTEST_CHECK_EQ(nf_checksum(skb, 0, 40, 17, NFPROTO_IPV6), 0);
  skb->data[50] ^= 0x40;
  skb->ip_summed = CHECKSUM_NONE;
  SELFTEST_CHECK(nf_checksum(skb, 0, 40, 17, NFPROTO_IPV6) != 0);
  ipv6_netfilter_fini();
  skb->ip_summed = CHECKSUM_NONE;
  SELFTEST_CHECK_EQ(nf_checksum(skb, 0, 40, 17, NFPROTO_IPV6), 0);
  SELFTEST_CHECK_EQ(ipv6_netfilter_init(), 0);
  kfree_skb(skb);

  // The route lookup: ::1 leaves through lo (up now); an address with no
  // route fails.
  rtnl_lock();
  int up = dev_open(init_net.loopback_dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(up, 0);
  flowi6 fl6 = {};
  fl6.daddr.s6_addr[15] = 1;
  dst_entry *dst = nullptr;
  SELFTEST_CHECK_EQ(nf_route(&init_net, &dst, &fl6, false, NFPROTO_IPV6), 0);
  SELFTEST_CHECK(dst && dst->dev == init_net.loopback_dev);
  dst_release(dst);
  flowi6 far = {};
  far.daddr.s6_addr[0] = 0x20, far.daddr.s6_addr[1] = 0x01, far.daddr.s6_addr[2] = 0x0d, far.daddr.s6_addr[3] = 0xb8;
  far.daddr.s6_addr[15] = 9;
  dst = nullptr;
  SELFTEST_CHECK(nf_route(&init_net, &dst, &far, true, NFPROTO_IPV6) < 0);
  SELFTEST_CHECK(dst == nullptr);

  // Re-routing a locally sent packet attaches a route by its addresses.
  skb = udp6_loopback_packet(4);
  SELFTEST_CHECK(skb);
  SELFTEST_CHECK_EQ(ip6_route_me_harder(&init_net, nullptr, skb), 0);
  const dst_entry *routed = reinterpret_cast<const dst_entry *>(skb->refdst & SKB_DST_PTRMASK);
  SELFTEST_CHECK(routed && routed->dev == init_net.loopback_dev);
  kfree_skb(skb);
  return 0;
}

}  // namespace zavik
