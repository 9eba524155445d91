// Hardware-address lists of a device: its own addresses, secondary unicast
// and multicast; reference-counted entries, their sync to lower devices and
// to hardware, and the /proc/net/dev_mcast listing.
#include <net/net_namespace.h>
#include <zavik/interrupt.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "dev.h"

#undef RTNL_SRC
#define RTNL_SRC "net/core/dev_addr_lists"

namespace zavik {

namespace {

void ha_rcu_free(rcu_head *head) { kfree(container_of(head, netdev_hw_addr, rcu)); }

int __hw_addr_create_ex(netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char addr_type,
                        bool global, bool sync) {
  auto *ha = static_cast<netdev_hw_addr *>(kzalloc(sizeof(netdev_hw_addr), GFP_ATOMIC));
  if (!ha)
    return -ENOMEM;
  memcpy(ha->addr, addr, static_cast<size_t>(addr_len));
  ha->type = addr_type;
  ha->refcount = 1;
  ha->global_use = global;
  ha->synced = sync ? 1 : 0;
  ha->sync_cnt = 0;
  list_add_tail(&ha->list, &list->list);
  list->count++;
  return 0;
}

int __hw_addr_add_ex(netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char addr_type,
                     bool global, bool sync, int sync_count) {
  if (addr_len > MAX_ADDR_LEN)
    return -EINVAL;
  netdev_hw_addr *ha;
  netdev_hw_addr_list_for_each(ha, list) {
    if (ha->type == addr_type && !memcmp(ha->addr, addr, static_cast<size_t>(addr_len))) {
      if (global) {
        // A second global hold changes nothing.
        if (ha->global_use)
          return 0;
        ha->global_use = true;
      }
      if (sync) {
        if (ha->synced && sync_count)
          return -EEXIST;
        ha->synced++;
      }
      ha->refcount++;
      return 0;
    }
  }
  return __hw_addr_create_ex(list, addr, addr_len, addr_type, global, sync);
}

int __hw_addr_add(netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char addr_type) {
  return __hw_addr_add_ex(list, addr, addr_len, addr_type, false, false, 0);
}

int __hw_addr_del_entry(netdev_hw_addr_list *list, netdev_hw_addr *ha, bool global, bool sync) {
  if (global && !ha->global_use)
    return -ENOENT;
  if (sync && !ha->synced)
    return -ENOENT;
  if (global)
    ha->global_use = false;
  if (sync)
    ha->synced--;
  if (--ha->refcount)
    return 0;
  list_del(&ha->list);
  call_rcu(&ha->rcu, ha_rcu_free);
  list->count--;
  return 0;
}

int __hw_addr_del_ex(netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char addr_type,
                     bool global, bool sync) {
  netdev_hw_addr *ha;
  netdev_hw_addr_list_for_each(ha, list) {
    if (!memcmp(ha->addr, addr, static_cast<size_t>(addr_len)) && (ha->type == addr_type || !addr_type))
      return __hw_addr_del_entry(list, ha, global, sync);
  }
  return -ENOENT;
}

int __hw_addr_del(netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char addr_type) {
  return __hw_addr_del_ex(list, addr, addr_len, addr_type, false, false);
}

int __hw_addr_sync_one(netdev_hw_addr_list *to_list, netdev_hw_addr *ha, int addr_len) {
  int err = __hw_addr_add_ex(to_list, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
  if (err && err != -EEXIST)
    return err;
  if (!err) {
    ha->sync_cnt++;
    ha->refcount++;
  }
  return 0;
}

void __hw_addr_unsync_one(netdev_hw_addr_list *to_list, netdev_hw_addr_list *from_list, netdev_hw_addr *ha,
                          int addr_len) {
  if (__hw_addr_del_ex(to_list, ha->addr, addr_len, ha->type, false, true))
    return;
  ha->sync_cnt--;
  __hw_addr_del_entry(from_list, ha, false, false);
}

int __hw_addr_sync_multiple(netdev_hw_addr_list *to_list, netdev_hw_addr_list *from_list, int addr_len) {
  netdev_hw_addr *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
    if (ha->sync_cnt == ha->refcount) {
      __hw_addr_unsync_one(to_list, from_list, ha, addr_len);
    } else {
      int err = __hw_addr_sync_one(to_list, ha, addr_len);
      if (err)
        return err;
    }
  }
  return 0;
}

void __hw_addr_flush(netdev_hw_addr_list *list) {
  netdev_hw_addr *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    list_del(&ha->list);
    call_rcu(&ha->rcu, ha_rcu_free);
  }
  list->count = 0;
}

}  // namespace

void __hw_addr_init(netdev_hw_addr_list *list) {
  INIT_LIST_HEAD(&list->list);
  list->count = 0;
}

int __hw_addr_sync(netdev_hw_addr_list *to_list, netdev_hw_addr_list *from_list, int addr_len) {
  netdev_hw_addr *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
    if (!ha->sync_cnt) {
      int err = __hw_addr_sync_one(to_list, ha, addr_len);
      if (err)
        return err;
    } else if (ha->refcount == 1) {
      // Only the sync holds it: the upper user deleted it.
      __hw_addr_unsync_one(to_list, from_list, ha, addr_len);
    }
  }
  return 0;
}

void __hw_addr_unsync(netdev_hw_addr_list *to_list, netdev_hw_addr_list *from_list, int addr_len) {
  netdev_hw_addr *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &from_list->list, list) if (ha->sync_cnt)
      __hw_addr_unsync_one(to_list, from_list, ha, addr_len);
}

int __hw_addr_sync_dev(netdev_hw_addr_list *list, net_device *dev, int (*sync)(net_device *, const unsigned char *),
                       int (*unsync)(net_device *, const unsigned char *)) {
  netdev_hw_addr *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    if (!ha->sync_cnt || ha->refcount != 1)
      continue;
    if (unsync && unsync(dev, ha->addr))
      continue;
    ha->sync_cnt--;
    __hw_addr_del_entry(list, ha, false, false);
  }
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    if (ha->sync_cnt)
      continue;
    int err = sync(dev, ha->addr);
    if (err)
      return err;
    ha->sync_cnt++;
    ha->refcount++;
  }
  return 0;
}

void __hw_addr_unsync_dev(netdev_hw_addr_list *list, net_device *dev,
                          int (*unsync)(net_device *, const unsigned char *)) {
  netdev_hw_addr *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    if (!ha->sync_cnt)
      continue;
    if (unsync && unsync(dev, ha->addr))
      continue;
    ha->sync_cnt--;
    __hw_addr_del_entry(list, ha, false, false);
  }
}

// ---- Device addresses ----------------------------------------------------------------------------

void dev_addr_flush(net_device *dev) {
  __hw_addr_flush(&dev->dev_addrs);
  dev->dev_addr = nullptr;
}

int dev_addr_init(net_device *dev) {
  unsigned char addr[MAX_ADDR_LEN] = {};
  __hw_addr_init(&dev->dev_addrs);
  int err = __hw_addr_add(&dev->dev_addrs, addr, sizeof(addr), NETDEV_HW_ADDR_T_LAN);
  if (!err)
    dev->dev_addr = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list)->addr;
  return err;
}

int dev_addr_add(net_device *dev, const unsigned char *addr, unsigned char addr_type) {
  ASSERT_RTNL();
  int err = __hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
  if (!err)
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return err;
}

int dev_addr_del(net_device *dev, const unsigned char *addr, unsigned char addr_type) {
  ASSERT_RTNL();
  // The current address stays while only its own reference holds it.
  netdev_hw_addr *ha = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list);
  if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
    return -ENOENT;
  int err = __hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
  if (!err)
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return err;
}

// ---- Unicast and multicast -------------------------------------------------------------------------

namespace {

int list_add_locked(net_device *dev, netdev_hw_addr_list *list, const unsigned char *addr, unsigned char type,
                    bool global) {
  bh_guard bh;
  int err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0);
  if (!err)
    __dev_set_rx_mode(dev);
  return err;
}

int list_add_excl(net_device *dev, netdev_hw_addr_list *list, const unsigned char *addr, unsigned char type) {
  local_bh_disable();
  int err = 0;
  netdev_hw_addr *ha;
  netdev_hw_addr_list_for_each(ha, list) {
    if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) {
      err = -EEXIST;
      break;
    }
  }
  if (!err) {
    err = __hw_addr_create_ex(list, addr, dev->addr_len, type, true, false);
    if (!err)
      __dev_set_rx_mode(dev);
  }
  local_bh_enable();
  return err;
}

int list_del_locked(net_device *dev, netdev_hw_addr_list *list, const unsigned char *addr, unsigned char type,
                    bool global) {
  bh_guard bh;
  int err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
  if (!err)
    __dev_set_rx_mode(dev);
  return err;
}

int list_sync(net_device *to, net_device *from, netdev_hw_addr_list *tl, netdev_hw_addr_list *fl, bool multiple) {
  if (to->addr_len != from->addr_len)
    return -EINVAL;
  bh_guard bh;
  int err = multiple ? __hw_addr_sync_multiple(tl, fl, to->addr_len) : __hw_addr_sync(tl, fl, to->addr_len);
  if (!err)
    __dev_set_rx_mode(to);
  return err;
}

void list_unsync(net_device *to, net_device *from, netdev_hw_addr_list *tl, netdev_hw_addr_list *fl) {
  if (to->addr_len != from->addr_len)
    return;
  bh_guard bh;
  __hw_addr_unsync(tl, fl, to->addr_len);
  __dev_set_rx_mode(to);
}

}  // namespace

void dev_uc_init(net_device *dev) { __hw_addr_init(&dev->uc); }
void dev_mc_init(net_device *dev) { __hw_addr_init(&dev->mc); }

int dev_uc_add(net_device *dev, const unsigned char *addr) {
  return list_add_locked(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
int dev_uc_add_excl(net_device *dev, const unsigned char *addr) {
  return list_add_excl(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST);
}
int dev_uc_del(net_device *dev, const unsigned char *addr) {
  return list_del_locked(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
int dev_uc_sync(net_device *to, net_device *from) { return list_sync(to, from, &to->uc, &from->uc, false); }
int dev_uc_sync_multiple(net_device *to, net_device *from) { return list_sync(to, from, &to->uc, &from->uc, true); }
void dev_uc_unsync(net_device *to, net_device *from) { list_unsync(to, from, &to->uc, &from->uc); }
void dev_uc_flush(net_device *dev) {
  bh_guard bh;
  __hw_addr_flush(&dev->uc);
}

int dev_mc_add(net_device *dev, const unsigned char *addr) {
  return list_add_locked(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
int dev_mc_add_global(net_device *dev, const unsigned char *addr) {
  return list_add_locked(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
int dev_mc_add_excl(net_device *dev, const unsigned char *addr) {
  return list_add_excl(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST);
}
int dev_mc_del(net_device *dev, const unsigned char *addr) {
  return list_del_locked(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
int dev_mc_del_global(net_device *dev, const unsigned char *addr) {
  return list_del_locked(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
int dev_mc_sync(net_device *to, net_device *from) { return list_sync(to, from, &to->mc, &from->mc, false); }
int dev_mc_sync_multiple(net_device *to, net_device *from) { return list_sync(to, from, &to->mc, &from->mc, true); }
void dev_mc_unsync(net_device *to, net_device *from) { list_unsync(to, from, &to->mc, &from->mc); }
void dev_mc_flush(net_device *dev) {
  bh_guard bh;
  __hw_addr_flush(&dev->mc);
}

// ---- /proc/net/dev_mcast -------------------------------------------------------------------------

int dev_mc_seq_show_all(seq_file *seq) {
  for (hlist_head &bucket : init_net.dev_index_head) {
    net_device *dev;
    hlist_for_each_entry(dev, &bucket, index_hlist) {
      bh_guard bh;
      netdev_hw_addr *ha;
      netdev_hw_addr_list_for_each(ha, &dev->mc) {
        seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use ? 1 : 0);
        for (unsigned int i = 0; i < dev->addr_len; i++)
          seq_printf(seq, "%02x", ha->addr[i]);
        seq_putc(seq, '\n');
      }
    }
  }
  return 0;
}

namespace {
int dev_mc_seq_show(seq_file *seq, void *) { return dev_mc_seq_show_all(seq); }
}  // namespace

int dev_mc_net_init() { return proc_net_create_single("dev_mcast", dev_mc_seq_show); }

}  // namespace zavik
