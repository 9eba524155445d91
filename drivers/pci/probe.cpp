// Enumeration: host bridges and their root buses, child buses behind
// bridges with the bus numbers handed out in the two-pass bridge scan, and
// the discovery of each function: the retry wait, the header read, BAR
// sizing, the PCI Express port type and the configuration space size.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include "pci.h"

namespace zavik {

// Builds the tree of PCI buses and functions by reading configuration space. A host bridge is
// registered together with its root bus, and its windows are put in place before any scan, because
// BAR sizing translates addresses through them. pci_scan_child_bus probes the slots of a bus, and
// pci_scan_bridge then gives each bridge found there a child bus and scans that in turn. A
// function passes through the vendor ID read, pci_setup_device, which fills its record from the
// header, and pci_device_add, which links and registers it. The highest bus number used so far
// travels back up as a return value, and the next bridge continues from it.
LIST_HEAD(pci_root_buses);
// Held for writing wherever a bus is linked into pci_root_buses or a parent's children, or a
// function into a bus's devices.
DECLARE_RWSEM(pci_bus_sem);

namespace {

// The bus numbers pci_scan_bus hands to its root bus.
resource busn_resource = {0, 255, "PCI busn", IORESOURCE_BUS, 0, nullptr, nullptr, nullptr};

// Root of each domain's bus-number tree.
struct pci_domain_busn_res {
  list_head list;
  // Handed out by address as the parent of root bus ranges, so an entry has to stay in place once
  // it has been returned.
  struct resource res;
  int domain_nr;
};
LIST_HEAD(pci_domain_busn_res_list);

// Looks the domain up in the list and creates its entry on first use. Returns null only when that
// allocation fails; pci_bus_insert_busn_res then leaves the bus range outside the tree.
resource *get_pci_domain_busn_res(int domain_nr) {
  pci_domain_busn_res *r;
  list_for_each_entry(r, &pci_domain_busn_res_list, list) {
    if (r->domain_nr == domain_nr)
      return &r->res;
  }
  r = static_cast<pci_domain_busn_res *>(kzalloc(sizeof(*r), GFP_KERNEL));
  if (!r)
    return nullptr;
  r->domain_nr = domain_nr;
  r->res.start = 0;
  // Bus numbers are eight bits wide, so a domain covers 0 to 255.
  r->res.end = 0xff;
  r->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
  list_add_tail(&r->list, &pci_domain_busn_res_list);
  return &r->res;
}

// Runs when the last reference to a bus device goes away. The bridge reference dropped here is the
// one taken when the bus was set up; the bus itself must be freed last, since both calls before it
// still read from it.
void release_pcibus_dev(device *dev) {
  pci_bus *bus = to_pci_bus(dev);
  put_device(bus->bridge);
  pci_bus_remove_resources(bus);
  kfree(bus);
}

}  // namespace

// Ties the lifetime of a bus to its device: once registered, a pci_bus is freed by dropping
// references, not by a direct kfree.
class_ pcibus_class = {.name = "pci_bus", .dev_groups = pcibus_groups, .dev_release = release_pcibus_dev};

namespace {

// The record starts zeroed, so a bus has no parent, no self and is_added clear until the caller
// fills them in. A null parent means a root bus, which inherits no flags.
pci_bus *pci_alloc_bus(pci_bus *parent) {
  auto *b = static_cast<pci_bus *>(kzalloc(sizeof(pci_bus), GFP_KERNEL));
  if (!b)
    return nullptr;
  INIT_LIST_HEAD(&b->node);
  INIT_LIST_HEAD(&b->children);
  INIT_LIST_HEAD(&b->devices);
  INIT_LIST_HEAD(&b->slots);
  INIT_LIST_HEAD(&b->resources);
  b->max_bus_speed = PCI_SPEED_UNKNOWN;
  b->cur_bus_speed = PCI_SPEED_UNKNOWN;
  if (parent)
    b->bus_flags = parent->bus_flags;
  return b;
}

// Release for a bridge from pci_alloc_host_bridge. The owner's release_fn runs first, while the
// windows and the record are still there to use.
void pci_release_host_bridge_dev(device *dev) {
  pci_host_bridge *bridge = to_pci_host_bridge(dev);
  if (bridge->release_fn)
    bridge->release_fn(bridge);
  pci_free_resource_list(&bridge->windows);
  kfree(bridge);
}

// Same steps without the kfree: the record was allocated with devm_kzalloc, so the device it was
// allocated for frees it, and a kfree here would free it twice.
void devm_pci_release_host_bridge_dev(device *dev) {
  pci_host_bridge *bridge = to_pci_host_bridge(dev);
  if (bridge->release_fn)
    bridge->release_fn(bridge);
  pci_free_resource_list(&bridge->windows);
}

// The release of a bridge device whose registration failed: the record and
// its windows stay with the caller, who frees them.
void pci_release_failed_host_bridge_dev(device *) {}

// Indexed by the four-bit mode and frequency field of the bridge's secondary status. The upper two
// bits select the row (plain, ECC, 266, 533) and the lower two the clock: index 6 is row 1, column
// 2, which is 100 MHz with ECC.
constexpr u8 pcix_bus_speed[] = {
    PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX,      PCI_SPEED_100MHz_PCIX,     PCI_SPEED_133MHz_PCIX,
    PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX_ECC,  PCI_SPEED_100MHz_PCIX_ECC, PCI_SPEED_133MHz_PCIX_ECC,
    PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX_266,  PCI_SPEED_100MHz_PCIX_266, PCI_SPEED_133MHz_PCIX_266,
    PCI_SPEED_UNKNOWN,         PCI_SPEED_66MHz_PCIX_533,  PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533,
};

}  // namespace

// Indexed by the link speed code of the PCI Express link registers: 1 is 2.5 GT/s, 2 is 5 GT/s, 3
// is 8 GT/s. It has 16 entries so that every value of the four-bit field stays in bounds; the
// remaining codes read as unknown.
const u8 pcie_link_speed[16] = {
    PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT,  PCIE_SPEED_5_0GT,  PCIE_SPEED_8_0GT,  PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};

namespace {

constexpr u8 agp_speeds[] = {AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X};

// Turns the three AGP rate bits into a speed, taking the highest bit set. In AGP 3 mode the same
// bits stand for rates four times as high, so the index moves up by two: bit 1 gives index 3 (4X)
// and bit 2 gives index 4 (8X). No bit set gives AGP_UNKNOWN.
int agp_speed(int agp3, int agpstat) {
  int index = 0;
  if (agpstat & 4)
    index = 3;
  else if (agpstat & 2)
    index = 2;
  else if (agpstat & 1)
    index = 1;
  else
    return agp_speeds[0];
  if (agp3) {
    index += 2;
    // Rate bit 4 has no meaning in AGP 3 mode; 3 + 2 = 5 would also run past the five-entry table,
    // so it becomes unknown.
    if (index == 5)
      index = 0;
  }
  return agp_speeds[index];
}

// Derives the maximum and current speed of the bus below a bridge from the bridge's capabilities.
// PCI-X and PCI Express overwrite what AGP set, and PCI-X ends the search. A bridge with none of
// them leaves both speeds at PCI_SPEED_UNKNOWN from pci_alloc_bus.
void pci_set_bus_speed(pci_bus *bus) {
  pci_dev *bridge = bus->self;
  int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
  if (!pos)
    pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
  if (pos) {
    u32 agpstat, agpcmd;
    pci_read_config_dword(bridge, pos + PCI_AGP_STATUS, &agpstat);
    // Bit 3 of the status says whether the rate bits follow AGP 3. The status lists the supported
    // rates and the command register the chosen one, so both are decoded with the mode taken from
    // the status.
    bus->max_bus_speed = static_cast<u8>(agp_speed(agpstat & 8, agpstat & 7));
    pci_read_config_dword(bridge, pos + PCI_AGP_COMMAND, &agpcmd);
    bus->cur_bus_speed = static_cast<u8>(agp_speed(agpstat & 8, agpcmd & 7));
  }
  pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
  if (pos) {
    u16 status;
    pci_read_config_word(bridge, pos + PCI_X_BRIDGE_SSTATUS, &status);
    u8 max;
    // Tested from the fastest mode down, because a bridge that can do a faster mode may also
    // report the slower ones.
    if (status & 0x8000)
      max = PCI_SPEED_133MHz_PCIX_533;
    else if (status & 0x4000)
      max = PCI_SPEED_133MHz_PCIX_266;
    else if (status & 0x0002)
      max = ((status & 0x3000) == 0x2000) ? PCI_SPEED_133MHz_PCIX_ECC : PCI_SPEED_133MHz_PCIX;
    else
      max = PCI_SPEED_66MHz_PCIX;
    bus->max_bus_speed = max;
    // Bits 6 to 9 hold the mode in use: a status of 0x0080 gives index 2, 100 MHz PCI-X.
    bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xf];
    return;
  }
  if (pci_is_pcie(bridge)) {
    u32 linkcap;
    u16 linksta;
    pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
    bus->max_bus_speed = pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS];
    pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
    pcie_update_link_speed(bus, linksta);
  }
}

// Creates and registers a bus below parent, taking the access methods and system data from it. The
// bus is not yet on parent's children list; pci_add_new_bus links it. A null bridge gives a bus
// without self, speed or bridge windows.
pci_bus *pci_alloc_child_bus(pci_bus *parent, pci_dev *bridge, int busnr) {
  pci_bus *child = pci_alloc_bus(parent);
  if (!child)
    return nullptr;
  child->parent = parent;
  child->ops = parent->ops;
  child->msi = parent->msi;
  child->sysdata = parent->sysdata;
  child->bus_flags = parent->bus_flags;
  child->dev.cls = &pcibus_class;
  dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);

  child->number = child->busn_res.start = static_cast<u8>(busnr);
  child->primary = static_cast<u8>(parent->busn_res.start);
  // Provisional upper end; pci_scan_bridge narrows it to the parent's range and later to the
  // numbers really used.
  child->busn_res.end = 0xff;

  if (!bridge) {
    child->dev.parent = parent->bridge;
  } else {
    child->self = bridge;
    // The bus keeps this reference until release_pcibus_dev drops it.
    child->bridge = get_device(&bridge->dev);
    child->dev.parent = child->bridge;
    pci_set_bus_speed(child);
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
      // The bus shares the bridge's window resources by pointer, so a window changed on the bridge
      // is changed for the bus too.
      child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
      // Points at the buffer inside the bus, which pci_scan_bridge fills only after the scan
      // below; the windows then show that name without being touched again.
      child->resource[i]->name = child->name;
    }
    // From here the bridge leads to its bus, as pci_rescan_bus_bridge_resize needs.
    bridge->subordinate = child;
  }

  int ret = device_register(&child->dev);
  WARN_ON(ret < 0);
  if (child->ops->add_bus) {
    ret = child->ops->add_bus(child);
    if (WARN_ON(ret < 0))
      dev_err(&child->dev, "failed to add bus: %d\n", ret);
  }
  return child;
}

// Creates the root bus of a bridge and registers both devices. Returns 0 or a negative error. On
// failure the windows are back on the bridge, bridge->bus is null and the caller still owns the
// bridge record, which is why the failure paths swap the release function before dropping
// references.
int pci_register_host_bridge(pci_host_bridge *bridge) {
  pci_bus *bus = pci_alloc_bus(nullptr);
  if (!bus)
    return -ENOMEM;
  bridge->bus = bus;

  LIST_HEAD(resources);
  // The windows are set aside here and moved back one at a time below, as each is handed to the
  // bus.
  list_splice_init(&bridge->windows, &resources);
  bus->sysdata = bridge->sysdata;
  bus->msi = bridge->msi;
  bus->ops = bridge->ops;
  bus->number = static_cast<u8>(bridge->busnr);
  bus->busn_res.start = static_cast<resource_size_t>(bridge->busnr);

  int err;
  // A bus number may exist only once in a domain.
  if (pci_find_bus(pci_domain_nr(bus), bridge->busnr)) {
    err = -EEXIST;
    goto free;
  }

  dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(bus), bridge->busnr);
  err = device_register(&bridge->dev);
  if (err) {
    // A failed device_register still leaves a reference to drop. With the normal release in place,
    // put_device would free the bridge that the caller is going to free.
    bridge->dev.release = pci_release_failed_host_bridge_dev;
    put_device(&bridge->dev);
    goto free;
  }

  bus->bridge = get_device(&bridge->dev);
  bus->dev.cls = &pcibus_class;
  bus->dev.parent = bus->bridge;
  dev_set_name(&bus->dev, "%04x:%02x", pci_domain_nr(bus), bus->number);
  err = device_register(&bus->dev);
  if (err) {
    // The bus device's release frees the bus and drops its bridge reference.
    put_device(&bus->dev);
    bridge->bus = nullptr;
    list_splice(&resources, &bridge->windows);
    bridge->dev.release = pci_release_failed_host_bridge_dev;
    device_unregister(&bridge->dev);
    // Returns directly instead of through the free label, which would free the bus a second time.
    return err;
  }

  if (bridge->dev.parent)
    _dev_info(bridge->dev.parent, "PCI host bridge to bus %s\n", dev_name(&bus->dev));
  else
    pr_info("PCI host bridge to bus %s\n", dev_name(&bus->dev));

  resource_entry *window, *n;
  // The safe form of the walk is needed because each entry moves to another list inside the loop.
  list_for_each_entry_safe(window, n, &resources, node) {
    list_move_tail(&window->node, &bridge->windows);
    resource_size_t offset = window->offset;
    resource *res = window->res;
    // A bus-number window contributes only its end; the range starts at the root bus's own number.
    // Other windows become resources that devices below can use.
    if (res->flags & IORESOURCE_BUS)
      pci_bus_insert_busn_res(bus, bus->number, static_cast<int>(res->end));
    else
      pci_bus_add_resource(bus, res, 0);
    char addr[64] = "";
    // The offset is the CPU address minus the bus address. A window at 0xe0000000 with offset
    // 0x60000000 is logged with bus address 0x80000000.
    if (offset) {
      unsigned long long s = res->start - offset, e = res->end - offset;
      if (resource_type(res) == IORESOURCE_IO)
        snprintf(addr, sizeof(addr), " (bus address [%#06llx-%#06llx])", s, e);
      else
        snprintf(addr, sizeof(addr), " (bus address [%#010llx-%#010llx])", s, e);
    }
    _dev_info(&bus->dev, "root bus resource %pR%s\n", res, addr);
  }

  // Linked last, so that a walk of the root bus list meets only buses whose windows are set up.
  down_write(&pci_bus_sem);
  list_add_tail(&bus->node, &pci_root_buses);
  up_write(&pci_bus_sem);
  return 0;

// Reached only while the bus device is still unregistered, so the bus has no references and can be
// freed directly.
free:
  list_splice(&resources, &bridge->windows);
  bridge->bus = nullptr;
  kfree(bus);
  return err;
}

bool has_busn_window(const list_head *windows) {
  resource_entry *window;
  list_for_each_entry(window, windows, node) {
    if (window->res->flags & IORESOURCE_BUS)
      return true;
  }
  return false;
}

// Lets a root port that supports it report a retry status to software as vendor ID 0x0001, the
// value pci_bus_read_dev_vendor_id waits on. The capability word starts at 0, so nothing is
// enabled if the read leaves it untouched.
void pci_enable_crs(pci_dev *pdev) {
  u16 root_cap = 0;
  pcie_capability_read_word(pdev, PCI_EXP_RTCAP, &root_cap);
  if (root_cap & PCI_EXP_RTCAP_CRSVIS)
    (void)pcie_capability_set_word(pdev, PCI_EXP_RTCTL, PCI_EXP_RTCTL_CRSSVE);
}

// A bus of a PCI Express downstream link has one device at most.
bool only_one_child(const pci_bus *bus) {
  pci_dev *bridge = bus->self;
  if (!bridge || !pci_is_pcie(bridge))
    return false;
  if (pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT)
    return true;
  // The flag overrides only this test: with PCI_SCAN_ALL_PCIE_DEVS set, the bus of a switch port
  // is scanned at every device number, while that of a root port still is not.
  return bridge->has_secondary_link && !pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS);
}

// Returns the function number to probe after fn, or 0 to end the slot. With ARI enabled on the
// bridge, the functions form a chain in their own capabilities, so a missing function ends the
// walk; otherwise numbers simply count up to 7.
int next_fn(pci_bus *bus, pci_dev *dev, int fn) {
  if (bus->self && bus->self->ari_enabled) {
    if (!dev)
      return 0;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
    if (!pos)
      return 0;
    u16 cap;
    pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
    int next = (cap >> 8) & 0xff;
    // The chain has to ascend. A link to the same or a lower number, such as from 5 to 3, ends the
    // walk, so a device whose links form a loop cannot keep the scan going forever.
    return next <= fn ? 0 : next;
  }
  // dev is NULL for a hole in a multifunction device.
  if (!dev || dev->multifunction)
    return (fn + 1) % 8;
  return 0;
}

// Caches the PCI Express capability and works out whether the link lies below this port. It runs
// early in pci_setup_device because later checks for PCI Express and for the port type depend on
// it. A function without the capability is left as it is.
void set_pcie_port_type(pci_dev *pdev) {
  int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
  if (!pos)
    return;
  pdev->pcie_cap = static_cast<u8>(pos);
  u16 reg16;
  pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
  pdev->pcie_flags_reg = reg16;
  pci_read_config_word(pdev, pos + PCI_EXP_DEVCAP, &reg16);
  // A three-bit code for the largest payload, 128 bytes shifted left by the code: 2 means 512
  // bytes.
  pdev->pcie_mpss = reg16 & PCI_EXP_DEVCAP_PAYLOAD;

  int type = pci_pcie_type(pdev);
  if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_PCIE_BRIDGE) {
    pdev->has_secondary_link = 1;
  } else if (type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM) {
    pci_dev *parent = pci_upstream_bridge(pdev);
    // Links and internal switch buses alternate. Below a root port, which has a link, an upstream
    // port leads to the switch's internal bus and stays 0; a downstream port under it finds a
    // parent without a link below and gets 1.
    if (parent && !parent->has_secondary_link)
      pdev->has_secondary_link = 1;
  }
}

// Marks ports whose slot is hot-plug capable; pci_scan_child_bus sets bus numbers aside behind
// them.
void set_pcie_hotplug_bridge(pci_dev *pdev) {
  u32 reg32;
  pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
  if (reg32 & PCI_EXP_SLTCAP_HPC)
    pdev->is_hotplug_bridge = 1;
}

// The controller functions of one maker carrying a vendor-specific
// capability of this ID tunnel PCI Express over another link.
constexpr u16 TUNNEL_VENDOR = 0x8086;
constexpr u32 TUNNEL_VSEC_ID = 0x1234;

void set_pcie_tunnel_controller(pci_dev *dev) {
  if (dev->vendor != TUNNEL_VENDOR)
    return;
  int vsec = 0;
  // Each search continues from the previous hit. An offset of 0 both starts the search and reports
  // its end, since a function may carry several vendor-specific capabilities.
  while ((vsec = pci_find_next_ext_capability(dev, vsec, PCI_EXT_CAP_ID_VNDR))) {
    u32 header;
    pci_read_config_dword(dev, vsec + 4, &header);
    if ((header & 0xffff) == TUNNEL_VSEC_ID) {
      dev->is_tunnel_controller = 1;
      return;
    }
  }
}

// Flips the INTx disable bit, reads the register back and restores it. If the flipped value did
// not stick, masking does not work: with 0x0007 in the register, 0x0407 is written, and reading
// anything else returns true.
bool pci_intx_mask_broken(pci_dev *dev) {
  u16 orig, toggle, newv;
  pci_read_config_word(dev, PCI_COMMAND, &orig);
  toggle = orig ^ PCI_COMMAND_INTX_DISABLE;
  pci_write_config_word(dev, PCI_COMMAND, toggle);
  pci_read_config_word(dev, PCI_COMMAND, &newv);
  pci_write_config_word(dev, PCI_COMMAND, orig);
  return newv != toggle;
}

// A pin of 0 means the function uses no interrupt; the line register is then not read and irq
// becomes 0.
void pci_read_irq(pci_dev *dev) {
  u8 irq;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
  dev->pin = irq;
  if (irq)
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
  dev->irq = irq;
}

// Translates the low bits of a BAR into resource flags, keeping the raw bits as well. Low bits of
// 0xc mean prefetchable memory with a 64-bit address, so IORESOURCE_MEM, IORESOURCE_PREFETCH and
// IORESOURCE_MEM_64 are all set. I/O BARs return first because those bits belong to the address
// there.
unsigned long decode_bar(u32 bar) {
  if ((bar & PCI_BASE_ADDRESS_SPACE_IO) == PCI_BASE_ADDRESS_SPACE_IO)
    return (bar & ~PCI_BASE_ADDRESS_IO_MASK) | IORESOURCE_IO;
  unsigned long flags = (bar & ~PCI_BASE_ADDRESS_MEM_MASK) | IORESOURCE_MEM;
  if (flags & PCI_BASE_ADDRESS_MEM_PREFETCH)
    flags |= IORESOURCE_PREFETCH;
  if ((bar & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
    flags |= IORESOURCE_MEM_64;
  return flags;
}

// The extent (size - 1) of a BAR from its address and size words, or 0.
u64 pci_size(u64 base, u64 maxbase, u64 mask) {
  u64 size = mask & maxbase;
  if (!size)
    return 0;
  // The lowest address bit that accepted a one gives the size. With mask 0xfffffff0 and maxbase
  // 0xffff0000 that bit is 0x10000, so the extent is 0xffff.
  size = (size & ~(size - 1)) - 1;
  // The word did not change when ones were written. That is valid only for a BAR already at the
  // top of its range; a fixed 0xfebf0000 gives 0xfebffff0 after masking, not the full mask, and is
  // rejected as a register that does not size.
  if (base == maxbase && ((base | size) & mask) != mask)
    return 0;
  return size;
}

// Sizes the first howmany BARs and, when rom is not 0, the expansion ROM whose register is at that
// offset.
void pci_read_bases(pci_dev *dev, unsigned int howmany, int rom) {
  if (dev->non_compliant_bars)
    return;
  for (unsigned pos = 0; pos < howmany; pos++) {
    resource *res = &dev->resource[pos];
    unsigned reg = PCI_BASE_ADDRESS_0 + (pos << 2);
    // A 64-bit BAR occupies two registers and returns 1, which skips its upper half: after BAR 2
    // the loop goes on with BAR 4, and resource 3 stays unused.
    pos += static_cast<unsigned>(__pci_read_base(dev, pci_bar_unknown, res, reg));
  }
  if (rom) {
    resource *res = &dev->resource[PCI_ROM_RESOURCE];
    dev->rom_base_reg = static_cast<u8>(rom);
    // Set before the call because for a ROM __pci_read_base only adds the enable flag and does not
    // derive the type from the register.
    res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_SIZEALIGN;
    __pci_read_base(dev, pci_bar_mem32, res, static_cast<unsigned>(rom));
  }
}

// Decides between 256 and 4096 bytes by probing beyond the first 256. A failed read or all ones at
// offset 256 means there is nothing there.
int pci_ext_cfg_size(pci_dev *dev) {
  u32 status;
  if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffff)
    return PCI_CFG_SPACE_SIZE;
  // A device that repeats its 256 bytes at every step has no extended space.
  u32 header, tmp;
  pci_read_config_dword(dev, PCI_VENDOR_ID, &header);
  // Compares the dword at 0x100, 0x200 and so on up to 0xf00 with the vendor and device ID. One
  // that differs proves real extended space; only if all 15 match is the device taken to repeat
  // itself.
  for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
    if (pci_read_config_dword(dev, pos, &tmp) != PCIBIOS_SUCCESSFUL || header != tmp)
      return PCI_CFG_SPACE_EXP_SIZE;
  }
  return PCI_CFG_SPACE_SIZE;
}

// Replaces what BAR sizing found in this slot with a fixed legacy port range. start and end are
// bus addresses and go through the host bridge translation; PCI_FIXED keeps the range from being
// moved.
void legacy_ide_resource(pci_dev *dev, int idx, u32 start, u32 end) {
  pci_bus_region region = {start, end};
  resource *res = &dev->resource[idx];
  pcibios_bus_to_resource(dev->bus, res, &region);
  res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
  pci_info(dev, "legacy IDE quirk: reg 0x%x: %pR\n", PCI_BASE_ADDRESS_0 + 4 * idx, res);
}

// Returns a filled but not yet registered function, or null if nothing answers within 60 seconds
// of retry status, memory runs out or the header cannot be used.
pci_dev *pci_scan_device(pci_bus *bus, int devfn) {
  u32 l;
  if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000))
    return nullptr;
  pci_dev *dev = pci_alloc_dev(bus);
  if (!dev)
    return nullptr;
  dev->devfn = static_cast<unsigned>(devfn);
  dev->vendor = l & 0xffff;
  dev->device = (l >> 16) & 0xffff;
  // The device is not reference counted until pci_device_add initializes it, so the name, the bus
  // reference and the record are released by hand here.
  if (pci_setup_device(dev)) {
    kfree_const(dev->dev.kobj.name);
    pci_bus_put(dev->bus);
    kfree(dev);
    return nullptr;
  }
  return dev;
}

void pci_msi_setup_pci_dev(pci_dev *dev) {
  // Interrupts come as INTx: leave MSI and MSI-X off whatever firmware left.
  dev->msi_cap = pci_find_capability(dev, PCI_CAP_ID_MSI);
  if (dev->msi_cap) {
    u16 control;
    pci_read_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, &control);
    pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS, control & ~PCI_MSI_FLAGS_ENABLE);
  }
  dev->msix_cap = pci_find_capability(dev, PCI_CAP_ID_MSIX);
  if (dev->msix_cap) {
    u16 control;
    pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &control);
    pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, control & ~PCI_MSIX_FLAGS_ENABLE);
  }
}

}  // namespace

// ---- Host bridges --------------------------------------------------------------------

pci_host_bridge *pci_alloc_host_bridge(size_t priv) {
  // The caller's priv bytes follow the record in the same allocation and go away with it.
  auto *bridge = static_cast<pci_host_bridge *>(kzalloc(sizeof(pci_host_bridge) + priv, GFP_KERNEL));
  if (!bridge)
    return nullptr;
  INIT_LIST_HEAD(&bridge->windows);
  bridge->dev.release = pci_release_host_bridge_dev;
  return bridge;
}

// The record belongs to dev and is freed with it, so it must not be passed to
// pci_free_host_bridge, which ends in a kfree.
pci_host_bridge *devm_pci_alloc_host_bridge(device *dev, size_t priv) {
  auto *bridge = static_cast<pci_host_bridge *>(devm_kzalloc(dev, sizeof(pci_host_bridge) + priv, GFP_KERNEL));
  if (!bridge)
    return nullptr;
  INIT_LIST_HEAD(&bridge->windows);
  bridge->dev.release = devm_pci_release_host_bridge_dev;
  return bridge;
}

// For a bridge that was never registered or whose registration failed. It frees the record
// directly and does not call release_fn.
void pci_free_host_bridge(pci_host_bridge *bridge) {
  pci_free_resource_list(&bridge->windows);
  kfree(bridge);
}

// The function is called from the bridge's device release, before the windows are freed; it finds
// release_data in the bridge.
void pci_set_host_bridge_release(pci_host_bridge *bridge, void (*release_fn)(pci_host_bridge *), void *release_data) {
  bridge->release_fn = release_fn;
  bridge->release_data = release_data;
}

// Moves the caller's windows into a new bridge and registers it. After that move the resources
// list is empty, also when registration fails and the windows are freed here; only if the bridge
// cannot be allocated does the caller keep them.
pci_bus *pci_create_root_bus(device *parent, int busnr, pci_ops *ops, void *sysdata, list_head *resources) {
  pci_host_bridge *bridge = pci_alloc_host_bridge(0);
  if (!bridge)
    return nullptr;
  bridge->dev.parent = parent;
  list_splice_init(resources, &bridge->windows);
  bridge->sysdata = sysdata;
  bridge->busnr = busnr;
  bridge->ops = ops;
  if (pci_register_host_bridge(bridge) < 0) {
    pci_free_host_bridge(bridge);
    return nullptr;
  }
  return bridge->bus;
}

namespace {

// Scans below a new root bus; without a bus-number window of its own the
// bus takes [bus-ff] and then ends it at the last number the scan used.
void scan_root_bus(pci_bus *b, int bus, bool has_busn) {
  if (!has_busn) {
    _dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
    pci_bus_insert_busn_res(b, bus, 255);
  }
  unsigned max = pci_scan_child_bus(b);
  // A range given by a window is left alone, even if the scan used fewer numbers.
  if (!has_busn)
    pci_bus_update_busn_res_end(b, static_cast<int>(max));
}

}  // namespace

// Registers and scans a bridge the caller has already filled in. If registration fails, the bridge
// and its windows remain the caller's to free.
int pci_scan_root_bus_bridge(pci_host_bridge *bridge) {
  if (!bridge)
    return -EINVAL;
  bool found = has_busn_window(&bridge->windows);
  int ret = pci_register_host_bridge(bridge);
  if (ret < 0)
    return ret;
  scan_root_bus(bridge->bus, bridge->busnr, found);
  return 0;
}

pci_bus *pci_scan_root_bus(device *parent, int bus, pci_ops *ops, void *sysdata, list_head *resources) {
  // Has to be asked first: pci_create_root_bus empties the list.
  bool found = has_busn_window(resources);
  pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
  if (b)
    scan_root_bus(b, bus, found);
  return b;
}

// Scans with the whole I/O, memory and bus-number space as windows. As a bus-number window is
// always present, the root bus keeps its range up to 255 rather than having it cut back after the
// scan.
pci_bus *pci_scan_bus(int bus, pci_ops *ops, void *sysdata) {
  LIST_HEAD(resources);
  pci_add_resource(&resources, &ioport_resource);
  pci_add_resource(&resources, &iomem_resource);
  pci_add_resource(&resources, &busn_resource);
  pci_bus *b = pci_create_root_bus(nullptr, bus, ops, sysdata, &resources);
  // The list still holds entries on failure only if no bridge could be allocated; otherwise it is
  // already empty and nothing is freed twice.
  if (b)
    pci_scan_child_bus(b);
  else
    pci_free_resource_list(&resources);
  return b;
}

// ---- Child buses and bus numbers -------------------------------------------------------

pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr) {
  pci_bus *child = pci_alloc_child_bus(parent, dev, busnr);
  if (child) {
    down_write(&pci_bus_sem);
    list_add_tail(&child->node, &parent->children);
    up_write(&pci_bus_sem);
  }
  return child;
}

void pcie_update_link_speed(pci_bus *bus, u16 linksta) {
  bus->cur_bus_speed = pcie_link_speed[linksta & PCI_EXP_LNKSTA_CLS];
}

// Sets the bus's number range and tries to place it in the tree, below the parent bus or, for a
// root bus, below its domain. Returns 1 when placed and 0 on a conflict or without a parent range.
// The range is written to the bus first, so the bus keeps its numbers even when it could not be
// placed.
int pci_bus_insert_busn_res(pci_bus *b, int bus, int bus_max) {
  resource *res = &b->busn_res;
  res->start = static_cast<resource_size_t>(bus);
  res->end = static_cast<resource_size_t>(bus_max);
  res->flags = IORESOURCE_BUS;
  resource *parent_res;
  if (!pci_is_root_bus(b)) {
    parent_res = &b->parent->busn_res;
  } else {
    parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
    res->flags |= IORESOURCE_PCI_FIXED;
  }
  if (!parent_res)
    return 0;
  resource *conflict = request_resource_conflict(parent_res, res);
  if (conflict)
    dev_printk(KERN_DEBUG, &b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
               pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
  return conflict == nullptr;
}

// Moves the end of the range once the scan knows the highest number in use. Returns 0 on success
// and -EINVAL if the new end would lie before the start.
int pci_bus_update_busn_res_end(pci_bus *b, int bus_max) {
  resource *res = &b->busn_res;
  if (res->start > static_cast<resource_size_t>(bus_max))
    return -EINVAL;
  struct resource old_res = *res;
  resource_size_t size = static_cast<resource_size_t>(bus_max) - res->start + 1;
  int ret = adjust_resource(res, res->start, size);
  dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res, ret ? "can not be" : "is",
             bus_max);
  // A range that conflicted when it was first inserted is not in the tree. Its final, usually
  // narrower extent may fit, so insertion is tried again.
  if (!ret && !res->parent)
    pci_bus_insert_busn_res(b, static_cast<int>(res->start), static_cast<int>(res->end));
  return ret;
}

void pci_bus_release_busn_res(pci_bus *b) {
  resource *res = &b->busn_res;
  // A range that never made it into the tree has nothing to release.
  if (!res->flags || !res->parent)
    return;
  int ret = release_resource(res);
  dev_printk(KERN_DEBUG, &b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

// Every bridge is renumbered: pass 0 closes all of them so that nothing is
// forwarded while pass 1 hands out numbers depth first.
int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass) {
  bool is_cardbus = dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
  u32 buses;
  pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
  unsigned primary = buses & 0xff;
  unsigned secondary = (buses >> 8) & 0xff;
  unsigned subordinate = (buses >> 16) & 0xff;
  pci_dbg(dev, "scanning [bus %02x-%02x] behind bridge, pass %d\n", secondary, subordinate, pass);

  // The bridge reports primary 0 although the other two fields are set. The corrected value only
  // affects the validity message below, since the register is rewritten either way.
  if (!primary && primary != bus->number && secondary && subordinate) {
    pci_warn(dev, "Primary bus is hard wired to 0\n");
    primary = bus->number;
  }

  u16 bctl;
  pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
  // Probing absent devices ends in master aborts, so reporting them is switched off for the
  // duration; the saved value goes back at the out label in both passes.
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);
  pci_enable_crs(dev);

  if (pass == 0) {
    if (primary != bus->number || secondary <= bus->number || secondary > subordinate)
      pci_info(dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary, subordinate);
    // Clears the primary, secondary and subordinate numbers and keeps the top byte, the secondary
    // latency timer.
    pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & 0xff000000);
    goto out;
  }

  {
    // Status error bits are cleared by writing ones, which removes errors left from earlier
    // probing.
    pci_write_config_word(dev, PCI_STATUS, 0xffff);
    // On a rescan the bus may exist already; it is then reused instead of being created twice.
    pci_bus *child = pci_find_bus(pci_domain_nr(bus), max + 1);
    if (!child) {
      child = pci_add_new_bus(bus, dev, max + 1);
      if (!child)
        goto out;
      pci_bus_insert_busn_res(child, max + 1, static_cast<int>(bus->busn_res.end));
    }
    max++;
    // One dword holds primary, secondary and subordinate from the low byte up. The subordinate
    // starts at the end of the parent's range, because the final number is unknown and accesses to
    // every bus below must pass while they are scanned. Primary 0, secondary 1 and end 0xff give
    // 0xff0100 in the low 24 bits.
    buses = (buses & 0xff000000) | child->primary | (static_cast<u32>(child->busn_res.start) << 8) |
            ((static_cast<u32>(child->busn_res.end) & 0xff) << 16);

    if (is_cardbus) {
      // The secondary latency timer of a CardBus bridge, in PCI clocks.
      constexpr u32 CARDBUS_LATENCY_TIMER = 176;
      buses = (buses & ~0xff000000u) | (CARDBUS_LATENCY_TIMER << 24);
      pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
      // Room for the bridges a card may carry.
      constexpr int CARDBUS_RESERVE_BUSNR = 3;
      int i;
      // Counts the free numbers after the bridge's own bus, up to three. With max 2 and bus 4
      // already present, only 3 is free, so i ends at 1 and max becomes 3.
      for (i = 0; i < CARDBUS_RESERVE_BUSNR; i++) {
        if (pci_find_bus(pci_domain_nr(bus), max + i + 1))
          break;
      }
      max += i;
      snprintf(child->name, sizeof(child->name), "PCI CardBus %04x:%02x", pci_domain_nr(bus), child->number);
    } else {
      // Written before the scan below, since without these numbers the bridge would not forward
      // configuration reads to the child bus.
      pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
      child->bridge_ctl = bctl;
      max = static_cast<int>(pci_scan_child_bus(child));
      snprintf(child->name, sizeof(child->name), "PCI Bus %04x:%02x", pci_domain_nr(bus), child->number);
    }

    // Closes the range that was opened wide: both the resource and the bridge register now end at
    // the last number used, so the next bridge can take the one after it.
    pci_bus_update_busn_res_end(child, max);
    pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, static_cast<u8>(max));

    // Checks the child against every bus above it except the root bus, whose parent is null. A
    // number outside an upper bridge's range is not forwarded by that bridge, so the devices there
    // would be unreachable.
    for (pci_bus *up = bus; up->parent; up = up->parent) {
      resource_size_t cend = child->busn_res.end;
      if (cend > up->busn_res.end || child->number > up->busn_res.end || child->number < up->number ||
          cend < up->number) {
        bool wholly = up->number > cend && up->busn_res.end < child->number;
        _dev_info(&child->dev, "%pR %s hidden behind%s bridge %s %pR\n", &child->busn_res,
                  wholly ? "wholly" : "partially", up->self->transparent ? " transparent" : "", dev_name(&up->dev),
                  &up->busn_res);
      }
    }
  }

out:
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
  return max;
}

// Scans one bus and everything below it, and returns the highest bus number used, which is the
// bus's own number if it has no bridges. It may run again on a bus already scanned: known
// functions and buses are found rather than created.
unsigned int pci_scan_child_bus(pci_bus *bus) {
  unsigned start = bus->busn_res.start;
  int max = static_cast<int>(start);
  pci_dbg(bus, "scanning bus\n");

  // A devfn holds the device number in its upper five bits and the function in the lower three, so
  // steps of 8 visit the 32 devices.
  for (int devfn = 0; devfn < 0x100; devfn += 8)
    pci_scan_slot(bus, devfn);

  // The platform's fixup runs once per bus, after its functions are known and before its bridges
  // are scanned; a rescan skips it.
  if (!bus->is_added) {
    pcibios_fixup_bus(bus);
    bus->is_added = 1;
  }

  // The whole list is walked in pass 0 before pass 1 starts, so no stale numbers are active when
  // new ones are assigned. On bus 0 with two bridges, the first takes 1; if a nested bridge takes
  // 2, the second bridge gets 3.
  for (int pass = 0; pass < 2; pass++) {
    pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
      if (pci_is_bridge(dev))
        max = pci_scan_bridge(bus, dev, max, pass);
    }
  }

  // Bus numbers behind an empty hot-plug bridge for what may be plugged in.
  if (bus->self && bus->self->is_hotplug_bridge && pci_hotplug_bus_size) {
    // With a size of 8 and a bus starting and ending at 5, 0 is less than 7 and max becomes 12,
    // eight numbers in all. The test after it keeps the reservation within the range the bus was
    // given.
    if (static_cast<unsigned long>(max) - start < pci_hotplug_bus_size - 1)
      max = static_cast<int>(start + pci_hotplug_bus_size - 1);
    if (static_cast<resource_size_t>(max) > bus->busn_res.end)
      max = static_cast<int>(bus->busn_res.end);
  }
  pci_dbg(bus, "bus scan returning with max=%02x\n", max);
  return static_cast<unsigned>(max);
}

// Finds new functions, gives them resources and only then announces them to drivers, which need
// working BARs when they bind.
unsigned int pci_rescan_bus(pci_bus *bus) {
  unsigned max = pci_scan_child_bus(bus);
  pci_assign_unassigned_bus_resources(bus);
  pci_bus_add_devices(bus);
  return max;
}

// Like pci_rescan_bus, but resources are assigned from the bridge down, so its windows may change
// as well. The bridge must already have a subordinate bus.
unsigned int pci_rescan_bus_bridge_resize(pci_dev *bridge) {
  pci_bus *bus = bridge->subordinate;
  unsigned max = pci_scan_child_bus(bus);
  pci_assign_unassigned_bridge_resources(bridge);
  pci_bus_add_devices(bus);
  return max;
}

// ---- Functions ----------------------------------------------------------------------

bool pci_bus_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *l, int timeout) {
  if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
    return false;
  // All ones is the answer of an empty slot; the other patterns are likewise taken as no device.
  if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
    return false;
  // Vendor 0x0001: the function answered with Configuration Request Retry
  // Status and is not ready yet.
  if ((*l & 0xffff) != 0x0001)
    return true;
  if (!timeout)
    return false;

  int dom = pci_domain_nr(bus), nr = bus->number;
  unsigned slot = PCI_SLOT(devfn), fn = PCI_FUNC(devfn);
  int delay = 1;
  // The wait doubles each time, so before each sleep delay - 1 milliseconds have been slept in
  // total. With a timeout of 60000 the loop gives up when delay reaches 65536, after 65535 ms.
  // Messages start once about a second has gone by.
  while ((*l & 0xffff) == 0x0001) {
    if (delay > timeout) {
      pr_warn("pci %04x:%02x:%02x.%d: not ready after %dms; giving up\n", dom, nr, slot, fn, delay - 1);
      return false;
    }
    if (delay >= 1000)
      pr_info("pci %04x:%02x:%02x.%d: not ready after %dms; waiting\n", dom, nr, slot, fn, delay - 1);
    msleep(static_cast<unsigned>(delay));
    delay *= 2;
    if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
      return false;
  }
  if (delay >= 1000)
    pr_info("pci %04x:%02x:%02x.%d: ready after %dms\n", dom, nr, slot, fn, delay - 1);
  return true;
}

// The new function holds a reference to its bus, dropped by pci_release_dev or, if setup fails, by
// pci_scan_device.
pci_dev *pci_alloc_dev(pci_bus *bus) {
  auto *dev = static_cast<pci_dev *>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
  if (!dev)
    return nullptr;
  INIT_LIST_HEAD(&dev->bus_list);
  dev->dev.type = &pci_dev_type;
  dev->bus = pci_bus_get(bus);
  return dev;
}

// Only host bridges, PCI Express functions and PCI-X functions of the 266 or 533 MHz kind are
// probed for extended space; the rest have 256 bytes. It needs class_ and the cached PCI Express
// capability to be set already.
int pci_cfg_space_size(pci_dev *dev) {
  unsigned class_ = dev->class_ >> 8;
  if (class_ == PCI_CLASS_BRIDGE_HOST || pci_is_pcie(dev))
    return pci_ext_cfg_size(dev);
  int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!pos)
    return PCI_CFG_SPACE_SIZE;
  u32 status;
  pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
  if (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ))
    return pci_ext_cfg_size(dev);
  return PCI_CFG_SPACE_SIZE;
}

// Sizes the BAR at offset pos by writing ones and reading back which address bits stuck, then
// fills res. Returns 1 if the BAR also uses the next register and 0 otherwise. A BAR that is
// absent or cannot be sized ends with flags 0; one that cannot stay where it is gets
// IORESOURCE_UNSET.
int __pci_read_base(pci_dev *dev, int type, resource *res, unsigned int pos) {
  u32 l = 0, sz = 0;
  // The ROM mask covers only address bits, so sizing a ROM does not switch its enable bit on.
  u32 mask = type ? PCI_ROM_ADDRESS_MASK : ~0u;
  u16 orig_cmd = 0;
  constexpr u16 decode = PCI_COMMAND_IO | PCI_COMMAND_MEMORY;
  // While ones are in the BAR the device would answer at a wrong address, so decoding is switched
  // off first, except for devices marked mmio_always_on.
  if (!dev->mmio_always_on) {
    pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
    if (orig_cmd & decode)
      pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~decode);
  }

  res->name = pci_name(dev);
  int ipos = static_cast<int>(pos);
  pci_read_config_dword(dev, ipos, &l);
  pci_write_config_dword(dev, ipos, l | mask);
  pci_read_config_dword(dev, ipos, &sz);
  pci_write_config_dword(dev, ipos, l);
  // No valid BAR reads as all ones, so such a word is treated as zero.
  if (sz == 0xffffffff)
    sz = 0;
  if (l == 0xffffffff)
    l = 0;

  u64 l64, sz64, mask64;
  if (type == pci_bar_unknown) {
    res->flags = decode_bar(l) | IORESOURCE_SIZEALIGN;
    if (res->flags & IORESOURCE_IO) {
      l64 = l & PCI_BASE_ADDRESS_IO_MASK;
      sz64 = sz & PCI_BASE_ADDRESS_IO_MASK;
      mask64 = PCI_BASE_ADDRESS_IO_MASK & IO_SPACE_LIMIT;
    } else {
      l64 = l & PCI_BASE_ADDRESS_MEM_MASK;
      sz64 = sz & PCI_BASE_ADDRESS_MEM_MASK;
      mask64 = PCI_BASE_ADDRESS_MEM_MASK;
    }
  } else {
    if (l & PCI_ROM_ADDRESS_ENABLE)
      res->flags |= IORESOURCE_ROM_ENABLE;
    l64 = l & PCI_ROM_ADDRESS_MASK;
    sz64 = sz & PCI_ROM_ADDRESS_MASK;
    mask64 = PCI_ROM_ADDRESS_MASK;
  }

  // The next register holds the upper 32 address bits and is sized the same way. Both halves must
  // be joined before pci_size, as the lowest bit that sticks may lie in either.
  if (res->flags & IORESOURCE_MEM_64) {
    pci_read_config_dword(dev, ipos + 4, &l);
    pci_write_config_dword(dev, ipos + 4, ~0u);
    pci_read_config_dword(dev, ipos + 4, &sz);
    pci_write_config_dword(dev, ipos + 4, l);
    l64 |= static_cast<u64>(l) << 32;
    sz64 |= static_cast<u64>(sz) << 32;
    mask64 |= static_cast<u64>(~0u) << 32;
  }

  if (!dev->mmio_always_on && (orig_cmd & decode))
    pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

  // Nothing stuck, so the BAR is not implemented. From the next branch on, sz64 is the extent, the
  // size minus one.
  if (!sz64) {
    res->flags = 0;
  } else if (!(sz64 = pci_size(l64, sz64, mask64))) {
    pci_info(dev, "[Firmware Bug]: reg 0x%x: invalid BAR (can't size)\n", pos);
    res->flags = 0;
  } else if ((res->flags & IORESOURCE_MEM_64) && sz64 > 0x100000000ull) {
    // Bus addresses and resources are 32 bits wide.
    res->flags |= IORESOURCE_UNSET | IORESOURCE_DISABLED;
    res->start = 0;
    res->end = 0;
    pci_err(dev, "reg 0x%x: can't handle BAR larger than 4GB (size %#010llx)\n", pos,
            static_cast<unsigned long long>(sz64));
  } else if ((res->flags & IORESOURCE_MEM_64) && (l64 >> 32)) {
    // The address does not fit, but the extent is kept so that a new place can be assigned: start
    // 0 and end equal to the extent.
    res->flags |= IORESOURCE_UNSET;
    res->start = 0;
    res->end = static_cast<resource_size_t>(sz64);
    pci_info(dev, "reg 0x%x: can't handle BAR above 4GB (bus address %#010llx)\n", pos,
             static_cast<unsigned long long>(l64));
  } else {
    // Both ends are inclusive: base 0xfebf0000 with extent 0xffff gives 0xfebf0000 to 0xfebfffff.
    pci_bus_region region = {static_cast<u32>(l64), static_cast<u32>(l64 + sz64)};
    pci_bus_region inverted_region;
    pcibios_bus_to_resource(dev->bus, res, &region);
    pcibios_resource_to_bus(dev->bus, &inverted_region, res);
    // A BAR the host bridge windows cannot map back to the same bus address
    // is not usable where it is: it is assigned afresh.
    if (inverted_region.start != region.start) {
      res->flags |= IORESOURCE_UNSET;
      res->start = 0;
      res->end = region.end - region.start;
      pci_info(dev, "reg 0x%x: initial BAR value %#010llx invalid\n", pos,
               static_cast<unsigned long long>(region.start));
    }
  }

  if (res->flags)
    pci_dbg(dev, "reg 0x%x: %pR\n", pos, res);
  // Flags cleared above also make a 64-bit BAR return 0, so the caller then looks at the following
  // register on its own.
  return (res->flags & IORESOURCE_MEM_64) ? 1 : 0;
}

// Fills a function from its configuration header. The caller must have set bus, devfn, vendor and
// device. Returns -EIO if the header type cannot be read or is unknown; a class that does not
// match the header is not an error, and the function is kept with an undefined class.
int pci_setup_device(pci_dev *dev) {
  u8 hdr_type;
  if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
    return -EIO;

  dev->sysdata = dev->bus->sysdata;
  dev->dev.parent = dev->bus->bridge;
  dev->dev.bus = &pci_bus_type;
  // The low seven bits give the header layout and the top bit says that the device has more
  // functions, which next_fn relies on.
  dev->hdr_type = hdr_type & 0x7f;
  dev->multifunction = !!(hdr_type & 0x80);
  dev->error_state = pci_channel_io_normal;
  set_pcie_port_type(dev);
  pci_set_bus_of_slot(dev);
  dev->dma_mask = 0xffffffff;

  dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number, PCI_SLOT(dev->devfn),
               PCI_FUNC(dev->devfn));

  u32 class_;
  pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_);
  dev->revision = class_ & 0xff;
  // Leaves base class, subclass and programming interface in 24 bits; class_ >> 8 then drops the
  // interface, so 0x060400 compares as 0x0604.
  dev->class_ = class_ >> 8;
  pci_dbg(dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device, dev->hdr_type, dev->class_);

  dev->cfg_size = pci_cfg_space_size(dev);
  set_pcie_tunnel_controller(dev);

  dev->current_state = PCI_UNKNOWN;
  // Early fixups come before the BARs are read, so that they can still change the class or keep
  // the BARs from being sized.
  pci_fixup_device(pci_fixup_early, dev);
  class_ = dev->class_ >> 8;  // a fixup may have changed it

  // pci_read_bases skips such a device, so its address ranges stay unknown; with decoding off it
  // cannot answer at addresses given to others.
  if (dev->non_compliant_bars && !dev->mmio_always_on) {
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
      pci_info(dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
      cmd &= ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
      pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
  }

  dev->broken_intx_masking = pci_intx_mask_broken(dev);

  switch (dev->hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
      if (class_ == PCI_CLASS_BRIDGE_PCI)
        goto bad;
      pci_read_irq(dev);
      pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
      pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
      pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
      // An IDE controller in compatibility mode decodes the fixed legacy ports.
      if (class_ == PCI_CLASS_STORAGE_IDE) {
        u8 progif;
        pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
        // Bit 0 of the programming interface covers the primary channel and bit 2 the secondary. A
        // clear bit means compatibility mode, so with a value of 0x80 all four ranges are replaced
        // by legacy ports.
        if (!(progif & 1)) {
          legacy_ide_resource(dev, 0, 0x1f0, 0x1f7);
          legacy_ide_resource(dev, 1, 0x3f6, 0x3f6);
        }
        if (!(progif & 4)) {
          legacy_ide_resource(dev, 2, 0x170, 0x177);
          legacy_ide_resource(dev, 3, 0x376, 0x376);
        }
      }
      break;
    case PCI_HEADER_TYPE_BRIDGE: {
      if (class_ != PCI_CLASS_BRIDGE_PCI)
        goto bad;
      pci_read_irq(dev);
      // Programming interface 1 marks a bridge that also passes on accesses outside its windows.
      dev->transparent = ((dev->class_ & 0xff) == 1);
      // A bridge header has two BARs, not six, and its ROM register is at another offset.
      pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
      set_pcie_hotplug_bridge(dev);
      int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
      if (pos) {
        pci_read_config_word(dev, pos + PCI_SSVID_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, pos + PCI_SSVID_DEVICE_ID, &dev->subsystem_device);
      }
      break;
    }
    case PCI_HEADER_TYPE_CARDBUS:
      if (class_ != PCI_CLASS_BRIDGE_CARDBUS)
        goto bad;
      pci_read_irq(dev);
      // A CardBus header has one BAR and no ROM register, hence the 0.
      pci_read_bases(dev, 1, 0);
      pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
      pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
      break;
    default:
      pci_err(dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
      return -EIO;
    // Reached from the cases above when class and header disagree. The jump happens before
    // interrupt and BARs are read, and the undefined class keeps drivers that match by class away.
    bad:
      pci_err(dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_, dev->hdr_type);
      dev->class_ = PCI_CLASS_NOT_DEFINED << 8;
  }
  return 0;
}

// Runs when the last reference to a function is dropped. The bus reference goes before the record
// because it is read from it.
void pci_release_dev(device *dev) {
  pci_dev *pci_dev_ = to_pci_dev(dev);
  pci_vpd_release(pci_dev_);
  pci_free_cap_save_buffers(pci_dev_);
  pci_bus_put(pci_dev_->bus);
  kfree(pci_dev_->driver_override);
  kfree(pci_dev_->dma_alias_mask);
  kfree(pci_dev_);
}

// Completes a function from pci_scan_device, links it to its bus and registers it. After
// device_initialize the record is reference counted and must be released through put_device rather
// than freed.
void pci_device_add(pci_dev *dev, pci_bus *bus) {
  pci_configure_device_pcie(dev);

  device_initialize(&dev->dev);
  dev->dev.release = pci_release_dev;
  dev->dev.dma_mask = &dev->dma_mask;
  dev->dev.coherent_dma_mask = 0xffffffffull;
  dev->dma_parms.max_segment_size = 65536;
  dev->dma_parms.segment_boundary_mask = 0xffffffff;

  // Header fixups see the BARs as sized and run before the capabilities are set up, so those steps
  // work with the corrected values.
  pci_fixup_device(pci_fixup_header, dev);
  pci_reassigndev_resource_alignment(dev);
  dev->state_saved = false;

  pci_ea_init(dev);
  pci_msi_setup_pci_dev(dev);
  pci_allocate_cap_save_buffers(dev);
  pci_pm_init(dev);
  pci_vpd_init(dev);
  pci_configure_ari(dev);
  pci_enable_acs(dev);

  // Linked before device_add, so the function can already be found on its bus when registration
  // makes it visible.
  down_write(&pci_bus_sem);
  list_add_tail(&dev->bus_list, &bus->devices);
  up_write(&pci_bus_sem);

  // Not bindable until pci_bus_add_device announces it.
  dev->match_driver = false;
  int ret = device_add(&dev->dev);
  WARN_ON(ret < 0);
}

// Returns the function at devfn, existing or newly found, or null. The reference from the lookup
// is dropped at once, so the caller gets a pointer without a reference of its own.
pci_dev *pci_scan_single_device(pci_bus *bus, int devfn) {
  pci_dev *dev = pci_get_slot(bus, static_cast<unsigned>(devfn));
  if (dev) {
    pci_dev_put(dev);
    return dev;
  }
  dev = pci_scan_device(bus, devfn);
  if (!dev)
    return nullptr;
  pci_device_add(dev, bus);
  return dev;
}

// Probes the functions of one device and returns how many are not yet added, so known functions do
// not count on a rescan. If the first function does not answer, the others are not tried.
int pci_scan_slot(pci_bus *bus, int devfn) {
  if (only_one_child(bus) && devfn > 0)
    return 0;
  pci_dev *dev = pci_scan_single_device(bus, devfn);
  if (!dev)
    return 0;
  int nr = 0;
  if (!dev->is_added)
    nr++;
  for (int fn = next_fn(bus, dev, 0); fn > 0; fn = next_fn(bus, dev, fn)) {
    dev = pci_scan_single_device(bus, devfn + fn);
    if (dev) {
      if (!dev->is_added)
        nr++;
      // A function found beyond the first proves the device multifunction even if its header does
      // not say so; without the mark next_fn would stop here.
      dev->multifunction = 1;
    }
  }
  return nr;
}

}  // namespace zavik
