// Internal interfaces shared by the network-device files.
#pragma once

#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/netdevice.h>
#include <zavik/slab.h>
#include <zavik/wait.h>

namespace zavik {

inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags | __GFP_ZERO, -1); }

// "netdevice: NAME SUFFIX" and the message, as a warning with a stack dump.
#define netdev_WARN(dev, fmt, ...) \
  WARN(1, "netdevice: %s%s\n" fmt, ::zavik::netdev_name(dev), ::zavik::netdev_reg_state(dev), ##__VA_ARGS__)

void netdev_name_hash_add(net *net, net_device *dev);
void netdev_release_memory(net_device *dev);
bool netdev_has_any_lower_dev(net_device *dev);
int net_dev_init();
void __dev_close_many(list_head *head);
int __dev_set_mtu_notify(net_device *dev, int new_mtu);
extern wait_queue_head netdev_unregistering_wq;

}  // namespace zavik
