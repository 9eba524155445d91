// Look-ups: buses by domain and number, functions by slot, by identifiers
// or by class, and whether any function of a table is present.
#include <zavik/bug.h>
#include <zavik/irqflags.h>
#include <zavik/preempt.h>
#include "pci.h"

namespace zavik {

namespace {

// down_read may sleep, which interrupt context does not allow. The warning reports such a caller
// but does not stop the call.
void warn_if_in_interrupt() { WARN_ON(in_interrupt()); }

int match_pci_dev_by_id(device *dev, void *data) {
  return pci_match_one_device(static_cast<const pci_device_id *>(data), to_pci_dev(dev)) ? 1 : 0;
}

// The next function after from matching id, with a reference; the
// reference on from is dropped.
pci_dev *pci_get_dev_by_id(const pci_device_id *id, pci_dev *from) {
  // A null from starts at the beginning of the bus's devices. Otherwise the search resumes after
  // from, so its reference may be dropped only once bus_find_device has returned.
  device *dev_start = from ? &from->dev : nullptr;
  device *dev = bus_find_device(&pci_bus_type, dev_start, const_cast<pci_device_id *>(id), match_pci_dev_by_id);
  pci_dev_put(from);
  return dev ? to_pci_dev(dev) : nullptr;
}

}  // namespace

pci_bus *pci_find_bus_in(pci_bus *bus, int busnr) {
  if (bus->number == busnr)
    return bus;
  pci_bus *child;
  list_for_each_entry(child, &bus->children, node) {
    if (pci_bus *found = pci_find_bus_in(child, busnr))
      return found;
  }
  return nullptr;
}

pci_bus *pci_find_next_bus(const pci_bus *from) {
  warn_if_in_interrupt();
  down_read(&pci_bus_sem);
  // from has to be on the pci_root_buses list. After the last bus, next is the list head itself,
  // which becomes a null return. No reference is taken on the bus returned.
  list_head *n = from ? from->node.next : pci_root_buses.next;
  pci_bus *b = n != &pci_root_buses ? list_entry(n, pci_bus, node) : nullptr;
  up_read(&pci_bus_sem);
  return b;
}

pci_bus *pci_find_bus(int domain, int busnr) {
  pci_bus *bus = nullptr;
  while ((bus = pci_find_next_bus(bus)) != nullptr) {
    // Bus numbers repeat between domains, so a root bus of another domain is passed over with all
    // that lies below it.
    if (pci_domain_nr(bus) != domain)
      continue;
    if (pci_bus *tmp = pci_find_bus_in(bus, busnr))
      return tmp;
  }
  return nullptr;
}

pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn) {
  warn_if_in_interrupt();
  down_read(&pci_bus_sem);
  pci_dev *dev, *found = nullptr;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (dev->devfn == devfn) {
      // Taking the reference before the semaphore is released keeps the function from being freed
      // in between; the caller drops it with pci_dev_put.
      found = pci_dev_get(dev);
      break;
    }
  }
  up_read(&pci_bus_sem);
  return found;
}

pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor, unsigned int ss_device,
                        pci_dev *from) {
  warn_if_in_interrupt();
  // The zero class mask leaves the class out of the comparison.
  pci_device_id id = {vendor, device, ss_vendor, ss_device, 0, 0, 0};
  return pci_get_dev_by_id(&id, from);
}

pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from) {
  return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

pci_dev *pci_get_class(unsigned int class_, pci_dev *from) {
  warn_if_in_interrupt();
  // The all-ones mask compares the whole class code, including the programming interface byte.
  pci_device_id id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_, PCI_ANY_ID, 0};
  return pci_get_dev_by_id(&id, from);
}

pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn) {
  pci_dev *dev = nullptr;
  // Passing dev back drops its reference, so only a returned function is still held.
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
    if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
      return dev;
  }
  return nullptr;
}

int pci_dev_present(const pci_device_id *ids) {
  warn_if_in_interrupt();
  // The table has to end with an entry in which all three of these fields are zero.
  for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
    if (pci_dev *found = pci_get_dev_by_id(ids, nullptr)) {
      pci_dev_put(found);
      return 1;
    }
  }
  return 0;
}

bool no_pci_devices() {
  device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr,
                                [](device *, void *) -> int { return 1; });
  bool no_devices = dev == nullptr;
  put_device(dev);
  return no_devices;
}

}  // namespace zavik
