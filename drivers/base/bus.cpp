// Buses and drivers: bus registration with its /sys/bus directory and sets,
// the system subsystems, iteration and lookup over a bus's devices and
// drivers, subsystem interfaces, a device's bus membership and driver
// registration.
#include <zavik/async.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include "base.h"

namespace zavik {

// Registers buses and drivers, keeps each bus's devices and drivers on klists, and turns writes to
// the control files into probing and unbinding. bus_register builds the private part behind
// bus->p, and the other calls work through it, so a bus must be registered before drivers or
// devices join. Devices, drivers and interfaces take a bus reference with bus_get when they join
// and give it back when they leave; the last reference frees the private part in bus_release. A
// new driver goes from driver_register through bus_add_driver to driver_attach, a new device
// through bus_add_device and then bus_probe_device.
static kset *bus_kset;
// Parent directory for the root devices made by subsys_system_register; buses_init creates it
// under devices_kset.
kset *system_kset;

// ---- Attribute files of buses and drivers --------------------------------------


static ssize_t bus_attr_show(kobject *kobj, attribute *attr, char *buf) {
  // The generic attribute is embedded in a bus_attribute, so container_of recovers the typed
  // callbacks. An attribute without a show reads as empty (0 bytes), whereas drv_attr_show answers
  // -EIO.
  auto *ba = container_of(attr, bus_attribute, attr);
  return ba->show ? ba->show(to_subsys_private(kobj)->bus, buf) : 0;
}

static ssize_t bus_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *ba = container_of(attr, bus_attribute, attr);
  return ba->store ? ba->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}

static const sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store};

// Runs when the last reference to the bus's set goes. The bus pointer is stored inside priv, so it
// has to be read before priv is freed; clearing bus->p afterwards is what makes bus_get and the
// iterators see the bus as unregistered.
static void bus_release(kobject *kobj) {
  subsys_private *priv = to_subsys_private(kobj);
  bus_type *bus = priv->bus;
  kfree(priv);
  bus->p = nullptr;
}

static const kobj_type bus_ktype = {bus_release, &bus_sysfs_ops, nullptr, nullptr, nullptr};

// Only the buses themselves announce through the "bus" set.
static int bus_uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &bus_ktype; }
static const kset_uevent_ops bus_uevent_ops = {bus_uevent_filter, nullptr, nullptr};

static ssize_t drv_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *da = container_of(attr, driver_attribute, attr);
  return da->show ? da->show(to_driver(kobj)->driver, buf) : -EIO;
}

static ssize_t drv_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *da = container_of(attr, driver_attribute, attr);
  return da->store ? da->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

static const sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store};

static void driver_release(kobject *kobj) { kfree(to_driver(kobj)); }

static const kobj_type driver_ktype = {driver_release, &driver_sysfs_ops, nullptr, nullptr, nullptr};

// Takes a reference on the bus's set, which keeps bus->p allocated. Gives null for a null bus or
// one whose private part is absent, so callers use the result as the test for a registered bus.
static bus_type *bus_get(bus_type *bus) {
  if (bus && bus->p && kset_get(&bus->p->subsys))
    return bus;
  return nullptr;
}

// This may drop the last reference, in which case bus_release has freed bus->p by the time it
// returns; a caller must not touch the private part afterwards unless something else holds it.
static void bus_put(bus_type *bus) {
  if (bus && bus->p)
    kset_put(&bus->p->subsys);
}

// The control files: "drivers_autoprobe" and "drivers_probe" of the bus,
// "bind" and "unbind" of each driver.
static ssize_t drivers_autoprobe_show(bus_type *bus, char *buf) {
  return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

static ssize_t drivers_autoprobe_store(bus_type *bus, const char *buf, size_t count) {
  // Only the first character counts: "0\n" turns autoprobe off, while "1\n" or any text starting
  // with another character turns it on. Devices and drivers already registered are not probed by
  // the change; bus_add_driver and bus_probe_device read the flag when something new arrives.
  bus->p->drivers_autoprobe = buf[0] != '0';
  return static_cast<ssize_t>(count);
}

static ssize_t drivers_probe_store(bus_type *bus, const char *buf, size_t count) {
  device *dev = bus_find_device_by_name(bus, nullptr, buf);
  if (!dev)
    return -ENODEV;
  ssize_t err = static_cast<ssize_t>(count);
  // A device that already has a driver counts as success, and so does an attach that returns 0;
  // only a negative result turns into -EINVAL. The lookup took a reference on the device, which is
  // dropped below on either path.
  if (!dev->driver && device_attach(dev) < 0)
    err = -EINVAL;
  put_device(dev);
  return err;
}

static const bus_attribute bus_attr_drivers_autoprobe = {
    {"drivers_autoprobe", 0644}, drivers_autoprobe_show, drivers_autoprobe_store};
static const bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

static ssize_t unbind_store(device_driver *drv, const char *buf, size_t count) {
  device *dev = bus_find_device_by_name(drv->bus, nullptr, buf);
  ssize_t err = -ENODEV;
  // The device must be bound to this very driver. A name that is found but is unbound, or bound to
  // another driver, gives -ENODEV just as an unknown name does.
  if (dev && dev->driver == drv) {
    device_release_driver_internal(dev, drv, dev->parent);
    err = static_cast<ssize_t>(count);
  }
  put_device(dev);
  return err;
}

static ssize_t bind_store(device_driver *drv, const char *buf, size_t count) {
  device *dev = bus_find_device_by_name(drv->bus, nullptr, buf);
  ssize_t err = -ENODEV;
  // Binding by hand still needs an unbound device that the bus's match accepts, so this file
  // cannot force a driver onto a device the bus rejects.
  if (dev && !dev->driver && driver_match_device(drv, dev)) {
    // The parent is locked before the device and unlocked after it. Keep that order: taking the
    // two locks the other way round elsewhere could deadlock.
    if (dev->parent)
      device_lock(dev->parent);
    device_lock(dev);
    err = driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent)
      device_unlock(dev->parent);
    // driver_probe_device's result is turned into what a write must return. With a 5-byte write, 1
    // becomes 5 (all consumed), 0 becomes -ENODEV, and a negative error passes through unchanged.
    if (err > 0)
      err = static_cast<ssize_t>(count);
    else if (err == 0)
      err = -ENODEV;
  }
  put_device(dev);
  return err;
}

// Writing "uevent" makes a synthetic event for the bus or the driver.
static ssize_t bus_uevent_store(bus_type *bus, const char *buf, size_t count) {
  int rc = kobject_synth_uevent(&bus->p->subsys.kobj, buf, count);
  // A store has to report the bytes it consumed, so success (0) is turned into count; returning 0
  // would tell the writer that nothing was taken.
  return rc ? rc : static_cast<ssize_t>(count);
}
static const bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};

static ssize_t driver_uevent_store(device_driver *drv, const char *buf, size_t count) {
  int rc = kobject_synth_uevent(&drv->p->kobj, buf, count);
  return rc ? rc : static_cast<ssize_t>(count);
}
static const driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};

static const driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};
static const driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};

// ---- Iteration ------------------------------------------------------------------------

static device *next_device(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? dev_of_bus_node(n) : nullptr;
}

// ---- Files, lookups by id, typed iteration and sorting ------------------------------------

int bus_create_file(bus_type *bus, const bus_attribute *attr) {
  // The reference held across the sysfs call keeps bus->p from being freed while its kobject is in
  // use.
  if (!bus_get(bus))
    return -EINVAL;
  int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
  bus_put(bus);
  return error;
}

void bus_remove_file(bus_type *bus, const bus_attribute *attr) {
  if (bus_get(bus)) {
    sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
    bus_put(bus);
  }
}

int driver_create_file(device_driver *drv, const driver_attribute *attr) {
  if (!drv)
    return -EINVAL;
  return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(device_driver *drv, const driver_attribute *attr) {
  if (drv)
    sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

// Returns the device with a reference that the caller must drop. The hint only speeds up walks in
// id order: the single device after it is tried first, so with a hint of id 4 a search for 5 can
// end at once. If that neighbour does not fit, the whole list is searched from the start, so a
// poor hint costs time but does not change whether a device is found.
device *subsys_find_device_by_id(bus_type *subsys, unsigned int id, device *hint) {
  if (!subsys)
    return nullptr;
  klist_iter i;
  device *dev;
  if (hint) {
    klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
    dev = next_device(&i);
    if (dev && dev->id == id && get_device(dev)) {
      klist_iter_exit(&i);
      return dev;
    }
    klist_iter_exit(&i);
  }
  klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
  while ((dev = next_device(&i))) {
    if (dev->id == id && get_device(dev)) {
      klist_iter_exit(&i);
      return dev;
    }
  }
  klist_iter_exit(&i);
  return nullptr;
}

// The walk begins after start, not at it; a null start begins at the head. A null type lets
// subsys_dev_iter_next return devices of every type.
void subsys_dev_iter_init(subsys_dev_iter *iter, bus_type *subsys, device *start, const device_type *type) {
  klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start ? &start->p->knode_bus : nullptr);
  iter->type = type;
}

// Skips devices of other types until one fits or the list ends. The returned device is held only
// by the iterator's place in the list, so a caller that needs it beyond the next step or
// subsys_dev_iter_exit must take its own reference.
device *subsys_dev_iter_next(subsys_dev_iter *iter) {
  for (;;) {
    klist_node *knode = klist_next(&iter->ki);
    if (!knode)
      return nullptr;
    device *dev = dev_of_bus_node(knode);
    if (!iter->type || iter->type == dev->type)
      return dev;
  }
}

void subsys_dev_iter_exit(subsys_dev_iter *iter) { klist_iter_exit(&iter->ki); }

// Insertion: a goes before the first placed device it does not exceed.
static void device_insertion_sort_klist(device *a, list_head *list, int (*compare)(const device *, const device *)) {
  klist_node *n;
  list_for_each_entry(n, list, n_node) {
    device *b = dev_of_bus_node(n);
    // With keys 3, 1, 2 arriving in turn the list becomes 3, then 1 3, then 1 2 3, because 2
    // exceeds 1 but not 3. On a tie the newcomer goes in front of the device already placed.
    if (compare(a, b) <= 0) {
      list_move_tail(&a->p->knode_bus.n_node, &b->p->knode_bus.n_node);
      return;
    }
  }
  list_move_tail(&a->p->knode_bus.n_node, list);
}

// Reorders the bus's klist in place by moving its raw list nodes, which bypasses the klist calls
// and so must happen under the klist's own lock. Interrupts are off and a spinlock is held
// throughout, so compare must not sleep.
void bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b)) {
  LIST_HEAD(sorted_devices);
  klist *device_klist = &bus->p->klist_devices;
  unsigned long flags;
  spin_lock_irqsave(&device_klist->k_lock, flags);
  klist_node *n, *tmp;
  // Each step moves n onto the sorted list, so the next node has to be remembered beforehand; that
  // is why the _safe form is used. Once the loop ends the klist is empty and the splice puts
  // everything back in order.
  list_for_each_entry_safe(n, tmp, &device_klist->k_list, n_node) device_insertion_sort_klist(dev_of_bus_node(n),
                                                                                              &sorted_devices, compare);
  list_splice(&sorted_devices, &device_klist->k_list);
  spin_unlock_irqrestore(&device_klist->k_lock, flags);
}

// Calls fn for each device after start and stops at the first nonzero result, which it returns; an
// empty list gives 0. The iterator pins the current device while fn runs, but fn must take a
// reference if it wants to keep it.
int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data)) {
  if (!bus || !bus->p)
    return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  device *dev;
  int error = 0;
  while (!error && (dev = next_device(&i)))
    error = fn(dev, data);
  klist_iter_exit(&i);
  return error;
}

// Returns the first match with a reference that the caller must drop with put_device. The
// reference is taken before the iterator lets go of the node, so the device cannot vanish in
// between. When nothing matches, the loop ends with dev null and that is returned.
device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data)) {
  if (!bus || !bus->p)
    return nullptr;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  device *dev;
  while ((dev = next_device(&i)))
    if (match(dev, data) && get_device(dev))
      break;
  klist_iter_exit(&i);
  return dev;
}

// sysfs_streq ignores one trailing newline, so a name written with echo, such as "dev3\n", still
// finds the device "dev3".
static int match_name(device *dev, void *data) { return sysfs_streq(dev_name(dev), static_cast<const char *>(data)); }

device *bus_find_device_by_name(bus_type *bus, device *start, const char *name) {
  return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

static device_driver *next_driver(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? container_of(n, driver_private, knode_bus)->driver : nullptr;
}

// The same walk over the bus's drivers. This klist has no get and put hooks, so the iterator holds
// the list node rather than a driver reference; bus_remove_driver relies on klist_remove to wait
// for such a walk to move on.
int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *drv, void *data)) {
  if (!bus || !bus->p)
    return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
  device_driver *drv;
  int error = 0;
  while (!error && (drv = next_driver(&i)))
    error = fn(drv, data);
  klist_iter_exit(&i);
  return error;
}

// Tries to bind one unbound device, with its parent locked around the attempt. A positive result
// from device_attach is turned into 0, since bus_for_each_dev would otherwise stop at the first
// device that bound; only errors end a rescan early.
static int rescan_one(device *dev, void *) {
  if (dev->driver)
    return 0;
  if (dev->parent)
    device_lock(dev->parent);
  int ret = device_attach(dev);
  if (dev->parent)
    device_unlock(dev->parent);
  return ret < 0 ? ret : 0;
}

int bus_rescan_devices(bus_type *bus) { return bus_for_each_dev(bus, nullptr, nullptr, rescan_one); }

// The old driver has to be released first, because rescan_one returns 0 without probing when
// dev->driver is still set.
int device_reprobe(device *dev) {
  if (dev->driver)
    device_release_driver_internal(dev, nullptr, dev->parent);
  return rescan_one(dev, nullptr);
}

kset *bus_get_kset(bus_type *bus) { return &bus->p->subsys; }
klist *bus_get_device_klist(bus_type *bus) { return &bus->p->klist_devices; }

int bus_register_notifier(bus_type *bus, notifier_block *nb) {
  return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(bus_type *bus, notifier_block *nb) {
  return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

// ---- Subsystem interfaces ----------------------------------------------------------------

int subsys_interface_register(subsys_interface *sif) {
  if (!sif || !sif->subsys)
    return -ENODEV;
  bus_type *subsys = bus_get(sif->subsys);
  if (!subsys)
    return -EINVAL;
  // The mutex covers both the listing and the calls to add_dev, so interfaces are not added,
  // removed or called for device arrivals and removals on this bus at the same time. add_dev
  // therefore must not register or unregister an interface on the same bus, or it would deadlock.
  mutex_lock(&subsys->p->mutex_);
  list_add_tail(&sif->node, &subsys->p->interfaces);
  if (sif->add_dev) {
    klist_iter i;
    klist_iter_init(&subsys->p->klist_devices, &i);
    device *dev;
    while ((dev = next_device(&i)))
      sif->add_dev(dev, sif);
    klist_iter_exit(&i);
  }
  mutex_unlock(&subsys->p->mutex_);
  // The reference from bus_get is kept on purpose: it belongs to the interface until
  // subsys_interface_unregister drops it.
  return 0;
}

void subsys_interface_unregister(subsys_interface *sif) {
  if (!sif || !sif->subsys)
    return;
  bus_type *subsys = sif->subsys;
  mutex_lock(&subsys->p->mutex_);
  // Off the list first, then remove_dev is called for each device still on the bus, all under the
  // mutex, so bus_probe_device cannot hand the interface a new device meanwhile.
  list_del_init(&sif->node);
  if (sif->remove_dev) {
    klist_iter i;
    klist_iter_init(&subsys->p->klist_devices, &i);
    device *dev;
    while ((dev = next_device(&i)))
      sif->remove_dev(dev, sif);
    klist_iter_exit(&i);
  }
  mutex_unlock(&subsys->p->mutex_);
  bus_put(subsys);
}

// ---- Devices on a bus ------------------------------------------------------------------------

int bus_add_device(device *dev) {
  // A device with no bus, or with one that is not registered, is not an error and simply gets no
  // bus membership. Otherwise the reference taken here stays with the device until
  // bus_remove_device.
  bus_type *bus = bus_get(dev->bus);
  if (!bus)
    return 0;
  int error = device_add_groups(dev, bus->dev_groups);
  if (error)
    goto out_put;
  error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
  if (error)
    goto out_groups;
  error = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
  if (error)
    goto out_subsys;
  // Joining the klist comes last, once the groups and both links exist, so walks over the bus meet
  // only devices that are fully set up here. It has no failure to undo, and the labels below undo
  // the earlier steps in reverse.
  klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
  return 0;
out_subsys:
  sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
  device_remove_groups(dev, bus->dev_groups);
out_put:
  bus_put(dev->bus);
  return error;
}

void bus_probe_device(device *dev) {
  bus_type *bus = dev->bus;
  if (!bus)
    return;
  // Drivers get their chance before the interfaces are told. With autoprobe off, the device stays
  // unbound until something such as a write to "drivers_probe" asks for it, but the interfaces
  // still hear of it.
  if (bus->p->drivers_autoprobe)
    device_initial_probe(dev);
  mutex_lock(&bus->p->mutex_);
  subsys_interface *sif;
  list_for_each_entry(sif, &bus->p->interfaces, node) if (sif->add_dev) sif->add_dev(dev, sif);
  mutex_unlock(&bus->p->mutex_);
}

void bus_remove_device(device *dev) {
  bus_type *bus = dev->bus;
  if (!bus)
    return;
  // Interfaces are told first, while the device still has its links, its groups and its driver.
  mutex_lock(&bus->p->mutex_);
  subsys_interface *sif;
  list_for_each_entry(sif, &bus->p->interfaces, node) if (sif->remove_dev) sif->remove_dev(dev, sif);
  mutex_unlock(&bus->p->mutex_);
  sysfs_remove_link(&dev->kobj, "subsystem");
  sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
  device_remove_groups(dev, dev->bus->dev_groups);
  // The device leaves the list before its driver is released, so later walks over the bus do not
  // meet it and try to bind it again. klist_del does not wait for walks already standing on the
  // node.
  if (klist_node_attached(&dev->p->knode_bus))
    klist_del(&dev->p->knode_bus);
  device_release_driver(dev);
  bus_put(dev->bus);
}

// ---- Drivers on a bus --------------------------------------------------------------------------

int driver_add_groups(device_driver *drv, const attribute_group **groups) {
  return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(device_driver *drv, const attribute_group **groups) {
  sysfs_remove_groups(&drv->p->kobj, groups);
}

static int add_bind_files(device_driver *drv) {
  int ret = sysfs_create_file(&drv->p->kobj, &driver_attr_unbind.attr);
  if (ret == 0) {
    // The two files come as a pair: if "bind" cannot be made, "unbind" is taken away again.
    ret = sysfs_create_file(&drv->p->kobj, &driver_attr_bind.attr);
    if (ret)
      sysfs_remove_file(&drv->p->kobj, &driver_attr_unbind.attr);
  }
  return ret;
}

static void remove_bind_files(device_driver *drv) {
  sysfs_remove_file(&drv->p->kobj, &driver_attr_bind.attr);
  sysfs_remove_file(&drv->p->kobj, &driver_attr_unbind.attr);
}

static void driver_attach_async(void *_drv, async_cookie) { (void)driver_attach(static_cast<device_driver *>(_drv)); }

// Allocates the driver's private part, publishes it under the bus's "drivers" directory, lists it
// and attaches it to devices. A failure up to and including a synchronous attach undoes the
// registration; failures to create attribute files later are only logged, and the driver stays
// registered.
int bus_add_driver(device_driver *drv) {
  bus_type *bus = bus_get(drv->bus);
  if (!bus)
    return -EINVAL;
  auto *priv = static_cast<driver_private *>(kzalloc(sizeof(driver_private), GFP_KERNEL));
  int error;
  if (!priv) {
    error = -ENOMEM;
    goto out_put_bus;
  }
  klist_init(&priv->klist_devices, nullptr, nullptr);
  priv->driver = drv;
  drv->p = priv;
  // With the set given and no parent passed, the kobject lands in the bus's "drivers" directory.
  priv->kobj.kset = bus->p->drivers_kset;
  error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
  if (error)
    goto out_unregister;
  // The driver is listed before it is attached, so a walk over the bus's drivers already sees it
  // while existing devices are being tried.
  klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
  if (bus->p->drivers_autoprobe) {
    if (driver_allows_async_probing(drv)) {
      // The asynchronous attach runs apart from registration and its result is dropped, so an
      // error there does not unregister the driver; a synchronous one below does.
      async_schedule(driver_attach_async, drv);
    } else {
      error = driver_attach(drv);
      if (error) {
        klist_del(&priv->knode_bus);
        goto out_unregister;
      }
    }
  }
  module_add_driver(drv->owner, drv);
  if (sysfs_create_file(&priv->kobj, &driver_attr_uevent.attr))
    printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
  if (driver_add_groups(drv, bus->drv_groups))
    printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", "bus_add_driver", drv->name);
  if (!drv->suppress_bind_attrs && add_bind_files(drv))
    printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
  return 0;

out_unregister:
  // Once kobject_init_and_add has run, even if it failed, priv belongs to its kobject and is freed
  // by driver_release through this put, not by kfree. The failed allocation jumps past it, having
  // no kobject to put.
  kobject_put(&priv->kobj);
  drv->p = nullptr;
out_put_bus:
  bus_put(bus);
  return error;
}

// Takes the driver apart: control files go first so that no new bind or unbind can start, then its
// place on the bus, its devices, its module links and finally its private part and bus reference.
void bus_remove_driver(device_driver *drv) {
  if (!drv->bus)
    return;
  if (!drv->suppress_bind_attrs)
    remove_bind_files(drv);
  driver_remove_groups(drv, drv->bus->drv_groups);
  sysfs_remove_file(&drv->p->kobj, &driver_attr_uevent.attr);
  // klist_remove, unlike klist_del, waits until no iterator stands on the node. The node is inside
  // the private part that is put below, so a walk must have left it first.
  klist_remove(&drv->p->knode_bus);
  driver_detach(drv);
  module_remove_driver(drv);
  kobject_put(&drv->p->kobj);
  drv->p = nullptr;
  bus_put(drv->bus);
}

device_driver *driver_find(const char *name, bus_type *bus) {
  if (!bus || !bus->p)
    return nullptr;
  kobject *k = kset_find_obj(bus->p->drivers_kset, name);
  if (!k)
    return nullptr;
  // The caller keeps no reference: the driver lives while it is registered.
  kobject_put(k);
  return to_driver(k)->driver;
}

int driver_register(device_driver *drv) {
  // Registering on a bus that has not been through bus_register stops the kernel, since everything
  // below needs bus->p.
  BUG_ON(!drv->bus || !drv->bus->p);
  // Having the same method on both bus and driver only brings a warning; registration carries on.
  if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
      (drv->bus->shutdown && drv->shutdown))
    printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
  if (driver_find(drv->name, drv->bus)) {
    printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
    return -EBUSY;
  }
  int ret = bus_add_driver(drv);
  if (ret)
    return ret;
  ret = driver_add_groups(drv, drv->groups);
  if (ret) {
    bus_remove_driver(drv);
    return ret;
  }
  // The add event is sent only after the driver's own groups exist, so a listener that reacts to
  // it finds the files in place.
  kobject_uevent(&drv->p->kobj, KOBJ_ADD);
  return 0;
}

void driver_unregister(device_driver *drv) {
  // bus_remove_driver clears drv->p, so a second unregister, or one after a failed registration,
  // ends here with a warning.
  if (!drv || !drv->p) {
    WARN(1, "Unexpected driver unregister!\n");
    return;
  }
  driver_remove_groups(drv, drv->groups);
  bus_remove_driver(drv);
}

static device *next_bound(klist_iter *i) {
  klist_node *n = klist_next(i);
  return n ? dev_of_driver_node(n) : nullptr;
}

// Walks the devices bound to the driver rather than those on the bus, with the same rules as
// bus_for_each_dev: it starts after start and stops at the first nonzero result.
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data)) {
  if (!drv || !drv->p)
    return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
  device *dev;
  int error = 0;
  while (!error && (dev = next_bound(&i)))
    error = fn(dev, data);
  klist_iter_exit(&i);
  return error;
}

// As bus_find_device, but among the bound devices; the caller must drop the reference on the
// result.
device *driver_find_device(device_driver *drv, device *start, void *data, int (*match)(device *dev, void *data)) {
  if (!drv || !drv->p)
    return nullptr;
  klist_iter i;
  klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
  device *dev;
  while ((dev = next_bound(&i)))
    if (match(dev, data) && get_device(dev))
      break;
  klist_iter_exit(&i);
  return dev;
}

// ---- Bus registration ----------------------------------------------------------------------------

static void klist_devices_get(klist_node *n) { get_device(dev_of_bus_node(n)); }
static void klist_devices_put(klist_node *n) { put_device(dev_of_bus_node(n)); }

// Builds the private part and the bus's directory in sysfs. Each later step has a label that
// undoes the ones before it, so a new step needs its label at the matching place in the reverse
// order.
int bus_register(bus_type *bus) {
  auto *priv = static_cast<subsys_private *>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
  if (!priv)
    return -ENOMEM;
  // Both pointers are set before anything is registered, because the attribute callbacks and
  // bus_release get from the kobject to the bus through priv->bus.
  priv->bus = bus;
  bus->p = priv;
  BLOCKING_INIT_NOTIFIER_HEAD(&priv->bus_notifier);
  int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
  if (retval)
    goto out;
  priv->subsys.kobj.kset = bus_kset;
  priv->subsys.kobj.ktype = &bus_ktype;
  priv->drivers_autoprobe = true;
  retval = kset_register(&priv->subsys);
  if (retval)
    goto out;
  retval = sysfs_create_file(&priv->subsys.kobj, &bus_attr_uevent.attr);
  if (retval)
    goto bus_uevent_fail;
  priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
  if (!priv->devices_kset) {
    retval = -ENOMEM;
    goto bus_devices_fail;
  }
  priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
  if (!priv->drivers_kset) {
    retval = -ENOMEM;
    goto bus_drivers_fail;
  }
  INIT_LIST_HEAD(&priv->interfaces);
  mutex_init(&priv->mutex_);
  // The hooks make a listed node hold a reference on its device, dropped only when the last user
  // of the node, iterators included, is done with it. That is what keeps a device alive while a
  // walk stands on it.
  klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
  klist_init(&priv->klist_drivers, nullptr, nullptr);
  // This file comes after the klists are set up because a write to it walks klist_devices at once.
  retval = sysfs_create_file(&priv->subsys.kobj, &bus_attr_drivers_probe.attr);
  if (retval)
    goto bus_probe_files_fail;
  retval = sysfs_create_file(&priv->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
  if (retval)
    goto bus_autoprobe_fail;
  retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
  if (retval)
    goto bus_groups_fail;
  return 0;

bus_groups_fail:
  sysfs_remove_file(&priv->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
bus_autoprobe_fail:
  sysfs_remove_file(&priv->subsys.kobj, &bus_attr_drivers_probe.attr);
bus_probe_files_fail:
  kset_unregister(priv->drivers_kset);
bus_drivers_fail:
  kset_unregister(priv->devices_kset);
bus_devices_fail:
  sysfs_remove_file(&priv->subsys.kobj, &bus_attr_uevent.attr);
bus_uevent_fail:
  // The set's release frees the private part and clears the pointer.
  kset_unregister(&priv->subsys);
  return retval;
// Reached only when the set was not successfully registered, so the name and private part are
// freed by hand instead of through bus_release.
out:
  kfree(priv->subsys.kobj.name);
  kfree(priv);
  bus->p = nullptr;
  return retval;
}

// Undoes bus_register in reverse, after the root device if there is one. The final call gives up
// the bus's own reference; if devices, drivers or interfaces still hold theirs, the private part
// lives until they let go.
void bus_unregister(bus_type *bus) {
  if (bus->dev_root)
    device_unregister(bus->dev_root);
  sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
  sysfs_remove_file(&bus->p->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
  sysfs_remove_file(&bus->p->subsys.kobj, &bus_attr_drivers_probe.attr);
  kset_unregister(bus->p->drivers_kset);
  kset_unregister(bus->p->devices_kset);
  sysfs_remove_file(&bus->p->subsys.kobj, &bus_attr_uevent.attr);
  kset_unregister(&bus->p->subsys);
}

static void system_root_device_release(device *dev) { kfree(dev); }

static int subsys_register(bus_type *subsys, const attribute_group **groups, kobject *parent_of_root) {
  int err = bus_register(subsys);
  if (err < 0)
    return err;
  auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev) {
    err = -ENOMEM;
    goto err_dev;
  }
  err = dev_set_name(dev, "%s", subsys->name);
  if (err < 0) {
    // Before device_register the structure is still plain memory and is freed directly. After a
    // failed device_register its reference count is live, so put_device must end it, through the
    // release function set above.
    kfree(dev);
    goto err_dev;
  }
  dev->kobj.parent = parent_of_root;
  dev->groups = groups;
  dev->release = system_root_device_release;
  err = device_register(dev);
  if (err < 0) {
    put_device(dev);
    goto err_dev;
  }
  // Set only on success, so on the error path bus_unregister does not try to unregister the device
  // that failed.
  subsys->dev_root = dev;
  return 0;
err_dev:
  bus_unregister(subsys);
  return err;
}

int subsys_system_register(bus_type *subsys, const attribute_group **groups) {
  return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(bus_type *subsys, const attribute_group **groups) {
  kobject *virtual_dir = virtual_device_parent(nullptr);
  if (!virtual_dir)
    return -ENOMEM;
  return subsys_register(subsys, groups, virtual_dir);
}

// Must run before any bus is registered, as bus_register puts buses into bus_kset, and after
// devices_kset exists, since the "system" set is placed under it.
int buses_init() {
  bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
  if (!bus_kset)
    return -ENOMEM;
  system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
  if (!system_kset)
    return -ENOMEM;
  return 0;
}

}  // namespace zavik
