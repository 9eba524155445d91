// Self-test helpers for IPv4 tests: an up Ethernet device and an address
// on it with the routes the address brings.
#pragma once

#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/string.h>

#include "test_netdev.h"

namespace zavik::test_inetdev {

// An up Ethernet device with the given MTU, or NULL.
inline net_device *up_dev(const char *name, unsigned int mtu = 1500) {
  net_device *dev = test_netdev::add(name);
  if (!dev)
    return nullptr;
  rtnl_lock();
  dev->mtu = mtu;
  int err = dev_open(dev);
  rtnl_unlock();
  if (err) {
    test_netdev::remove(dev);
    return nullptr;
  }
  return dev;
}

// Adds local/len with broadcast brd on dev: 0 or an error.
inline int add_addr(net_device *dev, __be32 local, int len, __be32 brd) {
  in_ifaddr *ifa = inet_alloc_ifa();
  if (!ifa)
    return -ENOMEM;
  rtnl_lock();
  in_device *in_dev = __in_dev_get_rtnl(dev);
  ifa->ifa_local = ifa->ifa_address = local;
  ifa->ifa_prefixlen = static_cast<u8>(len);
  ifa->ifa_mask = inet_make_mask(len);
  ifa->ifa_broadcast = brd;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  strcpy(ifa->ifa_label, dev->name);
  set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  int err = inet_insert_ifa(ifa);
  rtnl_unlock();
  return err;
}

}  // namespace zavik::test_inetdev
