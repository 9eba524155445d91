// Resources of one device: placing a BAR, ROM or bridge window in its bus's
// windows (trying the window kinds in order), growing a placed one, writing
// BARs back, reading bridge windows and claiming what the hardware already
// holds, and the interrupt a device is given before a driver binds.
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include "pci.h"

namespace zavik {

resource_size_t PCIBIOS_MIN_IO, PCIBIOS_MIN_MEM;

void pci_update_resource(pci_dev *dev, int resno) {
  resource *res = dev->resource + resno;
  if (dev->is_virtfn)
    return;
  if (!res->flags || (res->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
    return;
  if (resno > PCI_ROM_RESOURCE)
    return;

  pci_bus_region region;
  pcibios_resource_to_bus(dev->bus, &region, res);
  u32 newv = region.start, mask;
  if (res->flags & IORESOURCE_IO) {
    mask = PCI_BASE_ADDRESS_IO_MASK;
    newv |= res->flags & ~PCI_BASE_ADDRESS_IO_MASK;
  } else if (resno == PCI_ROM_RESOURCE) {
    mask = PCI_ROM_ADDRESS_MASK;
  } else {
    mask = PCI_BASE_ADDRESS_MEM_MASK;
    newv |= res->flags & ~PCI_BASE_ADDRESS_MEM_MASK;
  }

  int reg;
  if (resno < PCI_ROM_RESOURCE) {
    reg = PCI_BASE_ADDRESS_0 + 4 * resno;
  } else {
    // A ROM is written only when it is to be enabled.
    if (!(res->flags & IORESOURCE_ROM_ENABLE))
      return;
    reg = dev->rom_base_reg;
    newv |= PCI_ROM_ADDRESS_ENABLE;
  }

  // Both halves of a 64-bit BAR change: keep decoding off in between.
  bool disable = (res->flags & IORESOURCE_MEM_64) && !dev->mmio_always_on;
  u16 cmd = 0;
  if (disable) {
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
  }

  pci_write_config_dword(dev, reg, newv);
  u32 check;
  pci_read_config_dword(dev, reg, &check);
  if ((newv ^ check) & mask)
    pci_err(dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, newv, check);

  if (res->flags & IORESOURCE_MEM_64) {
    newv = 0;  // bus addresses are 32 bits wide
    pci_write_config_dword(dev, reg + 4, newv);
    pci_read_config_dword(dev, reg + 4, &check);
    if (check != newv)
      pci_err(dev, "BAR %d: error updating (high %#08x != %#08x)\n", resno, newv, check);
  }

  if (disable)
    pci_write_config_word(dev, PCI_COMMAND, cmd);
}

int pci_claim_resource(pci_dev *dev, int resource_) {
  resource *res = &dev->resource[resource_];
  if (res->flags & IORESOURCE_UNSET) {
    pci_info(dev, "can't claim BAR %d %pR: no address assigned\n", resource_, res);
    return -EINVAL;
  }
  // A ROM served from a RAM copy is not decoded by the device.
  if (res->flags & IORESOURCE_ROM_SHADOW)
    return 0;
  resource *root = pci_find_parent_resource(dev, res);
  if (!root) {
    pci_info(dev, "can't claim BAR %d %pR: no compatible bridge window\n", resource_, res);
    res->flags |= IORESOURCE_UNSET;
    return -EINVAL;
  }
  resource *conflict = request_resource_conflict(root, res);
  if (conflict) {
    pci_info(dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resource_, res, conflict->name, conflict);
    res->flags |= IORESOURCE_UNSET;
    return -EBUSY;
  }
  return 0;
}

void pci_disable_bridge_window(pci_dev *dev) {
  pci_info(dev, "disabling bridge mem windows\n");
  // Base above limit closes a window.
  pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
  pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
  pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
  pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

resource_size_t pci_resource_alignment(pci_dev *dev, resource *res) {
  if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS) {
    if (res->flags & IORESOURCE_IO)
      return pci_cardbus_io_size;
    if (res->flags & IORESOURCE_MEM)
      return pci_cardbus_mem_size;
    return 0;
  }
  return resource_alignment(res);
}

namespace {

int __pci_assign_resource(pci_bus *bus, pci_dev *dev, int resno, resource_size_t size, resource_size_t align) {
  resource *res = dev->resource + resno;
  resource_size_t min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : PCIBIOS_MIN_MEM;
  unsigned long type_mask = IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

  // First windows of exactly the resource's kind.
  int ret = pci_bus_alloc_resource(bus, res, size, align, min, type_mask, pcibios_align_resource, dev);
  if (ret == 0)
    return 0;
  // A 64-bit prefetchable BAR fits a 32-bit prefetchable window.
  if ((res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) == (IORESOURCE_PREFETCH | IORESOURCE_MEM_64)) {
    ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pcibios_align_resource, dev);
    if (ret == 0)
      return 0;
  }
  // A non-prefetchable window takes any memory resource.
  if (res->flags & (IORESOURCE_PREFETCH | IORESOURCE_MEM_64))
    ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
  return ret;
}

// Tries the device's bus, then up through subtractive-decode bridges.
int assign_through_transparent(pci_dev *dev, int resno, resource_size_t size, resource_size_t align) {
  pci_bus *bus = dev->bus;
  int ret;
  while ((ret = __pci_assign_resource(bus, dev, resno, size, align))) {
    if (!bus->parent || !bus->self->transparent)
      break;
    bus = bus->parent;
  }
  return ret;
}

}  // namespace

int pci_assign_resource(pci_dev *dev, int resno) {
  resource *res = dev->resource + resno;
  if (res->flags & IORESOURCE_PCI_FIXED)
    return 0;
  res->flags |= IORESOURCE_UNSET;
  resource_size_t align = pci_resource_alignment(dev, res);
  if (!align) {
    pci_info(dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
    return -EINVAL;
  }
  resource_size_t size = resource_size(res);
  int ret = assign_through_transparent(dev, resno, size, align);
  if (ret) {
    pci_info(dev, "BAR %d: no space for %pR\n", resno, res);
    // No firmware address to fall back to on these boards.
    pci_info(dev, "BAR %d: failed to assign %pR\n", resno, res);
    return ret;
  }
  res->flags &= ~IORESOURCE_UNSET;
  res->flags &= ~IORESOURCE_STARTALIGN;
  pci_info(dev, "BAR %d: assigned %pR\n", resno, res);
  if (resno < PCI_BRIDGE_RESOURCES)
    pci_update_resource(dev, resno);
  return 0;
}

int pci_reassign_resource(pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align) {
  resource *res = dev->resource + resno;
  if (res->flags & IORESOURCE_PCI_FIXED)
    return 0;
  unsigned long flags = res->flags;
  res->flags |= IORESOURCE_UNSET;
  if (!res->parent) {
    pci_info(dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
    return -EINVAL;
  }
  resource_size_t new_size = resource_size(res) + addsize;
  int ret = assign_through_transparent(dev, resno, new_size, min_align);
  if (ret) {
    res->flags = flags;
    pci_info(dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res, static_cast<unsigned long long>(addsize));
    return ret;
  }
  res->flags &= ~IORESOURCE_UNSET;
  res->flags &= ~IORESOURCE_STARTALIGN;
  pci_info(dev, "BAR %d: reassigned %pR (expanded by %#llx)\n", resno, res, static_cast<unsigned long long>(addsize));
  if (resno < PCI_BRIDGE_RESOURCES)
    pci_update_resource(dev, resno);
  return 0;
}

bool pci_bus_clip_resource(pci_dev *dev, int idx) {
  pci_bus *bus = dev->bus;
  resource *res = &dev->resource[idx];
  struct resource orig_res = *res;
  resource *r;
  pci_bus_for_each_resource(bus, r, i) {
    if (resource_type(res) != resource_type(r))
      continue;
    resource_size_t start = max(r->start, res->start);
    resource_size_t end = min(r->end, res->end);
    if (start > end)
      continue;  // no overlap
    if (res->start == start && res->end == end)
      return false;  // no change
    res->start = start;
    res->end = end;
    res->flags &= ~IORESOURCE_UNSET;
    orig_res.flags &= ~IORESOURCE_UNSET;
    pci_dbg(dev, "%pR clipped to %pR\n", &orig_res, res);
    return true;
  }
  return false;
}

// ---- Bridge windows from the hardware -----------------------------------------------

namespace {

void pci_read_bridge_io(pci_bus *child) {
  pci_dev *dev = child->self;
  unsigned long io_mask = PCI_IO_RANGE_MASK, io_granularity = 0x1000;
  if (dev->io_window_1k) {
    io_mask = PCI_IO_1K_RANGE_MASK;
    io_granularity = 0x400;
  }
  resource *res = child->resource[0];
  u8 io_base_lo, io_limit_lo;
  pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
  pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
  unsigned long base = (io_base_lo & io_mask) << 8;
  unsigned long limit = (io_limit_lo & io_mask) << 8;
  if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
    u16 io_base_hi, io_limit_hi;
    pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
    pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
    base |= static_cast<unsigned long>(io_base_hi) << 16;
    limit |= static_cast<unsigned long>(io_limit_hi) << 16;
  }
  if (base <= limit) {
    res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
    pci_bus_region region = {static_cast<u32>(base), static_cast<u32>(limit + io_granularity - 1)};
    pcibios_bus_to_resource(dev->bus, res, &region);
    pci_dbg(dev, "  bridge window %pR\n", res);
  }
}

void pci_read_bridge_mmio(pci_bus *child) {
  pci_dev *dev = child->self;
  resource *res = child->resource[1];
  u16 mem_base_lo, mem_limit_lo;
  pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
  pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
  unsigned long base = (static_cast<unsigned long>(mem_base_lo) & PCI_MEMORY_RANGE_MASK) << 16;
  unsigned long limit = (static_cast<unsigned long>(mem_limit_lo) & PCI_MEMORY_RANGE_MASK) << 16;
  if (base <= limit) {
    res->flags = (mem_base_lo & ~PCI_MEMORY_RANGE_MASK) | IORESOURCE_MEM;
    pci_bus_region region = {static_cast<u32>(base), static_cast<u32>(limit + 0xfffff)};
    pcibios_bus_to_resource(dev->bus, res, &region);
    pci_dbg(dev, "  bridge window %pR\n", res);
  }
}

void pci_read_bridge_mmio_pref(pci_bus *child) {
  pci_dev *dev = child->self;
  resource *res = child->resource[2];
  u16 mem_base_lo, mem_limit_lo;
  pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
  pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
  u64 base64 = (static_cast<u64>(mem_base_lo) & PCI_PREF_RANGE_MASK) << 16;
  u64 limit64 = (static_cast<u64>(mem_limit_lo) & PCI_PREF_RANGE_MASK) << 16;
  if ((mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
    u32 mem_base_hi, mem_limit_hi;
    pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
    pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
    if (mem_base_hi <= mem_limit_hi) {
      base64 |= static_cast<u64>(mem_base_hi) << 32;
      limit64 |= static_cast<u64>(mem_limit_hi) << 32;
    }
  }
  if (base64 >> 32) {
    pci_err(dev, "can't handle bridge window above 4GB (bus address %#010llx)\n",
            static_cast<unsigned long long>(base64));
    return;
  }
  if (base64 <= limit64) {
    res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    if (res->flags & PCI_PREF_RANGE_TYPE_64)
      res->flags |= IORESOURCE_MEM_64;
    u64 end = limit64 + 0xfffff;
    pci_bus_region region = {static_cast<u32>(base64), end >> 32 ? 0xffffffffu : static_cast<u32>(end)};
    pcibios_bus_to_resource(dev->bus, res, &region);
    pci_dbg(dev, "  bridge window %pR\n", res);
  }
}

}  // namespace

void pci_read_bridge_bases(pci_bus *child) {
  pci_dev *dev = child->self;
  if (pci_is_root_bus(child))
    return;
  pci_info(dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");
  pci_bus_remove_resources(child);
  for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
    child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];

  pci_read_bridge_io(child);
  pci_read_bridge_mmio(child);
  pci_read_bridge_mmio_pref(child);

  if (dev->transparent) {
    resource *res;
    pci_bus_for_each_resource(child->parent, res, i) {
      if (res && res->flags) {
        pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
        pci_dbg(dev, "  bridge window %pR (subtractive decode)\n", res);
      }
    }
  }
}

int pci_claim_bridge_resource(pci_dev *bridge, int i) {
  if (i < PCI_BRIDGE_RESOURCES || i > PCI_BRIDGE_RESOURCE_END)
    return 0;
  if (pci_claim_resource(bridge, i) == 0)
    return 0;
  if ((bridge->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
    return 0;
  if (!pci_bus_clip_resource(bridge, i))
    return -EINVAL;  // clipping didn't change anything
  switch (i - PCI_BRIDGE_RESOURCES) {
    case 0:
      pci_setup_bridge_io(bridge);
      break;
    case 1:
      pci_setup_bridge_mmio(bridge);
      break;
    case 2:
      pci_setup_bridge_mmio_pref(bridge);
      break;
    default:
      return -EINVAL;
  }
  if (pci_claim_resource(bridge, i) == 0)
    return 0;  // claimed a smaller window
  return -EINVAL;
}

namespace {

void pci_bus_allocate_dev_resources(pci_bus *b) {
  pci_dev *dev;
  list_for_each_entry(dev, &b->devices, bus_list) {
    for (int idx = 0; idx < PCI_BRIDGE_RESOURCES; idx++) {
      resource *r = &dev->resource[idx];
      if (r->parent || !r->flags)
        continue;
      pci_claim_resource(dev, idx);
    }
    if (dev->subordinate)
      pci_bus_allocate_dev_resources(dev->subordinate);
  }
}

void pci_bus_allocate_resources(pci_bus *b) {
  if (b->self) {
    pci_read_bridge_bases(b);
    for (int i = PCI_BRIDGE_RESOURCES; i <= PCI_BRIDGE_RESOURCE_END; i++) {
      resource *r = &b->self->resource[i];
      if (!r->flags || r->parent)
        continue;
      pci_claim_bridge_resource(b->self, i);
    }
  }
  pci_bus *child;
  list_for_each_entry(child, &b->children, node) pci_bus_allocate_resources(child);
}

}  // namespace

void pci_bus_claim_resources(pci_bus *b) {
  pci_bus_allocate_resources(b);
  pci_bus_allocate_dev_resources(b);
}

void pci_assign_irq(pci_dev *dev) {
  pci_host_bridge *hbrg = pci_find_host_bridge(dev->bus);
  if (!hbrg->map_irq)
    return;
  u8 pin;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
  if (pin > 4)
    pin = 1;
  int irq = 0;
  if (pin) {
    u8 slot = 0xff;
    if (hbrg->swizzle_irq)
      slot = hbrg->swizzle_irq(dev, &pin);
    irq = hbrg->map_irq(dev, slot, pin);
    if (irq == -1)
      irq = 0;
  }
  dev->irq = static_cast<unsigned>(irq);
  pci_write_config_byte(dev, PCI_INTERRUPT_LINE, static_cast<u8>(irq));
}

}  // namespace zavik
