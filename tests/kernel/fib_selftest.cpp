// Self-tests of the IPv4 routing tables on the processor: the route ioctls
// from kernel buffers, route/flush, output resolution and the cost of a
// lookup in a table of a thousand prefixes.
#include <net/arp.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <zavik/namei.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/mount.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "test_inetdev.h"
#include "test_netdev.h"
#include "user_program.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

using test_inetdev::add_addr;
using test_inetdev::main_route;
using test_inetdev::main_table_change;
using test_inetdev::up_dev;

// The route a lookup in table id finds, with no reference taken.
int lookup(u32 id, __be32 daddr, fib_lookup_result *res) {
  fib_table *tb = fib_get_table(&init_net, id);
  if (!tb)
    return -ENOENT;
  flowi4 fl4 = {};
  fl4.daddr = daddr;
  rcu_read_lock();
  int err = fib_table_lookup(tb, &fl4, res, FIB_FLAG_NO_REF);
  rcu_read_unlock();
  return err;
}

}  // namespace

// SIOCADDRT from kernel buffers: a metric of 1 is priority 0; a mask with a
// hole is refused.
ZAVIK_SELFTEST(fib_route_ioctl, selftest_stage::late) {
  net_device *dev = up_dev("fibt1");
  SELFTEST_CHECK(dev != nullptr);
  static char devname[IFNAMSIZ] = "fibt1";
  rtentry rt = {};
  auto set = [](rt_sockaddr *sa, __be32 a) {
    sockaddr_in sin = {};
    sin.sin_family = 2;
    sin.sin_addr = a;
    memcpy(sa, &sin, sizeof(sin));
  };
  set(&rt.rt_dst, ip(10, 9, 0, 0));
  set(&rt.rt_genmask, ip(255, 255, 0, 0));
  rt.rt_metric = 1;
  rt.rt_dev = static_cast<u32>(reinterpret_cast<uintptr_t>(devname));
  SELFTEST_CHECK_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &rt), 0);
  fib_lookup_result res = {};
  SELFTEST_CHECK_EQ(lookup(RT_TABLE_MAIN, ip(10, 9, 3, 4), &res), 0);
  SELFTEST_CHECK_EQ(res.prefixlen, 16);
  SELFTEST_CHECK_EQ(res.fi->fib_priority, 0u);
  SELFTEST_CHECK_EQ(res.fi->fib_protocol, RTPROT_BOOT);
  SELFTEST_CHECK_EQ(res.scope, RT_SCOPE_LINK);
  SELFTEST_CHECK(FIB_RES_NH(res).nh_dev == dev);

  rtentry bad = rt;
  set(&bad.rt_genmask, ip(255, 0, 255, 0));
  SELFTEST_CHECK_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &bad), -EINVAL);
  set(&bad.rt_genmask, ip(255, 255, 0, 0));
  set(&bad.rt_dst, ip(10, 9, 0, 1));
  SELFTEST_CHECK_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &bad), -EINVAL);  // host bits outside the mask
  bad = rt;
  bad.rt_dst.sa_family = 10;
  SELFTEST_CHECK_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &bad), -EAFNOSUPPORT);
  SELFTEST_CHECK_EQ(ip_rt_ioctl(&init_net, 0x8900, &rt), -EINVAL);

  SELFTEST_CHECK_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &rt), 0);
  SELFTEST_CHECK_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &rt), -ESRCH);
  test_netdev::remove(dev);
  return 0;
}

// net.ipv4.route.flush: a write makes every cached route stale, a read is
// refused.
ZAVIK_SELFTEST(fib_route_flush, selftest_stage::late) {
  file_system_type *type = get_fs_type("proc");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  // Write-only: reading is refused at the open.
  file *f = file_open_root(mnt->mnt_root, mnt, "sys/net/ipv4/route/flush", O_RDONLY, 0);
  long ro = IS_ERR(f) ? PTR_ERR(f) : 0;
  if (!IS_ERR(f))
    __fput_sync(f);
  f = file_open_root(mnt->mnt_root, mnt, "sys/net/ipv4/route/flush", O_WRONLY, 0);
  SELFTEST_CHECK(!IS_ERR(f));
  char buf[8] = "1\n";
  loff_t pos = 0;
  int gen = rt_genid_ipv4(&init_net), fgen = fnhe_genid(&init_net);
  ssize_t w = kernel_write(f, buf, 2, &pos);
  __fput_sync(f);
  f = file_open_root(mnt->mnt_root, mnt, "sys/net/ipv4/route/min_pmtu", O_RDONLY, 0);
  SELFTEST_CHECK(!IS_ERR(f));
  pos = 0;
  ssize_t m = kernel_read(f, buf, sizeof(buf) - 1, &pos);
  __fput_sync(f);
  kern_unmount(mnt);
  SELFTEST_CHECK_EQ(w, 2);
  SELFTEST_CHECK(rt_genid_ipv4(&init_net) != gen);
  SELFTEST_CHECK(fnhe_genid(&init_net) != fgen);
  SELFTEST_CHECK_EQ(ro, -EACCES);
  SELFTEST_CHECK_EQ(m, 4);
  SELFTEST_CHECK(strncmp(buf, "552\n", 4) == 0);
  return 0;
}

// Output resolution: a flow without destination goes to 127.0.0.1 on lo;
// a flow to a subnet gets the same cached route twice; a link-local group
// on a named device takes that device's address; misses and unreachable
// routes give their errors. Also the instructions of a cached resolution.
ZAVIK_SELFTEST(route_output, selftest_stage::late) {
  net_device *dev = up_dev("fibt3");
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(add_addr(dev, ip(192, 168, 7, 1), 24, ip(192, 168, 7, 255)), 0);

  flowi4 fl4 = {};
  ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl4, nullptr);
  SELFTEST_CHECK(!IS_ERR(rt));
  SELFTEST_CHECK_EQ(fl4.daddr, ip(127, 0, 0, 1));
  SELFTEST_CHECK(rt->dst.dev == init_net.loopback_dev);
  SELFTEST_CHECK(rt->rt_flags & RTCF_LOCAL);
  ip_rt_put(rt);

  flowi4 a = {};
  a.daddr = ip(192, 168, 7, 9);
  ipv4_route *first = ip_route_output_key_hash(&init_net, &a, nullptr);
  SELFTEST_CHECK(!IS_ERR(first));
  SELFTEST_CHECK(first->dst.dev == dev);
  SELFTEST_CHECK_EQ(a.saddr, ip(192, 168, 7, 1));
  flowi4 b = {};
  b.daddr = ip(192, 168, 7, 9);
  ipv4_route *second = ip_route_output_key_hash(&init_net, &b, nullptr);
  SELFTEST_CHECK(second == first);

  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    flowi4 c = {};
    c.daddr = ip(192, 168, 7, 9);
    perf_start();
    ipv4_route *r = ip_route_output_key_hash(&init_net, &c, nullptr);
    u32 insns = perf_read();
    SELFTEST_CHECK(r == first);
    ip_rt_put(r);
    if (insns < best)
      best = insns;
  }
  ip_rt_put(first);
  ip_rt_put(second);
  pr_info("route bench: cached output route resolution %u instructions per call (report)\n", best);

  flowi4 m = {};
  m.daddr = ip(224, 0, 0, 1);
  m.flowi4_oif = dev->ifindex;
  rt = ip_route_output_key_hash(&init_net, &m, nullptr);
  SELFTEST_CHECK(!IS_ERR(rt));
  SELFTEST_CHECK_EQ(m.saddr, ip(192, 168, 7, 1));
  SELFTEST_CHECK_EQ(rt->rt_type, RTN_MULTICAST);
  ip_rt_put(rt);

  flowi4 miss = {};
  miss.daddr = ip(203, 0, 113, 1);
  rt = ip_route_output_key_hash(&init_net, &miss, nullptr);
  SELFTEST_CHECK(IS_ERR(rt) && PTR_ERR(rt) == -ENETUNREACH);

  fib_config cfg = main_route(ip(203, 0, 113, 0), 24, RTN_UNREACHABLE);
  SELFTEST_CHECK_EQ(main_table_change(&cfg, true), 0);
  rt = ip_route_output_key_hash(&init_net, &miss, nullptr);
  SELFTEST_CHECK(IS_ERR(rt) && PTR_ERR(rt) == -EHOSTUNREACH);
  SELFTEST_CHECK_EQ(main_table_change(&cfg, false), 0);
  test_netdev::remove(dev);
  return 0;
}

namespace {

// An ICMP message of type and code from router, its header word info, and
// the header of a packet from src to dst quoted at data.
skbuff *icmp_about(__be32 router, u8 type, u8 code, __be32 info, __be32 src, __be32 dst, net_device *dev) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reset_network_header(skb);
  unsigned char *h = static_cast<unsigned char *>(skb_put(skb, 20 + 8 + 20));
  memset(h, 0, 48);
  h[0] = 0x45;
  memcpy(h + 12, &router, 4);
  skb->transport_header = static_cast<u16>(skb->network_header + 20);
  h[20] = type;
  h[21] = code;
  memcpy(h + 24, &info, 4);
  h[28] = 0x45;
  h[37] = 17;
  memcpy(h + 40, &src, 4);
  memcpy(h + 44, &dst, 4);
  skb_pull(skb, 28);  // the quoted header, as ICMP hands it on
  skb->dev = dev;
  return skb;
}

// The output route to dst: its MTU and gateway.
void route_to(__be32 dst, unsigned int *mtu, __be32 *gw) {
  flowi4 fl4 = {};
  fl4.daddr = dst;
  ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl4, nullptr);
  *mtu = 0;
  *gw = 0;
  if (IS_ERR(rt))
    return;
  *mtu = ipv4_mtu(&rt->dst);
  *gw = rt->rt_gateway;
  ip_rt_put(rt);
}

}  // namespace

// ICMP errors about a packet this host sent, its header quoted: a
// fragmentation-needed lowers the path MTU of that packet's route (to the
// locked floor below it), a redirect from the route's gateway moves the
// route to the new one, and a packet with no route changes nothing.
ZAVIK_SELFTEST(route_icmp_errors, selftest_stage::late) {
  net_device *dev = up_dev("fibt4");
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(add_addr(dev, ip(192, 168, 8, 1), 24, ip(192, 168, 8, 255)), 0);
  fib_config cfg = main_route(ip(10, 77, 0, 0), 16, RTN_UNICAST);
  cfg.fc_gw = ip(192, 168, 8, 254);
  cfg.fc_oif = dev->ifindex;
  SELFTEST_CHECK_EQ(main_table_change(&cfg, true), 0);
  unsigned int mtu;
  __be32 gw;

  const __be32 self = ip(192, 168, 8, 1), router = ip(192, 168, 8, 254);
  skbuff *skb = icmp_about(router, 3, 4, cpu_to_be32(1200), self, ip(10, 77, 1, 1), dev);
  SELFTEST_CHECK(skb != nullptr);
  ipv4_update_pmtu(skb, &init_net, 1200, 0, 0, 17, 0);
  kfree_skb(skb);
  route_to(ip(10, 77, 1, 1), &mtu, &gw);
  SELFTEST_CHECK_EQ(mtu, 1200u);
  route_to(ip(10, 77, 1, 2), &mtu, &gw);
  SELFTEST_CHECK_EQ(mtu, 1500u);  // other destinations keep the device's
  skb = icmp_about(router, 3, 4, cpu_to_be32(300), self, ip(10, 77, 1, 3), dev);
  ipv4_update_pmtu(skb, &init_net, 300, 0, 0, 17, 0);
  kfree_skb(skb);
  route_to(ip(10, 77, 1, 3), &mtu, &gw);
  SELFTEST_CHECK_EQ(mtu, 552u);

  // The new gateway's link-layer address is known (the test plays ARP).
  __be32 new_gw = ip(192, 168, 8, 253);
  neighbour *nb = neigh_lookup(&arp_tbl, &new_gw, dev);
  if (!nb)
    nb = neigh_create(&arp_tbl, &new_gw, dev);
  SELFTEST_CHECK(nb && !IS_ERR(nb));
  if (nb && !IS_ERR(nb)) {
    nb->nud_state = NUD_PERMANENT;
    neigh_release(nb);
  }
  skb = icmp_about(router, 5, 1, new_gw, self, ip(10, 77, 2, 2), dev);
  ipv4_redirect(skb, &init_net, 0, 0, 17, 0);
  kfree_skb(skb);
  route_to(ip(10, 77, 2, 2), &mtu, &gw);
  SELFTEST_CHECK_EQ(gw, new_gw);
  route_to(ip(10, 77, 2, 3), &mtu, &gw);
  SELFTEST_CHECK_EQ(gw, router);
  // Only the route's own gateway may redirect it.
  skb = icmp_about(ip(192, 168, 8, 99), 5, 1, new_gw, self, ip(10, 77, 2, 4), dev);
  ipv4_redirect(skb, &init_net, 0, 0, 17, 0);
  kfree_skb(skb);
  route_to(ip(10, 77, 2, 4), &mtu, &gw);
  SELFTEST_CHECK_EQ(gw, router);

  // The same errors about a socket's packet: without a cached route the
  // path's route learns; a cached one is updated in place; the modes that
  // keep to the interface learn nothing.
  auto *inet = static_cast<inet_sock *>(kzalloc(sizeof(inet_sock), GFP_KERNEL));
  SELFTEST_CHECK(inet != nullptr);
  sock *sk = &inet->sk;
  sk->net = &init_net;
  sk->protocol = 17;
  inet->pmtudisc = IP_PMTUDISC_WANT;
  skb = icmp_about(router, 3, 4, cpu_to_be32(1000), self, ip(10, 77, 1, 4), dev);
  ipv4_sk_update_pmtu(skb, sk, 1000);
  kfree_skb(skb);
  route_to(ip(10, 77, 1, 4), &mtu, &gw);
  SELFTEST_CHECK_EQ(mtu, 1000u);
  flowi4 fl4 = {};
  fl4.daddr = ip(10, 77, 1, 5);
  ipv4_route *cached = ip_route_output_key_hash(&init_net, &fl4, nullptr);
  SELFTEST_CHECK(!IS_ERR(cached));
  sk->dst_cache = &cached->dst;
  skb = icmp_about(router, 3, 4, cpu_to_be32(900), self, ip(10, 77, 1, 5), dev);
  ipv4_sk_update_pmtu(skb, sk, 900);
  kfree_skb(skb);
  SELFTEST_CHECK(sk->dst_cache != nullptr);
  SELFTEST_CHECK_EQ(ipv4_mtu(sk->dst_cache), 900u);
  sk_dst_reset(sk);
  inet->pmtudisc = IP_PMTUDISC_OMIT;
  skb = icmp_about(router, 3, 4, cpu_to_be32(800), self, ip(10, 77, 1, 6), dev);
  ipv4_sk_update_pmtu(skb, sk, 800);
  kfree_skb(skb);
  route_to(ip(10, 77, 1, 6), &mtu, &gw);
  SELFTEST_CHECK_EQ(mtu, 1500u);
  skb = icmp_about(router, 5, 1, new_gw, self, ip(10, 77, 2, 5), dev);
  ipv4_sk_redirect(skb, sk);
  kfree_skb(skb);
  route_to(ip(10, 77, 2, 5), &mtu, &gw);
  SELFTEST_CHECK_EQ(gw, new_gw);
  kfree(inet);

  // No route for the quoted packet: nothing to learn, nothing breaks.
  skb = icmp_about(router, 3, 4, cpu_to_be32(600), self, ip(203, 0, 113, 7), dev);
  ipv4_update_pmtu(skb, &init_net, 600, 0, 0, 17, 0);
  ipv4_redirect(skb, &init_net, 0, 0, 17, 0);
  kfree_skb(skb);
  route_to(ip(203, 0, 113, 7), &mtu, &gw);
  SELFTEST_CHECK_EQ(mtu, 0u);

  SELFTEST_CHECK_EQ(main_table_change(&cfg, false), 0);
  test_netdev::remove(dev);
  return 0;
}

// Instructions of fib_table_lookup in a table of 1000 prefixes of mixed
// lengths: a few node steps and one alias walk.
ZAVIK_SELFTEST(route_bench, selftest_stage::late) {
  net_device *dev = up_dev("fibt2");
  SELFTEST_CHECK(dev != nullptr);
  rtnl_lock();
  fib_table *tb = fib_new_table(&init_net, 100);
  rtnl_unlock();
  SELFTEST_CHECK(tb != nullptr);
  u32 seed = 12345;
  int added = 0;
  for (int i = 0; added < 1000 && i < 4000; i++) {
    seed = seed * 1103515245u + 12345u;
    int len = 16 + static_cast<int>((seed >> 8) % 17);
    u32 key = (10u << 24) | (seed & 0x00ffffff);
    key = key & (~0u << (32 - len));
    fib_config cfg = {};
    cfg.fc_dst = cpu_to_be32(key);
    cfg.fc_dst_len = static_cast<u8>(len);
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_LINK;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_oif = dev->ifindex;
    cfg.fc_table = 100;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    cfg.fc_nlinfo.nl_net = &init_net;
    rtnl_lock();
    int err = fib_table_insert(&init_net, tb, &cfg, nullptr);
    rtnl_unlock();
    if (!err)
      added++;
  }
  SELFTEST_CHECK_EQ(added, 1000);
  flowi4 fl4 = {};
  fib_lookup_result res = {};
  u32 best = ~0u, worst = 0;
  seed = 999;
  for (int round = 0; round < 64; round++) {
    seed = seed * 1103515245u + 12345u;
    fl4.daddr = cpu_to_be32((10u << 24) | (seed & 0x00ffffff));
    rcu_read_lock();
    perf_start();
    int err = fib_table_lookup(tb, &fl4, &res, FIB_FLAG_NO_REF);
    u32 insns = perf_read();
    rcu_read_unlock();
    SELFTEST_CHECK(err == 0 || err == -EAGAIN);
    if (err)
      continue;
    if (insns < best)
      best = insns;
    if (insns > worst)
      worst = insns;
  }
  SELFTEST_CHECK(best != ~0u);
  pr_info("route bench: fib_table_lookup in a 1000-prefix table %u instructions per lookup (budget 400)\n", worst);
  SELFTEST_CHECK(worst <= 400);
  test_netdev::remove(dev);
  rtnl_lock();
  fib_table_flush(&init_net, tb, true);
  rtnl_unlock();
  return 0;
}

}  // namespace zavik
