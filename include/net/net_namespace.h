// The network namespace record. The system has one, init_net; these are the
// fields the device core keeps in it (the protocols add theirs).
#pragma once

#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/refcount.h>

namespace zavik {

struct net {
  refcount_t count;
  list_head list;
  list_head exit_list;
  list_head dev_base_head;                         // devices in registration order
  hlist_head dev_name_head[NETDEV_HASHENTRIES];    // by name hash
  hlist_head dev_index_head[NETDEV_HASHENTRIES];   // by ifindex & 255
  unsigned int dev_base_seq;                       // device-list changes, never 0 once counted
  int ifindex;                                     // the last index handed out
  unsigned int dev_unreg_count;                    // devices waiting on the todo list
  net_device *loopback_dev;
};

extern net init_net;
inline net *dev_net(const net_device *) { return &init_net; }

#define for_each_netdev(n, d) list_for_each_entry(d, &(n)->dev_base_head, dev_list)
#define for_each_netdev_safe(n, d, nxt) list_for_each_entry_safe(d, nxt, &(n)->dev_base_head, dev_list)
#define for_each_netdev_rcu(n, d) for_each_netdev(n, d)

inline net_device *first_net_device(net *n) {
  return list_empty(&n->dev_base_head) ? nullptr : list_first_entry(&n->dev_base_head, net_device, dev_list);
}

}  // namespace zavik
