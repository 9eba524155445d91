// Physical slots under /sys/bus/pci/slots: one object per slot number of a
// bus, named uniquely, that the functions in that slot point to.
#include <asm/page.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include "pci.h"

namespace zavik {

kset *pci_slots_kset;

namespace {

DEFINE_MUTEX(pci_slot_mutex);

pci_slot *to_pci_slot(kobject *kobj) { return container_of(kobj, pci_slot, kobj); }

struct pci_slot_attribute {
  attribute attr;
  ssize_t (*show)(pci_slot *slot, char *buf);
};

ssize_t pci_slot_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *attribute = container_of(attr, pci_slot_attribute, attr);
  return attribute->show ? attribute->show(to_pci_slot(kobj), buf) : -EIO;
}

ssize_t pci_slot_attr_store(kobject *, attribute *, const char *, size_t) { return -EIO; }

const sysfs_ops pci_slot_sysfs_ops = {pci_slot_attr_show, pci_slot_attr_store};

ssize_t address_read_file(pci_slot *slot, char *buf) {
  if (slot->number == 0xff)
    return scnprintf(buf, PAGE_SIZE, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
  return scnprintf(buf, PAGE_SIZE, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

const char *const pci_bus_speed_strings[] = {
    "33 MHz PCI",       "66 MHz PCI",        "66 MHz PCI-X",      "100 MHz PCI-X",     "133 MHz PCI-X",
    nullptr,            nullptr,             nullptr,             nullptr,             "66 MHz PCI-X 266",
    "100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP",       "1x AGP",            "2x AGP",
    "4x AGP",           "8x AGP",            "66 MHz PCI-X 533",  "100 MHz PCI-X 533", "133 MHz PCI-X 533",
    "2.5 GT/s PCIe",    "5.0 GT/s PCIe",     "8.0 GT/s PCIe",
};

ssize_t bus_speed_read(u8 speed, char *buf) {
  const char *speed_string = speed < ARRAY_SIZE(pci_bus_speed_strings) ? pci_bus_speed_strings[speed] : "Unknown";
  return scnprintf(buf, PAGE_SIZE, "%s\n", speed_string);
}

ssize_t max_speed_read_file(pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->max_bus_speed, buf); }
ssize_t cur_speed_read_file(pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->cur_bus_speed, buf); }

void pci_slot_release(kobject *kobj) {
  pci_slot *slot = to_pci_slot(kobj);
  down_read(&pci_bus_sem);
  pci_dev *dev;
  list_for_each_entry(dev, &slot->bus->devices, bus_list) {
    if (PCI_SLOT(dev->devfn) == slot->number)
      dev->slot = nullptr;
  }
  up_read(&pci_bus_sem);
  list_del(&slot->list);
  kfree(slot);
}

pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file};
pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file};
pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file};

attribute *pci_slot_default_attrs[] = {&pci_slot_attr_address.attr, &pci_slot_attr_max_speed.attr,
                                       &pci_slot_attr_cur_speed.attr, nullptr};

const kobj_type pci_slot_ktype = {pci_slot_release, &pci_slot_sysfs_ops, pci_slot_default_attrs, nullptr, nullptr};

// name, or name-1, name-2, ... when the slots set holds it already.
char *make_slot_name(const char *name) {
  char *new_name = kstrdup(name, GFP_KERNEL);
  if (!new_name)
    return nullptr;
  for (int dup = 1;; dup++) {
    kobject *dup_slot = kset_find_obj(pci_slots_kset, new_name);
    if (!dup_slot)
      return new_name;
    kobject_put(dup_slot);
    kfree(new_name);
    new_name = kasprintf(GFP_KERNEL, "%s-%d", name, dup);
    if (!new_name)
      return nullptr;
  }
}

int rename_slot(pci_slot *slot, const char *name) {
  if (strcmp(pci_slot_name(slot), name) == 0)
    return 0;
  char *slot_name = make_slot_name(name);
  if (!slot_name)
    return -ENOMEM;
  int result = kobject_rename(&slot->kobj, slot_name);
  kfree(slot_name);
  return result;
}

pci_slot *get_slot(pci_bus *parent, int slot_nr) {
  pci_slot *slot;
  list_for_each_entry(slot, &parent->slots, list) {
    if (slot->number == slot_nr) {
      kobject_get(&slot->kobj);
      return slot;
    }
  }
  return nullptr;
}

}  // namespace

void pci_dev_assign_slot(pci_dev *dev) {
  mutex_guard guard(&pci_slot_mutex);
  pci_slot *slot;
  list_for_each_entry(slot, &dev->bus->slots, list) {
    if (PCI_SLOT(dev->devfn) == slot->number)
      dev->slot = slot;
  }
}

void pci_set_bus_of_slot(pci_dev *dev) { pci_dev_assign_slot(dev); }

pci_slot *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, hotplug_slot *hotplug) {
  mutex_guard guard(&pci_slot_mutex);
  if (slot_nr != -1) {
    pci_slot *slot = get_slot(parent, slot_nr);
    if (slot) {
      int err = 0;
      if (hotplug) {
        if (slot->hotplug)
          err = -EBUSY;
        else
          err = rename_slot(slot, name);
        if (err) {
          kobject_put(&slot->kobj);
          return ERR_PTR<pci_slot>(err);
        }
      }
      return slot;
    }
  }

  auto *slot = static_cast<pci_slot *>(kzalloc(sizeof(pci_slot), GFP_KERNEL));
  if (!slot)
    return ERR_PTR<pci_slot>(-ENOMEM);
  slot->bus = parent;
  slot->number = static_cast<unsigned char>(slot_nr);
  slot->kobj.kset = pci_slots_kset;
  char *slot_name = make_slot_name(name);
  if (!slot_name) {
    kfree(slot);
    return ERR_PTR<pci_slot>(-ENOMEM);
  }
  list_add(&slot->list, &parent->slots);
  int err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
  kfree(slot_name);
  if (err) {
    kobject_put(&slot->kobj);
    return ERR_PTR<pci_slot>(err);
  }

  down_read(&pci_bus_sem);
  pci_dev *dev;
  list_for_each_entry(dev, &parent->devices, bus_list) {
    if (PCI_SLOT(dev->devfn) == static_cast<unsigned>(slot_nr))
      dev->slot = slot;
  }
  up_read(&pci_bus_sem);
  return slot;
}

void pci_destroy_slot(pci_slot *slot) {
  mutex_guard guard(&pci_slot_mutex);
  kobject_put(&slot->kobj);
}

__init int pci_slot_init() {
  kset *pci_bus_kset = bus_get_kset(&pci_bus_type);
  pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
  if (!pci_slots_kset) {
    printk(KERN_ERR "PCI: Slot initialization failure\n");
    return -ENOMEM;
  }
  return 0;
}
subsys_initcall(pci_slot_init);

}  // namespace zavik
