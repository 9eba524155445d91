// Removal: stopping a device (its driver and files go), removing it (out of
// the device model, off its bus, its resources released) and the same for
// whole buses and root buses.
#include "pci.h"

namespace zavik {

namespace {

// Only a resource that was claimed has a parent, so unclaimed slots are passed over and a second
// call finds nothing to release.
void pci_free_resources(pci_dev *dev) {
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    resource *res = &dev->resource[i];
    if (res->parent)
      release_resource(res);
  }
}

void pci_stop_dev(pci_dev *dev) {
  pci_pme_active(dev, false);
  // Clearing is_added at the end makes a repeated stop skip this block, while PME is switched off
  // on each call.
  if (dev->is_added) {
    device_release_driver(&dev->dev);
    pci_proc_detach_device(dev);
    pci_remove_sysfs_dev_files(dev);
    dev->is_added = 0;
  }
}

void pci_destroy_dev(pci_dev *dev) {
  if (!dev->dev.kobj.state_in_sysfs)  // never added to the device model
    return;
  device_del(&dev->dev);
  down_write(&pci_bus_sem);
  list_del(&dev->bus_list);
  up_write(&pci_bus_sem);
  pci_bridge_d3_device_removed(dev);
  // This must come before put_device, which may drop the last reference and free dev.
  pci_free_resources(dev);
  put_device(&dev->dev);
}

void pci_stop_bus_device(pci_dev *dev) {
  if (pci_bus *bus = dev->subordinate) {
    pci_dev *child, *tmp;
    // Reverse order: functions 1..7 before function 0, which they may need.
    list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list) pci_stop_bus_device(child);
  }
  // The device stops after everything below it, so child drivers detach while the bridge above
  // them still works.
  pci_stop_dev(dev);
}

void pci_remove_bus_device(pci_dev *dev) {
  if (pci_bus *bus = dev->subordinate) {
    pci_dev *child, *tmp;
    // The safe walk is needed because each call unlinks child from this list and may free it.
    list_for_each_entry_safe(child, tmp, &bus->devices, bus_list) pci_remove_bus_device(child);
    pci_remove_bus(bus);
    dev->subordinate = nullptr;
  }
  pci_destroy_dev(dev);
}

}  // namespace

void pci_remove_bus(pci_bus *bus) {
  pci_proc_detach_bus(bus);
  down_write(&pci_bus_sem);
  list_del(&bus->node);
  pci_bus_release_busn_res(bus);
  up_write(&pci_bus_sem);
  if (bus->ops->remove_bus)
    bus->ops->remove_bus(bus);
  device_unregister(&bus->dev);
}

void pci_stop_and_remove_bus_device(pci_dev *dev) {
  // The whole subtree is stopped before any of it is removed, so no driver is still bound when
  // devices start to disappear.
  pci_stop_bus_device(dev);
  pci_remove_bus_device(dev);
}

void pci_stop_and_remove_bus_device_locked(pci_dev *dev) {
  mutex_guard rescan(&pci_rescan_remove_lock);
  pci_stop_and_remove_bus_device(dev);
}

void pci_stop_root_bus(pci_bus *bus) {
  if (!pci_is_root_bus(bus))
    return;
  pci_host_bridge *host_bridge = to_pci_host_bridge(bus->bridge);
  pci_dev *child, *tmp;
  list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list) pci_stop_bus_device(child);
  device_release_driver(&host_bridge->dev);
}

void pci_remove_root_bus(pci_bus *bus) {
  if (!pci_is_root_bus(bus))
    return;
  // Fetched first, because bus may be gone once pci_remove_bus has unregistered it.
  pci_host_bridge *host_bridge = to_pci_host_bridge(bus->bridge);
  pci_dev *child, *tmp;
  list_for_each_entry_safe(child, tmp, &bus->devices, bus_list) pci_remove_bus_device(child);
  pci_remove_bus(bus);
  host_bridge->bus = nullptr;
  device_unregister(&host_bridge->dev);
}

}  // namespace zavik
