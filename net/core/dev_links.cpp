// Upper and lower device links: the adjacency records kept on both devices,
// their sysfs links, walkers, nesting, and the upper-address masks the
// Ethernet receive routine uses to tell frames for an upper device apart.
#include <net/net_namespace.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include <zavik/kernel.h>
#include <zavik/mm_types.h>

#include "dev.h"

#undef RTNL_SRC
// Each link between two devices is a pair of records, one on the lower device's upper list and one
// on the upper device's lower list; the walkers, the nesting level and the address masks read the
// graph these form. Linking checks for loops, duplicates and a second master, asks the notifiers,
// inserts the pair with its sysfs links, refreshes the masks and announces the change, undoing the
// pair if that is refused. Unlinking follows the same order but cannot be refused. Link changes
// need RTNL, and a removed record is freed after an RCU grace period.
#define RTNL_SRC "net/core/dev"

namespace zavik {

namespace {

netdev_adjacent *__netdev_find_adj(net_device *adj_dev, list_head *adj_list) {
  netdev_adjacent *adj;
  list_for_each_entry(adj, adj_list, list) if (adj->dev == adj_dev) return adj;
  return nullptr;
}

int upper_walk_has(net_device *dev, void *data) { return dev == data ? 1 : 0; }

// buf must hold IFNAMSIZ + 7 bytes, which is 23: six characters of "upper_" or "lower_", a name of
// up to 15 and the terminator take 22.
void netdev_adjacent_sysfs_name(char *buf, const char *dir, const net_device *adj_dev) {
  snprintf(buf, IFNAMSIZ + 7, "%s_%s", dir, adj_dev->name);
}

// The prefix comes from comparing dev_list with dev's own upper list, so dev_list must be one of
// dev's two lists; another device's list would be taken for "lower".
int netdev_adjacent_sysfs_add(net_device *dev, net_device *adj_dev, list_head *dev_list) {
  char linkname[IFNAMSIZ + 7];
  netdev_adjacent_sysfs_name(linkname, dev_list == &dev->adj_list.upper ? "upper" : "lower", adj_dev);
  return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
}

// Takes the name as a string rather than a device, because during a rename the link still carries
// the old name while the device already has the new one.
void netdev_adjacent_sysfs_del(net_device *dev, const char *name, list_head *dev_list) {
  char linkname[IFNAMSIZ + 7];
  snprintf(linkname, sizeof(linkname), "%s_%s", dev_list == &dev->adj_list.upper ? "upper" : "lower", name);
  sysfs_remove_link(&dev->dev.kobj, linkname);
}

void adjacent_free_rcu(rcu_head *head) { kfree(container_of(head, netdev_adjacent, rcu)); }

// Adds adj_dev to one of dev's lists, or counts one more use if it is already there, in which case
// the first call's private_ and master values stay. A new record holds a reference on adj_dev
// until its last use is removed.
int __netdev_adjacent_dev_insert(net_device *dev, net_device *adj_dev, list_head *dev_list, void *private_,
                                 bool master) {
  netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
  if (adj) {
    adj->ref_nr++;
    return 0;
  }
  adj = static_cast<netdev_adjacent *>(kzalloc(sizeof(*adj), GFP_KERNEL));
  if (!adj)
    return -ENOMEM;
  adj->dev = adj_dev;
  adj->master = master;
  adj->ref_nr = 1;
  adj->private_ = private_;
  dev_hold(adj_dev);

  int ret = netdev_adjacent_sysfs_add(dev, adj_dev, dev_list);
  if (ret)
    goto free_adj;
  if (master) {
    ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
    if (ret)
      goto remove_symlinks;
    // A master record leads its list.
    list_add(&adj->list, dev_list);
  } else {
    list_add_tail(&adj->list, dev_list);
  }
  return 0;

// The labels undo in reverse order. No list holds the record yet, so a plain kfree will do,
// without a grace period.
remove_symlinks:
  netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
free_adj:
  kfree(adj);
  dev_put(adj_dev);
  return ret;
}

// Drops one use and takes the record apart at the last: with ref_nr at 2, the first call lowers it
// to 1 and the second removes the links and the record. A missing record gives a warning and
// changes nothing.
void __netdev_adjacent_dev_remove(net_device *dev, net_device *adj_dev, list_head *dev_list) {
  netdev_adjacent *adj = __netdev_find_adj(adj_dev, dev_list);
  if (!adj) {
    pr_err("Adjacency does not exist for device %s from %s\n", dev->name, adj_dev->name);
    WARN_ON(1);
    return;
  }
  if (adj->ref_nr > 1) {
    adj->ref_nr--;
    return;
  }
  if (adj->master)
    sysfs_remove_link(&dev->dev.kobj, "master");
  netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
  list_del(&adj->list);
  // The reference goes after the sysfs link, whose removal still needed adj_dev's name. The record
  // itself waits for a grace period, since a reader may still be standing on it.
  dev_put(adj_dev);
  call_rcu(&adj->rcu, adjacent_free_rcu);
}

// Leaves both halves of the pair or neither: when the second insertion fails, the first is taken
// back through the normal removal.
int __netdev_adjacent_dev_link_lists(net_device *dev, net_device *upper_dev, void *private_, bool master) {
  int ret = __netdev_adjacent_dev_insert(dev, upper_dev, &dev->adj_list.upper, private_, master);
  if (ret)
    return ret;
  ret = __netdev_adjacent_dev_insert(upper_dev, dev, &upper_dev->adj_list.lower, nullptr, false);
  if (ret) {
    __netdev_adjacent_dev_remove(dev, upper_dev, &dev->adj_list.upper);
    return ret;
  }
  return 0;
}

void __netdev_adjacent_dev_unlink_lists(net_device *dev, net_device *upper_dev) {
  __netdev_adjacent_dev_remove(dev, upper_dev, &dev->adj_list.upper);
  __netdev_adjacent_dev_remove(upper_dev, dev, &upper_dev->adj_list.lower);
}

int __netdev_upper_dev_link(net_device *dev, net_device *upper_dev, bool master, void *upper_priv,
                            void *upper_info) {
  ASSERT_RTNL();
  if (dev == upper_dev)
    return -EBUSY;
  // A link the other way round would close a loop.
  if (netdev_has_upper_dev(upper_dev, dev))
    return -EBUSY;
  // The walk covers indirect uppers too: with a under b and b under c, linking a straight to c
  // gives -EEXIST.
  if (netdev_has_upper_dev(dev, upper_dev))
    return -EEXIST;
  if (master && netdev_master_upper_dev_get(dev))
    return -EBUSY;

  netdev_notifier_changeupper_info info = {};
  info.upper_dev = upper_dev;
  info.master = master;
  info.linking = true;
  info.upper_info = upper_info;
  // Nothing has changed yet, so a veto at this point needs no undoing.
  int ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, dev, &info.info));
  if (ret)
    return ret;
  ret = __netdev_adjacent_dev_link_lists(dev, upper_dev, upper_priv, master);
  if (ret)
    return ret;
  // The masks are refreshed before the announcement, so its listeners see the finished link. After
  // a refusal they are computed again, once the records are gone.
  __netdev_update_addr_mask(dev);
  ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, dev, &info.info));
  if (ret) {
    __netdev_adjacent_dev_unlink_lists(dev, upper_dev);
    __netdev_update_addr_mask(dev);
    return ret;
  }
  return 0;
}

// Goes depth first: fn sees a direct upper before that device's own uppers, and the first non-zero
// result ends the walk and is returned. dev itself is not passed to fn, and a device reachable by
// two paths is visited twice. The recursion ends because linking refuses loops.
int walk_upper(net_device *dev, int (*fn)(net_device *, void *), void *data) {
  netdev_adjacent *adj;
  list_for_each_entry(adj, &dev->adj_list.upper, list) {
    int ret = fn(adj->dev, data);
    if (ret)
      return ret;
    ret = walk_upper(adj->dev, fn, data);
    if (ret)
      return ret;
  }
  return 0;
}

int walk_lower(net_device *dev, int (*fn)(net_device *, void *), void *data) {
  netdev_adjacent *adj;
  list_for_each_entry(adj, &dev->adj_list.lower, list) {
    int ret = fn(adj->dev, data);
    if (ret)
      return ret;
    ret = walk_lower(adj->dev, fn, data);
    if (ret)
      return ret;
  }
  return 0;
}

// Folds into the mask the bits in which each device above differs from dev.
struct mask_walk {
  const net_device *dev;
  unsigned char mask[MAX_ADDR_LEN];
};
// The OR keeps a bit once some upper differs in it: for a byte 0x01 under uppers with 0x03 and
// 0x05, the differences 0x02 and 0x04 give 0x06. A device met twice therefore adds nothing, and
// returning 0 keeps the walk going.
int mask_one_upper(net_device *upper, void *data) {
  auto *w = static_cast<mask_walk *>(data);
  for (unsigned int i = 0; i < w->dev->addr_len; i++)
    w->mask[i] |= w->dev->dev_addr[i] ^ upper->dev_addr[i];
  return 0;
}

}  // namespace

bool netdev_has_upper_dev(net_device *dev, net_device *upper_dev) {
  ASSERT_RTNL();
  return walk_upper(dev, upper_walk_has, upper_dev) != 0;
}
bool netdev_has_upper_dev_all_rcu(net_device *dev, net_device *upper_dev) {
  return walk_upper(dev, upper_walk_has, upper_dev) != 0;
}
bool netdev_has_any_upper_dev(net_device *dev) {
  ASSERT_RTNL();
  return !list_empty(&dev->adj_list.upper);
}
bool netdev_has_any_lower_dev(net_device *dev) { return !list_empty(&dev->adj_list.lower); }

// The first record is enough to look at, because insertion puts a master at the head and other
// records at the tail, and linking refuses a second master.
net_device *netdev_master_upper_dev_get_rcu(net_device *dev) {
  if (list_empty(&dev->adj_list.upper))
    return nullptr;
  netdev_adjacent *upper = list_first_entry(&dev->adj_list.upper, netdev_adjacent, list);
  return upper->master ? upper->dev : nullptr;
}
net_device *netdev_master_upper_dev_get(net_device *dev) {
  ASSERT_RTNL();
  return netdev_master_upper_dev_get_rcu(dev);
}

// adj_list is the list node inside a record, not a list head, which has no record around it.
void *netdev_adjacent_get_private(list_head *adj_list) {
  return list_entry(adj_list, netdev_adjacent, list)->private_;
}

void *netdev_lower_get_first_private_rcu(net_device *dev) {
  if (list_empty(&dev->adj_list.lower))
    return nullptr;
  return list_first_entry(&dev->adj_list.lower, netdev_adjacent, list)->private_;
}

void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev) {
  if (!lower_dev)
    return nullptr;
  netdev_adjacent *lower = __netdev_find_adj(lower_dev, &dev->adj_list.lower);
  return lower ? lower->private_ : nullptr;
}

// *iter starts as the list head and moves to the record just returned. At the end it stays on the
// last record, so calling again on an unchanged list gives null again.
net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_head **iter) {
  list_head *next = (*iter)->next;
  if (next == &dev->adj_list.upper)
    return nullptr;
  *iter = next;
  return list_entry(next, netdev_adjacent, list)->dev;
}

net_device *netdev_lower_get_next(net_device *dev, list_head **iter) {
  list_head *next = (*iter)->next;
  if (next == &dev->adj_list.lower)
    return nullptr;
  *iter = next;
  return list_entry(next, netdev_adjacent, list)->dev;
}

void *netdev_lower_get_next_private(net_device *dev, list_head **iter) {
  list_head *next = (*iter)->next;
  if (next == &dev->adj_list.lower)
    return nullptr;
  *iter = next;
  return list_entry(next, netdev_adjacent, list)->private_;
}
void *netdev_lower_get_next_private_rcu(net_device *dev, list_head **iter) {
  return netdev_lower_get_next_private(dev, iter);
}

int netdev_walk_all_upper_dev_rcu(net_device *dev, int (*fn)(net_device *, void *), void *data) {
  return walk_upper(dev, fn, data);
}
int netdev_walk_all_lower_dev(net_device *dev, int (*fn)(net_device *, void *), void *data) {
  return walk_lower(dev, fn, data);
}
int netdev_walk_all_lower_dev_rcu(net_device *dev, int (*fn)(net_device *, void *), void *data) {
  return walk_lower(dev, fn, data);
}

// One more than the deepest lower device, or 0 without lowers, as -1 + 1. A device over a bond
// over a plain port gets 2: the port is 0 and the bond 1.
int dev_get_nest_level(net_device *dev) {
  ASSERT_RTNL();
  int max_nest = -1;
  netdev_adjacent *adj;
  list_for_each_entry(adj, &dev->adj_list.lower, list) {
    int nest = dev_get_nest_level(adj->dev);
    if (nest > max_nest)
      max_nest = nest;
  }
  return max_nest + 1;
}

int netdev_upper_dev_link(net_device *dev, net_device *upper_dev) {
  return __netdev_upper_dev_link(dev, upper_dev, false, nullptr, nullptr);
}

int netdev_master_upper_dev_link(net_device *dev, net_device *upper_dev, void *upper_priv, void *upper_info) {
  return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv, upper_info);
}

void netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev) {
  ASSERT_RTNL();
  netdev_notifier_changeupper_info info = {};
  info.upper_dev = upper_dev;
  // This is asked before the records go, because afterwards the master could no longer be found.
  info.master = netdev_master_upper_dev_get(dev) == upper_dev;
  info.linking = false;
  call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, dev, &info.info);
  __netdev_adjacent_dev_unlink_lists(dev, upper_dev);
  __netdev_update_addr_mask(dev);
  call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, dev, &info.info);
}

// dev->name must already be the new name. Neighbours hold the links from the opposite side, so
// dev's uppers have a "lower_" link to it and its lowers an "upper_" one. The "master" link
// contains no device name and stays as it is. A failed creation is reported and the loop goes on.
void netdev_adjacent_rename_links(net_device *dev, char *oldname) {
  netdev_adjacent *iter;
  list_for_each_entry(iter, &dev->adj_list.upper, list) {
    netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.lower);
    if (netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.lower))
      netdev_err(dev, "could not rename the link on %s\n", iter->dev->name);
  }
  list_for_each_entry(iter, &dev->adj_list.lower, list) {
    netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.upper);
    if (netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.upper))
      netdev_err(dev, "could not rename the link on %s\n", iter->dev->name);
  }
}

// What lies above dev also lies above the devices below it, so the update recurses down the lower
// lists, and each level walks its uppers afresh. Without uppers the mask becomes zero.
void __netdev_update_addr_mask(net_device *dev) {
  mask_walk w = {.dev = dev, .mask = {}};
  walk_upper(dev, mask_one_upper, &w);
  memcpy(dev->upper_addr_mask, w.mask, dev->addr_len);
  netdev_adjacent *adj;
  list_for_each_entry(adj, &dev->adj_list.lower, list) __netdev_update_addr_mask(adj->dev);
}

}  // namespace zavik
