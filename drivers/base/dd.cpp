// Binding drivers to devices: matching, the probe sequence, marking a device
// bound, unbinding, the driver-side attach and detach walks, and deferred
// probing (a pending and an active list retried from the system workqueue
// whenever some other device binds).
#include <zavik/async.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/sysfs.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>

#include "base.h"

namespace zavik {

// Attaching runs either over the drivers of the bus for one device or over the devices of the bus
// for one driver; both walks match first and end in really_probe, which runs the probe callback
// under the device lock. Success goes through driver_bound, while failure undoes the partial setup
// and lets the walk go on. A probe that returns -EPROBE_DEFER parks its device on the pending
// list, and once retries are enabled each bind moves that list to the active one for the worker.
// deferred_probe_mutex guards both lists, and probe_count lets waiters see probes in flight.
static DEFINE_MUTEX(deferred_probe_mutex);
// A device is on at most one of the two lists, because both use the same deferred_probe link.
static LIST_HEAD(deferred_probe_pending_list);
static LIST_HEAD(deferred_probe_active_list);
static atomic_t deferred_trigger_count;
static bool driver_deferred_probe_enable;
static bool initcalls_done;
static bool defer_all_probes;
static atomic_t probe_count;
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

static void deferred_probe_work_func(work_struct *);
static work_struct deferred_probe_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(deferred_probe_work.entry), deferred_probe_work_func};

// Empties the active list one device at a time. A device that defers again goes to the pending
// list, so it comes back only through another trigger.
static void deferred_probe_work_func(work_struct *) {
  mutex_lock(&deferred_probe_mutex);
  while (!list_empty(&deferred_probe_active_list)) {
    device_private *priv = list_first_entry(&deferred_probe_active_list, device_private, deferred_probe);
    // The reference is taken before the mutex is dropped, because the device must outlive its
    // probe once it is off the list.
    device *dev = get_device(priv->device_);
    list_del_init(&priv->deferred_probe);
    // A probe that defers or binds takes this mutex again, so holding it across the call would
    // deadlock.
    mutex_unlock(&deferred_probe_mutex);
    bus_probe_device(dev);
    mutex_lock(&deferred_probe_mutex);
    put_device(dev);
  }
  mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_add(device *dev) {
  mutex_lock(&deferred_probe_mutex);
  // A non-empty link means the device is already on one of the lists, so repeated deferrals queue
  // it once.
  if (list_empty(&dev->p->deferred_probe))
    list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
  mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_del(device *dev) {
  if (!dev->p)
    return;
  mutex_lock(&deferred_probe_mutex);
  if (!list_empty(&dev->p->deferred_probe))
    list_del_init(&dev->p->deferred_probe);
  mutex_unlock(&deferred_probe_mutex);
}

// Moves every pending device to the active list and queues a retry; the
// counter lets a probe that deferred see that a bind happened meanwhile.
void driver_deferred_probe_trigger() {
  // Until deferred_probe_initcall enables retries, deferred devices just collect on the pending
  // list.
  if (!driver_deferred_probe_enable)
    return;
  mutex_lock(&deferred_probe_mutex);
  atomic_inc(&deferred_trigger_count);
  list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
  mutex_unlock(&deferred_probe_mutex);
  schedule_work(&deferred_probe_work);
}

void device_block_probing() {
  // The flag goes up before the wait, so that probes starting later are parked by really_probe
  // instead of prolonging it.
  defer_all_probes = true;
  wait_for_device_probe();
}

void device_unblock_probing() {
  defer_all_probes = false;
  driver_deferred_probe_trigger();
}

int deferred_probe_initcall() {
  driver_deferred_probe_enable = true;
  driver_deferred_probe_trigger();
  flush_work(&deferred_probe_work);
  initcalls_done = true;
  return 0;
}

// Bound means linked on the driver's klist, not merely having dev->driver set: really_probe sets
// that pointer while the outcome is still open.
bool device_is_bound(device *dev) { return dev->p && klist_node_attached(&dev->p->knode_driver); }

static void driver_bound(device *dev) {
  if (device_is_bound(dev)) {
    printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
    return;
  }
  klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
  device_links_driver_bound(dev);
  // An earlier deferral may have left the device queued. It has to leave the lists before the
  // trigger below, or the worker would pick it up although it is bound.
  driver_deferred_probe_del(dev);
  // A bind may be what a deferred device was waiting for.
  driver_deferred_probe_trigger();
  if (dev->bus)
    blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
  kobject_uevent(&dev->kobj, KOBJ_BIND);
}

// Links driver and device in both directions. If the second link fails the first is removed, so a
// failure leaves neither behind.
static int driver_sysfs_add(device *dev) {
  if (dev->bus)
    blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);
  int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
  if (ret)
    return ret;
  ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
  if (ret)
    sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
  return ret;
}

static void driver_sysfs_remove(device *dev) {
  device_driver *drv = dev->driver;
  if (drv) {
    sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
    sysfs_remove_link(&dev->kobj, "driver");
  }
}

// Binds to the driver already stored in dev->driver without running a probe callback. On failure
// the pointer stays set, and clearing it is left to the caller, as __device_attach does.
int device_bind_driver(device *dev) {
  int ret = driver_sysfs_add(dev);
  if (!ret)
    driver_bound(dev);
  else if (dev->bus)
    blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
  return ret;
}

// Returns 1 when bound and 0 when this driver failed and another may be tried. A negative value
// means the attempt stopped early: probing is blocked, a supplier check failed, or managed
// resources were left over.
static int really_probe(device *dev, device_driver *drv) {
  int ret = -EPROBE_DEFER;
  // Sampled before the callback so that a bind during it can be noticed. Say the count is 5 here,
  // another device binds and makes it 6, and then this probe defers: that trigger came before this
  // device was pending, so 5 != 6 causes one more.
  int local_trigger_count = atomic_read(&deferred_trigger_count);

  if (defer_all_probes) {
    // Probing is blocked (system shutdown): try again once it is unblocked.
    driver_deferred_probe_add(dev);
    return ret;
  }
  // A missing supplier defers the probe; the device is not queued for it.
  ret = device_links_check_suppliers(dev);
  if (ret)
    return ret;
  atomic_inc(&probe_count);
  // Leftover records would be released together with the driver's own on failure, so the probe is
  // refused before any setup and skips the probe_failed path.
  if (!list_empty(&dev->devres_head)) {
    dev_crit(dev, "Resources present before probing\n");
    ret = -EBUSY;
    goto done;
  }

  dev->driver = drv;
  if (driver_sysfs_add(dev)) {
    printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
    ret = -ENODEV;
    goto probe_failed;
  }
  // A bus callback takes the place of the driver's own. With neither present, the match alone is
  // enough to bind.
  if (dev->bus->probe)
    ret = dev->bus->probe(dev);
  else if (drv->probe)
    ret = drv->probe(dev);
  else
    ret = 0;
  if (ret) {
    driver_sysfs_remove(dev);
    goto probe_failed;
  }
  driver_bound(dev);
  ret = 1;
  goto done;

probe_failed:
  if (dev->bus)
    blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DRIVER_NOT_BOUND, dev);
  device_links_no_driver(dev);
  // Releases what the failed callback acquired through devres, so that the next driver starts with
  // an empty list.
  devres_release_all(dev);
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  switch (ret) {
    case -EPROBE_DEFER:
      driver_deferred_probe_add(dev);
      // A bind during this probe already triggered: trigger again so the
      // device is not left waiting for a bind that has happened.
      if (local_trigger_count != atomic_read(&deferred_trigger_count))
        driver_deferred_probe_trigger();
      break;
    case -ENODEV:
    case -ENXIO:
      break;
    default:
      printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
  }
  // The next driver may be tried.
  ret = 0;
done:
  // The count drops before the wake-up, because woken waiters test it for zero again.
  atomic_dec(&probe_count);
  wake_up_all(&probe_waitqueue);
  return ret;
}

int driver_probe_done() { return atomic_read(&probe_count) ? -EBUSY : 0; }

void wait_for_device_probe() {
  flush_work(&deferred_probe_work);
  wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
  async_synchronize_full();
}

int driver_probe_device(device_driver *drv, device *dev) {
  if (!device_is_registered(dev))
    return -ENODEV;
  return really_probe(dev, drv);
}

// No module asks for asynchronous probing: drivers are built in.
bool driver_allows_async_probing(const device_driver *drv) {
  return drv->probe_type_ == PROBE_PREFER_ASYNCHRONOUS;
}

namespace {

struct device_attach_data {
  device *dev;
  // An initial probe makes two passes: drivers that must probe synchronously
  // now, those that allow it asynchronously later.
  bool check_async;
  bool want_async;
  bool have_async;  // the walk met a driver that allows it
};

}  // namespace

// Runs for each driver on the bus until it returns non-zero. So 0 stands for no match, the wrong
// pass or a failed probe, and the 1 of a successful probe ends the search.
static int __device_attach_driver(device_driver *drv, void *_data) {
  auto *data = static_cast<device_attach_data *>(_data);
  device *dev = data->dev;
  if (dev->driver)
    return -EBUSY;
  int ret = driver_match_device(drv, dev);
  if (ret == 0)
    return 0;
  if (ret == -EPROBE_DEFER) {
    driver_deferred_probe_add(dev);
  } else if (ret < 0) {
    return ret;
  }
  bool async_allowed = driver_allows_async_probing(drv);
  if (async_allowed)
    data->have_async = true;
  // With check_async false every matching driver is tried. In an initial probe the first pass has
  // want_async false and skips the drivers that allow asynchronous probing; the helper's pass has
  // it true and skips the others.
  if (data->check_async && async_allowed != data->want_async)
    return 0;
  return driver_probe_device(drv, dev);
}

static void __device_attach_async_helper(void *_dev, async_cookie) {
  auto *dev = static_cast<device *>(_dev);
  device_attach_data data = {dev, true, true, false};
  device_lock(dev);
  bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
  device_unlock(dev);
  // Drops the reference that __device_attach took before scheduling this helper.
  put_device(dev);
}

static int __device_attach(device *dev, bool allow_async) {
  int ret;
  device_lock(dev);
  // A driver preset in dev->driver is bound directly, with no walk over the bus. If that fails the
  // pointer is cleared and 0 reported.
  if (dev->driver) {
    if (device_is_bound(dev)) {
      ret = 1;
    } else {
      ret = device_bind_driver(dev);
      if (ret == 0) {
        ret = 1;
      } else {
        dev->driver = nullptr;
        ret = 0;
      }
    }
  } else {
    device_attach_data data = {dev, allow_async, false, false};
    ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
    if (!ret && allow_async && data.have_async) {
      // The drivers that allow it get their turn in the background.
      get_device(dev);
      async_schedule(__device_attach_async_helper, dev);
    }
  }
  device_unlock(dev);
  return ret;
}

int device_attach(device *dev) { return __device_attach(dev, false); }

void device_initial_probe(device *dev) { __device_attach(dev, true); }

// The probe result is dropped on purpose of the walk: returning 0 lets the driver be offered the
// remaining devices after one fails. Only a negative match result stops it.
static int __driver_attach(device *dev, void *data) {
  device_driver *drv = static_cast<device_driver *>(data);
  int ret = driver_match_device(drv, dev);
  if (ret == 0)
    return 0;
  if (ret == -EPROBE_DEFER) {
    driver_deferred_probe_add(dev);
  } else if (ret < 0) {
    return ret;
  }
  // The parent is locked before the device, the same order as in device_release_driver_internal;
  // opposite orders could deadlock.
  if (dev->parent)
    device_lock(dev->parent);
  device_lock(dev);
  // Matching ran without the lock, so only here is it settled that the device is still unbound.
  if (!dev->driver)
    driver_probe_device(drv, dev);
  device_unlock(dev);
  if (dev->parent)
    device_unlock(dev->parent);
  return 0;
}

int driver_attach(device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

// A null drv releases whichever driver is bound. Otherwise a device that now belongs to another
// driver is left alone.
void device_release_driver_internal(device *dev, device_driver *drv, device *parent) {
  if (parent)
    device_lock(parent);
  device_lock(dev);
  device_driver *cur = dev->driver;
  if (cur && (!drv || drv == cur)) {
    // Consumers bound through device links go first.
    while (device_links_busy(dev)) {
      // Both locks are dropped while the consumers unbind, so the binding is compared with cur
      // again before anything is torn down.
      device_unlock(dev);
      if (parent)
        device_unlock(parent);
      device_links_unbind_consumers(dev);
      if (parent)
        device_lock(parent);
      device_lock(dev);
      // Another release may have finished meanwhile.
      if (dev->driver != cur) {
        device_unlock(dev);
        if (parent)
          device_unlock(parent);
        return;
      }
    }
    driver_sysfs_remove(dev);
    if (dev->bus)
      blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);
    if (dev->bus && dev->bus->remove)
      dev->bus->remove(dev);
    else if (cur->remove)
      cur->remove(dev);
    device_links_driver_cleanup(dev);
    // Managed resources go after the remove callback, which may still be using them.
    devres_release_all(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (klist_node_attached(&dev->p->knode_driver))
      klist_remove(&dev->p->knode_driver);
    if (dev->bus)
      blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
    kobject_uevent(&dev->kobj, KOBJ_UNBIND);
  }
  device_unlock(dev);
  if (parent)
    device_unlock(parent);
}

void device_release_driver(device *dev) { device_release_driver_internal(dev, nullptr, nullptr); }

// Takes the last device each round, so devices are unbound in the reverse of their binding order.
// The loop ends because each release takes its device off the klist.
void driver_detach(device_driver *drv) {
  if (driver_allows_async_probing(drv))
    async_synchronize_full();
  for (;;) {
    unsigned long flags;
    spin_lock_irqsave(&drv->p->klist_devices.k_lock, flags);
    if (list_empty(&drv->p->klist_devices.k_list)) {
      spin_unlock_irqrestore(&drv->p->klist_devices.k_lock, flags);
      break;
    }
    klist_node *n = list_last_entry(&drv->p->klist_devices.k_list, klist_node, n_node);
    // The reference is taken under the klist lock, since the release runs without that spinlock
    // and the device has to outlive it.
    device *dev = get_device(dev_of_driver_node(n));
    spin_unlock_irqrestore(&drv->p->klist_devices.k_lock, flags);
    device_release_driver_internal(dev, drv, dev->parent);
    put_device(dev);
  }
}

}  // namespace zavik
