// The services a bound driver calls on its device: the enable count with
// its decoders and bus mastering, BAR regions and their managed forms, the
// Memory-Write-and-Invalidate and INTx bits, BAR mappings, the interrupt
// line, VGA routing, and the architecture hooks MIPS leaves at defaults.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/interrupt.h>
#include <zavik/io.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include "pci.h"

namespace zavik {

// Switches a PCI device on and off for its bound driver and hands out its BAR regions, mappings
// and interrupt line. Enabling counts its callers: the first one powers up the upstream bridges,
// then the device, and the disable that brings enable_cnt back to 0 clears bus mastering. Managed
// devices also carry a pci_devres record in which the request, release, INTx and disable paths
// note what they changed, and pcim_release undoes that on detach. The record is consulted once
// pcim_enable_device has succeeded, so regions requested before that call are not tracked. Most
// register updates read PCI_COMMAND first and write it back only if a bit changes.
u8 pcibios_max_latency = 255;

namespace {

// r holds all of res: same type, neither unset.
bool res_contains(const resource *r, const resource *res) {
  if (resource_type(r) != resource_type(res))
    return false;
  if ((r->flags | res->flags) & IORESOURCE_UNSET)
    return false;
  // Both ends are inclusive, so a range equal to r counts as contained.
  return res->start >= r->start && res->end <= r->end;
}

// A managed device's state, one record per device on its devres list.
struct pci_devres {
  // Set while the managed enable still holds a count on enable_cnt; pci_disable_device clears it
  // so that pcim_release does not drop the count a second time.
  bool enabled : 1;
  // Keeps the device enabled after the driver detaches; regions and INTx are still undone.
  bool pinned : 1;
  // The INTx state to go back to, meaningful only once restore_intx is set.
  bool orig_intx : 1;
  bool restore_intx : 1;
  // Bit n is set while BAR n is reserved through this device, so BARs 0 and 2 give 0x5.
  u32 region_mask;
};

// Declared ahead because its address serves as the key by which devres_find recognises the record.
void pcim_release(device *gendev, void *res);

// Returns null for a device that is not managed, which callers take to mean there is nothing to
// record. It never creates a record; get_pci_dr does that.
pci_devres *find_pci_dr(pci_dev *pdev) {
  if (!pdev->is_managed)
    return nullptr;
  return static_cast<pci_devres *>(devres_find(&pdev->dev, pcim_release, nullptr, nullptr));
}

// Finds or creates the record without looking at is_managed, since pcim_enable_device needs it
// before that flag is set. Returns null only when allocation fails.
pci_devres *get_pci_dr(pci_dev *pdev) {
  pci_devres *dr = static_cast<pci_devres *>(devres_find(&pdev->dev, pcim_release, nullptr, nullptr));
  if (dr)
    return dr;
  void *fresh = devres_alloc(pcim_release, sizeof(pci_devres), GFP_KERNEL);
  if (!fresh)
    return nullptr;
  // devres_get adds the fresh record, or frees it and returns the existing one if another was
  // added meanwhile, so the device keeps a single record.
  return static_cast<pci_devres *>(devres_get(&pdev->dev, fresh, nullptr, nullptr));
}

// Runs when the device's managed resources are released. It gives back the regions still marked in
// region_mask, restores INTx, and disables the device last, so the earlier steps act on a device
// that is still enabled.
void pcim_release(device *gendev, void *res) {
  pci_dev *dev = to_pci_dev(gendev);
  auto *dr = static_cast<pci_devres *>(res);
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
    if (dr->region_mask & (1u << i))
      pci_release_region(dev, i);
  }
  if (dr->restore_intx)
    pci_intx(dev, dr->orig_intx);
  if (dr->enabled && !dr->pinned)
    pci_disable_device(dev);
}

void __pci_set_master(pci_dev *dev, bool enable) {
  u16 old_cmd;
  pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
  u16 cmd = enable ? (old_cmd | PCI_COMMAND_MASTER) : (old_cmd & ~PCI_COMMAND_MASTER);
  if (cmd != old_cmd) {
    pci_dbg(dev, "%s bus mastering\n", enable ? "enabling" : "disabling");
    pci_write_config_word(dev, PCI_COMMAND, cmd);
  }
  // Updated even when the register already held the right value, so the flag agrees with what was
  // asked for.
  dev->is_busmaster = enable;
}

// Gives a conventional PCI device a usable latency timer. PCI Express devices return early because
// the timer has no effect there.
void pcibios_set_master(pci_dev *dev) {
  if (pci_is_pcie(dev))
    return;
  u8 lat;
  pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
  // Values from 16 up to pcibios_max_latency are left alone. With the limit at 255 a timer of 0
  // becomes 64; with the limit lowered to 32 it becomes 32, and a timer of 200 is also cut to 32.
  if (lat < 16)
    lat = (64 <= pcibios_max_latency) ? 64 : pcibios_max_latency;
  else if (lat > pcibios_max_latency)
    lat = pcibios_max_latency;
  else
    return;
  pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

// Does the hardware part of enabling without touching enable_cnt, so that pci_reenable_device can
// repeat it. Bit n of bars stands for resource n.
int do_pci_enable_device(pci_dev *dev, int bars) {
  int err = pci_set_power_state(dev, PCI_D0);
  // An -EIO from the power step does not stop the enable; other negative results do.
  if (err < 0 && err != -EIO)
    return err;
  err = pcibios_enable_device(dev, bars);
  if (err < 0)
    return err;
  pci_fixup_device(pci_fixup_enable, dev);
  u8 pin;
  // A pin of 0 means the device uses no legacy interrupt, so its INTx disable bit is left as
  // found. Otherwise the bit is cleared, in case an earlier user left the line masked.
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
  if (pin) {
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_INTX_DISABLE)
      pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
  }
  return 0;
}

// Recurses to the top first, so bridges are enabled from the root downwards and a device is
// reached only through bridges that already forward.
void pci_enable_bridge(pci_dev *dev) {
  pci_dev *bridge = pci_upstream_bridge(dev);
  if (bridge)
    pci_enable_bridge(bridge);
  // An enabled bridge is not enabled again, which keeps its enable_cnt from growing with each
  // child, but it still gets bus mastering if that is off, since DMA from below has to pass
  // through it.
  if (pci_is_enabled(dev)) {
    if (!dev->is_busmaster)
      pci_set_master(dev);
    return;
  }
  int retval = pci_enable_device(dev);
  // Failure is logged and bus mastering is set regardless; the child's own enable goes on and
  // reports its own result.
  if (retval)
    pci_err(dev, "Error enabling bridge (%d), continuing\n", retval);
  pci_set_master(dev);
}

// Common path of the three pci_enable_device variants. Only the first caller does the work and
// picks the decoders through flags; a later call merely adds to the count, even if it asks for
// other resource types.
int pci_enable_device_flags(pci_dev *dev, unsigned long flags) {
  // The power state is read back before the count is tested, so current_state is refreshed on
  // nested enables too.
  if (dev->pm_cap) {
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  }
  if (++dev->enable_cnt > 1)
    return 0;  // already enabled

  pci_dev *bridge = pci_upstream_bridge(dev);
  if (bridge)
    pci_enable_bridge(bridge);

  // With flags for both types, an I/O resource 0 and a memory resource 2 give bars 0x5.
  int bars = 0;
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
    if (dev->resource[i].flags & flags)
      bars |= 1 << i;
  }
  int err = do_pci_enable_device(dev, bars);
  // Takes the count back, so the next call tries again instead of finding the device already
  // enabled.
  if (err < 0)
    dev->enable_cnt--;
  return err;
}

// Reserves one BAR; exclusive marks a memory region that user space may not map.
int __pci_request_region(pci_dev *pdev, int bar, const char *res_name, int exclusive) {
  // An empty BAR succeeds without reserving anything or setting a bit in region_mask, and
  // pci_release_region skips it in the same way.
  if (pci_resource_len(pdev, bar) == 0)
    return 0;
  resource_size_t start = pci_resource_start(pdev, bar), len = pci_resource_len(pdev, bar);
  if (pci_resource_flags(pdev, bar) & IORESOURCE_IO) {
    if (!request_region(start, len, res_name))
      goto err_out;
  } else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM) {
    if (!__request_region(&iomem_resource, start, len, res_name, exclusive ? static_cast<int>(IORESOURCE_EXCLUSIVE) : 0))
      goto err_out;
  }
  // Recorded only after the reservation succeeded, so pcim_release never frees a range that
  // belongs to someone else.
  if (pci_devres *dr = find_pci_dr(pdev))
    dr->region_mask |= 1u << bar;
  return 0;

err_out:
  pci_warn(pdev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
  return -EBUSY;
}

// All or nothing over the six standard BARs: either the chosen ones are all reserved or those
// taken by this call are given back.
int __pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name, int excl) {
  int i;
  for (i = 0; i < 6; i++) {
    if (bars & (1 << i)) {
      if (__pci_request_region(pdev, i, res_name, excl))
        goto err_out;
    }
  }
  return 0;

err_out:
  // Starts below the BAR that failed, since that one was never reserved. With bars 0x16 and a
  // failure at BAR 4, BARs 2 and 1 are released.
  while (--i >= 0) {
    if (bars & (1 << i))
      pci_release_region(pdev, i);
  }
  return -EBUSY;
}

// Changes the INTx disable bit only when the device's interrupt status fits the request, and
// returns whether it did. A true result from masking tells a handler on a shared line that its
// device was asserting the interrupt.
bool pci_check_and_set_intx_mask(pci_dev *dev, bool mask) {
  pci_bus *bus = dev->bus;
  irq_save_guard guard;  // pci_config_lock
  u32 cmd_status_dword;
  // One 4-byte read takes the command register in the low half and the status register in the high
  // half, so both come from the same moment. The write below is 2 bytes wide, because status bits
  // are cleared by writing ones to them.
  bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
  bool irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
  // Mask only a pending interrupt, unmask only when none is pending.
  if (mask != irq_pending)
    return false;
  u16 origcmd = static_cast<u16>(cmd_status_dword);
  u16 newcmd = origcmd & ~PCI_COMMAND_INTX_DISABLE;
  if (mask)
    newcmd |= PCI_COMMAND_INTX_DISABLE;
  if (newcmd != origcmd)
    bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
  return true;
}

}  // namespace

int pci_enable_device_io(pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM); }
int pci_enable_device(pci_dev *dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO); }

// Repeats the hardware setup for a device that is already enabled, leaving its count alone; for a
// disabled device it does nothing and returns 0.
int pci_reenable_device(pci_dev *dev) {
  if (pci_is_enabled(dev))
    return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
  return 0;
}

// Turns the hardware off but leaves enable_cnt as it is, so pci_reenable_device can bring the
// device back later.
void pci_disable_enabled_device(pci_dev *dev) {
  if (pci_is_enabled(dev)) {
    __pci_set_master(dev, false);
    pcibios_disable_device(dev);
  }
}

// Drops one enable; the hardware is touched only when the count reaches 0. Each successful
// pci_enable_device needs one matching call.
void pci_disable_device(pci_dev *dev) {
  if (pci_devres *dr = find_pci_dr(dev))
    dr->enabled = false;
  // An unbalanced disable is a driver bug; the count stays at 0 so that the
  // next enable and disable pair still turns bus mastering off.
  if (WARN_ONCE(dev->enable_cnt <= 0, "%s %s: disabling already-disabled device",
                dev->driver ? dev->driver->name : "", pci_name(dev)))
    return;
  if (--dev->enable_cnt != 0)
    return;
  __pci_set_master(dev, false);
  pcibios_disable_device(dev);
  dev->is_busmaster = false;
}

// Enables the device and arranges for the disable at detach. Repeated calls return 0 without
// raising enable_cnt, so the managed side holds a single count however often it is called.
int pcim_enable_device(pci_dev *pdev) {
  pci_devres *dr = get_pci_dr(pdev);
  if (!dr)
    return -ENOMEM;
  if (dr->enabled)
    return 0;
  int rc = pci_enable_device(pdev);
  if (!rc) {
    // Set only on success; from here on find_pci_dr returns the record and region and INTx changes
    // are tracked.
    pdev->is_managed = true;
    dr->enabled = true;
  }
  return rc;
}

// Must follow a successful pcim_enable_device; without a record it only warns.
void pcim_pin_device(pci_dev *pdev) {
  pci_devres *dr = find_pci_dr(pdev);
  WARN_ON(!dr || !dr->enabled);
  if (dr)
    dr->pinned = true;
}

void pci_release_region(pci_dev *pdev, int bar) {
  if (pci_resource_len(pdev, bar) == 0)
    return;
  if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
    release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
  else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
    release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
  // Clears the bit so that pcim_release does not release the same range again.
  if (pci_devres *dr = find_pci_dr(pdev))
    dr->region_mask &= ~(1u << bar);
}

int pci_request_region(pci_dev *pdev, int bar, const char *res_name) {
  return __pci_request_region(pdev, bar, res_name, 0);
}
int pci_request_region_exclusive(pci_dev *pdev, int bar, const char *res_name) {
  return __pci_request_region(pdev, bar, res_name, 1);
}

void pci_release_selected_regions(pci_dev *pdev, int bars) {
  for (int i = 0; i < 6; i++) {
    if (bars & (1 << i))
      pci_release_region(pdev, i);
  }
}

int pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name) {
  return __pci_request_selected_regions(pdev, bars, res_name, 0);
}
int pci_request_selected_regions_exclusive(pci_dev *pdev, int bars, const char *res_name) {
  return __pci_request_selected_regions(pdev, bars, res_name, 1);
}
void pci_release_regions(pci_dev *pdev) { pci_release_selected_regions(pdev, (1 << 6) - 1); }
int pci_request_regions(pci_dev *pdev, const char *res_name) {
  return pci_request_selected_regions(pdev, (1 << 6) - 1, res_name);
}
int pci_request_regions_exclusive(pci_dev *pdev, const char *res_name) {
  return pci_request_selected_regions_exclusive(pdev, (1 << 6) - 1, res_name);
}

// Builds the bar mask that the selected-regions calls take, from the resources whose type matches
// flags.
int pci_select_bars(pci_dev *dev, unsigned long flags) {
  int bars = 0;
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    if (pci_resource_flags(dev, i) & flags)
      bars |= 1 << i;
  }
  return bars;
}

resource *pci_find_resource(pci_dev *dev, resource *res) {
  for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
    resource *r = &dev->resource[i];
    // A start of 0 is taken as unassigned and skipped, as it could otherwise appear to hold low
    // addresses.
    if (r->start && res_contains(r, res))
      return r;
  }
  return nullptr;
}

// Finds the bus window that holds res. The search ends at the first window containing it, so a
// prefetchable one around a non-prefetchable res gives null without trying the rest.
resource *pci_find_parent_resource(const pci_dev *dev, resource *res) {
  const pci_bus *bus = dev->bus;
  resource *r;
  pci_bus_for_each_resource(bus, r, i) {
    if (!r)
      continue;
    if (res_contains(r, res)) {
      // A non-prefetchable BAR may not sit in a prefetchable window.
      if (r->flags & IORESOURCE_PREFETCH && !(res->flags & IORESOURCE_PREFETCH))
        return nullptr;
      return r;
    }
  }
  return nullptr;
}

void pci_set_master(pci_dev *dev) {
  __pci_set_master(dev, true);
  pcibios_set_master(dev);
}

void pci_clear_master(pci_dev *dev) { __pci_set_master(dev, false); }

// Needed before Memory-Write-and-Invalidate, which works in whole cache lines. The register counts
// 4-byte units: with 16 wanted, 64 bytes, a device already at 32 is accepted and one at 24 is
// rewritten.
int pci_set_cacheline_size(pci_dev *dev) {
  if (!pci_cache_line_size)
    return -EINVAL;
  // A larger multiple of the wanted size serves as well.
  u8 cacheline_size;
  pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
  if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
    return 0;
  pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
  // Read back because a device may not implement the value and then keeps another one.
  pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
  if (cacheline_size == pci_cache_line_size)
    return 0;
  pci_dbg(dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
  return -EINVAL;
}

// The cache line size comes first; if the device refuses it, the command bit is left untouched and
// the error is returned.
int pci_set_mwi(pci_dev *dev) {
  int rc = pci_set_cacheline_size(dev);
  if (rc)
    return rc;
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  if (!(cmd & PCI_COMMAND_INVALIDATE)) {
    pci_dbg(dev, "enabling Mem-Wr-Inval\n");
    pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_INVALIDATE);
  }
  return 0;
}

int pci_try_set_mwi(pci_dev *dev) { return pci_set_mwi(dev); }

void pci_clear_mwi(pci_dev *dev) {
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  if (cmd & PCI_COMMAND_INVALIDATE)
    pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
}

void pci_intx(pci_dev *pdev, int enable) {
  u16 pci_command;
  pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
  u16 new_cmd = enable ? (pci_command & ~PCI_COMMAND_INTX_DISABLE) : (pci_command | PCI_COMMAND_INTX_DISABLE);
  // Returning early when nothing changes also means that a write implies the opposite state before
  // it, which the bookkeeping below relies on.
  if (new_cmd == pci_command)
    return;
  pci_write_config_word(pdev, PCI_COMMAND, new_cmd);
  pci_devres *dr = find_pci_dr(pdev);
  // Only the first change is recorded, so later toggles do not overwrite the state the driver
  // found. A first call with enable 0 stores orig_intx as true.
  if (dr && !dr->restore_intx) {
    dr->restore_intx = true;
    dr->orig_intx = !enable;
  }
}

bool pci_check_and_mask_intx(pci_dev *dev) { return pci_check_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(pci_dev *dev) { return pci_check_and_set_intx_mask(dev, false); }

// Null until set. When set, it runs before any register is touched, and a nonzero result ends
// pci_set_vga_state with that value.
int (*pci_vga_arbiter_hook)(pci_dev *pdev, bool decode, unsigned int command_bits, u32 flags);

// Switches VGA routing in up to two parts chosen by flags: the device's own I/O and memory
// decoders, and the VGA forwarding bit in the bridges above it.
int pci_set_vga_state(pci_dev *dev, bool decode, unsigned int command_bits, u32 flags) {
  WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) && (command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
  if (pci_vga_arbiter_hook) {
    int rc = pci_vga_arbiter_hook(dev, decode, command_bits, flags);
    if (rc)
      return rc;
  }
  if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (decode)
      cmd |= static_cast<u16>(command_bits);
    else
      cmd &= static_cast<u16>(~command_bits);
    pci_write_config_word(dev, PCI_COMMAND, cmd);
  }
  if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
    return 0;
  // Walks up to the root, since a VGA access reaches the device only if each bridge on the way
  // forwards it. A root bus has no bridge of its own and is passed over.
  for (pci_bus *bus = dev->bus; bus; bus = bus->parent) {
    pci_dev *bridge = bus->self;
    if (bridge) {
      u16 cmd;
      pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &cmd);
      if (decode)
        cmd |= PCI_BRIDGE_CTL_VGA;
      else
        cmd &= ~PCI_BRIDGE_CTL_VGA;
      pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, cmd);
    }
  }
  return 0;
}

// Returns null, with a warning, for a BAR that is not memory or has no address assigned; the
// caller owns the mapping and must unmap it.
void __iomem *pci_ioremap_bar(pci_dev *pdev, int bar) {
  resource *res = &pdev->resource[bar];
  if (!(res->flags & IORESOURCE_MEM) || (res->flags & IORESOURCE_UNSET)) {
    pci_warn(pdev, "can't ioremap BAR %d: %pR\n", bar, res);
    return nullptr;
  }
  return ioremap_nocache(res->start, resource_size(res));
}

void __iomem *pci_ioremap_wc_bar(pci_dev *pdev, int bar) {
  if (WARN_ON(!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM)))
    return nullptr;
  if (!pci_resource_len(pdev, bar))
    return nullptr;
  return ioremap_wc(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
}

void __iomem *devm_pci_remap_cfgspace(device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap_nocache(dev, offset, size);
}

// Reserves and maps a memory resource for the life of dev. Failure comes back as an ERR_PTR, so
// callers test with IS_ERR and not for null.
void __iomem *devm_pci_remap_cfg_resource(device *dev, resource *res) {
  if (!res || resource_type(res) != IORESOURCE_MEM) {
    dev_err(dev, "invalid resource\n");
    return ERR_PTR<void>(-EINVAL);
  }
  resource_size_t size = resource_size(res);
  const char *name = res->name ? res->name : dev_name(dev);
  if (!devm_request_mem_region(dev, res->start, size, name)) {
    dev_err(dev, "can't request region for resource %pR\n", res);
    return ERR_PTR<void>(-EBUSY);
  }
  void __iomem *dest_ptr = devm_pci_remap_cfgspace(dev, res->start, size);
  if (!dest_ptr) {
    dev_err(dev, "ioremap failed for resource %pR\n", res);
    // Gives the reservation back at once rather than at detach, so a retry does not find the range
    // busy.
    __devm_release_region(dev, &iomem_resource, res->start, size);
    return ERR_PTR<void>(-ENOMEM);
  }
  return dest_ptr;
}

int pci_remap_iospace(const resource *, phys_addr_t) {
  WARN_ONCE(1, "This architecture does not support memory mapped I/O\n");
  return -ENODEV;
}

namespace {
void devm_pci_unmap_iospace_release(device *, void *) {}
}  // namespace

// pci_remap_iospace fails on this architecture, so the record is freed here and the error is
// passed on.
int devm_pci_remap_iospace(device *, const resource *res, phys_addr_t phys_addr) {
  void *ptr = devres_alloc(devm_pci_unmap_iospace_release, sizeof(resource *), GFP_KERNEL);
  if (!ptr)
    return -ENOMEM;
  int error = pci_remap_iospace(res, phys_addr);
  devres_free(ptr);
  return error;
}

void pci_unmap_iospace(resource *) {}
void devm_pci_unmap_iospace(device *, resource *) {}

// The formatted name must outlive this call because the interrupt core keeps the pointer; it is
// freed here on failure and otherwise by pci_free_irq. Just vector 0 exists, the device's legacy
// line.
int pci_request_irq(pci_dev *dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn, void *dev_id,
                    const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *devname = kvasprintf(GFP_KERNEL, fmt, ap);
  va_end(ap);
  // For a nonzero nr the negative value becomes a huge unsigned number, which request_threaded_irq
  // rejects.
  int irq = -EINVAL;
  if (!WARN_ON_ONCE(nr > 0))
    irq = static_cast<int>(dev->irq);
  int ret = request_threaded_irq(static_cast<unsigned>(irq), handler, thread_fn, IRQF_SHARED, devname, dev_id);
  if (ret)
    kfree(devname);
  return ret;
}

void pci_free_irq(pci_dev *dev, unsigned int nr, void *dev_id) {
  int irq = -EINVAL;
  if (!WARN_ON_ONCE(nr > 0))
    irq = static_cast<int>(dev->irq);
  // free_irq hands back the name given at request time, which is the string pci_request_irq
  // allocated.
  kfree(const_cast<char *>(free_irq(static_cast<unsigned>(irq), dev_id)));
}

// Marks the device and the bridge directly above it, when there is one.
void pci_ignore_hotplug(pci_dev *dev) {
  pci_dev *bridge = dev->bus->self;
  dev->ignore_hotplug = true;
  if (bridge)
    bridge->ignore_hotplug = true;
}

pci_lost_interrupt_reason pci_lost_interrupt(pci_dev *pdev) {
  pci_dev *parent = pdev->bus->self;
  if (parent)
    pci_err(pdev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", pci_name(parent), parent->vendor,
            parent->device);
  else
    pci_err(pdev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", "", 0, 0);
  pci_err(pdev, "%s\n", "unknown cause (not MSI or ACPI)");
  pci_err(pdev, "Please report the lost interrupt, with this log, to the kernel's developers\n");
  WARN_ON(1);
  return PCI_LOST_IRQ_NO_INFORMATION;
}

// Architecture defaults.
int pcibios_add_device(pci_dev *) { return 0; }
void pcibios_release_device(pci_dev *) {}
void pcibios_disable_device(pci_dev *) {}
void pcibios_penalize_isa_irq(int, int) {}
int pcibios_set_pcie_reset_state(pci_dev *, int) { return -EINVAL; }
int pci_set_pcie_reset_state(pci_dev *dev, int state) { return pcibios_set_pcie_reset_state(dev, state); }
void pci_fixup_cardbus(pci_bus *) {}
int pci_ext_cfg_avail() { return 1; }
int pci_register_io_range(phys_addr_t, resource_size_t) { return 0; }
phys_addr_t pci_pio_to_address(unsigned long) { return static_cast<phys_addr_t>(-1); }
// Ports map one to one up to 0xffff: 0x3f8 stays 0x3f8, while 0x10000 gives the all-ones failure
// value.
unsigned long pci_address_to_pio(phys_addr_t address) { return address > 0xffff ? static_cast<unsigned long>(-1) : address; }
int pci_get_new_domain_nr() {
  // Starts at 0 and counts up; numbers are not handed back.
  static int next;
  return next++;
}

}  // namespace zavik
