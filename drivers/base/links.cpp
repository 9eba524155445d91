// Device links: a consumer device that depends on a supplier device may only
// be probed while the supplier has a driver, and unbinding the supplier
// unbinds its consumers first. Links also keep consumers after their
// suppliers in the devices list, so the shutdown walk reaches them first.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/srcu.h>

#include "base.h"

namespace zavik {

namespace {

// Serialises every change of links and their states; readers that only walk
// the lists use the sleepable read side, and links are freed after its grace
// period.
DEFINE_MUTEX(device_links_lock);
srcu_struct device_links_srcu;

// True when target is dev, one of its descendants or one of its consumers,
// directly or further down.
int device_is_dependent(device *dev, void *target) {
  if (WARN_ON(dev == target))
    return 1;
  int ret = device_for_each_child(dev, target, device_is_dependent);
  if (ret)
    return ret;
  device_link *link;
  list_for_each_entry(link, &dev->links.consumers, s_node) {
    if (WARN_ON(link->consumer == target))
      return 1;
    ret = device_is_dependent(link->consumer, target);
    if (ret)
      break;
  }
  return ret;
}

// Moves dev, its children and its consumers, recursively, to the end of the
// devices list.
int device_reorder_to_tail(device *dev, void *) {
  if (device_is_registered(dev))
    devices_kset_move_last(dev);
  device_for_each_child(dev, nullptr, device_reorder_to_tail);
  device_link *link;
  list_for_each_entry(link, &dev->links.consumers, s_node) device_reorder_to_tail(link->consumer, nullptr);
  return 0;
}

void device_link_free_srcu(rcu_head *rhead) {
  device_link *link = container_of(rhead, device_link, rcu_head_);
  put_device(link->consumer);
  put_device(link->supplier);
  kfree(link);
}

void __device_link_del(device_link *link) {
  _dev_info(link->consumer, "Dropping the link to %s\n", dev_name(link->supplier));
  __list_del_entry(&link->s_node);  // readers may still step past it
  __list_del_entry(&link->c_node);
  call_srcu(&device_links_srcu, &link->rcu_head_, device_link_free_srcu);
}

bool stateless(const device_link *link) { return link->flags & DL_FLAG_STATELESS; }

void device_links_missing_supplier(device *dev) {
  device_link *link;
  list_for_each_entry(link, &dev->links.suppliers, c_node) if (link->status == DL_STATE_CONSUMER_PROBE)
      link->status = DL_STATE_AVAILABLE;
}

void __device_links_no_driver(device *dev) {
  device_link *link, *ln;
  list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, c_node) {
    if (stateless(link))
      continue;
    if (link->flags & DL_FLAG_AUTOREMOVE)
      __device_link_del(link);
    else if (link->status != DL_STATE_SUPPLIER_UNBIND)
      link->status = DL_STATE_AVAILABLE;
  }
  dev->links.status = DL_DEV_NO_DRIVER;
}

}  // namespace

int device_links_init() { return init_srcu_struct(&device_links_srcu); }

int device_links_read_lock() { return srcu_read_lock(&device_links_srcu); }

void device_links_read_unlock(int idx) { srcu_read_unlock(&device_links_srcu, idx); }

device_link *device_link_add(device *consumer, device *supplier, u32 flags) {
  if (!consumer || !supplier || ((flags & DL_FLAG_STATELESS) && (flags & DL_FLAG_AUTOREMOVE)))
    return nullptr;

  mutex_lock(&device_links_lock);
  device_link *link = nullptr;
  // The supplier must be registered, and must not depend on the consumer.
  if (!supplier->kobj.state_in_sysfs || device_is_dependent(consumer, supplier))
    goto out;

  list_for_each_entry(link, &supplier->links.consumers, s_node) if (link->consumer == consumer) goto out;

  link = static_cast<device_link *>(kzalloc(sizeof(device_link), GFP_KERNEL));
  if (!link)
    goto out;
  get_device(supplier);
  link->supplier = supplier;
  INIT_LIST_HEAD(&link->s_node);
  get_device(consumer);
  link->consumer = consumer;
  INIT_LIST_HEAD(&link->c_node);
  link->flags = flags;
  link->rpm_active = (flags & DL_FLAG_PM_RUNTIME) && (flags & DL_FLAG_RPM_ACTIVE);

  if (flags & DL_FLAG_STATELESS) {
    link->status = DL_STATE_NONE;
  } else {
    switch (supplier->links.status) {
      case DL_DEV_DRIVER_BOUND:
        switch (consumer->links.status) {
          case DL_DEV_PROBING:
            link->status = DL_STATE_CONSUMER_PROBE;
            break;
          case DL_DEV_DRIVER_BOUND:
            link->status = DL_STATE_ACTIVE;
            break;
          default:
            link->status = DL_STATE_AVAILABLE;
            break;
        }
        break;
      case DL_DEV_UNBINDING:
        link->status = DL_STATE_SUPPLIER_UNBIND;
        break;
      default:
        link->status = DL_STATE_DORMANT;
        break;
    }
  }

  device_reorder_to_tail(consumer, nullptr);
  list_add_tail(&link->s_node, &supplier->links.consumers);
  list_add_tail(&link->c_node, &consumer->links.suppliers);
  _dev_info(consumer, "Linked as a consumer to %s\n", dev_name(supplier));
out:
  mutex_unlock(&device_links_lock);
  return link;
}

void device_link_del(device_link *link) {
  mutex_lock(&device_links_lock);
  __device_link_del(link);
  mutex_unlock(&device_links_lock);
}

int device_links_check_suppliers(device *dev) {
  int ret = 0;
  mutex_lock(&device_links_lock);
  device_link *link;
  list_for_each_entry(link, &dev->links.suppliers, c_node) {
    if (stateless(link))
      continue;
    if (link->status != DL_STATE_AVAILABLE) {
      device_links_missing_supplier(dev);
      ret = -EPROBE_DEFER;
      break;
    }
    link->status = DL_STATE_CONSUMER_PROBE;
  }
  dev->links.status = DL_DEV_PROBING;
  mutex_unlock(&device_links_lock);
  return ret;
}

void device_links_driver_bound(device *dev) {
  mutex_lock(&device_links_lock);
  device_link *link;
  list_for_each_entry(link, &dev->links.consumers, s_node) {
    if (stateless(link))
      continue;
    WARN_ON(link->status != DL_STATE_DORMANT);
    link->status = DL_STATE_AVAILABLE;
  }
  list_for_each_entry(link, &dev->links.suppliers, c_node) {
    if (stateless(link))
      continue;
    WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
    link->status = DL_STATE_ACTIVE;
  }
  dev->links.status = DL_DEV_DRIVER_BOUND;
  mutex_unlock(&device_links_lock);
}

void device_links_no_driver(device *dev) {
  mutex_lock(&device_links_lock);
  __device_links_no_driver(dev);
  mutex_unlock(&device_links_lock);
}

void device_links_driver_cleanup(device *dev) {
  mutex_lock(&device_links_lock);
  device_link *link;
  list_for_each_entry(link, &dev->links.consumers, s_node) {
    if (stateless(link))
      continue;
    WARN_ON(link->flags & DL_FLAG_AUTOREMOVE);
    WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
    link->status = DL_STATE_DORMANT;
  }
  __device_links_no_driver(dev);
  mutex_unlock(&device_links_lock);
}

bool device_links_busy(device *dev) {
  bool ret = false;
  mutex_lock(&device_links_lock);
  device_link *link;
  list_for_each_entry(link, &dev->links.consumers, s_node) {
    if (stateless(link))
      continue;
    if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
      ret = true;
      break;
    }
    link->status = DL_STATE_SUPPLIER_UNBIND;
  }
  dev->links.status = DL_DEV_UNBINDING;
  mutex_unlock(&device_links_lock);
  return ret;
}

void device_links_unbind_consumers(device *dev) {
start:
  mutex_lock(&device_links_lock);
  device_link *link;
  list_for_each_entry(link, &dev->links.consumers, s_node) {
    if (stateless(link))
      continue;
    dl_link_state status = link->status;
    if (status == DL_STATE_CONSUMER_PROBE) {
      mutex_unlock(&device_links_lock);
      wait_for_device_probe();
      goto start;
    }
    link->status = DL_STATE_SUPPLIER_UNBIND;
    if (status == DL_STATE_ACTIVE) {
      device *consumer = link->consumer;
      get_device(consumer);
      mutex_unlock(&device_links_lock);
      device_release_driver_internal(consumer, nullptr, consumer->parent);
      put_device(consumer);
      goto start;
    }
  }
  mutex_unlock(&device_links_lock);
}

void device_links_purge(device *dev) {
  mutex_lock(&device_links_lock);
  device_link *link, *ln;
  list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, c_node) {
    WARN_ON(link->status == DL_STATE_ACTIVE);
    __device_link_del(link);
  }
  list_for_each_entry_safe_reverse(link, ln, &dev->links.consumers, s_node) {
    WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
    __device_link_del(link);
  }
  mutex_unlock(&device_links_lock);
}

}  // namespace zavik
