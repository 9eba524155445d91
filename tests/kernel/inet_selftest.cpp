// Self-tests of the IPv4 device state on the processor: the loopback
// device's 127.0.0.1/8 from start-up, and the cost of finding the owner of a
// local address.
#include <net/net_namespace.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/namei.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "tcp_bench_socket.h"
#include "user_program.h"

namespace zavik {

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

namespace {

// The interface request of the address ioctls.
struct addr_req {
  char name[IFNAMSIZ];
  sockaddr_in sin;
};

net_device_ops itest_ops;
void itest_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &itest_ops;
}

// Sends cmd for name with an IPv4 address; a get's answer comes back in *out.
int addr_ioctl(unsigned int cmd, const char *name, u32 addr, u32 *out = nullptr, u16 family = 2) {
  addr_req r = {};
  (void)strscpy(r.name, name, IFNAMSIZ);
  r.sin.sin_family = family;
  r.sin.sin_addr = cpu_to_be32(addr);
  int err = devinet_ioctl(&init_net, cmd, reinterpret_cast<void __user *>(&r));
  if (out)
    *out = be32_to_cpu(r.sin.sin_addr);
  return err;
}

__be32 vetoed;
int veto_one(notifier_block *, unsigned long, void *ptr) {
  auto *ivi = static_cast<in_validator_info *>(ptr);
  return ivi->ivi_addr == vetoed ? notifier_from_errno(-EADDRINUSE) : NOTIFY_DONE;
}
notifier_block veto_nb = {veto_one, nullptr, 0};

}  // namespace

// The address ioctls on a broadcast Ethernet device, called as the IPv4
// socket ioctl will call them (this thread's "user" pointers are kernel
// memory): classful defaults, refusals, aliases, a validator's veto of a
// re-insertion, and the interface list.
ZAVIK_SELFTEST(inet_address_ioctls, selftest_stage::late) {
  SELFTEST_CHECK(uaccess_kernel());
  net_device *dev = alloc_netdev(0, "itest%d", NET_NAME_ENUM, itest_setup);
  SELFTEST_CHECK(dev != nullptr);
  rtnl_lock();
  int err = register_netdevice(dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  char name[IFNAMSIZ], alias[IFNAMSIZ];
  (void)strscpy(name, dev->name, IFNAMSIZ);
  snprintf(alias, sizeof(alias), "%s:1", name);

  u32 got = 0;
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFADDR, name, 0, &got), -EADDRNOTAVAIL);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCSIFADDR, name, 0x0a010203), 0);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFNETMASK, name, 0, &got), 0);
  SELFTEST_CHECK_EQ(got, 0xff000000u);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFBRDADDR, name, 0, &got), 0);
  SELFTEST_CHECK_EQ(got, 0x0affffffu);
  SELFTEST_CHECK_EQ(__in_dev_get_rtnl(dev)->ifa_list->ifa_prefixlen, 8);
  // A new address replaces the old one.
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCSIFADDR, name, 0xc0a80101), 0);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFADDR, name, 0, &got), 0);
  SELFTEST_CHECK_EQ(got, 0xc0a80101u);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFBRDADDR, name, 0, &got), 0);
  SELFTEST_CHECK_EQ(got, 0xc0a801ffu);
  SELFTEST_CHECK(__in_dev_get_rtnl(dev)->ifa_list->ifa_next == nullptr);

  // Refusals: a multicast address, a mask with a hole, another family,
  // another command, an unknown device.
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCSIFADDR, name, 0xe0000001), -EINVAL);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCSIFNETMASK, name, 0xff00ff00), -EINVAL);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCSIFADDR, name, 0x0a000001, nullptr, 10), -EINVAL);
  SELFTEST_CHECK_EQ(addr_ioctl(0x8910, name, 0), -EINVAL);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFADDR, "nosuch0", 0, &got), -ENODEV);

  // A wider mask carries a broadcast address that followed the old one.
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCSIFNETMASK, name, 0xffff0000), 0);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFBRDADDR, name, 0, &got), 0);
  SELFTEST_CHECK_EQ(got, 0xc0a8ffffu);
  SELFTEST_CHECK_EQ(__in_dev_get_rtnl(dev)->ifa_list->ifa_prefixlen, 16);

  // An alias is its own address, found and removed by its label.
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFADDR, alias, 0, &got), -EADDRNOTAVAIL);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCSIFADDR, alias, 0x0a090001), 0);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFADDR, alias, 0, &got), 0);
  SELFTEST_CHECK_EQ(got, 0x0a090001u);
  SELFTEST_CHECK(!strcmp(__in_dev_get_rtnl(dev)->ifa_list->ifa_next->ifa_label, alias));

  // The interface list: one record per address, nothing past the room.
  struct {
    addr_req rec[3];
  } list = {};
  rtnl_lock();
  int counted = inet_gifconf(dev, nullptr, 0);
  int written = inet_gifconf(dev, reinterpret_cast<char __user *>(&list), 32 + 31);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(counted, 64);
  SELFTEST_CHECK_EQ(written, 32);
  SELFTEST_CHECK(!strcmp(list.rec[0].name, name));
  SELFTEST_CHECK_EQ(list.rec[0].sin.sin_family, 2);
  SELFTEST_CHECK_EQ(be32_to_cpu(list.rec[0].sin.sin_addr), 0xc0a80101u);
  SELFTEST_CHECK_EQ(list.rec[1].sin.sin_family, 0);

  // Flags without "up" on an alias delete it.
  addr_req down = {};
  (void)strscpy(down.name, alias, IFNAMSIZ);
  SELFTEST_CHECK_EQ(devinet_ioctl(&init_net, SIOCSIFFLAGS, reinterpret_cast<void __user *>(&down)), 0);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFADDR, alias, 0, &got), -EADDRNOTAVAIL);

  // A validator refusing the changed address: the address was taken out
  // to change it, so it is gone, and the caller hears why.
  vetoed = cpu_to_be32(0xc0a80202);
  SELFTEST_CHECK_EQ(register_inetaddr_validator_notifier(&veto_nb), 0);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCSIFDSTADDR, name, 0xc0a80202), -EADDRINUSE);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCGIFADDR, name, 0, &got), -EADDRNOTAVAIL);
  vetoed = cpu_to_be32(0x0a0a0a0a);
  SELFTEST_CHECK_EQ(addr_ioctl(SIOCSIFADDR, name, 0x0a0a0a0a), -EADDRINUSE);
  SELFTEST_CHECK_EQ(unregister_inetaddr_validator_notifier(&veto_nb), 0);

  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
  return 0;
}

// The names of the "all" and "default" configuration directories are no
// device's: such a device gets no IPv4 state, and its registration fails.
ZAVIK_SELFTEST(inet_reserved_names, selftest_stage::late) {
  const char *const names[] = {"all", "default"};
  for (const char *name : names) {
    net_device *dev = alloc_netdev(0, name, NET_NAME_ENUM, itest_setup);
    SELFTEST_CHECK(dev != nullptr);
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    SELFTEST_CHECK_EQ(err, -EINVAL);
    SELFTEST_CHECK(dev_get_by_name(&init_net, name) == nullptr);
    free_netdev(dev);
  }
  return 0;
}

}  // namespace zavik
