// Bus objects: references, the windows of a bus, allocation of a resource in
// them, the CPU/bus address translation through the host bridge's window
// offsets, the walk over every device below a bus, and the announcement of
// new devices to the device model.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include "pci.h"

namespace zavik {

DEFINE_MUTEX(pci_rescan_remove_lock);

void pci_lock_rescan_remove() { mutex_lock(&pci_rescan_remove_lock); }
void pci_unlock_rescan_remove() { mutex_unlock(&pci_rescan_remove_lock); }

pci_bus *pci_bus_get(pci_bus *bus) {
  if (bus)
    get_device(&bus->dev);
  return bus;
}

void pci_bus_put(pci_bus *bus) {
  if (bus)
    put_device(&bus->dev);
}

void pci_bus_add_resource(pci_bus *bus, resource *res, unsigned int flags) {
  auto *bus_res = static_cast<pci_bus_resource *>(kzalloc(sizeof(pci_bus_resource), GFP_KERNEL));
  if (!bus_res) {
    dev_err(&bus->dev, "can't add %pR resource\n", res);
    return;
  }
  bus_res->res = res;
  bus_res->flags = flags;
  list_add_tail(&bus_res->list, &bus->resources);
}

resource *pci_bus_resource_n(const pci_bus *bus, int n) {
  if (n < PCI_BUS_NUM_RESOURCES)
    return bus->resource[n];
  n -= PCI_BUS_NUM_RESOURCES;
  pci_bus_resource *bus_res;
  list_for_each_entry(bus_res, &bus->resources, list) {
    if (n-- == 0)
      return bus_res->res;
  }
  return nullptr;
}

void pci_bus_remove_resources(pci_bus *bus) {
  for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++)
    bus->resource[i] = nullptr;
  pci_bus_resource *bus_res, *tmp;
  list_for_each_entry_safe(bus_res, tmp, &bus->resources, list) {
    list_del(&bus_res->list);
    kfree(bus_res);
  }
}

// ---- Window lists and address translation ----------------------------------------------

void pci_add_resource_offset(list_head *resources, resource *res, resource_size_t offset) {
  resource_entry *entry = resource_list_create_entry(res, 0);
  if (!entry) {
    pr_err("PCI: can't add host bridge window %pR\n", res);
    return;
  }
  entry->offset = offset;
  list_add_tail(&entry->node, resources);
}

void pci_add_resource(list_head *resources, resource *res) { pci_add_resource_offset(resources, res, 0); }

void pci_free_resource_list(list_head *resources) { resource_list_free(resources); }

int devm_request_pci_bus_resources(device *dev, list_head *resources) {
  resource_entry *win;
  list_for_each_entry(win, resources, node) {
    resource *res = win->res, *parent;
    switch (resource_type(res)) {
      case IORESOURCE_IO:
        parent = &ioport_resource;
        break;
      case IORESOURCE_MEM:
        parent = &iomem_resource;
        break;
      default:
        continue;
    }
    int err = devm_request_resource(dev, parent, res);
    if (err)
      return err;
  }
  return 0;
}

pci_host_bridge *pci_find_host_bridge(pci_bus *bus) {
  while (bus->parent)
    bus = bus->parent;
  return to_pci_host_bridge(bus->bridge);
}

device *pci_get_host_bridge_device(pci_dev *dev) {
  pci_bus *root = dev->bus;
  while (root->parent)
    root = root->parent;
  return get_device(root->bridge);
}

void pci_put_host_bridge_device(device *dev) { put_device(dev); }

namespace {

// The offset of the first host-bridge window of res's type that holds
// [start, end]: CPU addresses, or bus addresses when bus_side; 0 when none
// does. An unplaced resource or window holds no CPU address. One copy per
// side, as the scan translates every BAR.
template <bool bus_side>
resource_size_t window_offset(pci_bus *bus, const resource *res, resource_size_t start, resource_size_t end) {
  pci_host_bridge *bridge = pci_find_host_bridge(bus);
  resource_entry *window;
  list_for_each_entry(window, &bridge->windows, node) {
    if (resource_type(res) != resource_type(window->res))
      continue;
    if (!bus_side && ((res->flags | window->res->flags) & IORESOURCE_UNSET))
      continue;
    resource_size_t shift = bus_side ? window->offset : 0;
    if (window->res->start - shift <= start && window->res->end - shift >= end)
      return window->offset;
  }
  return 0;
}

}  // namespace

void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, const resource *res) {
  resource_size_t offset = window_offset<false>(bus, res, res->start, res->end);
  region->start = res->start - offset;
  region->end = res->end - offset;
}

void pcibios_bus_to_resource(pci_bus *bus, resource *res, const pci_bus_region *region) {
  resource_size_t offset = window_offset<true>(bus, res, region->start, region->end);
  res->start = region->start + offset;
  res->end = region->end + offset;
}

// ---- Allocation in a bus's windows --------------------------------------------------

int pci_bus_alloc_resource(pci_bus *bus, resource *res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data) {
  type_mask |= IORESOURCE_TYPE_BITS;
  resource *r;
  pci_bus_for_each_resource(bus, r, i) {
    if ((res->flags ^ r->flags) & type_mask)
      continue;
    // A prefetchable window takes only prefetchable resources.
    if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
      continue;
    // Bus addresses are 32 bits wide: clip the window to what the bus can
    // address (the whole range here, but the translation may move it).
    struct resource avail = *r;
    pci_bus_region region;
    pcibios_resource_to_bus(bus, &region, r);
    pcibios_bus_to_resource(bus, &avail, &region);
    resource_size_t lo = avail.start ? avail.start : min;
    resource_size_t hi = avail.end;
    if (allocate_resource(r, res, size, lo, hi, align, alignf, alignf_data) == 0)
      return 0;
  }
  return -ENOMEM;
}

// ---- Walking and announcing ---------------------------------------------------------

void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *userdata) {
  down_read(&pci_bus_sem);
  pci_bus *bus = top;
  list_head *next = top->devices.next;
  for (;;) {
    if (next == &bus->devices) {
      // End of this bus: continue after its bridge on the parent bus.
      if (bus == top)
        break;
      next = bus->self->bus_list.next;
      bus = bus->parent;
      continue;
    }
    pci_dev *dev = list_entry(next, pci_dev, bus_list);
    if (dev->subordinate) {
      // A bridge is visited before the devices behind it.
      next = dev->subordinate->devices.next;
      bus = dev->subordinate;
    } else {
      next = dev->bus_list.next;
    }
    if (cb(dev, userdata))
      break;
  }
  up_read(&pci_bus_sem);
}

void pci_bus_add_device(pci_dev *dev) {
  pci_fixup_device(pci_fixup_final, dev);
  if (sysfs_initialized)
    pci_create_sysfs_dev_files(dev);
  if (pci_proc_initialized)
    pci_proc_attach_device(dev);
  pci_bridge_d3_update(dev);

  dev->match_driver = true;
  int retval = device_attach(&dev->dev);
  if (retval < 0 && retval != -EPROBE_DEFER)
    pci_warn(dev, "device attach failed (%d)\n", retval);
  dev->is_added = 1;
}

void pci_bus_add_devices(const pci_bus *bus) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (dev->is_added)
      continue;
    pci_bus_add_device(dev);
  }
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!dev->is_added)
      continue;
    if (dev->subordinate)
      pci_bus_add_devices(dev->subordinate);
  }
}

}  // namespace zavik
