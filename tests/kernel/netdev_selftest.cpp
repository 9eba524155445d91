// Network devices on the board: a linked pair's nodes and links under the
// real sysfs and their rename, and the instruction figures of Ethernet
// classification and of device lookups among 64 devices.
#include <net/net_namespace.h>
#include <zavik/etherdevice.h>
#include <zavik/kernel.h>
#include <zavik/kernfs.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include "test_netdev.h"

namespace zavik {

namespace {

using namespace test_netdev;

// The name of what the sysfs link at path points at, or NULL.
const char *link_target(const char *path) {
  kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
  if (!kn)
    return nullptr;
  const char *name = kernfs_type(kn) == KERNFS_LINK ? kn->symlink.target_kn->name : nullptr;
  kernfs_put(kn);
  return name;
}

}  // namespace

ZAVIK_SELFTEST(netdev_sysfs_links, selftest_stage::late) {
  net_device *port = add("stport0");
  net_device *br = add("stbr0");
  SELFTEST_CHECK(port && br);
  SELFTEST_CHECK(link_target("class/net/stport0") != nullptr);
  rtnl_lock();
  int err = netdev_master_upper_dev_link(port, br, nullptr, nullptr);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  SELFTEST_CHECK(link_target("devices/virtual/net/stport0/upper_stbr0") &&
                 !strcmp(link_target("devices/virtual/net/stport0/upper_stbr0"), "stbr0"));
  SELFTEST_CHECK(link_target("devices/virtual/net/stport0/master") &&
                 !strcmp(link_target("devices/virtual/net/stport0/master"), "stbr0"));
  SELFTEST_CHECK(link_target("devices/virtual/net/stbr0/lower_stport0") &&
                 !strcmp(link_target("devices/virtual/net/stbr0/lower_stport0"), "stport0"));

  rtnl_lock();
  err = dev_change_name(port, "stlan1");
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  SELFTEST_CHECK(link_target("class/net/stlan1") != nullptr);
  SELFTEST_CHECK(link_target("class/net/stport0") == nullptr);
  SELFTEST_CHECK(link_target("devices/virtual/net/stbr0/lower_stport0") == nullptr);
  SELFTEST_CHECK(link_target("devices/virtual/net/stbr0/lower_stlan1") &&
                 !strcmp(link_target("devices/virtual/net/stbr0/lower_stlan1"), "stlan1"));

  rtnl_lock();
  netdev_upper_dev_unlink(port, br);
  rtnl_unlock();
  SELFTEST_CHECK(link_target("devices/virtual/net/stlan1/master") == nullptr);
  remove(port);
  remove(br);
  SELFTEST_CHECK(link_target("class/net/stbr0") == nullptr);
  return 0;
}

ZAVIK_SELFTEST(netdev_bench, selftest_stage::late) {
  constexpr int COUNT = 64, ROUNDS = 64;
  net_device *devs[COUNT] = {};
  char name[IFNAMSIZ];
  for (int i = 0; i < COUNT; i++) {
    snprintf(name, sizeof(name), "bench%d", i);
    devs[i] = add(name);
    SELFTEST_CHECK(devs[i]);
  }
  net_device *dev = devs[COUNT / 2];
  const u8 addr[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(dev->dev_addr, addr, 6);

  // A unicast frame for this device.
  u8 frame[60] = {};
  memcpy(frame, addr, 6);
  frame[6] = 0x02;
  frame[12] = 0x08;
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  SELFTEST_CHECK(skb);
  skb_put_data(skb, frame, sizeof(frame));
  unsigned char *start = skb->data;
  u32 trans = ~0u;
  retired_start();
  for (int i = 0; i < ROUNDS; i++) {
    skb->data = start;
    skb->len = sizeof(frame);
    u32 t0 = retired();
    __be16 proto = eth_type_trans(skb, dev);
    u32 t = retired() - t0;
    SELFTEST_CHECK(proto == htons(0x0800) && skb->pkt_type == PACKET_HOST);
    if (t < trans)
      trans = t;
  }
  kfree_skb(skb);

  snprintf(name, sizeof(name), "bench%d", COUNT - 1);
  u32 t0 = retired();
  for (int i = 0; i < ROUNDS; i++)
    SELFTEST_CHECK(dev_get_by_name_rcu(&init_net, name) == devs[COUNT - 1]);
  u32 by_name = (retired() - t0) / ROUNDS;
  int index = devs[COUNT - 1]->ifindex;
  t0 = retired();
  for (int i = 0; i < ROUNDS; i++)
    SELFTEST_CHECK(dev_get_by_index_rcu(&init_net, index) == devs[COUNT - 1]);
  u32 by_index = (retired() - t0) / ROUNDS;

  for (int i = 0; i < COUNT; i++)
    remove(devs[i]);
  pr_info("netdev bench: eth_type_trans of a unicast frame %u instructions (budget 100)\n", trans);
  pr_info("netdev bench: name lookup among 64 devices %u instructions (report)\n", by_name);
  pr_info("netdev bench: index lookup among 64 devices %u instructions (report)\n", by_index);
  return 0;
}

}  // namespace zavik
