// Self-tests of the IPv4 device state on the processor: the loopback
// device's 127.0.0.1/8 from start-up, and the cost of finding the owner of a
// local address.
#include <net/net_namespace.h>
#include <zavik/byteorder.h>
#include <zavik/inetdevice.h>
#include <zavik/namei.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>

#include "user_program.h"

namespace zavik {

namespace {

// The loopback device, brought up if it is not: that is what adds its address.
net_device *loopback_up() {
  net_device *lo = dev_get_by_name(&init_net, "lo");
  if (!lo)
    return nullptr;
  rtnl_lock();
  int err = (lo->flags & IFF_UP) ? 0 : dev_open(lo);
  rtnl_unlock();
  if (err) {
    dev_put(lo);
    return nullptr;
  }
  return lo;
}

}  // namespace

// Bringing lo up adds 127.0.0.1/8 with host scope.
ZAVIK_SELFTEST(inet_loopback_address, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  rtnl_lock();
  in_device *in_dev = __in_dev_get_rtnl(lo);
  SELFTEST_CHECK(in_dev != nullptr);
  in_ifaddr *ifa = in_dev->ifa_list;
  SELFTEST_CHECK(ifa != nullptr);
  SELFTEST_CHECK_EQ(ifa->ifa_local, cpu_to_be32(0x7f000001));
  SELFTEST_CHECK_EQ(ifa->ifa_prefixlen, 8);
  SELFTEST_CHECK_EQ(ifa->ifa_scope, RT_SCOPE_HOST);
  SELFTEST_CHECK(ifa->ifa_next == nullptr);
  rtnl_unlock();
  SELFTEST_CHECK(__ip_dev_find(&init_net, cpu_to_be32(0x7f000001), false) == lo);
  SELFTEST_CHECK(__ip_dev_find(&init_net, cpu_to_be32(0x0a000001), false) == nullptr);
  dev_put(lo);
  return 0;
}

// Instructions of __ip_dev_find of a local address: one hash, one bucket.
ZAVIK_SELFTEST(inet_bench, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  const __be32 local = cpu_to_be32(0x7f000001);
  net_device *found = nullptr;
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    perf_start();
    found = __ip_dev_find(&init_net, local, false);
    u32 insns = perf_read();
    SELFTEST_CHECK(found != nullptr);
    if (insns < best)
      best = insns;
  }
  SELFTEST_CHECK(found == lo);
  dev_put(lo);
  pr_info("inet bench: __ip_dev_find of a local address %u instructions (budget 100)\n", best);
  SELFTEST_CHECK(best <= 100);
  return 0;
}

}  // namespace zavik
