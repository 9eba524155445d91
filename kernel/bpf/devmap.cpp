// The device map: network devices by interface index, the target table of
// XDP redirects. Redirects mark the slots that received packets and the end
// of a receive batch flushes those devices.
#include <zavik/bitmap.h>
#include <zavik/bitops.h>
#include <zavik/bpf.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/nsproxy.h>
#include <zavik/percpu.h>
#include <zavik/rculist.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <asm/page.h>

#include "map_types.h"

namespace zavik {

namespace {

struct bpf_dtab;

struct bpf_dtab_netdev {
  net_device *dev;  // holds a device reference
  bpf_dtab *dtab;
  unsigned int bit;
  rcu_head rcu;
};

struct bpf_dtab {
  bpf_map map;
  bpf_dtab_netdev **netdev_map;
  unsigned long *flush_needed;  // per processor: slots redirected to since the last flush
  list_head list;
};

// Every device map, walked when a device goes; changed with interrupts masked.
LIST_HEAD(dev_map_list);

bpf_dtab *dtab_of(bpf_map *map) { return container_of(map, bpf_dtab, map); }

bpf_map *dev_map_alloc(const bpf_attr *attr) {
  if (!capable(CAP_NET_ADMIN))
    return ERR_PTR<bpf_map>(-EPERM);
  if (attr->create.max_entries == 0 || attr->create.key_size != 4 || attr->create.value_size != 4 ||
      attr->create.map_flags & ~BPF_F_NUMA_NODE)
    return ERR_PTR<bpf_map>(-EINVAL);
  auto *dtab = static_cast<bpf_dtab *>(kzalloc(sizeof(bpf_dtab), GFP_BPF_MAP));
  if (!dtab)
    return ERR_PTR<bpf_map>(-ENOMEM);
  bpf_map_init_from_attr(&dtab->map, attr);
  u32 max_entries = dtab->map.max_entries;
  size_t bitmap_size = BITS_TO_LONGS(max_entries) * sizeof(unsigned long);
  u64 cost = static_cast<u64>(max_entries) * sizeof(bpf_dtab_netdev *) + bitmap_size;
  int err = -EINVAL;
  if (cost >= BPF_MAP_SIZE_LIMIT)
    goto free_dtab;
  dtab->map.pages = static_cast<u32>(round_up(cost, static_cast<u64>(PAGE_SIZE)) / PAGE_SIZE);
  err = bpf_map_precharge_memlock(dtab->map.pages);
  if (err)
    goto free_dtab;
  err = -ENOMEM;
  dtab->flush_needed =
      static_cast<unsigned long *>(__alloc_percpu_gfp(bitmap_size, alignof(unsigned long), GFP_BPF_MAP | __GFP_ZERO));
  if (!dtab->flush_needed)
    goto free_dtab;
  dtab->netdev_map = static_cast<bpf_dtab_netdev **>(
      bpf_map_area_alloc(static_cast<size_t>(max_entries) * sizeof(bpf_dtab_netdev *), dtab->map.numa_node));
  if (!dtab->netdev_map)
    goto free_bitmap;
  {
    irq_save_guard guard;  // the list lock
    list_add_tail_rcu(&dtab->list, &dev_map_list);
  }
  return &dtab->map;

free_bitmap:
  free_percpu(dtab->flush_needed);
free_dtab:
  kfree(dtab);
  return ERR_PTR<bpf_map>(err);
}

void dev_map_free(bpf_map *map) {
  bpf_dtab *dtab = dtab_of(map);
  {
    irq_save_guard guard;  // the list lock
    list_del_rcu(&dtab->list);
  }
  // No program runs on the map and no entry free is pending; then every
  // processor's flush has run.
  synchronize_sched();
  rcu_barrier();
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    unsigned long *bitmap = per_cpu_ptr(dtab->flush_needed, cpu);
    while (!bitmap_empty(bitmap, map->max_entries))
      cond_resched();
  }
  for (u32 i = 0; i < map->max_entries; i++) {
    bpf_dtab_netdev *dev = dtab->netdev_map[i];
    if (!dev)
      continue;
    dev_put(dev->dev);
    kfree(dev);
  }
  free_percpu(dtab->flush_needed);
  bpf_map_area_free(dtab->netdev_map);
  kfree(dtab);
}

void *dev_map_lookup_elem(bpf_map *map, void *key) {
  net_device *dev = __dev_map_lookup_elem(map, *static_cast<u32 *>(key));
  return dev ? &dev->ifindex : nullptr;
}

void dev_map_flush_old(bpf_dtab_netdev *dev) {
  if (!dev->dev->netdev_ops->ndo_xdp_flush)
    return;
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    __clear_bit(dev->bit, per_cpu_ptr(dev->dtab->flush_needed, cpu));
    dev->dev->netdev_ops->ndo_xdp_flush(dev->dev);
  }
}

void __dev_map_entry_free(rcu_head *rcu) {
  bpf_dtab_netdev *dev = container_of(rcu, bpf_dtab_netdev, rcu);
  dev_map_flush_old(dev);
  dev_put(dev->dev);
  kfree(dev);
}

int dev_map_delete_elem(bpf_map *map, void *key) {
  bpf_dtab *dtab = dtab_of(map);
  u32 k = *static_cast<u32 *>(key);
  if (k >= map->max_entries)
    return -EINVAL;
  bpf_dtab_netdev *old_dev = __atomic_exchange_n(&dtab->netdev_map[k], nullptr, __ATOMIC_ACQ_REL);
  if (old_dev)
    call_rcu(&old_dev->rcu, __dev_map_entry_free);
  return 0;
}

int dev_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags) {
  bpf_dtab *dtab = dtab_of(map);
  u32 i = *static_cast<u32 *>(key);
  u32 ifindex = *static_cast<u32 *>(value);
  int err = index_map_update_check(map, i, map_flags);
  if (err)
    return err;
  bpf_dtab_netdev *dev = nullptr;
  if (ifindex) {
    dev = static_cast<bpf_dtab_netdev *>(kmalloc(sizeof(*dev), GFP_ATOMIC | __GFP_NOWARN));
    if (!dev)
      return -ENOMEM;
    dev->dev = dev_get_by_index(current->nsproxy->net_ns, static_cast<int>(ifindex));
    if (!dev->dev) {
      kfree(dev);
      return -EINVAL;
    }
    dev->bit = i;
    dev->dtab = dtab;
  }
  bpf_dtab_netdev *old_dev = __atomic_exchange_n(&dtab->netdev_map[i], dev, __ATOMIC_ACQ_REL);
  if (old_dev)
    call_rcu(&old_dev->rcu, __dev_map_entry_free);
  return 0;
}

// A device going away leaves every device map that holds it.
int dev_map_notification(notifier_block *, unsigned long event, void *ptr) {
  net_device *netdev = netdev_notifier_info_to_dev(ptr);
  if (event != NETDEV_UNREGISTER)
    return NOTIFY_OK;
  rcu_read_guard rcu;
  for (list_head *pos = rcu_dereference(dev_map_list.next); pos != &dev_map_list; pos = rcu_dereference(pos->next)) {
    bpf_dtab *dtab = container_of(pos, bpf_dtab, list);
    for (u32 i = 0; i < dtab->map.max_entries; i++) {
      bpf_dtab_netdev *dev = __atomic_load_n(&dtab->netdev_map[i], __ATOMIC_ACQUIRE);
      if (!dev || dev->dev != netdev)
        continue;
      // Only the call that cleared the slot frees the entry.
      bpf_dtab_netdev *expected = dev;
      if (__atomic_compare_exchange_n(&dtab->netdev_map[i], &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE))
        call_rcu(&dev->rcu, __dev_map_entry_free);
    }
  }
  return NOTIFY_OK;
}

notifier_block dev_map_notifier = {.notifier_call = dev_map_notification};

int dev_map_init() { return register_netdevice_notifier(&dev_map_notifier); }
subsys_initcall(dev_map_init);

}  // namespace

net_device *__dev_map_lookup_elem(bpf_map *map, u32 key) {
  bpf_dtab *dtab = dtab_of(map);
  if (key >= map->max_entries)
    return nullptr;
  bpf_dtab_netdev *dev = __atomic_load_n(&dtab->netdev_map[key], __ATOMIC_ACQUIRE);
  return dev ? dev->dev : nullptr;
}

void __dev_map_insert_ctx(bpf_map *map, u32 key) {
  __set_bit(key, this_cpu_ptr(dtab_of(map)->flush_needed));
}

void __dev_map_flush(bpf_map *map) {
  bpf_dtab *dtab = dtab_of(map);
  unsigned long *bitmap = this_cpu_ptr(dtab->flush_needed);
  for (unsigned long bit = find_next_bit(bitmap, map->max_entries, 0); bit < map->max_entries;
       bit = find_next_bit(bitmap, map->max_entries, bit + 1)) {
    bpf_dtab_netdev *dev = __atomic_load_n(&dtab->netdev_map[bit], __ATOMIC_ACQUIRE);
    if (!dev)
      continue;
    __clear_bit(bit, bitmap);
    net_device *netdev = dev->dev;
    if (netdev->netdev_ops->ndo_xdp_flush)
      netdev->netdev_ops->ndo_xdp_flush(netdev);
  }
}

const bpf_map_ops dev_map_ops = {
    .map_alloc = dev_map_alloc,
    .map_free = dev_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = dev_map_lookup_elem,
    .map_update_elem = dev_map_update_elem,
    .map_delete_elem = dev_map_delete_elem,
};

}  // namespace zavik
