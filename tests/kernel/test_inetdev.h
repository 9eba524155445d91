// Self-test helpers for IPv4 tests: an up Ethernet device and an address
// on it with the routes the address brings.
#pragma once

#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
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

// A route of the main table to dst/len.
inline fib_config main_route(__be32 dst, int len, u8 type) {
  fib_config cfg = {};
  cfg.fc_dst = dst;
  cfg.fc_dst_len = static_cast<u8>(len);
  cfg.fc_type = type;
  cfg.fc_table = RT_TABLE_MAIN;
  cfg.fc_nlflags = NLM_F_CREATE;
  cfg.fc_nlinfo.nl_net = &init_net;
  return cfg;
}

// Adds or deletes cfg in the main table; 0 or the error.
inline int main_table_change(fib_config *cfg, bool add) {
  fib_table *tb = fib_get_table(&init_net, RT_TABLE_MAIN);
  rtnl_lock();
  int err = add ? fib_table_insert(&init_net, tb, cfg, nullptr) : fib_table_delete(&init_net, tb, cfg, nullptr);
  rtnl_unlock();
  return err;
}

}  // namespace zavik::test_inetdev
