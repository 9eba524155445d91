// The PCI files of sysfs: identity and control files of every function, its
// configuration space, BAR, ROM and VPD files, the bridges' bus numbers,
// the link files of PCI Express functions, the bus type's and the bus
// class's files; and expansion-ROM access and BAR mapping for user space.
#include <asm/pgtable.h>
#include <zavik/bitmap.h>
#include <zavik/capability.h>
#include <zavik/cpumask.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>
#include "pci.h"

namespace zavik {

// Publishes PCI functions and buses as sysfs files and carries out the reads, writes and mappings
// made through them. Fixed text attributes sit in groups whose visibility callbacks hide files
// that do not apply to a function, while configuration, BAR, ROM, VPD and reset files are created
// per device by pci_create_sysfs_dev_files. That function refuses to work until pci_sysfs_init
// sets this flag and then walks the devices already found. Handlers get from the kobject back to
// the pci_dev, and BAR handlers identify their BAR by the attribute pointer kept in res_attr. The
// ROM and mapping helpers at the end do the hardware work behind those files.
int sysfs_initialized;

namespace {

pci_dev *kobj_to_pci(kobject *kobj) { return to_pci_dev(kobj_to_dev(kobj)); }

// ---- Identity and control files --------------------------------------------------

#define PCI_SHOW(name, fmt, expr)                                          \
  ssize_t name##_show(device *dev, device_attribute *, char *buf) {        \
    pci_dev *pdev = to_pci_dev(dev);                                       \
    return scnprintf(buf, PAGE_SIZE, fmt, expr);                           \
  }                                                                        \
  device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};

// The macro argument serves both as the file name and as part of the C++ names, so PCI_SHOW(class,
// ...) makes a file called "class" although the field it prints is class_.
PCI_SHOW(vendor, "0x%04x\n", pdev->vendor)
PCI_SHOW(device, "0x%04x\n", pdev->device)
PCI_SHOW(subsystem_vendor, "0x%04x\n", pdev->subsystem_vendor)
PCI_SHOW(subsystem_device, "0x%04x\n", pdev->subsystem_device)
PCI_SHOW(revision, "0x%02x\n", pdev->revision)
PCI_SHOW(class, "0x%06x\n", pdev->class_)
PCI_SHOW(irq, "%u\n", pdev->irq)

ssize_t resource_show(device *dev, device_attribute *, char *buf) {
  pci_dev *pdev = to_pci_dev(dev);
  // Only a function with a bus behind it lists the bridge window entries; for others the list
  // stops at PCI_BRIDGE_RESOURCES.
  int max = pdev->subordinate ? DEVICE_COUNT_RESOURCE : PCI_BRIDGE_RESOURCES;
  char *str = buf;
  for (int i = 0; i < max; i++) {
    resource *res = &pdev->resource[i];
    resource_size_t start, end;
    // Prints the addresses as user space is meant to see them, which pci_resource_to_user may make
    // different from res->start and res->end. pci_mmap_fits uses the same conversion for procfs
    // mappings.
    pci_resource_to_user(pdev, i, res, &start, &end);
    // A line takes 57 characters: three 18-character numbers, two spaces and a newline. The space
    // left shrinks by what was already written, so the total stays within the page. Unused entries
    // are printed too, which keeps the line number equal to the resource index.
    str += scnprintf(str, PAGE_SIZE - (str - buf), "0x%016llx 0x%016llx 0x%016llx\n",
                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                     static_cast<unsigned long long>(res->flags));
  }
  return str - buf;
}
device_attribute dev_attr_resource = {{"resource", 0444}, resource_show, nullptr};

// Ignores the device and prints the mask of online processors, so the bus class can reuse this
// function for its own file.
ssize_t local_cpus_show(device *, device_attribute *, char *buf) {
  return bitmap_print_to_pagebuf(false, buf, cpu_online_mask->bits, 1);
}
device_attribute dev_attr_local_cpus = {{"local_cpus", 0444}, local_cpus_show, nullptr};
// Same mask as local_cpus, but the true argument selects the list form, such as 0-3 instead of a
// hexadecimal mask.
ssize_t local_cpulist_show(device *, device_attribute *, char *buf) {
  return bitmap_print_to_pagebuf(true, buf, cpu_online_mask->bits, 1);
}
device_attribute dev_attr_local_cpulist = {{"local_cpulist", 0444}, local_cpulist_show, nullptr};

ssize_t modalias_show(device *dev, device_attribute *, char *buf) {
  pci_dev *pci_dev_ = to_pci_dev(dev);
  // The 24-bit class is split into base class, subclass and interface bytes: 0x030000 prints as
  // bc03sc00i00. Module alias patterns are matched against this text, so field order, widths and
  // upper-case digits must not change.
  return scnprintf(buf, PAGE_SIZE, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", pci_dev_->vendor,
                   pci_dev_->device, pci_dev_->subsystem_vendor, pci_dev_->subsystem_device,
                   static_cast<u8>(pci_dev_->class_ >> 16), static_cast<u8>(pci_dev_->class_ >> 8),
                   static_cast<u8>(pci_dev_->class_));
}
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

// Gives the position of the highest set bit, counted from 1: 0xffffffff has 32 leading zeros in 64
// bits, so the result is 32. Zero is handled apart because __builtin_clzll is undefined for it.
int mask_bits(u64 mask) { return mask ? 64 - __builtin_clzll(mask) : 0; }
ssize_t dma_mask_bits_show(device *dev, device_attribute *, char *buf) {
  // dma_mask is a pointer and may be null, which reads as 0 bits; coherent_dma_mask below is held
  // by value.
  return scnprintf(buf, PAGE_SIZE, "%d\n", mask_bits(dev->dma_mask ? *dev->dma_mask : 0));
}
device_attribute dev_attr_dma_mask_bits = {{"dma_mask_bits", 0444}, dma_mask_bits_show, nullptr};
ssize_t consistent_dma_mask_bits_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", mask_bits(dev->coherent_dma_mask));
}
device_attribute dev_attr_consistent_dma_mask_bits = {
    {"consistent_dma_mask_bits", 0444}, consistent_dma_mask_bits_show, nullptr};

// Shows the enable count, not a yes or no, so values above 1 are possible when several users have
// enabled the device.
ssize_t enable_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%u\n", static_cast<unsigned>(to_pci_dev(dev)->enable_cnt));
}
// Nonzero enables the device and zero undoes one enable. The number is parsed before the
// capability check, so malformed text gets the parser's error even from a caller without
// CAP_SYS_ADMIN.
ssize_t enable_store(device *dev, device_attribute *, const char *buf, size_t count) {
  pci_dev *pdev = to_pci_dev(dev);
  unsigned long val;
  int result = kstrtoul(buf, 0, &val);
  if (result < 0)
    return result;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  // The device lock keeps a driver from binding or unbinding between the test of dev->driver and
  // the change. With a driver bound the result is -EBUSY, since the driver relies on the enable
  // state; disabling a device that is not enabled gives -EIO.
  device_lock(dev);
  if (dev->driver)
    result = -EBUSY;
  else if (val)
    result = pci_enable_device(pdev);
  else if (pci_is_enabled(pdev))
    pci_disable_device(pdev);
  else
    result = -EIO;
  device_unlock(dev);
  return result < 0 ? result : static_cast<ssize_t>(count);
}
device_attribute dev_attr_enable = {{"enable", 0644}, enable_show, enable_store};

ssize_t broken_parity_status_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%u\n", static_cast<unsigned>(to_pci_dev(dev)->broken_parity_status));
}
ssize_t broken_parity_status_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0)
    return -EINVAL;
  // Any nonzero number is stored as true, so the file reads back as 0 or 1.
  to_pci_dev(dev)->broken_parity_status = val != 0;
  return static_cast<ssize_t>(count);
}
device_attribute dev_attr_broken_parity_status = {
    {"broken_parity_status", 0644}, broken_parity_status_show, broken_parity_status_store};

// A bridge answers for the bus below it and any other function for itself. The stored flags mean
// "no MSI", so the value is inverted: 1 means that MSI is allowed.
ssize_t msi_bus_show(device *dev, device_attribute *, char *buf) {
  pci_dev *pdev = to_pci_dev(dev);
  pci_bus *subordinate = pdev->subordinate;
  bool no_msi = subordinate ? (subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI) : pdev->no_msi;
  return scnprintf(buf, PAGE_SIZE, "%u\n", no_msi ? 0u : 1u);
}
// Changes the same flag that msi_bus_show reads: the function's own no_msi, or the bus flag when
// there is a subordinate bus. Nothing here touches interrupts already in use; the setting counts
// for drivers that set them up later.
ssize_t msi_bus_store(device *dev, device_attribute *, const char *buf, size_t count) {
  pci_dev *pdev = to_pci_dev(dev);
  pci_bus *subordinate = pdev->subordinate;
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0)
    return -EINVAL;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (!subordinate) {
    pdev->no_msi = !val;
    pci_info(pdev, "MSI/MSI-X %s for future drivers\n", val ? "allowed" : "disallowed");
    return static_cast<ssize_t>(count);
  }
  if (val)
    subordinate->bus_flags &= static_cast<u16>(~PCI_BUS_FLAGS_NO_MSI);
  else
    subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
  dev_printk(KERN_INFO, &subordinate->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n",
           val ? "allowed" : "disallowed");
  return static_cast<ssize_t>(count);
}
device_attribute dev_attr_msi_bus = {{"msi_bus", 0644}, msi_bus_show, msi_bus_store};

ssize_t driver_override_show(device *dev, device_attribute *, char *buf) {
  pci_dev *pdev = to_pci_dev(dev);
  // The lock keeps driver_override_store from swapping the string out, and then freeing it, while
  // it is being printed.
  device_lock(dev);
  ssize_t len = scnprintf(buf, PAGE_SIZE, "%s\n", pdev->driver_override);
  device_unlock(dev);
  return len;
}
// Replaces the override with a private copy of the written text, cut at the first newline. Writing
// an empty string or just a newline clears it. The device owns the string stored here.
ssize_t driver_override_store(device *dev, device_attribute *, const char *buf, size_t count) {
  pci_dev *pdev = to_pci_dev(dev);
  // Leaves room for the newline and the terminating zero that driver_override_show adds: the
  // longest accepted text, PAGE_SIZE - 2 bytes, then fills the page exactly.
  if (count >= PAGE_SIZE - 1)
    return -EINVAL;
  // buf is copied before the lock is taken, so the allocation, which may sleep, does not lengthen
  // the locked section.
  char *driver_override = kstrndup(buf, count, GFP_KERNEL);
  if (!driver_override)
    return -ENOMEM;
  if (char *cp = strchr(driver_override, '\n'))
    *cp = '\0';
  device_lock(dev);
  char *old = pdev->driver_override;
  if (driver_override[0]) {
    pdev->driver_override = driver_override;
  } else {
    // An empty copy is not kept, because a null pointer is what stands for "no override".
    kfree(driver_override);
    pdev->driver_override = nullptr;
  }
  device_unlock(dev);
  // The old string can be freed outside the lock: the pointer was already replaced, and the show
  // function reads it only with the lock held. kfree accepts null when there was no earlier
  // override.
  kfree(old);
  return static_cast<ssize_t>(count);
}
device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};

ssize_t boot_vga_show(device *dev, device_attribute *, char *buf) {
  pci_dev *pdev = to_pci_dev(dev);
  // The shadow flag marks a ROM whose contents are a copy in memory, and that flag is what this
  // file reports as the boot display. The file exists just for VGA-class functions, see
  // pci_dev_attrs_are_visible.
  return scnprintf(buf, PAGE_SIZE, "%u\n", (pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW) ? 1u : 0u);
}
device_attribute dev_attr_boot_vga = {{"boot_vga", 0444}, boot_vga_show, nullptr};

// remove_store needs the address of its own attribute, which can be defined only after the
// function; hence this declaration.
extern device_attribute dev_attr_remove;
ssize_t remove_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0)
    return -EINVAL;
  // Removing the device also removes its files, including the one this write is still running in,
  // so the file first takes itself away. The device is removed only by a writer for which that
  // succeeded. The _locked call takes the rescan lock itself, so it must not be held here.
  if (val && device_remove_file_self(dev, &dev_attr_remove))
    pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
  return static_cast<ssize_t>(count);
}
device_attribute dev_attr_remove = {{"remove", 0220}, nullptr, remove_store};

// Scans the whole bus the device sits on, not just the device. The guard holds
// pci_rescan_remove_lock to the end of the block, keeping scans and removals apart. Writing 0 does
// nothing and still succeeds.
ssize_t dev_rescan_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0)
    return -EINVAL;
  if (val) {
    mutex_guard rescan(&pci_rescan_remove_lock);
    pci_rescan_bus(to_pci_dev(dev)->bus);
  }
  return static_cast<ssize_t>(count);
}
// Named apart from bus_attr_rescan and dev_attr_bus_rescan because all three files are called
// "rescan".
device_attribute dev_attr_dev_rescan = {{"rescan", 0220}, nullptr, dev_rescan_store};

// Reads the register afresh for every request, so the file shows what the bridge holds now, not
// the number cached in its pci_bus. pci_bridge_attr_group shows this file and the next for bridges
// only, as other header types use these offsets differently.
ssize_t secondary_bus_number_show(device *dev, device_attribute *, char *buf) {
  u8 sec_bus;
  if (pci_read_config_byte(to_pci_dev(dev), PCI_SECONDARY_BUS, &sec_bus))
    return -EINVAL;
  return scnprintf(buf, PAGE_SIZE, "%u\n", sec_bus);
}
device_attribute dev_attr_secondary_bus_number = {{"secondary_bus_number", 0444}, secondary_bus_number_show, nullptr};
ssize_t subordinate_bus_number_show(device *dev, device_attribute *, char *buf) {
  u8 sub_bus;
  if (pci_read_config_byte(to_pci_dev(dev), PCI_SUBORDINATE_BUS, &sub_bus))
    return -EINVAL;
  return scnprintf(buf, PAGE_SIZE, "%u\n", sub_bus);
}
device_attribute dev_attr_subordinate_bus_number = {
    {"subordinate_bus_number", 0444}, subordinate_bus_number_show, nullptr};

// Uses the low four bits, where both the link capability and the link status register keep the
// speed code. Codes outside 1 to 3 read as "Unknown speed", so a faster link needs a new case
// here.
const char *link_speed_name(u16 speed) {
  switch (speed & 0xf) {
    case 1:
      return "2.5 GT/s";
    case 2:
      return "5 GT/s";
    case 3:
      return "8 GT/s";
    default:
      return "Unknown speed";
  }
}

ssize_t max_link_speed_show(device *dev, device_attribute *, char *buf) {
  u32 linkcap;
  if (pcie_capability_read_dword(to_pci_dev(dev), PCI_EXP_LNKCAP, &linkcap))
    return -EINVAL;
  // Narrowing to 16 bits loses nothing that matters, since link_speed_name looks at the low four
  // bits.
  return scnprintf(buf, PAGE_SIZE, "%s\n", link_speed_name(static_cast<u16>(linkcap)));
}
device_attribute dev_attr_max_link_speed = {{"max_link_speed", 0444}, max_link_speed_show, nullptr};
ssize_t max_link_width_show(device *dev, device_attribute *, char *buf) {
  u32 linkcap;
  if (pcie_capability_read_dword(to_pci_dev(dev), PCI_EXP_LNKCAP, &linkcap))
    return -EINVAL;
  // The width lies in bits 4 to 9 of both link registers. A low part of 0x0043 means speed code 3,
  // 8 GT/s, and (0x43 >> 4) & 0x3f = 4 lanes.
  return scnprintf(buf, PAGE_SIZE, "%u\n", (linkcap >> 4) & 0x3f);
}
device_attribute dev_attr_max_link_width = {{"max_link_width", 0444}, max_link_width_show, nullptr};
ssize_t current_link_speed_show(device *dev, device_attribute *, char *buf) {
  u16 linkstat;
  if (pcie_capability_read_word(to_pci_dev(dev), PCI_EXP_LNKSTA, &linkstat))
    return -EINVAL;
  return scnprintf(buf, PAGE_SIZE, "%s\n", link_speed_name(linkstat));
}
device_attribute dev_attr_current_link_speed = {{"current_link_speed", 0444}, current_link_speed_show, nullptr};
ssize_t current_link_width_show(device *dev, device_attribute *, char *buf) {
  u16 linkstat;
  if (pcie_capability_read_word(to_pci_dev(dev), PCI_EXP_LNKSTA, &linkstat))
    return -EINVAL;
  return scnprintf(buf, PAGE_SIZE, "%u\n", (linkstat >> 4) & 0x3f);
}
device_attribute dev_attr_current_link_width = {{"current_link_width", 0444}, current_link_width_show, nullptr};

// Files for every function, as pci_dev_group has no visibility callback. The list ends at the null
// pointer, which must stay last.
attribute *pci_dev_attrs[] = {
    &dev_attr_resource.attr, &dev_attr_vendor.attr, &dev_attr_device.attr, &dev_attr_subsystem_vendor.attr,
    &dev_attr_subsystem_device.attr, &dev_attr_revision.attr, &dev_attr_class.attr, &dev_attr_irq.attr,
    &dev_attr_local_cpus.attr, &dev_attr_local_cpulist.attr, &dev_attr_modalias.attr,
    &dev_attr_dma_mask_bits.attr, &dev_attr_consistent_dma_mask_bits.attr, &dev_attr_enable.attr,
    &dev_attr_broken_parity_status.attr, &dev_attr_msi_bus.attr, &dev_attr_driver_override.attr, nullptr,
};
const attribute_group pci_dev_group = {nullptr, nullptr, nullptr, pci_dev_attrs, nullptr};

attribute *pci_dev_hp_attrs[] = {&dev_attr_remove.attr, &dev_attr_dev_rescan.attr, nullptr};
// Mode 0 hides a file. Virtual functions get neither "remove" nor "rescan"; other functions keep
// the mode the attribute declares.
umode_t pci_dev_hp_attrs_are_visible(kobject *kobj, attribute *a, int) {
  return kobj_to_pci(kobj)->is_virtfn ? 0 : a->mode;
}
const attribute_group pci_dev_hp_attr_group = {nullptr, pci_dev_hp_attrs_are_visible, nullptr, pci_dev_hp_attrs,
                                               nullptr};

attribute *pci_bridge_attrs[] = {&dev_attr_subordinate_bus_number.attr, &dev_attr_secondary_bus_number.attr,
                                 nullptr};
umode_t pci_bridge_attrs_are_visible(kobject *kobj, attribute *a, int) {
  return pci_is_bridge(kobj_to_pci(kobj)) ? a->mode : 0;
}
const attribute_group pci_bridge_attr_group = {nullptr, pci_bridge_attrs_are_visible, nullptr, pci_bridge_attrs,
                                               nullptr};

attribute *pcie_dev_attrs[] = {&dev_attr_current_link_speed.attr, &dev_attr_current_link_width.attr,
                               &dev_attr_max_link_width.attr, &dev_attr_max_link_speed.attr, nullptr};
umode_t pcie_dev_attrs_are_visible(kobject *kobj, attribute *a, int) {
  return pci_is_pcie(kobj_to_pci(kobj)) ? a->mode : 0;
}
const attribute_group pcie_dev_attr_group = {nullptr, pcie_dev_attrs_are_visible, nullptr, pcie_dev_attrs, nullptr};

attribute *pci_dev_dev_attrs[] = {&dev_attr_boot_vga.attr, nullptr};
umode_t pci_dev_attrs_are_visible(kobject *kobj, attribute *a, int) {
  // Dropping the interface byte leaves base class and subclass, so 0x0300 matches a VGA controller
  // whatever its programming interface: 0x030000 and 0x030001 both pass.
  return (kobj_to_pci(kobj)->class_ >> 8) == 0x0300 ? a->mode : 0;
}
const attribute_group pci_dev_attr_group = {nullptr, pci_dev_attrs_are_visible, nullptr, pci_dev_dev_attrs, nullptr};

}  // namespace

// A new attribute group takes effect once it is listed here before the terminating null; its
// callback then decides per function.
const attribute_group *pci_dev_groups[] = {&pci_dev_group,         &pci_dev_attr_group, &pci_dev_hp_attr_group,
                                           &pci_bridge_attr_group, &pcie_dev_attr_group, nullptr};
// A const object at namespace scope would otherwise be private to this source file; extern gives
// it external linkage.
extern const device_type pci_dev_type = {};

// ---- Bus type and bus class files ------------------------------------------------

namespace {

// Starts from a null bus and lets pci_find_next_bus step until it returns null. The guard covers
// the whole walk, not single scans, so no other holder of the lock can remove a bus between two
// steps.
ssize_t bus_rescan_store(bus_type *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0)
    return -EINVAL;
  if (val) {
    mutex_guard rescan(&pci_rescan_remove_lock);
    pci_bus *b = nullptr;
    while ((b = pci_find_next_bus(b)) != nullptr)
      pci_rescan_bus(b);
  }
  return static_cast<ssize_t>(count);
}
bus_attribute bus_attr_rescan = {{"rescan", 0220}, nullptr, bus_rescan_store};

ssize_t resource_alignment_show(bus_type *, char *buf) { return pci_resource_alignment_show(buf); }
ssize_t resource_alignment_store(bus_type *, const char *buf, size_t count) {
  return pci_resource_alignment_store(buf, count);
}
bus_attribute bus_attr_resource_alignment = {{"resource_alignment", 0644}, resource_alignment_show,
                                             resource_alignment_store};

attribute *pci_bus_attrs[] = {&bus_attr_rescan.attr, &bus_attr_resource_alignment.attr, nullptr};
const attribute_group pci_bus_group = {nullptr, nullptr, nullptr, pci_bus_attrs, nullptr};

// The bus-class counterpart of dev_rescan_store, started from a pci_bus device instead of a
// function.
ssize_t class_rescan_store(device *dev, device_attribute *, const char *buf, size_t count) {
  pci_bus *bus = to_pci_bus(dev);
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0)
    return -EINVAL;
  if (val) {
    mutex_guard rescan(&pci_rescan_remove_lock);
    // An empty bus below a bridge may have windows too small for what a scan finds, so the bridge
    // is handed over for resizing as well. A root bus has no bridge above it to resize, and a bus
    // with devices has windows in use; both get a plain scan.
    if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
      pci_rescan_bus_bridge_resize(bus->self);
    else
      pci_rescan_bus(bus);
  }
  return static_cast<ssize_t>(count);
}
device_attribute dev_attr_bus_rescan = {{"rescan", 0220}, nullptr, class_rescan_store};

// A bus's processors are a device's: every online one.
device_attribute dev_attr_cpuaffinity = {{"cpuaffinity", 0444}, local_cpus_show, nullptr};
device_attribute dev_attr_cpulistaffinity = {{"cpulistaffinity", 0444}, local_cpulist_show, nullptr};

attribute *pcibus_attrs[] = {&dev_attr_bus_rescan.attr, &dev_attr_cpuaffinity.attr, &dev_attr_cpulistaffinity.attr,
                             nullptr};
const attribute_group pcibus_group = {nullptr, nullptr, nullptr, pcibus_attrs, nullptr};

}  // namespace

const attribute_group *pci_bus_groups[] = {&pci_bus_group, nullptr};
const attribute_group *pcibus_groups[] = {&pcibus_group, nullptr};

// ---- Configuration space -----------------------------------------------------------

namespace {

// One access of width bytes (1, 2 or 4) at where; data holds the bytes in
// configuration-space (little-endian) order.
void config_rw_one(pci_dev *dev, u8 *data, int where, unsigned width, bool write) {
  // Bytes are joined by shifts, least significant first, so the host's byte order does not matter:
  // data 0x34, 0x12 with width 2 gives the value 0x1234. The read path splits the value the same
  // way in reverse.
  u32 v = 0;
  if (write) {
    for (unsigned i = 0; i < width; i++)
      v |= static_cast<u32>(data[i]) << (8 * i);
    // The pci_user_ accessors are used for requests that come from user space; the width picks one
    // whose register access has exactly that size.
    if (width == 1)
      pci_user_write_config_byte(dev, where, static_cast<u8>(v));
    else if (width == 2)
      pci_user_write_config_word(dev, where, static_cast<u16>(v));
    else
      pci_user_write_config_dword(dev, where, v);
    return;
  }
  if (width == 1) {
    u8 b;
    pci_user_read_config_byte(dev, where, &b);
    v = b;
  } else if (width == 2) {
    u16 w;
    pci_user_read_config_word(dev, where, &w);
    v = w;
  } else {
    pci_user_read_config_dword(dev, where, &v);
  }
  for (unsigned i = 0; i < width; i++)
    data[i] = static_cast<u8>(v >> (8 * i));
}

// Moves count bytes of configuration space at off in the widest aligned
// accesses, in configuration-space byte order.
ssize_t config_rw(pci_dev *dev, u8 *data, loff_t off, size_t count, bool write) {
  // For off 1 and count 10 the accesses are 1 byte at 1, 2 at 2, 4 at 4, 2 at 8 and 1 at 10. Their
  // order matters: the first two steps bring where to a multiple of 4 before the dword loop, and
  // the last two use up the remainder.
  int where = static_cast<int>(off);
  size_t size = count;
  // Captures by reference, so data, where and size move on together and the tests below see the
  // updated values.
  auto step = [&](unsigned width) {
    config_rw_one(dev, data, where, width, write);
    data += width, where += static_cast<int>(width), size -= width;
  };
  if (size && (where & 1))
    step(1);
  // Needs at least 3 bytes, because with exactly 2 left at an even offset the word step after the
  // loop does the same access.
  if (size >= 3 && (where & 3))
    step(2);
  while (size > 3)
    step(4);
  if (size >= 2)
    step(2);
  if (size > 0)
    step(1);
  return static_cast<ssize_t>(count);
}

}  // namespace

// The bytes an opener may read: everything with the administration
// capability, else the header (128 bytes of a CardBus bridge, 64 otherwise).
unsigned pci_config_readable_size(pci_dev *dev, bool privileged) {
  if (privileged)
    return static_cast<unsigned>(dev->cfg_size);
  return dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128 : 64;
}

// Clips a request to size, the limit the caller allows, and returns the number of bytes moved.
// With size 64, off 60 and count 16 it moves 4. An offset at or past the limit returns 0, which a
// reader takes as end of file. Writes are shortened in the same way.
ssize_t pci_config_access(pci_dev *dev, u8 *buf, loff_t off, size_t count, unsigned size, bool write) {
  if (off < 0 || off >= size)
    return 0;
  if (count > static_cast<size_t>(size - off))
    count = static_cast<size_t>(size - off);
  return config_rw(dev, buf, off, count, write);
}

namespace {

ssize_t pci_read_config(file *filp, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count) {
  pci_dev *dev = kobj_to_pci(kobj);
  // Checks the capability of whoever opened the file, so passing the descriptor to another process
  // does not change what can be read. Without a file the caller counts as unprivileged and gets
  // the header only.
  bool privileged = filp && file_ns_capable(filp, &init_user_ns, CAP_SYS_ADMIN);
  return pci_config_access(dev, reinterpret_cast<u8 *>(buf), off, count, pci_config_readable_size(dev, privileged),
                           false);
}

ssize_t pci_write_config(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count) {
  pci_dev *dev = kobj_to_pci(kobj);
  // Writes are bounded by the full configuration size rather than by the readable size used for
  // reads.
  return pci_config_access(dev, reinterpret_cast<u8 *>(buf), off, count, static_cast<unsigned>(dev->cfg_size), true);
}

// This object and the next are shared by the devices, unlike the BAR, ROM and VPD attributes,
// which are allocated per device. They must therefore never be freed or changed for one device.
bin_attribute pci_config_attr = {{"config", 0644}, PCI_CFG_SPACE_SIZE, nullptr, pci_read_config, pci_write_config,
                                 nullptr};
bin_attribute pcie_config_attr = {{"config", 0644}, PCI_CFG_SPACE_EXP_SIZE, nullptr, pci_read_config,
                                  pci_write_config, nullptr};

// ---- VPD -------------------------------------------------------------------------

// count clipped to the file's size, when it has one.
size_t vpd_attr_count(const bin_attribute *bin_attr, loff_t off, size_t count) {
  // Size 0 means the length is unknown, and pci_create_capabilities_sysfs sets exactly that, so
  // the limit is then left to pci_read_vpd and pci_write_vpd.
  if (bin_attr->size == 0)
    return count;
  if (off > static_cast<loff_t>(bin_attr->size))
    return 0;
  if (count > bin_attr->size - static_cast<size_t>(off))
    return static_cast<size_t>(bin_attr->size - off);
  return count;
}

ssize_t read_vpd_attr(file *, kobject *kobj, bin_attribute *bin_attr, char *buf, loff_t off, size_t count) {
  return pci_read_vpd(kobj_to_pci(kobj), off, vpd_attr_count(bin_attr, off, count), buf);
}

ssize_t write_vpd_attr(file *, kobject *kobj, bin_attribute *bin_attr, char *buf, loff_t off, size_t count) {
  return pci_write_vpd(kobj_to_pci(kobj), off, vpd_attr_count(bin_attr, off, count), buf);
}

// ---- BAR files ---------------------------------------------------------------------

int pci_bar_of(pci_dev *pdev, bin_attribute *attr) {
  // Compares pointers, so an attribute is recognized only while it is stored in res_attr. The
  // index found is also the index into pdev->resource; -1 becomes -ENODEV in the callers.
  for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
    if (attr == pdev->res_attr[i])
      return i;
  }
  return -1;
}

// Maps a memory BAR into a process. The offset in the vma counts pages from the start of the BAR,
// not bus addresses, and the final 0 asks for an uncached mapping without write combining.
int pci_mmap_resource(file *, kobject *kobj, bin_attribute *attr, vm_area_struct *vma) {
  pci_dev *pdev = kobj_to_pci(kobj);
  int bar = pci_bar_of(pdev, attr);
  if (bar < 0)
    return -ENODEV;
  resource *res = &pdev->resource[bar];
  // A range claimed exclusively by a driver must not be reachable from user space at the same
  // time.
  if ((res->flags & IORESOURCE_MEM) && iomem_is_exclusive(res->start))
    return -EINVAL;
  // The warning names the process and the range, since a mapping past the end of the BAR usually
  // points to a mistake in the program.
  if (!pci_mmap_fits(pdev, bar, vma, PCI_MMAP_SYSFS)) {
    printk(KERN_WARNING
           "WARNING: at %s:%d: process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d (start "
           "0x%16Lx, size 0x%16Lx)\n",
           __FILE__, __LINE__, current->comm, vma->vm_end - vma->vm_start, vma->vm_pgoff, pci_name(pdev), bar,
           static_cast<unsigned long long>(pci_resource_start(pdev, bar)),
           static_cast<unsigned long long>(pci_resource_len(pdev, bar)));
    return -EINVAL;
  }
  return pci_mmap_resource_range(pdev, bar, vma, pci_mmap_mem, 0);
}

// One port access of 1, 2 or 4 bytes at off within an I/O BAR; both file callbacks come here and
// differ in the write flag.
ssize_t pci_resource_io(kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count, bool write) {
  pci_dev *pdev = kobj_to_pci(kobj);
  int bar = pci_bar_of(pdev, attr);
  if (bar < 0)
    return -ENODEV;
  resource_size_t len = pci_resource_len(pdev, bar);
  // Starting at or past the end is end of file and returns 0, while starting inside but running
  // over is an error: in an 8-byte BAR, off 6 with count 4 reaches 10 and gives -EINVAL.
  if (off < 0 || static_cast<u64>(off) >= len)
    return 0;
  if (static_cast<u64>(off) + count > len)
    return -EINVAL;
  // A longer request is refused rather than split, because access width and number of accesses can
  // have side effects in a device register.
  if (count != 1 && count != 2 && count != 4)
    return -EINVAL;
  void __iomem *port = ioport_map(static_cast<unsigned long>(pci_resource_start(pdev, bar) + off), 4);
  if (!port)
    return -EINVAL;
  switch (count) {
    case 1:
      if (write)
        iowrite8(static_cast<u8>(buf[0]), port);
      else
        buf[0] = static_cast<char>(ioread8(port));
      break;
    case 2: {
      u16 v;
      if (write) {
        // memcpy is used because buf need not be aligned for a u16; the two bytes are taken in the
        // processor's own order.
        memcpy(&v, buf, 2);
        iowrite16(v, port);
      } else {
        v = static_cast<u16>(ioread16(port));
        memcpy(buf, &v, 2);
      }
      break;
    }
    // Reached for count 4 alone, as other sizes were turned away above.
    default: {
      u32 v;
      if (write) {
        memcpy(&v, buf, 4);
        iowrite32(v, port);
      } else {
        v = ioread32(port);
        memcpy(buf, &v, 4);
      }
      break;
    }
  }
  ioport_unmap(port);
  return static_cast<ssize_t>(count);
}

ssize_t pci_read_resource_io(file *, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count) {
  return pci_resource_io(kobj, attr, buf, off, count, false);
}
ssize_t pci_write_resource_io(file *, kobject *kobj, bin_attribute *attr, char *buf, loff_t off, size_t count) {
  return pci_resource_io(kobj, attr, buf, off, count, true);
}

// Clears each slot after freeing it, so it can run after a partial creation and be repeated. The
// file goes before the memory, as sysfs still uses the attribute until then. The name was
// allocated separately and needs its own kfree.
void pci_remove_resource_files(pci_dev *pdev) {
  for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
    if (bin_attribute *res_attr = pdev->res_attr[i]) {
      sysfs_remove_bin_file(&pdev->dev.kobj, res_attr);
      kfree(const_cast<char *>(res_attr->attr.name));
      kfree(res_attr);
      pdev->res_attr[i] = nullptr;
    }
  }
}

// Makes one "resourceN" file per BAR of nonzero length, numbered by resource index, so gaps in the
// numbers are normal. On failure the files already made are removed, and the caller finds nothing
// left to undo.
int pci_create_resource_files(pci_dev *pdev) {
  for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
    if (!pci_resource_len(pdev, i))
      continue;
    auto *res_attr = static_cast<bin_attribute *>(kzalloc(sizeof(bin_attribute), GFP_ATOMIC));
    char *name = static_cast<char *>(kzalloc(16, GFP_ATOMIC));
    if (!res_attr || !name) {
      // This pair is not in res_attr yet, so pci_remove_resource_files would miss it. Either
      // pointer may be null here, which kfree accepts.
      kfree(res_attr);
      kfree(name);
      pci_remove_resource_files(pdev);
      return -ENOMEM;
    }
    scnprintf(name, 16, "resource%d", i);
    res_attr->attr.name = name;
    res_attr->attr.mode = 0600;
    res_attr->size = pci_resource_len(pdev, i);
    // I/O BARs are reached by read and write, other BARs by mmap; the callbacks left null by
    // kzalloc are the operations a file does not offer.
    if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
      res_attr->read = pci_read_resource_io;
      res_attr->write = pci_write_resource_io;
    } else {
      res_attr->mmap = pci_mmap_resource;
    }
    int retval = sysfs_create_bin_file(&pdev->dev.kobj, res_attr);
    if (retval) {
      kfree(name);
      kfree(res_attr);
      pci_remove_resource_files(pdev);
      return retval;
    }
    // Stored only after the file exists, so the removal function never handles an attribute sysfs
    // does not know.
    pdev->res_attr[i] = res_attr;
  }
  return 0;
}

// ---- ROM -------------------------------------------------------------------------

ssize_t pci_write_rom(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count) {
  pci_dev *pdev = kobj_to_pci(kobj);
  pdev->rom_attr_enabled = !(off == 0 && count == 2 && buf[0] == '0');
  return static_cast<ssize_t>(count);
}

ssize_t pci_read_rom(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count) {
  pci_dev *pdev = kobj_to_pci(kobj);
  if (!pdev->rom_attr_enabled)
    return -EINVAL;
  size_t size;
  // size becomes the length of the images found in the ROM, which can be less than the file size
  // taken from the BAR.
  void __iomem *rom = pci_map_rom(pdev, &size);
  if (!rom || !size)
    return -EIO;
  // An offset past the images gives 0 bytes but still goes on to the unmap call, which also turns
  // ROM decoding off again where needed.
  if (off < 0 || static_cast<u64>(off) >= size) {
    count = 0;
  } else {
    if (static_cast<size_t>(off) + count > size)
      count = static_cast<size_t>(size - off);
    pci_rom_copy(buf, rom, static_cast<size_t>(off), count);
  }
  pci_unmap_rom(pdev, rom);
  return static_cast<ssize_t>(count);
}

// ---- "reset" ---------------------------------------------------------------------

ssize_t reset_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0)
    return -EINVAL;
  // Only 1 triggers a reset; 0 is an error here, unlike in the rescan and remove files, where it
  // does nothing.
  if (val != 1)
    return -EINVAL;
  int result = pci_reset_function(to_pci_dev(dev));
  return result < 0 ? result : static_cast<ssize_t>(count);
}
device_attribute dev_attr_reset = {{"reset", 0200}, nullptr, reset_store};

// Also serves as the failure path of pci_create_capabilities_sysfs, so it acts only on what was
// recorded: a filled VPD slot and reset_fn. The slot pointer itself can be null. The VPD name is a
// string literal and is not freed.
void pci_remove_capabilities_sysfs(pci_dev *dev) {
  if (bin_attribute **slot = pci_vpd_attr_slot(dev); slot && *slot) {
    sysfs_remove_bin_file(&dev->dev.kobj, *slot);
    kfree(*slot);
    *slot = nullptr;
  }
  if (dev->reset_fn) {
    device_remove_file(&dev->dev, &dev_attr_reset);
    dev->reset_fn = false;
  }
}

int pci_create_capabilities_sysfs(pci_dev *dev) {
  if (bin_attribute **slot = pci_vpd_attr_slot(dev)) {
    auto *attr = static_cast<bin_attribute *>(kzalloc(sizeof(bin_attribute), GFP_ATOMIC));
    if (!attr)
      return -ENOMEM;
    attr->attr.name = "vpd";
    attr->attr.mode = 0600;
    // The VPD length is not known here; 0 makes vpd_attr_count pass requests through unclipped.
    attr->size = 0;
    attr->read = read_vpd_attr;
    attr->write = write_vpd_attr;
    int retval = sysfs_create_bin_file(&dev->dev.kobj, attr);
    if (retval) {
      kfree(attr);
      return retval;
    }
    *slot = attr;
  }
  // Zero from the probe means a reset method exists, so functions without one get no "reset" file.
  if (!pci_probe_reset_function(dev)) {
    int retval = device_create_file(&dev->dev, &dev_attr_reset);
    if (retval) {
      pci_remove_capabilities_sysfs(dev);
      return retval;
    }
    // Records that the file exists; removal depends on it.
    dev->reset_fn = true;
  }
  return 0;
}

}  // namespace

// Creates the files in a fixed order: configuration, BARs, ROM, then VPD and reset. A failure
// jumps to the label that undoes the steps finished so far, in reverse, so the device ends up with
// either the full set or none of it.
int pci_create_sysfs_dev_files(pci_dev *pdev) {
  if (!sysfs_initialized)
    return -EACCES;
  // The choice depends on cfg_size alone and is repeated in pci_remove_sysfs_dev_files; both must
  // agree, or the wrong attribute would be removed.
  bin_attribute *config = pdev->cfg_size > PCI_CFG_SPACE_SIZE ? &pcie_config_attr : &pci_config_attr;
  int retval = sysfs_create_bin_file(&pdev->dev.kobj, config);
  if (retval)
    return retval;

  retval = pci_create_resource_files(pdev);
  if (retval)
    goto err_config_file;

  if (resource_size_t rom_size = pci_resource_len(pdev, PCI_ROM_RESOURCE)) {
    auto *attr = static_cast<bin_attribute *>(kzalloc(sizeof(bin_attribute), GFP_ATOMIC));
    if (!attr) {
      retval = -ENOMEM;
      goto err_resource_files;
    }
    attr->size = rom_size;
    attr->attr.name = "rom";
    attr->attr.mode = 0600;
    attr->read = pci_read_rom;
    attr->write = pci_write_rom;
    retval = sysfs_create_bin_file(&pdev->dev.kobj, attr);
    if (retval) {
      kfree(attr);
      goto err_resource_files;
    }
    // Recorded once the file exists; the error path and the removal function use it to tell
    // whether there is a ROM file.
    pdev->rom_attr = attr;
  }

  retval = pci_create_capabilities_sysfs(pdev);
  if (retval)
    goto err_rom_file;
  return 0;

// Each label falls through to the next, so entering here undoes the ROM, BAR and configuration
// files in turn.
err_rom_file:
  if (pdev->rom_attr) {
    sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
    kfree(pdev->rom_attr);
    pdev->rom_attr = nullptr;
  }
err_resource_files:
  pci_remove_resource_files(pdev);
err_config_file:
  sysfs_remove_bin_file(&pdev->dev.kobj, config);
  return retval;
}

void pci_remove_sysfs_dev_files(pci_dev *pdev) {
  // Before initialization no files were created, so there is nothing to take down.
  if (!sysfs_initialized)
    return;
  pci_remove_capabilities_sysfs(pdev);
  sysfs_remove_bin_file(&pdev->dev.kobj,
                        pdev->cfg_size > PCI_CFG_SPACE_SIZE ? &pcie_config_attr : &pci_config_attr);
  pci_remove_resource_files(pdev);
  if (pdev->rom_attr) {
    sysfs_remove_bin_file(&pdev->dev.kobj, pdev->rom_attr);
    kfree(pdev->rom_attr);
    pdev->rom_attr = nullptr;
  }
}

__init int pci_sysfs_init() {
  // Must come before the loop, since pci_create_sysfs_dev_files refuses with -EACCES while the
  // flag is 0. Devices added later get their files directly.
  sysfs_initialized = 1;
  pci_dev *pdev = nullptr;
  while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
    int retval = pci_create_sysfs_dev_files(pdev);
    if (retval) {
      // pci_get_device drops the reference on the device passed in and returns the next one with a
      // reference held. Leaving the loop early skips that drop, so it is done here.
      pci_dev_put(pdev);
      return retval;
    }
  }
  return 0;
}
late_initcall(pci_sysfs_init);

// ---- Expansion ROM access ----------------------------------------------------------

int pci_enable_rom(pci_dev *pdev) {
  resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  if (!res->flags)
    return -1;
  if (res->flags & IORESOURCE_ROM_SHADOW)
    return 0;
  pci_bus_region region;
  // The register needs the address as seen on the bus, which can differ from the processor's
  // address in res.
  pcibios_resource_to_bus(pdev->bus, &region, res);
  u32 rom_addr;
  pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
  // Clears the address field but keeps the other bits as read; the bus address and the enable bit
  // then go in with a single write, so decoding never starts at an old address.
  rom_addr &= ~PCI_ROM_ADDRESS_MASK;
  rom_addr |= region.start | PCI_ROM_ADDRESS_ENABLE;
  pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
  return 0;
}

void pci_disable_rom(pci_dev *pdev) {
  resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  if (res->flags & IORESOURCE_ROM_SHADOW)
    return;
  u32 rom_addr;
  pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
  // Only the enable bit is cleared; the address stays in the register.
  rom_addr &= ~PCI_ROM_ADDRESS_ENABLE;
  pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}

namespace {

// PCI memory is read in dwords, which carry the bytes in their PCI order on
// every board (byte A in bits 8(A & 3)); narrower reads see the lanes the
// board wires.
u8 rom_byte(const u8 __iomem *base, size_t a) {
  // For a = 6 the dword at offset 4 is read and shifted right by 16, which leaves its third byte.
  return static_cast<u8>(ioread32(base + (a & ~size_t(3))) >> (8 * (a & 3)));
}
// Built from single bytes, so a may be odd or the word may cross a dword boundary.
u16 rom_word(const u8 __iomem *base, size_t a) {
  return static_cast<u16>(rom_byte(base, a) | rom_byte(base, a + 1) << 8);
}
u32 rom_dword(const u8 __iomem *base, size_t a) {
  return rom_word(base, a) | static_cast<u32>(rom_word(base, a + 2)) << 16;
}

}  // namespace

// Follows the chain of images in the ROM and returns where the last accepted one ends, at most
// size. An invalid signature ends the walk and keeps the images before it; if the first image is
// bad, the result is 0.
size_t pci_get_rom_size(pci_dev *pdev, void __iomem *rom, size_t size) {
  auto *base = static_cast<const u8 __iomem *>(rom);
  size_t image = 0;
  for (;;) {
    // The header must be readable up to its pointer at 0x18 and 0x19, hence 0x1a bytes.
    if (image + 0x1a > size)
      break;
    unsigned sig = rom_word(base, image);
    if (sig != 0xaa55) {
      pci_err(pdev, "Invalid PCI ROM header signature: expecting 0xaa55, got %#06x\n", sig);
      break;
    }
    size_t pds = image + rom_word(base, image + 0x18);
    // The highest byte used from the data structure is the indicator at offset 21, so 22 bytes
    // must fit.
    if (pds + 22 > size)
      break;
    u32 dsig = rom_dword(base, pds);
    if (dsig != 0x52494350) {
      pci_err(pdev, "Invalid PCI ROM data signature: expecting 0x52494350, got %#010x\n", dsig);
      break;
    }
    bool last_image = rom_byte(base, pds + 21) & 0x80;
    unsigned length = rom_word(base, pds + 16);
    // Lengths count 512-byte units: 128 stands for 65536 bytes. The next image, if there is one,
    // starts right there.
    image += length * 512;
    // A zero length would leave image in place and repeat the loop forever, so it ends the walk
    // along with the last-image bit and an end beyond the ROM.
    if (image > size || !length || last_image)
      break;
  }
  return min(image, size);
}

// Does no bounds check; the caller must keep off + count within the mapped size, as pci_read_rom
// does.
void pci_rom_copy(void *dst, const void __iomem *rom, size_t off, size_t count) {
  auto *base = static_cast<const u8 __iomem *>(rom);
  auto *d = static_cast<u8 *>(dst);
  for (size_t i = 0; i < count; i++)
    d[i] = rom_byte(base, off + i);
}

// Returns the ROM image recorded in the pci_dev, if both pointer and length are set. Otherwise it
// returns null and leaves *size unchanged.
void __iomem *pci_platform_rom(pci_dev *pdev, size_t *size) {
  if (pdev->rom && pdev->romlen) {
    *size = pdev->romlen;
    return pdev->rom;
  }
  return nullptr;
}

// Maps the ROM and sets *size to the length of its images. Each non-null result needs a
// pci_unmap_rom. After a null return *size may be untouched or hold the BAR length, so the pointer
// has to be tested first.
void __iomem *pci_map_rom(pci_dev *pdev, size_t *size) {
  resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  // A resource without a parent has no place in the address space yet, so one is assigned before
  // its start is read.
  if (res->parent == nullptr && pci_assign_resource(pdev, PCI_ROM_RESOURCE))
    return nullptr;
  loff_t start = pci_resource_start(pdev, PCI_ROM_RESOURCE);
  *size = pci_resource_len(pdev, PCI_ROM_RESOURCE);
  if (*size == 0)
    return nullptr;
  // Decoding must be on before the images are measured through the mapping.
  if (pci_enable_rom(pdev))
    return nullptr;
  void __iomem *rom = ioremap(static_cast<phys_addr_t>(start), *size);
  if (!rom) {
    // Switches decoding off again after a failed mapping, except for a ROM flagged as enabled or
    // shadowed, whose state was not set up by this call.
    if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
      pci_disable_rom(pdev);
    return nullptr;
  }
  *size = pci_get_rom_size(pdev, rom, *size);
  return rom;
}

// Reverses pci_map_rom: the mapping goes first, then decoding, under the same flag test as in the
// failure path there.
void pci_unmap_rom(pci_dev *pdev, void __iomem *rom) {
  resource *res = &pdev->resource[PCI_ROM_RESOURCE];
  iounmap(rom);
  if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
    pci_disable_rom(pdev);
}

// ---- BAR mapping -------------------------------------------------------------------

namespace {
const vm_operations_struct pci_phys_vm_ops = {};
}  // namespace

// Tells whether the requested pages lie inside the BAR; returns 0 or 1. The empty BAR is sorted
// out first because the size formula subtracts 1 from the length.
int pci_mmap_fits(pci_dev *pdev, int resno, vm_area_struct *vma, pci_mmap_api mmap_api) {
  if (!pci_resource_len(pdev, resno))
    return 0;
  unsigned long nr = vma_pages(vma);
  unsigned long start = vma->vm_pgoff;
  // Rounds up to whole pages: with 4 KiB pages a length of 0x1800 gives (0x17ff >> 12) + 1 = 2.
  unsigned long size = ((pci_resource_len(pdev, resno) - 1) >> PAGE_SHIFT) + 1;
  unsigned long pci_start = 0;
  // For procfs the offset is a user-visible address, so the valid range starts at the BAR's
  // address; for sysfs it starts at 0. In a 2-page BAR through sysfs, offset 1 with 1 page fits
  // and with 2 pages does not.
  if (mmap_api == PCI_MMAP_PROCFS) {
    resource_size_t ustart, uend;
    pci_resource_to_user(pdev, resno, &pdev->resource[resno], &ustart, &uend);
    pci_start = ustart >> PAGE_SHIFT;
  }
  return start >= pci_start && start < pci_start + size && start + nr <= pci_start + size;
}

// Expects vm_pgoff in pages from the start of the BAR and changes it to a physical page number, so
// it must run just once on a vma.
int pci_mmap_resource_range(pci_dev *pdev, int bar, vm_area_struct *vma, pci_mmap_state mmap_state,
                            int write_combine) {
  unsigned long size = ((pci_resource_len(pdev, bar) - 1) >> PAGE_SHIFT) + 1;
  if (!pci_resource_len(pdev, bar) || vma->vm_pgoff + vma_pages(vma) > size)
    return -EINVAL;
  // Replaces the cache attribute bits and keeps the other protection bits. Device registers must
  // not be cached; write_combine selects the accelerated uncached mode instead of the plain one.
  vma->vm_page_prot = (vma->vm_page_prot & ~PTE_CACHE_MASK) | (write_combine ? _CACHE_UNCACHED_ACCELERATED : _CACHE_UNCACHED);
  // Port space cannot be mapped here; it is reached through pci_resource_io.
  if (mmap_state == pci_mmap_io)
    return -EINVAL;
  vma->vm_pgoff += pci_resource_start(pdev, bar) >> PAGE_SHIFT;
  vma->vm_ops = &pci_phys_vm_ops;
  return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

// Takes an offset given as a user-visible address and makes it relative to the BAR, the form
// pci_mmap_resource_range expects. If a BAR starts at user page 0x100, page 0x101 becomes offset
// 1.
int pci_mmap_page_range(pci_dev *pdev, int bar, vm_area_struct *vma, pci_mmap_state mmap_state, int write_combine) {
  resource_size_t start, end;
  pci_resource_to_user(pdev, bar, &pdev->resource[bar], &start, &end);
  vma->vm_pgoff -= start >> PAGE_SHIFT;
  return pci_mmap_resource_range(pdev, bar, vma, mmap_state, write_combine);
}

}  // namespace zavik
