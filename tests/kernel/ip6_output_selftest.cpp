// Self-tests of IPv6 output on the processor, over routes inserted straight
// into the main table whose output step keeps what it is given: the cut of
// a 3000-byte packet into fragments, a corked datagram leaving as the
// buffers it was built in, the don't-fragment bound, the connection-socket
// transmit's MTU check, the ICMPv6 rate limits, the error conversion table,
// and an echo request to ::1 answered.
#include <net/checksum.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/inet6_sock.h>
#include <net/inetpeer.h>
#include <net/addrconf.h>
#include <net/ip6_fib.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip6_route_config.h>
#include <net/ipv6_modules.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "test_netdev.h"

namespace zavik {

namespace {

constexpr u8 TEST_PROTO = 201;  // marks the tests' routes for removal

in6_addr addr6(u16 a0, u16 a1, u16 a2, u16 a7) {
  in6_addr a = {};
  const u16 w[8] = {a0, a1, a2, 0, 0, 0, 0, a7};
  for (int i = 0; i < 8; i++) {
    a.s6_addr[2 * i] = static_cast<u8>(w[i] >> 8);
    a.s6_addr[2 * i + 1] = static_cast<u8>(w[i]);
  }
  return a;
}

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

// What the tests' routes were given to send.
skbuff_queue sent;
int keep_output(net *, sock *, skbuff *skb) {
  __skb_queue_tail(&sent, skb);
  return 0;
}
skbuff_queue frags;
int keep_frag(net *, sock *, skbuff *skb) {
  __skb_queue_tail(&frags, skb);
  return 0;
}

int add_route(net_device *dev, const in6_addr &dst, int plen, u32 flags = 0) {
  rt6_info *rt = ip6_dst_alloc(&init_net, dev, 0);
  if (!rt)
    return -ENOMEM;
  rt->rt6i_dst.addr = dst;
  rt->rt6i_dst.plen = static_cast<u8>(plen);
  rt->rt6i_flags = RTF_UP | flags;
  rt->rt6i_metric = 1024;
  rt->rt6i_idev = in6_dev_get(dev);
  rt->rt6i_table = net_fib6(&init_net)->fib6_main_tbl;
  rt->rt6i_protocol = TEST_PROTO;
  rt->dst.input = dst_discard;
  rt->dst.output = keep_output;
  nl_info6 info = {};
  info.nl_net = &init_net;
  return __ip6_ins_rt(rt, &info, nullptr, nullptr);
}

// The system's own routes to a local address (its host route in the local
// table, its prefix route in the main one) would take the test's packets
// before the test's route: they go while a test runs and are made again
// after it, as address configuration makes them.
struct set_aside {
  in6_addr addr;
  net_device *dev;
  bool host = false, prefix = false;
  set_aside(const in6_addr &a, net_device *d) : addr(a), dev(d) {
    fib6_netns *f = net_fib6(&init_net);
    host = drop(f->fib6_local_tbl);
    prefix = drop(f->fib6_main_tbl);
  }
  // Deletes the first route to addr/128 in tb that is not the test's.
  bool drop(fib6_table *tb) {
    fib6_table_lock(tb);
    fib6_node *fn = fib6_locate(&tb->tb6_root, &addr, 128, nullptr, 0);
    rt6_info *rt = fn ? fn->leaf : nullptr;
    while (rt && rt->rt6i_protocol == TEST_PROTO)
      rt = rt6_next(rt);
    if (rt)
      dst_hold(&rt->dst);
    fib6_table_unlock(tb);
    return rt && !ip6_del_rt(rt);
  }
  ~set_aside() {
    if (host) {
      inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &addr, dev, 1);
      rt6_info *rt = addrconf_dst_alloc(__in6_dev_get(dev), &addr, false);
      if (ifp && !IS_ERR(rt) && !ip6_ins_rt(rt)) {
        rt6_info *old = ifp->rt;
        ifp->rt = rt;
        if (old)
          ip6_rt_put(old);
      } else if (!IS_ERR(rt)) {
        ip6_rt_put(rt);
      }
      if (ifp)
        in6_ifa_put(ifp);
    }
    if (prefix)
      addrconf_prefix_route(&addr, 128, dev, 0, 0);
  }
};

void remove_routes() {
  fib6_clean_all(&init_net, [](rt6_info *rt, void *) { return rt->rt6i_protocol == TEST_PROTO ? -1 : 0; },
                 nullptr);
  synchronize_rcu();
}

net_device *up_dev(const char *name, unsigned int mtu) {
  net_device *dev = test_netdev::add(name);
  if (!dev)
    return nullptr;
  rtnl_lock();
  int err = dev_open(dev);
  if (!err)
    err = dev_set_mtu(dev, static_cast<int>(mtu));
  rtnl_unlock();
  if (err || !__in6_dev_get(dev)) {
    test_netdev::remove(dev);
    return nullptr;
  }
  return dev;
}

// A UDP-like IPv6 socket with no file.
struct v6_test_sock {
  inet_sock inet;
  ipv6_pinfo inet6;
};
proto v6_test_prot = [] {
  proto p{};
  p.obj_size = sizeof(v6_test_sock);
  return p;
}();

sock *v6_sock() {
  sock *sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &v6_test_prot, 1);
  if (!sk)
    return nullptr;
  sock_init_data(nullptr, sk);
  sk->protocol = IPPROTO_UDP;
  sk->sndbuf = 1 << 20;
  auto *s = reinterpret_cast<v6_test_sock *>(sk);
  s->inet.pinet6 = &s->inet6;
  s->inet6.hop_limit = -1;
  s->inet6.mcast_hops = 1;
  s->inet6.pmtudisc = IPV6_PMTUDISC_WANT;
  return sk;
}
void v6_sock_put(sock *sk) {
  ip6_flush_pending_frames(sk);
  sock_set_flag(sk, SOCK_DEAD);
  sock_put(sk);
}

// A 1500-byte device with a route to 2001:db8:subnet::/64, a UDP socket and
// the route of its flow from ::1 to ::5 there, for the cork tests; all gone
// again when the test returns, whether it passed or not.
struct udp_cork_setup {
  net_device *dev = nullptr;
  sock *sk = nullptr;
  flowi6 fl6 = {};
  dst_entry *d = nullptr;

  udp_cork_setup(const char *name, u16 subnet) {
    if (!start_routing() || !(dev = up_dev(name, 1500)) || add_route(dev, addr6(0x2001, 0xdb8, subnet, 0), 64) ||
        !(sk = v6_sock()))
      return;
    fl6.daddr = addr6(0x2001, 0xdb8, subnet, 5);
    fl6.saddr = addr6(0x2001, 0xdb8, subnet, 1);
    fl6.flowi6_proto = IPPROTO_UDP;
    d = ip6_dst_lookup_flow(&init_net, sk, &fl6, nullptr);
    if (IS_ERR(d))
      d = nullptr;
  }
  ~udp_cork_setup() {
    if (d)
      dst_release(d);
    if (sk)
      v6_sock_put(sk);
    remove_routes();
    if (dev)
      test_netdev::remove(dev);
  }
};

u8 payload[4096];
int payload_getfrag(void *, char *to, int offset, int len, int odd, skbuff *skb) {
  memcpy(to, payload + offset, static_cast<size_t>(len));
  skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), odd);
  return 0;
}

struct frag_seen {
  unsigned int data;  // bytes after the fragment header
  unsigned int offset;  // 8-byte units
  bool more;
  __be32 id;
};
int read_frags(frag_seen *out, int max) {
  int n = 0;
  while (skbuff *f = __skb_dequeue(&frags)) {
    if (n < max) {
      const ipv6hdr *h = ipv6_hdr(f);
      const auto *fh = reinterpret_cast<const frag_hdr *>(h + 1);
      out[n].data = ntohs(h->payload_len) - 8u;
      out[n].offset = ntohs(fh->frag_off) >> 3;
      out[n].more = ntohs(fh->frag_off) & IP6_MF;
      out[n].id = fh->identification;
      if (h->nexthdr != NEXTHDR_FRAGMENT || fh->nexthdr != NEXTHDR_UDP || f->len != ntohs(h->payload_len) + 40u)
        out[n].data = 0;  // a malformed fragment fails the length check
    }
    n++;
    kfree_skb(f);
  }
  return n;
}

}  // namespace

// A 3000-byte packet on a 1280-byte route: fragments of 1232, 1232 and 496
// bytes at 0, 154 and 308, all with one identification that is not 0; a
// second packet of the flow takes the next identification.
ZAVIK_SELFTEST(ip6_fragment_cut, selftest_stage::late) {
  SELFTEST_CHECK(start_routing());
  net_device *dev = up_dev("ip6fr0", 1280);
  SELFTEST_CHECK(dev != nullptr);
  const in6_addr src = addr6(0x2001, 0xdb8, 1, 1), dst = addr6(0x2001, 0xdb8, 1, 5);
  SELFTEST_CHECK_EQ(add_route(dev, addr6(0x2001, 0xdb8, 1, 0), 64), 0);
  __skb_queue_head_init(&frags);
  __be32 ids[2];
  for (int round = 0; round < 2; round++) {
    flowi6 fl6 = {};
    fl6.daddr = dst;
    fl6.saddr = src;
    dst_entry *d = ip6_route_output(&init_net, nullptr, &fl6);
    SELFTEST_CHECK_EQ(d->error, 0);
    skbuff *skb = alloc_skb(3000 + 64, GFP_KERNEL);
    SELFTEST_CHECK(skb != nullptr);
    skb_reserve(skb, 64);
    auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, 3000));
    skb_reset_network_header(skb);
    memset(h, 0, 40);
    ip6_flow_hdr(h, 0, 0);
    h->payload_len = htons(2960);
    h->nexthdr = NEXTHDR_UDP;
    h->hop_limit = 64;
    h->saddr = src;
    h->daddr = dst;
    for (int i = 40; i < 3000; i++)
      skb->data[i] = static_cast<u8>(i);
    skb->dev = dev;
    skb->ignore_df = 1;  // built by a socket that may fragment
    skb_dst_set(skb, d);
    SELFTEST_CHECK_EQ(ip6_fragment(&init_net, nullptr, skb, keep_frag), 0);
    frag_seen f[4];
    SELFTEST_CHECK_EQ(read_frags(f, 4), 3);
    const frag_seen want[3] = {{1232, 0, true, 0}, {1232, 154, true, 0}, {496, 308, false, 0}};
    for (int i = 0; i < 3; i++) {
      SELFTEST_CHECK_EQ(f[i].data, want[i].data);
      SELFTEST_CHECK_EQ(f[i].offset, want[i].offset);
      SELFTEST_CHECK_EQ(f[i].more, want[i].more);
      SELFTEST_CHECK_EQ(f[i].id, f[0].id);
    }
    SELFTEST_CHECK(f[0].id != 0);
    ids[round] = f[0].id;
  }
  SELFTEST_CHECK_EQ(be32_to_cpu(ids[1]), be32_to_cpu(ids[0]) + 1);
  remove_routes();
  test_netdev::remove(dev);
  return 0;
}

// 1000 + 1000 bytes corked on a 1500-byte route: a first buffer of 1448
// data bytes after the header and a second of the rest, which leave as two
// fragments made of those very buffers. With don't-fragment, 1500 bytes
// are refused.
ZAVIK_SELFTEST(ip6_cork_datagram, selftest_stage::late) {
  udp_cork_setup setup("ip6ck0", 2);
  SELFTEST_CHECK(setup.d != nullptr);
  __skb_queue_head_init(&sent);
  __skb_queue_head_init(&frags);
  sock *sk = setup.sk;
  flowi6 &fl6 = setup.fl6;
  dst_entry *d = setup.d;
  ipcm6_cookie ipc6 = {64, 0, 0, nullptr, 0};
  SELFTEST_CHECK_EQ(ip6_append_data(sk, payload_getfrag, nullptr, 1000, 8, &ipc6, &fl6, dst_rt6_info(d), MSG_MORE), 0);
  SELFTEST_CHECK_EQ(ip6_append_data(sk, payload_getfrag, nullptr, 1000, 0, &ipc6, &fl6, dst_rt6_info(d), 0), 0);
  SELFTEST_CHECK_EQ(skb_queue_len(&sk->write_queue), 2u);
  skbuff *first = skb_peek(&sk->write_queue);
  skbuff *second = first->next;
  SELFTEST_CHECK_EQ(first->len, 40u + 1448);
  SELFTEST_CHECK_EQ(ip6_push_pending_frames(sk), 0);
  skbuff *skb = __skb_dequeue(&sent);
  SELFTEST_CHECK(skb == first);
  SELFTEST_CHECK_EQ(skb->len, 40u + 2000);
  SELFTEST_CHECK(skb_shinfo(skb)->frag_list == second);
  SELFTEST_CHECK_EQ(ntohs(ipv6_hdr(skb)->payload_len), 2000);  // local out filled it
  SELFTEST_CHECK(ipv6_addr_equal(&ipv6_hdr(skb)->daddr, &fl6.daddr));
  SELFTEST_CHECK_EQ(ipv6_hdr(skb)->hop_limit, 64);
  SELFTEST_CHECK_EQ(ip6_fragment(&init_net, sk, skb, keep_frag), 0);
  SELFTEST_CHECK(skb_peek(&frags) == first && first->next == second);
  frag_seen f[3];
  SELFTEST_CHECK_EQ(read_frags(f, 3), 2);
  SELFTEST_CHECK_EQ(f[0].data, 1448u);
  SELFTEST_CHECK_EQ(f[0].offset, 0u);
  SELFTEST_CHECK(f[0].more);
  SELFTEST_CHECK_EQ(f[1].data, 552u);
  SELFTEST_CHECK_EQ(f[1].offset, 181u);
  SELFTEST_CHECK(!f[1].more && f[1].id == f[0].id);

  // Don't fragment: the datagram must fit the MTU with its header.
  ipcm6_cookie df = {64, 0, 1, nullptr, 0};
  SELFTEST_CHECK_EQ(ip6_append_data(sk, payload_getfrag, nullptr, 1500, 8, &df, &fl6, dst_rt6_info(d), 0), -EMSGSIZE);
  ip6_flush_pending_frames(sk);
  SELFTEST_CHECK_EQ(ip6_append_data(sk, payload_getfrag, nullptr, 1460, 8, &df, &fl6, dst_rt6_info(d), 0), 0);
  SELFTEST_CHECK_EQ(skb_queue_len(&sk->write_queue), 1u);
  ip6_flush_pending_frames(sk);
  SELFTEST_CHECK(skb_queue_empty(&sk->write_queue));
  // A probe sends nothing.
  SELFTEST_CHECK_EQ(ip6_append_data(sk, payload_getfrag, nullptr, 100, 8, &ipc6, &fl6, dst_rt6_info(d), MSG_PROBE), 0);
  SELFTEST_CHECK(skb_queue_empty(&sk->write_queue));
  return 0;
}

namespace {

// Bytes that tell where they were copied from: offset + 1 onward.
int counting_getfrag(void *, char *to, int offset, int len, int odd, skbuff *skb) {
  for (int i = 0; i < len; i++)
    to[i] = static_cast<char>(offset + i + 1);
  skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), odd);
  return 0;
}
int faulting_getfrag(void *, char *, int, int, int, skbuff *) { return -EFAULT; }

}  // namespace

// Data corked onto the last buffer goes into its tailroom when it fits (a
// first append with MSG_MORE on a device without scatter-gather sizes the
// buffer for the MTU), else into a page fragment, appended to the last one
// when contiguous; a copy that faults there returns EFAULT and leaves the
// buffer and the corked length as they were.
ZAVIK_SELFTEST(ip6_cork_copy_in, selftest_stage::late) {
  udp_cork_setup setup("ip6ck1", 3);
  SELFTEST_CHECK(setup.d != nullptr);
  SELFTEST_CHECK(!(setup.dev->features & NETIF_F_SG));
  sock *sk = setup.sk;
  flowi6 &fl6 = setup.fl6;
  dst_entry *d = setup.d;
  ipcm6_cookie ipc6 = {64, 0, 0, nullptr, 0};
  const int &corked = inet_sk(sk)->cork.base.length;
  for (int paged = 0; paged < 2; paged++) {
    SELFTEST_CHECK_EQ(ip6_append_data(sk, counting_getfrag, nullptr, 100, 8, &ipc6, &fl6, dst_rt6_info(d),
                                      paged ? 0 : MSG_MORE), 0);
    skbuff *skb = skb_peek(&sk->write_queue);
    SELFTEST_CHECK(skb != nullptr);
    // Later appends fit the tailroom, or are one byte too many for it.
    const int n = paged ? static_cast<int>(skb_tailroom(skb)) + 1 : 50;
    SELFTEST_CHECK(n <= 600);
    for (int round = 0; round < 2; round++) {
      SELFTEST_CHECK_EQ(ip6_append_data(sk, faulting_getfrag, nullptr, n, 0, &ipc6, &fl6, dst_rt6_info(d), 0),
                        -EFAULT);
      SELFTEST_CHECK_EQ(corked, 100 + n * round);
      SELFTEST_CHECK_EQ(skb->len, 40u + 100 + n * round);
      SELFTEST_CHECK_EQ(ip6_append_data(sk, counting_getfrag, nullptr, n, 0, &ipc6, &fl6, dst_rt6_info(d), 0), 0);
    }
    SELFTEST_CHECK_EQ(skb_queue_len(&sk->write_queue), 1u);
    SELFTEST_CHECK_EQ(skb->len, 40u + 100 + 2 * n);
    SELFTEST_CHECK_EQ(skb->data_len, paged ? 2u * n : 0u);
    SELFTEST_CHECK_EQ(skb_shinfo(skb)->nr_frags, paged ? 1 : 0);
    // After the IPv6 and transport headers: 92, n and n bytes, each run
    // counted from 1.
    static u8 got[92 + 2 * 600];
    SELFTEST_CHECK_EQ(skb_copy_bits(skb, 48, got, 92 + 2 * n), 0);
    bool in_order = true;
    for (int i = 0; i < 92 + 2 * n; i++)
      in_order &= got[i] == static_cast<u8>(i < 92 ? i + 1 : (i - 92) % n + 1);
    SELFTEST_CHECK(in_order);
    ip6_flush_pending_frames(sk);
  }
  return 0;
}

namespace {

int refused_frags;
int refuse_frag(net *, sock *, skbuff *skb) {
  refused_frags++;
  kfree_skb(skb);
  return -ENOBUFS;
}

}  // namespace

// A corked datagram whose buffers leave as its fragments, on an output that
// refuses the first: the error comes back, the fragment not sent is freed
// with it and the socket has its send-buffer charge back.
ZAVIK_SELFTEST(ip6_fragment_list_error, selftest_stage::late) {
  udp_cork_setup setup("ip6ck2", 4);
  SELFTEST_CHECK(setup.d != nullptr);
  sock *sk = setup.sk;
  flowi6 &fl6 = setup.fl6;
  dst_entry *d = setup.d;
  const int idle = atomic_read(&sk->wmem_alloc);
  ipcm6_cookie ipc6 = {64, 0, 0, nullptr, 0};
  SELFTEST_CHECK_EQ(ip6_append_data(sk, payload_getfrag, nullptr, 1000, 8, &ipc6, &fl6, dst_rt6_info(d), MSG_MORE), 0);
  SELFTEST_CHECK_EQ(ip6_append_data(sk, payload_getfrag, nullptr, 1000, 0, &ipc6, &fl6, dst_rt6_info(d), 0), 0);
  skbuff *skb = ip6_finish_skb(sk);
  SELFTEST_CHECK(skb && skb_shinfo(skb)->frag_list);
  SELFTEST_CHECK(atomic_read(&sk->wmem_alloc) > idle);
  refused_frags = 0;
  SELFTEST_CHECK_EQ(ip6_fragment(&init_net, sk, skb, refuse_frag), -ENOBUFS);
  SELFTEST_CHECK_EQ(refused_frags, 1);
  SELFTEST_CHECK_EQ(atomic_read(&sk->wmem_alloc), idle);
  return 0;
}

// A connection socket's 1500-byte packet on a 1280-byte route is refused
// with EMSGSIZE; one of 1280 bytes goes to the route's output.
ZAVIK_SELFTEST(ip6_xmit_mtu, selftest_stage::late) {
  SELFTEST_CHECK(start_routing());
  net_device *dev = up_dev("ip6xm0", 1280);
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(add_route(dev, addr6(0x2001, 0xdb8, 3, 0), 64), 0);
  __skb_queue_head_init(&sent);
  sock *sk = v6_sock();
  SELFTEST_CHECK(sk != nullptr);
  sk->protocol = IPPROTO_TCP;
  static const unsigned int totals[] = {1500, 1280};
  for (unsigned int total : totals) {
    flowi6 fl6 = {};
    fl6.daddr = addr6(0x2001, 0xdb8, 3, 5);
    fl6.saddr = addr6(0x2001, 0xdb8, 3, 1);
    fl6.flowi6_proto = IPPROTO_TCP;
    dst_entry *d = ip6_dst_lookup_flow(&init_net, sk, &fl6, nullptr);
    SELFTEST_CHECK(!IS_ERR(d));
    skbuff *skb = alloc_skb(total + 128, GFP_KERNEL);
    SELFTEST_CHECK(skb != nullptr);
    skb_reserve(skb, 128);
    memset(skb_put(skb, total - 40), 0, total - 40);
    skb_dst_set(skb, d);
    int err = ip6_xmit(sk, skb, &fl6, 0, nullptr, 0);
    if (total > 1280) {
      SELFTEST_CHECK_EQ(err, -EMSGSIZE);
      SELFTEST_CHECK(skb_queue_empty(&sent));
    } else {
      SELFTEST_CHECK_EQ(err, 0);
      skbuff *out = __skb_dequeue(&sent);
      SELFTEST_CHECK(out != nullptr);
      SELFTEST_CHECK_EQ(out->len, 1280u);
      SELFTEST_CHECK_EQ(ntohs(ipv6_hdr(out)->payload_len), 1240);
      SELFTEST_CHECK_EQ(ipv6_hdr(out)->nexthdr, IPPROTO_TCP);
      kfree_skb(out);
    }
  }
  v6_sock_put(sk);
  remove_routes();
  test_netdev::remove(dev);
  return 0;
}

// The per-destination limit: after a quiet spell six errors pass at once,
// then one per interval: the ratelimit on a /128, a quarter of it on a
// /64; a ratelimit of 0 lets every error pass; packet too big and
// informational messages are never limited.
ZAVIK_SELFTEST(icmpv6_ratelimit, selftest_stage::late) {
  SELFTEST_CHECK(start_routing());
  net_device *dev = up_dev("ip6rl0", 1500);
  SELFTEST_CHECK(dev != nullptr);
  const in6_addr host = addr6(0x2001, 0xdb8, 4, 5), other = addr6(0x2001, 0xdb8, 5, 9);
  SELFTEST_CHECK_EQ(add_route(dev, host, 128), 0);
  SELFTEST_CHECK_EQ(add_route(dev, addr6(0x2001, 0xdb8, 5, 0), 64), 0);
  int saved = init_net.ipv6.sysctl.icmpv6_time;
  init_net.ipv6.sysctl.icmpv6_time = HZ;  // 1000 ms
  struct {
    in6_addr dst;
    int interval;  // ticks
  } cases[] = {{host, HZ}, {other, HZ / 4}};
  for (auto &c : cases) {
    flowi6 fl6 = {};
    fl6.daddr = c.dst;
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    bh_guard bh;
    int passed = 0;
    for (int i = 0; i < 10; i++)
      passed += icmpv6_xrlim_allow(&init_net, ICMPV6_DEST_UNREACH, &fl6);
    SELFTEST_CHECK_EQ(passed, 6);
    // One interval later one more passes, one tick short of it none.
    inetpeer_addr key = {};
    memcpy(key.a, &c.dst, sizeof(key.a));
    key.family = AF_INET6;
    SELFTEST_CHECK(icmpv6_xrlim_allow(&init_net, ICMPV6_PKT_TOOBIG, &fl6));
    SELFTEST_CHECK(icmpv6_xrlim_allow(&init_net, ICMPV6_ECHO_REPLY, &fl6));
    const int waits[] = {c.interval - 1, c.interval};
    for (int wait : waits) {
      unsigned long now = jiffies;
      // Wind the record's clock back instead of waiting.
      inet_peer *peer = inet_getpeer(init_net.ipv6.peers, &key, 0);
      SELFTEST_CHECK(peer != nullptr);
      peer->rate_last = now - static_cast<unsigned long>(wait);
      peer->rate_tokens = 0;
      inet_putpeer(peer);
      SELFTEST_CHECK_EQ(icmpv6_xrlim_allow(&init_net, ICMPV6_TIME_EXCEED, &fl6), wait == c.interval);
    }
  }
  init_net.ipv6.sysctl.icmpv6_time = 0;
  {
    flowi6 fl6 = {};
    fl6.daddr = host;
    bh_guard bh;
    int passed = 0;
    for (int i = 0; i < 20; i++)
      passed += icmpv6_xrlim_allow(&init_net, ICMPV6_DEST_UNREACH, &fl6);
    SELFTEST_CHECK_EQ(passed, 20);
  }
  init_net.ipv6.sysctl.icmpv6_time = saved;
  remove_routes();
  test_netdev::remove(dev);
  return 0;
}

// The last output step: an interface-local group never leaves an Ethernet
// device (freed, 0), a link-local one goes to the ND table, whose entry for
// the group needs no resolution and maps it to 33:33 and its last four
// bytes (sent, 0); a device with IPv6 disabled swallows packets (0).
ZAVIK_SELFTEST(ip6_output_drops, selftest_stage::late) {
  SELFTEST_CHECK(start_routing());
  net_device *dev = up_dev("ip6dr0", 1500);
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(add_route(dev, addr6(0xff00, 0, 0, 0), 8), 0);
  SELFTEST_CHECK(neigh_tables[NEIGH_ND_TABLE] == &nd_tbl);
  __skb_queue_head_init(&sent);
  struct {
    in6_addr dst;
    bool disabled;
    int (*step)(net *, sock *, skbuff *);
    int result;
  } cases[] = {
      {addr6(0xff01, 0, 0, 1), false, ip6_finish_output2, 0},
      {addr6(0xff02, 0, 0, 1), false, ip6_finish_output2, 0},
      {addr6(0xff02, 0, 0, 1), true, ip6_output, 0},
  };
  for (auto &c : cases) {
    flowi6 fl6 = {};
    fl6.daddr = c.dst;
    fl6.saddr = addr6(0x2001, 0xdb8, 6, 1);
    fl6.flowi6_oif = dev->ifindex;
    dst_entry *d = ip6_route_output(&init_net, nullptr, &fl6);
    SELFTEST_CHECK_EQ(d->error, 0);
    skbuff *skb = alloc_skb(200, GFP_KERNEL);
    SELFTEST_CHECK(skb != nullptr);
    skb_reserve(skb, 64);
    auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, 48));
    skb_reset_network_header(skb);
    memset(h, 0, 48);
    ip6_flow_hdr(h, 0, 0);
    h->nexthdr = NEXTHDR_UDP;
    h->hop_limit = 1;
    h->saddr = fl6.saddr;
    h->daddr = c.dst;
    skb_dst_set(skb, d);
    inet6_dev *idev = dst_rt6_info(d)->rt6i_idev;
    SELFTEST_CHECK(idev != nullptr);
    idev->cnf.disable_ipv6 = c.disabled;
    SELFTEST_CHECK_EQ(c.step(&init_net, nullptr, skb), c.result);
    idev->cnf.disable_ipv6 = 0;
    SELFTEST_CHECK(skb_queue_empty(&sent));
  }
  in6_addr group = addr6(0xff02, 0, 0, 1);
  neighbour *n = neigh_lookup(&nd_tbl, &group, dev);
  SELFTEST_CHECK(n != nullptr);
  static const u8 group_mac[6] = {0x33, 0x33, 0, 0, 0, 1};
  SELFTEST_CHECK_EQ(n->nud_state, NUD_NOARP);
  SELFTEST_CHECK(!memcmp(n->ha, group_mac, 6));
  neigh_release(n);
  remove_routes();
  test_netdev::remove(dev);
  return 0;
}

// Automatic flow labels by "auto_flowlabels" and the socket's choice: 0
// off, 1 on unless the socket opts out, 2 off unless it opts in, 3 always;
// a label of the flow's own is kept.
ZAVIK_SELFTEST(ip6_auto_flowlabel, selftest_stage::late) {
  struct {
    int mode;
    int sock;  // -1: unset, 0 opted out, 1 opted in
    bool labelled;
  } cases[] = {
      {0, -1, false}, {0, 1, false}, {1, -1, true}, {1, 0, false}, {2, -1, false},
      {2, 1, true},   {3, 0, true},  {3, -1, true},
  };
  int saved = init_net.ipv6.sysctl.auto_flowlabels;
  ipv6_pinfo np = {};
  flowi6 fl6 = {};
  fl6.daddr = addr6(0x2001, 0xdb8, 7, 5);
  fl6.saddr = addr6(0x2001, 0xdb8, 7, 1);
  fl6.flowi6_proto = IPPROTO_UDP;
  fl6.uli.ports.sport = htons(4000);
  fl6.uli.ports.dport = htons(53);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  SELFTEST_CHECK(skb != nullptr);
  for (auto &c : cases) {
    init_net.ipv6.sysctl.auto_flowlabels = c.mode;
    np.autoflowlabel_set = c.sock >= 0;
    np.autoflowlabel = c.sock == 1;
    skb->sw_hash = skb->l4_hash = 0;
    bool autolabel = ip6_autoflowlabel(&init_net, &np);
    __be32 label = ip6_make_flowlabel(&init_net, skb, 0, autolabel, &fl6);
    SELFTEST_CHECK_EQ(label != 0, c.labelled);
    SELFTEST_CHECK_EQ(label & ~cpu_to_be32(0xfffff), 0u);
    // The flow's own label wins.
    SELFTEST_CHECK_EQ(ip6_make_flowlabel(&init_net, skb, cpu_to_be32(0x12345), autolabel, &fl6),
                      cpu_to_be32(0x12345));
  }
  kfree_skb(skb);
  init_net.ipv6.sysctl.auto_flowlabels = saved;
  return 0;
}

// Received errors as socket errors, with whether they are fatal.
ZAVIK_SELFTEST(icmpv6_err_table, selftest_stage::late) {
  struct {
    u8 type, code;
    int err;
    int fatal;
  } cases[] = {
      {ICMPV6_DEST_UNREACH, 0, ENETUNREACH, 0}, {ICMPV6_DEST_UNREACH, 1, EACCES, 1},
      {ICMPV6_DEST_UNREACH, 2, EHOSTUNREACH, 0}, {ICMPV6_DEST_UNREACH, 3, EHOSTUNREACH, 0},
      {ICMPV6_DEST_UNREACH, 4, ECONNREFUSED, 1}, {ICMPV6_DEST_UNREACH, 5, EACCES, 1},
      {ICMPV6_DEST_UNREACH, 6, EACCES, 1},       {ICMPV6_DEST_UNREACH, 7, EPROTO, 1},
      {ICMPV6_PKT_TOOBIG, 0, EMSGSIZE, 0},       {ICMPV6_PARAMPROB, 2, EPROTO, 1},
      {ICMPV6_TIME_EXCEED, 1, EHOSTUNREACH, 0},  {ICMPV6_ECHO_REPLY, 0, EPROTO, 0},
  };
  SELFTEST_CHECK_EQ(ENETUNREACH, 128);
  SELFTEST_CHECK_EQ(EHOSTUNREACH, 148);
  SELFTEST_CHECK_EQ(ECONNREFUSED, 146);
  SELFTEST_CHECK_EQ(EMSGSIZE, 97);
  for (auto &c : cases) {
    int err = 0;
    SELFTEST_CHECK_EQ(icmpv6_err_convert(c.type, c.code, &err), c.fatal);
    SELFTEST_CHECK_EQ(err, c.err);
  }
  return 0;
}

// Which packets draw an error, over loopback (neither limit applies
// there): an error about a 2000-byte datagram quotes its first 1232 bytes;
// an echo request draws one, an ICMPv6 error or a packet from :: none; a
// packet to a group draws only a parameter problem about an option whose
// type asks for one.
ZAVIK_SELFTEST(icmpv6_send_rules, selftest_stage::late) {
  SELFTEST_CHECK(start_routing());
  net_device *lo = init_net.loopback_dev;
  SELFTEST_CHECK(lo && __in6_dev_get(lo));
  const in6_addr one = addr6(0, 0, 0, 1), any = {};
  // Up, the loopback device holds ::1, the source of the errors.
  bool was_up = lo->flags & IFF_UP;
  rtnl_lock();
  int up_err = was_up ? 0 : dev_open(lo);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(up_err, 0);
  SELFTEST_CHECK(ipv6_chk_addr(&init_net, &one, lo, 0));
  set_aside own_routes(one, lo);
  SELFTEST_CHECK_EQ(add_route(lo, one, 128, RTF_LOCAL), 0);
  __skb_queue_head_init(&sent);
  struct {
    const in6_addr *src;
    u8 nexthdr;
    u8 inner_type;
    unsigned int len;
    unsigned int sent_len;  // 0: nothing sent
  } cases[] = {
      {&one, NEXTHDR_UDP, 0, 2000, 1280},
      {&one, NEXTHDR_UDP, 0, 100, 148},
      {&one, IPPROTO_ICMPV6, ICMPV6_ECHO_REQUEST, 100, 148},
      {&one, IPPROTO_ICMPV6, ICMPV6_DEST_UNREACH, 100, 0},
      {&one, IPPROTO_ICMPV6, ICMPV6_PARAMPROB, 100, 0},
      {&any, NEXTHDR_UDP, 0, 100, 0},
  };
  for (auto &c : cases) {
    skbuff *skb = alloc_skb(c.len + 64, GFP_KERNEL);
    SELFTEST_CHECK(skb != nullptr);
    skb_reserve(skb, 64);
    auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, c.len));
    skb_reset_network_header(skb);
    memset(h, 0, c.len);
    ip6_flow_hdr(h, 0, 0);
    h->payload_len = htons(static_cast<u16>(c.len - 40));
    h->nexthdr = c.nexthdr;
    h->hop_limit = 64;
    h->saddr = *c.src;
    h->daddr = one;
    reinterpret_cast<u8 *>(h + 1)[0] = c.inner_type;
    skb->dev = lo;
    skb->pkt_type = PACKET_HOST;
    icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, nullptr);
    skbuff *err = __skb_dequeue(&sent);
    SELFTEST_CHECK_EQ(err ? err->len : 0u, c.sent_len);
    if (err) {
      const ipv6hdr *eh = ipv6_hdr(err);
      const auto *icmp = reinterpret_cast<const icmp6hdr *>(eh + 1);
      SELFTEST_CHECK(ipv6_addr_equal(&eh->saddr, &one) && ipv6_addr_equal(&eh->daddr, &one));
      SELFTEST_CHECK_EQ(icmp->icmp6_type, ICMPV6_DEST_UNREACH);
      SELFTEST_CHECK_EQ(icmp->icmp6_code, ICMPV6_PORT_UNREACH);
      // The quote starts with the offending header.
      SELFTEST_CHECK_EQ(memcmp(icmp + 1, h, 40), 0);
      SELFTEST_CHECK_EQ(csum_ipv6_magic(&one, &one, err->len - 40, IPPROTO_ICMPV6,
                                        skb_checksum(err, 40, static_cast<int>(err->len - 40), 0)),
                        0);
      kfree_skb(err);
    }
    kfree_skb(skb);
  }
  // To a group, an unknown option draws a parameter problem only when its
  // type's high bits are 10; with 11 (or any other error) nothing is sent.
  const in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  struct {
    u8 opt_type, type, code;
    bool answered;
  } group_cases[] = {
      {0xBE, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, true},
      {0xFE, ICMPV6_PARAMPROB, ICMPV6_UNK_OPTION, false},
      {0xBE, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, false},
  };
  for (auto &c : group_cases) {
    skbuff *skb = alloc_skb(64 + 40 + 8 + 8, GFP_KERNEL);
    SELFTEST_CHECK(skb != nullptr);
    skb_reserve(skb, 64);
    auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, 40 + 16));
    skb_reset_network_header(skb);
    memset(h, 0, 40 + 16);
    ip6_flow_hdr(h, 0, 0);
    h->payload_len = htons(16);
    h->nexthdr = NEXTHDR_DEST;
    h->hop_limit = 64;
    h->saddr = one;
    h->daddr = all_nodes;
    // Destination options: the unknown option at offset 42, then UDP.
    u8 *opts = reinterpret_cast<u8 *>(h + 1);
    const u8 dopts[8] = {NEXTHDR_UDP, 0, c.opt_type, 4, 1, 2, 3, 4};
    memcpy(opts, dopts, sizeof(dopts));
    skb->dev = lo;
    skb->pkt_type = PACKET_MULTICAST;
    icmp6_send(skb, c.type, c.code, 42, nullptr);
    skbuff *err = __skb_dequeue(&sent);
    SELFTEST_CHECK_EQ(err != nullptr, c.answered);
    if (err) {
      const ipv6hdr *eh = ipv6_hdr(err);
      const auto *icmp = reinterpret_cast<const icmp6hdr *>(eh + 1);
      SELFTEST_CHECK(ipv6_addr_equal(&eh->daddr, &one));
      SELFTEST_CHECK(!ipv6_addr_is_multicast(&eh->saddr));
      SELFTEST_CHECK_EQ(icmp->icmp6_type, ICMPV6_PARAMPROB);
      SELFTEST_CHECK_EQ(icmp->icmp6_code, ICMPV6_UNK_OPTION);
      SELFTEST_CHECK_EQ(be32_to_cpu(icmp->icmp6_dataun.un_data32[0]), 42u);
      kfree_skb(err);
    }
    kfree_skb(skb);
  }
  remove_routes();
  if (!was_up) {
    rtnl_lock();
    dev_close(lo);
    rtnl_unlock();
  }
  return 0;
}

// An echo request from ::1 to ::1 is answered from ::1 with the request's
// identifier, sequence and data, under a correct sum.
ZAVIK_SELFTEST(icmpv6_echo_loopback, selftest_stage::late) {
  SELFTEST_CHECK(start_routing());
  net_device *lo = init_net.loopback_dev;
  SELFTEST_CHECK(lo && __in6_dev_get(lo));
  const in6_addr one = addr6(0, 0, 0, 1);
  set_aside own_routes(one, lo);
  SELFTEST_CHECK_EQ(add_route(lo, one, 128, RTF_LOCAL), 0);
  __skb_queue_head_init(&sent);
  constexpr unsigned int DATA = 56;
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  SELFTEST_CHECK(skb != nullptr);
  skb_reserve(skb, 64);
  auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, 40 + 8 + DATA));
  skb_reset_network_header(skb);
  ip6_flow_hdr(h, 0, 0);
  h->payload_len = htons(8 + DATA);
  h->nexthdr = IPPROTO_ICMPV6;
  h->hop_limit = 64;
  h->saddr = one;
  h->daddr = one;
  auto *req = reinterpret_cast<icmp6hdr *>(h + 1);
  req->icmp6_type = ICMPV6_ECHO_REQUEST;
  req->icmp6_code = 0;
  req->icmp6_cksum = 0;
  req->icmp6_dataun.un_data16[0] = htons(0x1234);
  req->icmp6_dataun.un_data16[1] = htons(7);
  u8 *data = reinterpret_cast<u8 *>(req + 1);
  for (unsigned int i = 0; i < DATA; i++)
    data[i] = static_cast<u8>(0xa0 + i);
  req->icmp6_cksum = csum_ipv6_magic(&one, &one, 8 + DATA, IPPROTO_ICMPV6, csum_partial(req, 8 + DATA, 0));
  skb->dev = lo;
  skb->pkt_type = PACKET_HOST;
  flowi6 in = {};
  in.daddr = one;
  in.saddr = one;
  in.flowi6_iif = lo->ifindex;
  skb_dst_set(skb, ip6_route_input_lookup(&init_net, lo, &in, RT6_LOOKUP_F_HAS_SADDR));
  SELFTEST_CHECK(dst_rt6_info(skb_dst(skb))->rt6i_flags & RTF_LOCAL);
  __skb_pull(skb, 40);
  skb_reset_transport_header(skb);
  u32 insns;
  {
    test_netdev::retired_start();
    SELFTEST_CHECK_EQ(icmpv6_rcv(skb), 0);
    insns = test_netdev::retired();
  }
  skbuff *reply = __skb_dequeue(&sent);
  SELFTEST_CHECK(reply != nullptr);
  SELFTEST_CHECK(skb_queue_empty(&sent));
  const ipv6hdr *rh = ipv6_hdr(reply);
  SELFTEST_CHECK_EQ(reply->len, 40u + 8 + DATA);
  SELFTEST_CHECK_EQ(rh->nexthdr, IPPROTO_ICMPV6);
  SELFTEST_CHECK_EQ(ntohs(rh->payload_len), 8 + DATA);
  SELFTEST_CHECK(ipv6_addr_equal(&rh->saddr, &one) && ipv6_addr_equal(&rh->daddr, &one));
  SELFTEST_CHECK_EQ(rh->hop_limit, 64);
  const auto *rep = reinterpret_cast<const icmp6hdr *>(rh + 1);
  SELFTEST_CHECK_EQ(rep->icmp6_type, ICMPV6_ECHO_REPLY);
  SELFTEST_CHECK_EQ(rep->icmp6_code, 0);
  SELFTEST_CHECK_EQ(ntohs(rep->icmp6_dataun.un_data16[0]), 0x1234);
  SELFTEST_CHECK_EQ(ntohs(rep->icmp6_dataun.un_data16[1]), 7);
  const u8 *rdata = reinterpret_cast<const u8 *>(rep + 1);
  bool same = true;
  for (unsigned int i = 0; i < DATA; i++)
    same &= rdata[i] == static_cast<u8>(0xa0 + i);
  SELFTEST_CHECK(same);
  SELFTEST_CHECK_EQ(csum_ipv6_magic(&one, &one, 8 + DATA, IPPROTO_ICMPV6, csum_partial(rep, 8 + DATA, 0)), 0);
  kfree_skb(reply);
  pr_info("ipv6 bench: echo request to reply %u instructions (report)\n", insns);
  remove_routes();
  return 0;
}

}  // namespace zavik
