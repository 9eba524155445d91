// Private parts of buses, classes, drivers and devices, shared by the
// device core, the binding code, classes and the platform bus.
#pragma once

#include <zavik/device.h>
#include <zavik/klist.h>
#include <zavik/kobject.h>
#include <zavik/mutex.h>
#include <zavik/notifier.h>

namespace zavik {

// One per bus or class.
struct subsys_private {
  kset subsys;  // /sys/bus/<name> or /sys/class/<name>
  kset *devices_kset;
  list_head interfaces;
  mutex mutex_;  // guards interfaces and their calls, and class device lists
  kset *drivers_kset;
  klist klist_devices;
  klist klist_drivers;
  blocking_notifier_head bus_notifier;
  bool drivers_autoprobe;
  bus_type *bus;
  kset glue_dirs;
  class_ *cls;
};

inline subsys_private *to_subsys_private(kobject *kobj) { return container_of(kobj, subsys_private, subsys.kobj); }

struct driver_private {
  kobject kobj;  // /sys/bus/<bus>/drivers/<name>
  klist klist_devices;
  klist_node knode_bus;
  kobject *mkobj;
  device_driver *driver;
};

inline driver_private *to_driver(kobject *kobj) { return container_of(kobj, driver_private, kobj); }

struct device_private {
  klist klist_children;
  klist_node knode_parent;
  klist_node knode_driver;
  klist_node knode_bus;
  list_head deferred_probe;
  device *device_;
};

inline device *dev_of_parent_node(klist_node *n) { return container_of(n, device_private, knode_parent)->device_; }
inline device *dev_of_driver_node(klist_node *n) { return container_of(n, device_private, knode_driver)->device_; }
inline device *dev_of_bus_node(klist_node *n) { return container_of(n, device_private, knode_bus)->device_; }

// Core, bus and class halves that call each other.
int devices_init();
int buses_init();
int classes_init();
int platform_bus_init();
int bus_add_device(device *dev);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);
int bus_add_driver(device_driver *drv);
void bus_remove_driver(device_driver *drv);
void driver_detach(device_driver *drv);
void device_release_driver_internal(device *dev, device_driver *drv, device *parent);
void driver_deferred_probe_add(device *dev);
void driver_deferred_probe_trigger();
int driver_add_groups(device_driver *drv, const attribute_group **groups);
void driver_remove_groups(device_driver *drv, const attribute_group **groups);

bool driver_allows_async_probing(const device_driver *drv);

// Device links' hooks in probing, binding, unbinding and removal.
int device_links_init();
int device_links_check_suppliers(device *dev);
void device_links_driver_bound(device *dev);
void device_links_no_driver(device *dev);
void device_links_driver_cleanup(device *dev);
bool device_links_busy(device *dev);
void device_links_unbind_consumers(device *dev);
void device_links_purge(device *dev);

inline bool device_is_registered(device *dev) { return dev->kobj.state_in_sysfs; }

// A match from the bus's routine; no routine matches everything.
inline int driver_match_device(device_driver *drv, device *dev) {
  return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// The links between a registered driver and its module (module.cpp).
void module_add_driver(module *mod, device_driver *drv);
void module_remove_driver(device_driver *drv);

extern kset *devices_kset;
extern kobject *sysfs_dev_char_kobj;
extern kset *system_kset;

}  // namespace zavik
