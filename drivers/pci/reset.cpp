// Resetting one function, a hot-plug slot or everything behind a bridge:
// the method chain (device-specific, FLR, Advanced Features, D3hot, slot,
// parent bus), saving and restoring the configuration around it, the
// locks that keep user configuration access and driver binding out, and
// the waits the device needs afterwards. Also the ACS tests an isolation
// layer asks.
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/module.h>
#include "pci.h"

namespace zavik {

// Set by pci_request_acs and read by pci_enable_acs, so a device enabled before the request keeps
// its ACS settings as they were.
bool pci_acs_enable;

namespace {

// The device answers configuration reads again after a function-level
// reset: 100 ms, then doubling waits until 60 s have passed.
void pci_flr_wait(pci_dev *dev) {
  // The waits 1, 2, 4 and so on add up to delay - 1, hence the 100 + delay - 1 in the messages:
  // after waits of 1, 2 and 4 ms delay is 8 and 107 ms have passed. The loop gives up at delay
  // 65536, after 65635 ms of sleeping.
  int delay = 1, timeout = 60000;
  msleep(100);
  u32 id;
  pci_read_config_dword(dev, PCI_COMMAND, &id);
  // All ones is what a configuration read returns when no device answers. The command register has
  // reserved bits that read as zero, so a live function does not produce this value.
  while (id == ~0u) {
    if (delay > timeout) {
      pci_warn(dev, "not ready %dms after FLR; giving up\n", 100 + delay - 1);
      // Giving up is only logged. The callers return 0 all the same, so success from an FLR method
      // does not prove that the device came back.
      return;
    }
    if (delay > 1000)
      pci_info(dev, "not ready %dms after FLR; waiting\n", 100 + delay - 1);
    msleep(static_cast<unsigned>(delay));
    delay *= 2;
    pci_read_config_dword(dev, PCI_COMMAND, &id);
  }
  if (delay > 1000)
    pci_info(dev, "ready %dms after FLR\n", 100 + delay - 1);
}

bool pcie_has_flr(pci_dev *dev) {
  if (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET)
    return false;
  u32 cap;
  pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
  return (cap & PCI_EXP_DEVCAP_FLR) != 0;
}

int pci_af_flr(pci_dev *dev, int probe) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
  if (!pos)
    return -ENOTTY;
  if (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET)
    return -ENOTTY;
  u8 cap;
  pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
  if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
    return -ENOTTY;
  // From here on the method is known to apply. A probe must stop before the first write, since it
  // may run on a device in use and without its lock.
  if (probe)
    return 0;
  if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP))
    pci_err(dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");
  pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
  pci_flr_wait(dev);
  return 0;
}

// A trip through D3hot resets a function that does not keep its state there.
int pci_pm_reset(pci_dev *dev, int probe) {
  if (!dev->pm_cap || (dev->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET))
    return -ENOTTY;
  u16 csr;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
  // With this bit set the function keeps its state on the way from D3hot to D0, so the trip would
  // reset nothing.
  if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
    return -ENOTTY;
  if (probe)
    return 0;
  // This is not -ENOTTY, so it ends the chain instead of letting the next method try. A probe does
  // not see it, as it returned above; pci_dev_save_and_disable requests D0 before the real reset.
  if (dev->current_state != PCI_D0)
    return -EINVAL;
  csr &= ~PCI_PM_CTRL_STATE_MASK;
  csr |= PCI_D3hot;
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
  // Both transitions need their settling time: the function must not be accessed right after the
  // write to D3hot, nor right after the one back to D0.
  pci_dev_d3_sleep(dev);
  csr &= ~PCI_PM_CTRL_STATE_MASK;
  csr |= PCI_D0;
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
  pci_dev_d3_sleep(dev);
  return 0;
}

int pci_reset_hotplug_slot(hotplug_slot *hotplug, int probe) {
  // The module reference keeps the hot-plug driver's code loaded while reset_slot runs. A failed
  // try_module_get means that the driver is going away, and counts as having no method.
  if (!hotplug || !try_module_get(hotplug->ops->owner))
    return -ENOTTY;
  int rc = -ENOTTY;
  if (hotplug->ops->reset_slot)
    rc = hotplug->ops->reset_slot(hotplug, probe);
  module_put(hotplug->ops->owner);
  return rc;
}

int pci_dev_reset_slot_function(pci_dev *dev, int probe) {
  // A slot reset hits everything in the slot, so it can stand in for a function reset only if dev
  // is alone there and has no bus below it. The walk below looks for a sibling sharing the slot.
  if (dev->subordinate || !dev->slot || (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
    return -ENOTTY;
  pci_dev *pdev;
  list_for_each_entry(pdev, &dev->bus->devices, bus_list) {
    if (pdev != dev && pdev->slot == dev->slot)
      return -ENOTTY;
  }
  return pci_reset_hotplug_slot(dev->slot->hotplug, probe);
}

// The secondary bus reset of the bridge above, for a device alone on its bus.
int pci_parent_bus_reset(pci_dev *dev, int probe) {
  // On a root bus, or a bus without a bridge device, there is no secondary bus reset to use. A
  // bridge is refused because the reset would also take down the devices behind it.
  if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self ||
      (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
    return -ENOTTY;
  pci_dev *pdev;
  list_for_each_entry(pdev, &dev->bus->devices, bus_list) {
    if (pdev != dev)
      return -ENOTTY;
  }
  if (probe)
    return 0;
  pci_reset_bridge_secondary_bus(dev->bus->self);
  return 0;
}

int pcie_flr_method(pci_dev *dev, int probe) {
  if (!pcie_has_flr(dev))
    return -ENOTTY;
  if (!probe)
    (void)pcie_flr(dev);
  return 0;
}

using reset_method = int (*)(pci_dev *dev, int probe);
// The order matters: the first method that applies wins. Device-specific code precedes the
// standard methods, and the ones that act on a slot or bus come after those confined to the
// function.
constexpr reset_method reset_chain[] = {
    pci_dev_specific_reset, pcie_flr_method, pci_af_flr, pci_pm_reset, pci_dev_reset_slot_function,
    pci_parent_bus_reset,
};

int pci_reset_chain(pci_dev *dev, int probe) {
  int rc = -ENOTTY;
  for (reset_method m : reset_chain) {
    rc = m(dev, probe);
    // -ENOTTY alone means "does not apply, try the next one". Success and real failures such as
    // -EINVAL both end the walk, so a failed reset is not followed by another kind.
    if (rc != -ENOTTY)
      return rc;
  }
  return rc;
}

// Configuration access is taken before the device lock, and pci_dev_trylock keeps the same order.
// Reversing it in one place could deadlock two callers.
void pci_dev_lock(pci_dev *dev) {
  pci_cfg_access_lock(dev);
  device_lock(&dev->dev);
}

bool pci_dev_trylock(pci_dev *dev) {
  if (pci_cfg_access_trylock(dev)) {
    if (mutex_trylock(&dev->dev.mutex_))
      return true;
    // Configuration access must be given back here, or a failed attempt would leave user accesses
    // blocked.
    pci_cfg_access_unlock(dev);
  }
  return false;
}

void pci_dev_unlock(pci_dev *dev) {
  device_unlock(&dev->dev);
  pci_cfg_access_unlock(dev);
}

void pci_dev_save_and_disable(pci_dev *dev) {
  const pci_error_handlers *err_handler = dev->driver ? dev->driver->err_handler : nullptr;
  // The driver is told first, while the device is still in its working state and its registers can
  // be used.
  if (err_handler && err_handler->reset_prepare)
    err_handler->reset_prepare(dev);
  // Configuration space of a function in D3 may not be readable.
  pci_set_power_state(dev, PCI_D0);
  // The save has to precede the write to the command register, or the restore would bring back a
  // disabled device.
  pci_save_state(dev);
  // No decoding and no bus mastering while the function resets.
  pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

void pci_dev_restore(pci_dev *dev) {
  const pci_error_handlers *err_handler = dev->driver ? dev->driver->err_handler : nullptr;
  // The state goes back before reset_done, so the driver finds its BARs and command register in
  // place.
  pci_restore_state(dev);
  if (err_handler && err_handler->reset_done)
    err_handler->reset_done(dev);
}

// Whether dev is on the walk: every device of the bus, or only the slot's.
bool in_slot(const pci_dev *dev, const pci_slot *slot) { return !slot || dev->slot == slot; }

void pci_bus_lock(pci_bus *bus);
void pci_bus_unlock(pci_bus *bus);
bool pci_bus_trylock(pci_bus *bus);

void lock_devices(pci_bus *bus, pci_slot *slot) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!in_slot(dev, slot))
      continue;
    // A bridge is locked before the bus below it, and list order is the same for each walk, so two
    // lockers of one tree meet at the same device instead of deadlocking.
    pci_dev_lock(dev);
    if (dev->subordinate)
      pci_bus_lock(dev->subordinate);
  }
}

void unlock_devices(pci_bus *bus, pci_slot *slot) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!in_slot(dev, slot))
      continue;
    if (dev->subordinate)
      pci_bus_unlock(dev->subordinate);
    pci_dev_unlock(dev);
  }
}

// Takes what it can in list order; at the first refusal releases, in
// reverse, what it took.
bool trylock_devices(pci_bus *bus, pci_slot *slot) {
  list_head *pos;
  for (pos = bus->devices.next; pos != &bus->devices; pos = pos->next) {
    pci_dev *dev = list_entry(pos, pci_dev, bus_list);
    if (!in_slot(dev, slot))
      continue;
    if (!pci_dev_trylock(dev))
      goto unlock;
    if (dev->subordinate && !pci_bus_trylock(dev->subordinate)) {
      // The backward walk starts at the entry before this one, so the device whose subordinate bus
      // refused must be unlocked here. If the third of three devices fails this way, it is
      // released here and the second and first below.
      pci_dev_unlock(dev);
      goto unlock;
    }
  }
  return true;

unlock:
  for (pos = pos->prev; pos != &bus->devices; pos = pos->prev) {
    pci_dev *dev = list_entry(pos, pci_dev, bus_list);
    if (!in_slot(dev, slot))
      continue;
    if (dev->subordinate)
      pci_bus_unlock(dev->subordinate);
    pci_dev_unlock(dev);
  }
  return false;
}

void pci_bus_lock(pci_bus *bus) { lock_devices(bus, nullptr); }
void pci_bus_unlock(pci_bus *bus) { unlock_devices(bus, nullptr); }
bool pci_bus_trylock(pci_bus *bus) { return trylock_devices(bus, nullptr); }

bool pci_bus_resetable(pci_bus *bus, pci_slot *slot = nullptr) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!in_slot(dev, slot))
      continue;
    // One device that cannot bear a bus reset, at any depth, rules out the whole bus or slot,
    // since the reset reaches everything below.
    if ((dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) || (dev->subordinate && !pci_bus_resetable(dev->subordinate)))
      return false;
  }
  return true;
}

// Runs op on every device below the bus (or of the slot), each under its
// own lock unless lock_own is false, subordinate buses after their bridge.
void for_each_bus_device(pci_bus *bus, pci_slot *slot, bool lock_own, void (*op)(pci_dev *)) {
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (!in_slot(dev, slot))
      continue;
    if (lock_own)
      pci_dev_lock(dev);
    op(dev);
    if (lock_own)
      pci_dev_unlock(dev);
    // The bridge comes first, which matters on restore: configuration accesses reach the devices
    // behind it only once its bus numbers are back. The slot filter is dropped here, as everything
    // below a slot's bridge belongs to the walk.
    if (dev->subordinate)
      for_each_bus_device(dev->subordinate, nullptr, true, op);
  }
}

void pci_bus_save_and_disable(pci_bus *bus, pci_slot *slot = nullptr, bool lock_own = true) {
  for_each_bus_device(bus, slot, lock_own, pci_dev_save_and_disable);
}

void pci_bus_restore(pci_bus *bus, pci_slot *slot = nullptr, bool lock_own = true) {
  for_each_bus_device(bus, slot, lock_own, pci_dev_restore);
}

int pci_bus_reset(pci_bus *bus, int probe) {
  if (!bus->self || (bus->self->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) || !pci_bus_resetable(bus))
    return -ENOTTY;
  if (probe)
    return 0;
  // This takes the locks of the whole tree, so a caller must not hold any of them;
  // pci_try_reset_bus therefore resets the bridge directly.
  pci_bus_lock(bus);
  pci_reset_bridge_secondary_bus(bus->self);
  pci_bus_unlock(bus);
  return 0;
}

int pci_slot_reset(pci_slot *slot, int probe) {
  if (!slot || !pci_bus_resetable(slot->bus, slot))
    return -ENOTTY;
  if (!probe)
    lock_devices(slot->bus, slot);
  // The probe reaches the hot-plug driver too, so a slot whose driver has no reset_slot yields
  // -ENOTTY.
  int rc = pci_reset_hotplug_slot(slot->hotplug, probe);
  if (!probe)
    unlock_devices(slot->bus, slot);
  return rc;
}

bool pci_acs_flags_enabled(pci_dev *pdev, u16 acs_flags) {
  int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ACS);
  if (!pos)
    return false;
  // Egress control is optional, so it is tested even when not offered.
  u16 cap, ctrl;
  pci_read_config_word(pdev, pos + PCI_ACS_CAP, &cap);
  // Flags the device does not offer are dropped from the request rather than failed. Asking for SV
  // and RR where only SV is offered tests SV alone; if nothing asked for is offered, the mask is
  // zero and the answer is true.
  acs_flags &= (cap | PCI_ACS_EC);
  pci_read_config_word(pdev, pos + PCI_ACS_CTRL, &ctrl);
  return (ctrl & acs_flags) == acs_flags;
}

void pci_std_enable_acs(pci_dev *dev) {
  int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
  if (!pos)
    return;
  u16 cap, ctrl;
  pci_read_config_word(dev, pos + PCI_ACS_CAP, &cap);
  pci_read_config_word(dev, pos + PCI_ACS_CTRL, &ctrl);
  // Only offered controls are switched on, and bits already set stay set.
  ctrl |= cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF);
  pci_write_config_word(dev, pos + PCI_ACS_CTRL, ctrl);
}

}  // namespace

// Returns 1 once the masked bits read zero and 0 if they are still set after 700 ms of waiting.
int pci_wait_for_pending(pci_dev *dev, int pos, u16 mask) {
  // 100, 200 and 400 ms before the second, third and fourth read.
  for (int i = 0; i < 4; i++) {
    if (i)
      msleep((1u << (i - 1)) * 100);
    u16 status;
    pci_read_config_word(dev, pos, &status);
    if (!(status & mask))
      return 1;
  }
  return 0;
}

int pci_wait_for_pending_transaction(pci_dev *dev) {
  // Without the PCI Express capability there is no pending bit to poll, so the device counts as
  // idle.
  if (!pci_is_pcie(dev))
    return 1;
  return pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

int pcie_flr(pci_dev *dev) {
  if (!pci_wait_for_pending_transaction(dev))
    pci_err(dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
  pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
  pci_flr_wait(dev);
  return 0;
}

void pci_reset_secondary_bus(pci_dev *dev) {
  u16 ctrl;
  pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
  ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
  // At least 1 ms asserted; then the devices below get 1 s to come up.
  msleep(2);
  ctrl &= ~PCI_BRIDGE_CTL_BUS_RESET;
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
  msleep(1000);
}

void pcibios_reset_secondary_bus(pci_dev *dev) { pci_reset_secondary_bus(dev); }
void pci_reset_bridge_secondary_bus(pci_dev *dev) { pcibios_reset_secondary_bus(dev); }

int __pci_reset_function_locked(pci_dev *dev) { return pci_reset_chain(dev, 0); }
int pci_probe_reset_function(pci_dev *dev) { return pci_reset_chain(dev, 1); }

// Neither saves nor restores configuration space, so the caller must expect the function to come
// back with its registers reset.
int __pci_reset_function(pci_dev *dev) {
  pci_dev_lock(dev);
  int ret = __pci_reset_function_locked(dev);
  pci_dev_unlock(dev);
  return ret;
}

namespace {

// Resets dev, its state saved before and restored after; the caller holds
// the device's lock.
int reset_saved(pci_dev *dev) {
  pci_dev_save_and_disable(dev);
  int rc = __pci_reset_function_locked(dev);
  pci_dev_restore(dev);
  return rc;
}

}  // namespace

int pci_reset_function(pci_dev *dev) {
  // Probing first means that a device without a reset method is neither locked nor disturbed.
  int rc = pci_probe_reset_function(dev);
  if (rc)
    return rc;
  pci_dev_lock(dev);
  rc = reset_saved(dev);
  pci_dev_unlock(dev);
  return rc;
}

int pci_reset_function_locked(pci_dev *dev) {
  int rc = pci_probe_reset_function(dev);
  if (rc)
    return rc;
  return reset_saved(dev);
}

int pci_try_reset_function(pci_dev *dev) {
  int rc = pci_probe_reset_function(dev);
  if (rc)
    return rc;
  // A busy lock gives -EAGAIN before anything was touched, so the caller can simply retry.
  if (!pci_dev_trylock(dev))
    return -EAGAIN;
  pci_dev_save_and_disable(dev);
  rc = __pci_reset_function_locked(dev);
  pci_dev_unlock(dev);
  pci_dev_restore(dev);
  return rc;
}

int pci_probe_reset_slot(pci_slot *slot) { return pci_slot_reset(slot, 1); }

int pci_reset_slot(pci_slot *slot) {
  int rc = pci_probe_reset_slot(slot);
  if (rc)
    return rc;
  pci_bus_save_and_disable(slot->bus, slot, false);
  rc = pci_slot_reset(slot, 0);
  pci_bus_restore(slot->bus, slot, false);
  return rc;
}

int pci_try_reset_slot(pci_slot *slot) {
  int rc = pci_probe_reset_slot(slot);
  if (rc)
    return rc;
  pci_bus_save_and_disable(slot->bus, slot, false);
  if (trylock_devices(slot->bus, slot)) {
    rc = pci_reset_hotplug_slot(slot->hotplug, 0);
    unlock_devices(slot->bus, slot);
  } else {
    rc = -EAGAIN;
  }
  // Runs after -EAGAIN as well, because the devices were already saved and disabled and would
  // otherwise stay unusable.
  pci_bus_restore(slot->bus, slot, false);
  return rc;
}

int pci_probe_reset_bus(pci_bus *bus) { return pci_bus_reset(bus, 1); }

int pci_reset_bus(pci_bus *bus) {
  int rc = pci_probe_reset_bus(bus);
  if (rc)
    return rc;
  pci_bus_save_and_disable(bus);
  rc = pci_bus_reset(bus, 0);
  pci_bus_restore(bus);
  return rc;
}

int pci_try_reset_bus(pci_bus *bus) {
  int rc = pci_probe_reset_bus(bus);
  if (rc)
    return rc;
  pci_bus_save_and_disable(bus);
  if (pci_bus_trylock(bus)) {
    // pci_bus_reset would block on the locks that the trylock has just taken.
    pci_reset_bridge_secondary_bus(bus->self);
    pci_bus_unlock(bus);
    rc = 0;
  } else {
    rc = -EAGAIN;
  }
  pci_bus_restore(bus);
  return rc;
}

void pci_request_acs() { pci_acs_enable = true; }

void pci_enable_acs(pci_dev *dev) {
  if (!pci_acs_enable)
    return;
  // Zero means that the device-specific code did the job; any other value falls back to the
  // standard capability.
  if (!pci_dev_specific_enable_acs(dev))
    return;
  pci_std_enable_acs(dev);
}

bool pci_acs_enabled(pci_dev *pdev, u16 acs_flags) {
  int ret = pci_dev_specific_acs_enabled(pdev, acs_flags);
  // A negative result means that no device-specific answer exists; zero is a firm no and a
  // positive value a firm yes.
  if (ret >= 0)
    return ret > 0;
  if (!pci_is_pcie(pdev))
    return false;
  switch (pci_pcie_type(pdev)) {
    // Bridges to conventional PCI and event collectors cannot isolate.
    case PCI_EXP_TYPE_PCIE_BRIDGE:
    case PCI_EXP_TYPE_PCI_BRIDGE:
    case PCI_EXP_TYPE_RC_EC:
      return false;
    case PCI_EXP_TYPE_DOWNSTREAM:
    case PCI_EXP_TYPE_ROOT_PORT:
      return pci_acs_flags_enabled(pdev, acs_flags);
    // A single function has no peer inside it to talk to.
    case PCI_EXP_TYPE_ENDPOINT:
    case PCI_EXP_TYPE_UPSTREAM:
    case PCI_EXP_TYPE_LEG_END:
    case PCI_EXP_TYPE_RC_END:
      if (pdev->multifunction)
        return pci_acs_flags_enabled(pdev, acs_flags);
  }
  return true;
}

bool pci_acs_path_enabled(pci_dev *start, pci_dev *end, u16 acs_flags) {
  pci_dev *pdev, *parent = start;
  do {
    pdev = parent;
    if (!pci_acs_enabled(pdev, acs_flags))
      return false;
    // The walk has run out of bridges. That is success only if the caller passed a null end,
    // meaning the whole path up to the root.
    if (pci_is_root_bus(pdev->bus))
      return end == nullptr;
    parent = pdev->bus->self;
  } while (pdev != end);
  return true;
}

}  // namespace zavik
