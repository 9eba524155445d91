// IPv6 device records on Ethernet devices of the tests' own: no record at
// an MTU of 1279 and one at 1280, the link-local address from the MAC on
// an up, both gone below 1280 and back at 1280, "disable_ipv6" written
// through its sysctl file taking the address away and bringing a new one,
// and the device's references all given back when it goes.
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include "test_netdev.h"

namespace zavik {

namespace {

const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// fe80::/64 with the MAC's EUI-64: ff:fe in the middle, the
// universal/local bit flipped.
const in6_addr linklocal = {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}}};

net_device *add_dev(const char *name, unsigned int mtu) {
  net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, test_netdev::setup, 1, 1);
  if (!dev)
    return nullptr;
  memcpy(dev->dev_addr, mac, sizeof(mac));
  dev->mtu = mtu;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}

int set_mtu(net_device *dev, int mtu) {
  rtnl_lock();
  int err = dev_set_mtu(dev, mtu);
  rtnl_unlock();
  return err;
}

int open_dev(net_device *dev) {
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  return err;
}

// The device's link-local address from its MAC, or NULL.
const inet6_ifaddr *linklocal_of(net_device *dev) {
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return nullptr;
  const inet6_ifaddr *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    if (ipv6_addr_equal(&ifa->addr, &linklocal))
      return ifa;
  }
  return nullptr;
}

size_t addresses_of(net_device *dev) {
  inet6_dev *idev = __in6_dev_get(dev);
  size_t n = 0;
  const list_head *p;
  if (idev)
    list_for_each(p, &idev->addr_list) n++;
  return n;
}

// Writes text to /proc/sys/<path>; the write's result.
ssize_t write_sysctl(const char *path, const char *text) {
  file_system_type *type = get_fs_type("proc");
  if (!type)
    return -ENOENT;
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  if (IS_ERR(mnt))
    return PTR_ERR(mnt);
  file *f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);
  ssize_t w = IS_ERR(f) ? PTR_ERR(f) : 0;
  if (!IS_ERR(f)) {
    loff_t pos = 0;
    w = kernel_write(f, text, strlen(text), &pos);
    __fput_sync(f);
  }
  kern_unmount(mnt);
  return w;
}

}  // namespace

ZAVIK_SELFTEST(ipv6_dev_mtu, selftest_stage::late) {
  net_device *dev = add_dev("v6m0", 1279);
  SELFTEST_CHECK(dev);
  // Too small an MTU at registration: no record.
  SELFTEST_CHECK(!__in6_dev_get(dev));
  SELFTEST_CHECK_EQ(set_mtu(dev, 1280), 0);
  inet6_dev *idev = __in6_dev_get(dev);
  SELFTEST_CHECK(idev);
  SELFTEST_CHECK_EQ(idev->cnf.mtu6, 1280);
  SELFTEST_CHECK_EQ(addresses_of(dev), 0u);  // down: no link-local yet

  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  idev = __in6_dev_get(dev);
  SELFTEST_CHECK(idev && (idev->if_flags & IF_READY));
  const inet6_ifaddr *ll = linklocal_of(dev);
  SELFTEST_CHECK(ll);
  SELFTEST_CHECK_EQ(ll->prefix_len, 64u);
  SELFTEST_CHECK_EQ(ll->flags & (IFA_F_PERMANENT | IFA_F_TENTATIVE), IFA_F_PERMANENT | IFA_F_TENTATIVE);
  SELFTEST_CHECK_EQ(addresses_of(dev), 1u);

  // Below 1280 the record goes; at 1280 it comes back with the address.
  SELFTEST_CHECK_EQ(set_mtu(dev, 1279), 0);
  SELFTEST_CHECK(!__in6_dev_get(dev));
  SELFTEST_CHECK_EQ(set_mtu(dev, 1280), 0);
  SELFTEST_CHECK(__in6_dev_get(dev));
  SELFTEST_CHECK(linklocal_of(dev));
  SELFTEST_CHECK_EQ(addresses_of(dev), 1u);

  // A down keeps the record but not the link-local address.
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  SELFTEST_CHECK(__in6_dev_get(dev));
  SELFTEST_CHECK(!(__in6_dev_get(dev)->if_flags & IF_READY));
  SELFTEST_CHECK_EQ(addresses_of(dev), 0u);

  // Unregistering finishes only when every reference the records and
  // addresses took on the device is back.
  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(ipv6_dev_disable, selftest_stage::late) {
  net_device *dev = add_dev("v6d0", 1500);
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  SELFTEST_CHECK(linklocal_of(dev));
  // Disabled: the address goes as on a down, the record stays.
  SELFTEST_CHECK_EQ(write_sysctl("sys/net/ipv6/conf/v6d0/disable_ipv6", "1\n"), 2);
  SELFTEST_CHECK(__in6_dev_get(dev));
  SELFTEST_CHECK_EQ(addresses_of(dev), 0u);
  // An up while disabled configures nothing.
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  SELFTEST_CHECK_EQ(addresses_of(dev), 0u);
  // Enabled again on the up port: a new link-local address.
  SELFTEST_CHECK_EQ(write_sysctl("sys/net/ipv6/conf/v6d0/disable_ipv6", "0\n"), 2);
  SELFTEST_CHECK(linklocal_of(dev));
  SELFTEST_CHECK_EQ(addresses_of(dev), 1u);
  // Mode none: configured again without a link-local address.
  SELFTEST_CHECK_EQ(write_sysctl("sys/net/ipv6/conf/v6d0/disable_ipv6", "1\n"), 2);
  SELFTEST_CHECK_EQ(write_sysctl("sys/net/ipv6/conf/v6d0/addr_gen_mode", "1\n"), 2);
  SELFTEST_CHECK_EQ(write_sysctl("sys/net/ipv6/conf/v6d0/disable_ipv6", "0\n"), 2);
  SELFTEST_CHECK_EQ(addresses_of(dev), 0u);
  // Back to EUI-64 on the up port: the address is made at once.
  SELFTEST_CHECK_EQ(write_sysctl("sys/net/ipv6/conf/v6d0/addr_gen_mode", "0\n"), 2);
  SELFTEST_CHECK(linklocal_of(dev));
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
