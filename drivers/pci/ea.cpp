// Per-device adjustments made before resources are assigned: the memory BAR
// alignment asked for with "pci=resource_alignment=" (or the bus file of
// that name), the fixed ranges of the Enhanced Allocation capability, and
// the extra requester IDs (DMA aliases) of broken devices.
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <asm/page.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include "pci.h"

namespace zavik {

// Prepares a device's resources and DMA identity. For alignment, the parameter string is parsed
// anew for each device; a match makes pci_reassigndev_resource_alignment turn off memory decoding
// and mark the affected resources unset, so that they are placed again. Enhanced Allocation goes
// the other way: pci_ea_init walks the entries and writes fixed ranges into dev->resource, which
// the alignment code then leaves alone because of IORESOURCE_PCI_FIXED. The alias functions keep a
// 256-bit mask per device, indexed by devfn, and report the requester IDs found on the way to the
// root bus.
resource_size_t pcibios_default_alignment() { return 0; }

// ---- Resource alignment ---------------------------------------------------------

resource_size_t pci_specified_resource_alignment(pci_dev *dev, bool *resize) {
  resource_size_t align = pcibios_default_alignment();
  *resize = false;
  if (!pci_resource_alignment_param[0] && !align)
    return 0;
  // With PCI_PROBE_ONLY the requested alignments are ignored; the static flag keeps the message to
  // one for all devices.
  if (pci_has_flag(PCI_PROBE_ONLY)) {
    static bool told;
    if (!told) {
      told = true;
      printk(KERN_INFO "PCI: Ignoring requested alignments (PCI_PROBE_ONLY)\n");
    }
    return 0;
  }

  const char *p = pci_resource_alignment_param;
  // Entries are tried in order and the first match wins. "20@0000:01:00.0" asks for 1 << 20, 1
  // MiB, for that function; without the "20@" it would get 4096.
  while (*p) {
    int count = 0, order = -1;
    // A bare address also starts with digits, so the number counts as an order only when '@'
    // follows. For "01:00.0" the scan reads 1 and stops at ':', so p stays put and order goes back
    // to -1.
    if (sscanf(p, "%d%n", &order, &count) == 1 && p[count] == '@') {
      p += count + 1;
    } else {
      order = -1;
    }
    bool match = false;
    if (strncmp(p, "pci:", 4) == 0) {
      // PCI vendor:device[:subvendor:subdevice]; 0 matches anything.
      p += 4;
      unsigned short vendor, device, subsystem_vendor, subsystem_device;
      // The longer form is tried first, since the two-field scan would also accept it and leave
      // its last two fields unread.
      if (sscanf(p, "%hx:%hx:%hx:%hx%n", &vendor, &device, &subsystem_vendor, &subsystem_device, &count) != 4) {
        if (sscanf(p, "%hx:%hx%n", &vendor, &device, &count) != 2) {
          printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: pci:%s\n", p);
          break;
        }
        subsystem_vendor = subsystem_device = 0;
      }
      p += count;
      match = (!vendor || vendor == dev->vendor) && (!device || device == dev->device) &&
              (!subsystem_vendor || subsystem_vendor == dev->subsystem_vendor) &&
              (!subsystem_device || subsystem_device == dev->subsystem_device);
    } else {
      // [domain:]bus:slot.function
      unsigned seg, bus, slot, func;
      // The form with a domain needs all four fields; "01:00.0" fails it and is read again as bus,
      // slot and function in domain 0.
      if (sscanf(p, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &count) != 4) {
        seg = 0;
        if (sscanf(p, "%x:%x.%x%n", &bus, &slot, &func, &count) != 3) {
          printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n", p);
          break;
        }
      }
      p += count;
      match = seg == static_cast<unsigned>(pci_domain_nr(dev->bus)) && bus == dev->bus->number &&
              slot == PCI_SLOT(dev->devfn) && func == PCI_FUNC(dev->devfn);
    }
    if (match) {
      // Orders past the 32-bit address space ask for nothing that can be met.
      if (order < 0)
        align = 4096;
      else
        align = order < 32 ? static_cast<resource_size_t>(1u) << order : 0;
      *resize = true;
      break;
    }
    // Anything but a separator after an entry ends the parsing, and align keeps its default.
    if (*p != ';' && *p != ',')
      break;
    p++;
  }
  return align;
}

namespace {

void pci_request_resource_alignment(pci_dev *dev, int bar, resource_size_t align, bool resize) {
  resource *r = &dev->resource[bar];
  if (!(r->flags & IORESOURCE_MEM))
    return;
  if (r->flags & IORESOURCE_PCI_FIXED) {
    pci_info(dev, "BAR%d %pR: ignoring requested alignment %#llx\n", bar, r, static_cast<unsigned long long>(align));
    return;
  }
  resource_size_t size = resource_size(r);
  // A memory BAR is naturally aligned to its size, so one at least as large as align already meets
  // the request.
  if (size >= align)
    return;
  pci_info(dev, "BAR%d %pR: requesting alignment to %#llx\n", bar, r, static_cast<unsigned long long>(align));
  // Two ways to get the alignment: grow the BAR so that its size implies it, or keep the size and
  // carry the alignment in start. For a 0x100 byte BAR and align 0x1000 the first gives 0 to
  // 0xfff, the second 0x1000 to 0x10ff.
  if (resize) {
    r->start = 0;
    r->end = align - 1;
  } else {
    // The two flags say where the alignment is read from, the size or start, so one has to go when
    // the other is set.
    r->flags &= ~IORESOURCE_SIZEALIGN;
    r->flags |= IORESOURCE_STARTALIGN;
    r->start = align;
    r->end = r->start + size - 1;
  }
  // The range now describes a size and an alignment, not an address; the flag keeps it from being
  // taken for a placed one.
  r->flags |= IORESOURCE_UNSET;
}

}  // namespace

// Has to run before the resources are assigned, as it discards the addresses they hold.
void pci_reassigndev_resource_alignment(pci_dev *dev) {
  if (dev->is_virtfn)
    return;
  bool resize;
  resource_size_t align = pci_specified_resource_alignment(dev, &resize);
  if (!align)
    return;
  if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
    pci_warn(dev, "Can't reassign resources to host bridge.\n");
    return;
  }
  pci_info(dev, "Disabling memory decoding and releasing memory resources.\n");
  // Decoding is turned off before the resources change, so that the device does not go on
  // answering at addresses that may be given to others.
  u16 command;
  pci_read_config_word(dev, PCI_COMMAND, &command);
  command &= static_cast<u16>(~PCI_COMMAND_MEMORY);
  pci_write_config_word(dev, PCI_COMMAND, command);

  for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
    pci_request_resource_alignment(dev, i, align, resize);

  // Bridge windows must be sized again for the devices behind them, so the addresses read from the
  // bridge are dropped.
  if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
    for (int i = PCI_BRIDGE_RESOURCES; i <= PCI_BRIDGE_RESOURCE_END; i++) {
      resource *r = &dev->resource[i];
      if (!(r->flags & IORESOURCE_MEM))
        continue;
      r->flags |= IORESOURCE_UNSET;
      // end is computed first, as resource_size needs the old start: 0x80000000 to 0x800fffff
      // becomes 0 to 0xfffff.
      r->end = resource_size(r) - 1;
      r->start = 0;
    }
    pci_disable_bridge_window(dev);
  }
}

ssize_t pci_resource_alignment_show(char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%s", pci_resource_alignment_param);
}

ssize_t pci_resource_alignment_store(const char *buf, size_t count) {
  // Leaves room for the terminator. strnlen then stops at a NUL within the input, so len may be
  // smaller than the n that is reported as consumed.
  size_t n = min(count, sizeof(pci_resource_alignment_param) - 1);
  size_t len = strnlen(buf, n);
  memcpy(pci_resource_alignment_param, buf, len);
  pci_resource_alignment_param[len] = '\0';
  return static_cast<ssize_t>(n);
}

// ---- Enhanced Allocation --------------------------------------------------------

namespace {

constexpr int PCI_EA_NUM_ENT = 2;
constexpr u8 PCI_EA_NUM_ENT_MASK = 0x3f;
constexpr int PCI_EA_FIRST_ENT = 4, PCI_EA_FIRST_ENT_BRIDGE = 8;
constexpr u32 PCI_EA_ES = 0x00000007, PCI_EA_BEI = 0x000000f0, PCI_EA_PP = 0x0000ff00, PCI_EA_SP = 0x00ff0000;
// PCI_EA_IS_64 lies in the two low bits that PCI_EA_FIELD_MASK removes, so one dword carries both
// the value and the flag for an upper half.
constexpr u32 PCI_EA_ENABLE = 0x80000000, PCI_EA_IS_64 = 0x00000002, PCI_EA_FIELD_MASK = 0xfffffffc;
constexpr unsigned PCI_EA_BEI_BAR5 = 5, PCI_EA_BEI_ROM = 8;
constexpr u8 PCI_EA_P_MEM = 0x00, PCI_EA_P_MEM_PREFETCH = 0x01, PCI_EA_P_IO = 0x02, PCI_EA_P_VF_MEM_PREFETCH = 0x03,
             PCI_EA_P_VF_MEM = 0x04, PCI_EA_P_BRIDGE_IO = 0x07, PCI_EA_P_MEM_RESERVED = 0xfd;
constexpr unsigned long IORESOURCE_PCI_EA_BEI = 0x20;

// BEI 0 to 5 map straight to the BAR of that number, but only for the plain memory and I/O
// properties; the ROM entry is taken whatever its property. Null makes the caller log and skip the
// entry.
resource *pci_ea_get_resource(pci_dev *dev, unsigned bei, u8 prop) {
  if (bei <= PCI_EA_BEI_BAR5 && prop <= PCI_EA_P_IO)
    return &dev->resource[bei];
  if (bei == PCI_EA_BEI_ROM)
    return &dev->resource[PCI_ROM_RESOURCE];
  return nullptr;
}

unsigned long pci_ea_flags(u8 prop) {
  switch (prop) {
    case PCI_EA_P_MEM:
    case PCI_EA_P_VF_MEM:
      return IORESOURCE_MEM;
    case PCI_EA_P_MEM_PREFETCH:
    case PCI_EA_P_VF_MEM_PREFETCH:
      return IORESOURCE_PREFETCH | IORESOURCE_MEM;
    case PCI_EA_P_IO:
      return IORESOURCE_IO;
    default:
      return 0;
  }
}

// Reads the entry at offset; returns the offset of the next one.
int pci_ea_read(pci_dev *dev, int offset) {
  int ent_offset = offset;
  u32 dw0;
  pci_read_config_dword(dev, ent_offset, &dw0);
  ent_offset += 4;
  // The size field counts the dwords after the first: 2 means (2 + 1) << 2 = 12 bytes. It is
  // worked out before any check, so that every skipped entry still yields the offset of the next
  // one.
  int ent_size = static_cast<int>(((dw0 & PCI_EA_ES) + 1) << 2);
  if (!(dw0 & PCI_EA_ENABLE))
    return offset + ent_size;

  unsigned bei = (dw0 & PCI_EA_BEI) >> 4;
  u8 prop = static_cast<u8>((dw0 & PCI_EA_PP) >> 8);
  // A primary property in the reserved range falls back to the secondary one; if that is above
  // PCI_EA_P_BRIDGE_IO too, the entry is skipped without a message.
  if (prop > PCI_EA_P_BRIDGE_IO && prop < PCI_EA_P_MEM_RESERVED)
    prop = static_cast<u8>((dw0 & PCI_EA_SP) >> 16);
  if (prop > PCI_EA_P_BRIDGE_IO)
    return offset + ent_size;

  resource *res = pci_ea_get_resource(dev, bei, prop);
  if (!res) {
    pci_err(dev, "Unsupported EA entry BEI: %u\n", bei);
    return offset + ent_size;
  }
  unsigned long flags = pci_ea_flags(prop);
  if (!flags) {
    pci_err(dev, "Unsupported EA properties: %#x\n", prop);
    return offset + ent_size;
  }

  u32 base, max_offset;
  pci_read_config_dword(dev, ent_offset, &base);
  u32 start = base & PCI_EA_FIELD_MASK;
  ent_offset += 4;
  pci_read_config_dword(dev, ent_offset, &max_offset);
  ent_offset += 4;
  // An upper half of the base follows the max offset, not the base, so both low dwords are read
  // before it.
  if (base & PCI_EA_IS_64) {
    u32 base_upper;
    pci_read_config_dword(dev, ent_offset, &base_upper);
    ent_offset += 4;
    flags |= IORESOURCE_MEM_64;
    if (base_upper)
      return offset + ent_size;  // not reachable with 32-bit addresses
  }
  // The field holds the last offset, not the size, and its two low bits are taken as ones. Base
  // 0xfe000000 with 0x000ffffc ends at 0xfe0fffff.
  u32 end = start + ((max_offset & PCI_EA_FIELD_MASK) | 0x03);
  if (max_offset & PCI_EA_IS_64) {
    u32 max_offset_upper;
    pci_read_config_dword(dev, ent_offset, &max_offset_upper);
    ent_offset += 4;
    flags |= IORESOURCE_MEM_64;
    if (max_offset_upper)
      return offset + ent_size;
  }
  // The sum is 32 bits wide, so a range running past the top wraps and shows up as an end below
  // start.
  if (end < start) {
    pci_err(dev, "EA Entry crosses address boundary\n");
    return offset + ent_size;
  }
  // The flags decide how many dwords were read: 12 bytes with none, 16 with one upper half, 20
  // with both. A declared size that differs means the fields were misread, and the resource is
  // left untouched.
  if (ent_size != ent_offset - offset) {
    pci_err(dev, "EA Entry Size (%d) does not match length read (%d)\n", ent_size, ent_offset - offset);
    return offset + ent_size;
  }
  res->name = pci_name(dev);
  res->start = start;
  res->end = end;
  // IORESOURCE_PCI_FIXED marks the range as immovable; it replaces whatever flags the resource had
  // before.
  res->flags = flags | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI;
  if (bei <= PCI_EA_BEI_BAR5)
    pci_dbg(dev, "BAR %d: %pR (from Enhanced Allocation, properties %#02x)\n", bei, res, prop);
  else
    pci_dbg(dev, "ROM: %pR (from Enhanced Allocation, properties %#02x)\n", res, prop);
  return offset + ent_size;
}

}  // namespace

void pci_ea_init(pci_dev *dev) {
  int ea = pci_find_capability(dev, PCI_CAP_ID_EA);
  if (!ea)
    return;
  u8 num_ent;
  pci_bus_read_config_byte(dev->bus, dev->devfn, ea + PCI_EA_NUM_ENT, &num_ent);
  num_ent &= PCI_EA_NUM_ENT_MASK;
  // A bridge header has one more dword ahead of its entries, so they begin 4 bytes later.
  int offset = ea + (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? PCI_EA_FIRST_ENT_BRIDGE : PCI_EA_FIRST_ENT);
  for (int i = 0; i < num_ent; ++i)
    offset = pci_ea_read(dev, offset);
}

// ---- DMA aliases ----------------------------------------------------------------

void pci_add_dma_alias(pci_dev *dev, u8 devfn) {
  // The mask is allocated on the first alias, so a null mask means there are none. If the
  // allocation fails, the alias is dropped with a warning and a later call tries again.
  if (!dev->dma_alias_mask)
    dev->dma_alias_mask = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(256), sizeof(long), GFP_KERNEL));
  if (!dev->dma_alias_mask) {
    pci_warn(dev, "Unable to allocate DMA alias mask\n");
    return;
  }
  set_bit(devfn, dev->dma_alias_mask);
  pci_info(dev, "Enabling fixed DMA alias to %02x.%d\n", PCI_SLOT(devfn), PCI_FUNC(devfn));
}

// Checks both directions, as an alias is recorded on one side only. The masks hold devfn without a
// bus number, so both devices have to be on the same bus.
bool pci_devs_are_dma_aliases(pci_dev *dev1, pci_dev *dev2) {
  return (dev1->dma_alias_mask && test_bit(dev2->devfn, dev1->dma_alias_mask)) ||
         (dev2->dma_alias_mask && test_bit(dev1->devfn, dev2->dma_alias_mask));
}

// Calls fn for the device's own ID, then its recorded aliases, then the IDs that bridges above may
// put in their place. A nonzero result from fn stops the walk and is returned. An ID is bus << 8 |
// devfn: bus 3, devfn 0x10 gives 0x0310. The same ID may be reported more than once.
int pci_for_each_dma_alias(pci_dev *pdev, int (*fn)(pci_dev *pdev, u16 alias, void *data), void *data) {
  auto dev_id = [](const pci_dev *d) { return static_cast<u16>(d->bus->number << 8 | d->devfn); };
  int ret = fn(pdev, dev_id(pdev), data);
  if (ret)
    return ret;
  if (pdev->dma_alias_mask) {
    for (unsigned devfn = 0; devfn < 256; devfn++) {
      if (!test_bit(devfn, pdev->dma_alias_mask))
        continue;
      ret = fn(pdev, static_cast<u16>(pdev->bus->number << 8 | devfn), data);
      if (ret)
        return ret;
    }
  }
  for (pci_bus *bus = pdev->bus; !pci_is_root_bus(bus); bus = bus->parent) {
    // A bus below the root may have no bridge device of its own; it is stepped over, since tmp is
    // dereferenced below.
    if (!bus->self)
      continue;
    pci_dev *tmp = bus->self;
    // IDs are translated at this bridge, so aliases from further up do not apply; ret is 0 here.
    if (tmp->dev_flags & PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT)
      return ret;
    // Devfn 0 on the bridge's secondary bus, the ID used when a bridge takes ownership of requests
    // from below: secondary bus 5 gives 0x0500.
    u16 sub_alias = static_cast<u16>(tmp->subordinate->number << 8);
    if (pci_is_pcie(tmp)) {
      // Root and switch ports pass the requester ID through and add no alias. The continue
      // statements act on the for loop and go on to the parent bus.
      switch (pci_pcie_type(tmp)) {
        case PCI_EXP_TYPE_ROOT_PORT:
        case PCI_EXP_TYPE_UPSTREAM:
        case PCI_EXP_TYPE_DOWNSTREAM:
          continue;
        case PCI_EXP_TYPE_PCI_BRIDGE:
          ret = fn(tmp, sub_alias, data);
          if (ret)
            return ret;
          continue;
        case PCI_EXP_TYPE_PCIE_BRIDGE:
          ret = fn(tmp, dev_id(tmp), data);
          if (ret)
            return ret;
          continue;
        default:
          continue;
      }
    } else {
      // A conventional bridge reports its own ID, unless the device flag says that it behaves like
      // a PCI Express one and uses the secondary bus number.
      ret = fn(tmp, (tmp->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS) ? sub_alias : dev_id(tmp), data);
      if (ret)
        return ret;
    }
  }
  return ret;
}

}  // namespace zavik
