// The PCI bus as the device model sees it: pci_bus_type with its match,
// uevent, probe, remove and shutdown operations, PCI driver registration,
// the identifiers a driver gains at run time through "new_id" and loses
// through "remove_id", and the driver_override rule.
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include "pci.h"

namespace zavik {

namespace {

// A row that matches any device: what a driver_override binding probes with.
constexpr pci_device_id pci_device_id_any = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};

// A marker that pci_dev_driver returns for a device whose regions are busy though no driver is
// bound. Nothing here registers it.
pci_driver pci_compat_driver = {.name = "compat"};

// Picks the row a driver is probed with. Run-time identifiers are tried before the static table,
// so an entry added through new_id wins over a table row. The result points into the list or the
// table and is not a copy.
const pci_device_id *pci_match_device(pci_driver *drv, pci_dev *dev) {
  // An override binds the device to the driver of that name only.
  if (dev->driver_override && strcmp(dev->driver_override, drv->name))
    return nullptr;
  pci_dynid *dynid;
  list_for_each_entry(dynid, &drv->dynids, node) {
    if (pci_match_one_device(&dynid->id, dev))
      return &dynid->id;
  }
  if (const pci_device_id *found_id = pci_match_id(drv->id_table, dev))
    return found_id;
  // The override named this driver, so it matches even with no row for the device; probe then sees
  // a driver_data of 0.
  if (dev->driver_override)
    return &pci_device_id_any;
  return nullptr;
}

int pci_bus_match(device *dev, device_driver *drv) {
  pci_dev *pci_dev_ = to_pci_dev(dev);
  // Until match_driver is set no driver can bind, so a device can be on the bus before it is ready
  // for one.
  if (!pci_dev_->match_driver)
    return 0;
  return pci_match_device(to_pci_driver(drv), pci_dev_) ? 1 : 0;
}

int pci_uevent(device *dev, kobj_uevent_env *env) {
  if (!dev)
    return -ENODEV;
  pci_dev *pdev = to_pci_dev(dev);
  if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
    return -ENOMEM;
  if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
    return -ENOMEM;
  if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device))
    return -ENOMEM;
  if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
    return -ENOMEM;
  // The class is split into base, subclass and interface bytes: 0x020000 prints as bc02sc00i00.
  // Module aliases are matched against this string, so widths and order must stay as they are.
  if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
                     pdev->subsystem_vendor, pdev->subsystem_device, static_cast<u8>(pdev->class_ >> 16),
                     static_cast<u8>(pdev->class_ >> 8), static_cast<u8>(pdev->class_)))
    return -ENOMEM;
  return 0;
}

// Binds the device to the driver that the core chose. The row is looked up again, because match
// reported just yes or no and the driver's probe needs the row itself.
int pci_device_probe(device *dev) {
  pci_dev *pci_dev_ = to_pci_dev(dev);
  pci_driver *drv = to_pci_driver(dev->driver);

  pci_assign_irq(pci_dev_);
  // Held for as long as the driver is bound: a failed probe drops it below, and otherwise
  // pci_device_remove does.
  pci_dev_get(pci_dev_);
  int error = 0;
  if (!pci_dev_->driver && drv->probe) {
    const pci_device_id *id = pci_match_device(drv, pci_dev_);
    if (!id) {
      error = -ENODEV;
    } else {
      pci_dev_->is_probed = 1;
      // Set before the call so that code run from probe already sees the driver; a negative result
      // clears it again.
      pci_dev_->driver = drv;
      int rc = drv->probe(pci_dev_, id);
      pci_dev_->is_probed = 0;
      // A positive value is only warned about and counts as success, so the device stays bound.
      if (rc > 0) {
        dev_warn(dev, "Driver probe function unexpectedly returned %d\n", rc);
      } else if (rc < 0) {
        pci_dev_->driver = nullptr;
        error = rc;
      }
    }
  }
  if (error)
    pci_dev_put(pci_dev_);
  return error;
}

// Undoes pci_device_probe: the driver's remove runs while dev->driver is still set, then the
// pointer is cleared and the reference taken at probe is dropped last.
int pci_device_remove(device *dev) {
  pci_dev *pci_dev_ = to_pci_dev(dev);
  if (pci_driver *drv = pci_dev_->driver) {
    if (drv->remove)
      drv->remove(pci_dev_);
    pci_dev_->driver = nullptr;
  }
  // The next driver reads the power state afresh.
  if (pci_dev_->current_state == PCI_D0)
    pci_dev_->current_state = PCI_UNKNOWN;
  pci_dev_put(pci_dev_);
  return 0;
}

void pci_device_shutdown(device *dev) {
  pci_dev *pci_dev_ = to_pci_dev(dev);
  pci_driver *drv = pci_dev_->driver;
  if (drv && drv->shutdown)
    drv->shutdown(pci_dev_);
}

int pci_bus_num_vf(device *) { return 0; }

// "new_id": "vendor device [subvendor subdevice class class_mask driver_data]".
ssize_t new_id_store(device_driver *driver, const char *buf, size_t count) {
  pci_driver *pdrv = to_pci_driver(driver);
  u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
  unsigned long driver_data = 0;
  int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask,
                      &driver_data);
  // Vendor and device are required; omitted fields keep the defaults above, which match any
  // subsystem and any class.
  if (fields < 2)
    return -EINVAL;

  // A short line is checked against the static table through a scratch device, and fails with
  // -EEXIST if a row already covers it. A full line of seven fields skips this, so it can give a
  // known device another driver_data.
  if (fields != 7) {
    auto *pdev = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
    if (!pdev)
      return -ENOMEM;
    pdev->vendor = static_cast<u16>(vendor);
    pdev->device = static_cast<u16>(device);
    pdev->subsystem_vendor = static_cast<u16>(subvendor);
    pdev->subsystem_device = static_cast<u16>(subdevice);
    pdev->class_ = class_;
    bool covered = pci_match_id(pdrv->id_table, pdev) != nullptr;
    kfree(pdev);
    if (covered)
      return -EEXIST;
  }

  // driver_data must be one the driver knows.
  if (const pci_device_id *ids = pdrv->id_table) {
    // An omitted driver_data counts as 0, so the line is refused when no row of the table carries
    // 0. A driver without a table accepts any value.
    int retval = -EINVAL;
    for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
      if (driver_data == ids->driver_data) {
        retval = 0;
        break;
      }
    }
    if (retval)
      return retval;
  }

  int retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask, driver_data);
  if (retval)
    return retval;
  return static_cast<ssize_t>(count);
}

// "remove_id": "vendor device [subvendor subdevice class class_mask]".
ssize_t remove_id_store(device_driver *driver, const char *buf, size_t count) {
  pci_driver *pdrv = to_pci_driver(driver);
  u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
  int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask);
  if (fields < 2)
    return -EINVAL;
  pci_dynid *dynid, *n;
  // Removes the first entry that fits and stops. An omitted subsystem field fits any stored value,
  // and an omitted class_mask of 0 leaves the class out of the comparison. Static table rows
  // cannot be removed, and devices already bound stay bound.
  list_for_each_entry_safe(dynid, n, &pdrv->dynids, node) {
    pci_device_id *id = &dynid->id;
    if (id->vendor == vendor && id->device == device && (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
        (subdevice == PCI_ANY_ID || id->subdevice == subdevice) && !((id->class_ ^ class_) & class_mask)) {
      list_del(&dynid->node);
      kfree(dynid);
      return static_cast<ssize_t>(count);
    }
  }
  return -ENODEV;
}

// Mode 0200 lets only the owner write, and there is no show method to read the list back.
driver_attribute driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
driver_attribute driver_attr_remove_id = {{"remove_id", 0200}, nullptr, remove_id_store};
attribute *pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
const attribute_group pci_drv_group = {nullptr, nullptr, nullptr, pci_drv_attrs, nullptr};

// Called after driver_unregister, when no more matching can walk this list.
void pci_free_dynids(pci_driver *drv) {
  pci_dynid *dynid, *n;
  list_for_each_entry_safe(dynid, n, &drv->dynids, node) {
    list_del(&dynid->node);
    kfree(dynid);
  }
}

}  // namespace

const attribute_group *pci_drv_groups[] = {&pci_drv_group, nullptr};

bus_type pci_bus_type = {
    .name = "pci",
    .bus_groups = pci_bus_groups,
    .dev_groups = pci_dev_groups,
    .drv_groups = pci_drv_groups,
    .match = pci_bus_match,
    .uevent = pci_uevent,
    .probe = pci_device_probe,
    .remove = pci_device_remove,
    .shutdown = pci_device_shutdown,
    .num_vf = pci_bus_num_vf,
};

// PCI_ANY_ID in a row accepts any value, and class bits count only where class_mask is set. With
// class 0x020000 and mask 0xffff00, a device of class 0x020001 matches, while 0x030000 does not.
const pci_device_id *pci_match_one_device(const pci_device_id *id, const pci_dev *dev) {
  if ((id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
      (id->device == PCI_ANY_ID || id->device == dev->device) &&
      (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
      (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
      !((id->class_ ^ dev->class_) & id->class_mask))
    return id;
  return nullptr;
}

const pci_device_id *pci_match_id(const pci_device_id *ids, pci_dev *dev) {
  if (!ids)
    return nullptr;
  // A row with vendor, subvendor and class_mask all 0 ends the table, so each table needs one. A
  // row that matches by class alone is not taken for the end, as its class_mask is nonzero.
  for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
    if (pci_match_one_device(ids, dev))
      return ids;
  }
  return nullptr;
}

int pci_add_dynid(pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data) {
  auto *dynid = static_cast<pci_dynid *>(kzalloc(sizeof(pci_dynid), GFP_KERNEL));
  if (!dynid)
    return -ENOMEM;
  dynid->id = {vendor, device, subvendor, subdevice, class_, class_mask, driver_data};
  // Added before driver_attach, because attaching matches unbound devices through
  // pci_match_device, which reads this list. Tail order lets older entries win.
  list_add_tail(&dynid->node, &drv->dynids);
  return driver_attach(&drv->driver);
}

int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name) {
  drv->driver.name = drv->name;
  drv->driver.bus = &pci_bus_type;
  drv->driver.owner = owner;
  drv->driver.mod_name = mod_name;
  drv->driver.groups = drv->groups;
  // The list must be ready before driver_register, which may match and probe devices before it
  // returns. Identifiers therefore have to be added after registration.
  INIT_LIST_HEAD(&drv->dynids);
  return driver_register(&drv->driver);
}

void pci_unregister_driver(pci_driver *drv) {
  // Unregistering unbinds the devices first; only then can the identifiers go, since their rows
  // may have been handed to probe.
  driver_unregister(&drv->driver);
  pci_free_dynids(drv);
}

pci_driver *pci_dev_driver(const pci_dev *dev) {
  if (dev->driver)
    return dev->driver;
  for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
    // A busy region without a bound driver means other code is using the device, so the marker
    // driver is returned instead of null.
    if (dev->resource[i].flags & IORESOURCE_BUSY)
      return &pci_compat_driver;
  }
  return nullptr;
}

// Accepts null and returns its argument, so it can wrap an expression; each reference taken needs
// a pci_dev_put.
pci_dev *pci_dev_get(pci_dev *dev) {
  if (dev)
    get_device(&dev->dev);
  return dev;
}

void pci_dev_put(pci_dev *dev) {
  if (dev)
    put_device(&dev->dev);
}

}  // namespace zavik
