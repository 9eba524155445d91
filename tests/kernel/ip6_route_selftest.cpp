// The IPv6 output route lookup on the processor: 1000 prefixes in the main
// table on the loopback device, and the instructions of a lookup that finds
// its route's per-CPU copy.
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <zavik/namei.h>

#include "user_program.h"

namespace zavik {

namespace {

constexpr u8 BENCH_PROTO = 200;  // marks the bench's routes for removal

in6_addr bench_prefix(unsigned int i) {
  in6_addr a = {};
  a.s6_addr[0] = 0x20;
  a.s6_addr[1] = 0x01;
  a.s6_addr[2] = 0x0d;
  a.s6_addr[3] = 0xb8;
  a.s6_addr[4] = static_cast<u8>(i >> 8);
  a.s6_addr[5] = static_cast<u8>(i);
  return a;
}

// Routing starts with the tables here when nothing has started it yet.
bool bench_start_routing() {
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

int bench_add(net_device *lo, unsigned int i) {
  rt6_info *rt = ip6_dst_alloc(&init_net, lo, 0);
  if (!rt)
    return -ENOMEM;
  rt->rt6i_dst.addr = bench_prefix(i);
  rt->rt6i_dst.plen = 48;
  rt->rt6i_flags = RTF_UP;
  rt->rt6i_metric = 1024;
  rt->rt6i_table = net_fib6(&init_net)->fib6_main_tbl;
  rt->rt6i_protocol = BENCH_PROTO;
  rt->dst.input = dst_discard;
  rt->dst.output = dst_discard_out;
  nl_info6 info = {};
  info.nl_net = &init_net;
  return __ip6_ins_rt(rt, &info, nullptr, nullptr);
}

}  // namespace

// Instructions of ip6_route_output for a /48 among 1000, once the route's
// per-CPU copy exists: the tree descent, the backtrack to the route's node,
// the choice in its list and a reference on the copy.
ZAVIK_SELFTEST(ip6_route_bench, selftest_stage::late) {
  SELFTEST_CHECK(bench_start_routing());
  net_device *lo = init_net.loopback_dev;
  SELFTEST_CHECK(lo != nullptr);
  u32 entries = net_fib6(&init_net)->rt6_stats->fib_rt_entries;
  for (unsigned int i = 0; i < 1000; i++)
    SELFTEST_CHECK_EQ(bench_add(lo, i * 37 % 1000), 0);

  flowi6 fl6 = {};
  fl6.daddr = bench_prefix(500);
  fl6.daddr.s6_addr[15] = 1;
  dst_entry *first = ip6_route_output(&init_net, nullptr, &fl6);
  SELFTEST_CHECK_EQ(first->error, 0);
  rt6_info *parent = dst_rt6_info(first->from);
  SELFTEST_CHECK(parent != nullptr);
  SELFTEST_CHECK(ipv6_prefix_equal(&parent->rt6i_dst.addr, &fl6.daddr, 48));
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    flowi6 fl = fl6;
    perf_start();
    dst_entry *dst = ip6_route_output(&init_net, nullptr, &fl);
    u32 insns = perf_read();
    SELFTEST_CHECK(dst == first);
    dst_release(dst);
    if (insns < best)
      best = insns;
  }
  dst_release(first);
  pr_info("ipv6 bench: output route lookup in a 1000-prefix table %u instructions per lookup (report)\n", best);

  fib6_clean_all(&init_net, [](rt6_info *rt, void *) { return rt->rt6i_protocol == BENCH_PROTO ? -1 : 0; },
                 nullptr);
  synchronize_rcu();
  SELFTEST_CHECK_EQ(net_fib6(&init_net)->rt6_stats->fib_rt_entries, entries);
  return 0;
}

}  // namespace zavik
