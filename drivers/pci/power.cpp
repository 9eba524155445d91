// Power states D0 to D3cold through the power-management capability with
// their settling delays, PME# arming and the 1 s poll, whether a bridge may
// go to D3, and the saved configuration state around resets (with the
// opaque copy a driver can keep). No firmware power method is installed in
// this system, so every platform step takes its "absent" branch.
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>
#include "pci.h"

namespace zavik {

// Keeps dev->current_state in step with the control register of the power-management capability
// and bases its decisions on that field. A suspend picks a target state, arms wakeup and calls
// pci_set_power_state, which writes the register and then asks the platform; a resume disarms
// wakeup first and ends in the same call. Armed devices that need polling sit on one mutex-guarded
// list, scanned by a delayed work item. pci_pm_init has to find the capability before register
// transitions or PME# arming can work. Saved configuration is a separate path, in which
// state_saved tells whether there is anything to write back.
unsigned int pci_pm_d3_delay;

namespace {

// Null until pci_set_platform_pm accepts a table. Callers of the wrappers below tell "no platform"
// from a real answer by the return value alone.
const pci_platform_pm_ops *pci_platform_pm;

// The platform methods; none is installed, so each reports that it cannot serve.
int platform_pci_set_power_state(pci_dev *dev, int t) {
  return pci_platform_pm ? pci_platform_pm->set_state(dev, t) : -ENOSYS;
}
int platform_pci_get_power_state(pci_dev *dev) {
  // PCI_UNKNOWN differs from PCI_D3cold, so without a platform pci_update_current_state goes on to
  // probe for the device itself.
  return pci_platform_pm ? pci_platform_pm->get_state(dev) : PCI_UNKNOWN;
}
int platform_pci_choose_state(pci_dev *dev) {
  // PCI_POWER_ERROR makes pci_choose_state fall back to its own table of events.
  return pci_platform_pm ? pci_platform_pm->choose_state(dev) : PCI_POWER_ERROR;
}
int platform_pci_set_wakeup(pci_dev *dev, bool enable) {
  return pci_platform_pm ? pci_platform_pm->set_wakeup(dev, enable) : -ENODEV;
}

// One polled device. pci_pme_active allocates the entry when it arms PME#; it is freed on
// disarming, or by the scan once the device's pme_poll is off.
struct pci_pme_device {
  list_head list;
  pci_dev *dev;
};

LIST_HEAD(pci_pme_list);
// Guards pci_pme_list. The scan holds it across its configuration accesses too, so an entry cannot
// be freed under the scan.
DEFINE_MUTEX(pci_pme_list_mutex);
delayed_work pci_pme_work;
constexpr unsigned PME_TIMEOUT = 1000;  // ms between polls

// D1 and D2 are ruled out by the device's own flag or by that of the bridge directly above it;
// bridges further up are not consulted.
bool no_d1d2(pci_dev *dev) {
  pci_dev *bridge = pci_upstream_bridge(dev);
  return dev->no_d1d2 || (bridge && bridge->no_d1d2);
}

// Rewrites the BARs and the ROM of a device that lost them in D3hot.
void pci_restore_bars(pci_dev *dev) {
  // The loop includes PCI_ROM_RESOURCE itself, so the expansion ROM register is rewritten along
  // with the BARs.
  for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
    pci_update_resource(dev, i);
}

// Changes state through the control register alone, without the platform. It returns 0 even if the
// device refuses the change, so a caller that needs the real outcome must look at current_state,
// which is read back from the hardware.
int pci_raw_set_power_state(pci_dev *dev, int state) {
  // This test precedes the capability check, so a device without the capability that is already
  // marked D0 succeeds here instead of failing with -EIO.
  if (dev->current_state == state)
    return 0;
  if (!dev->pm_cap)
    return -EIO;
  if (state < PCI_D0 || state > PCI_D3hot)
    return -EINVAL;
  // Only D0 leads out of a low-power state.
  if (state != PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state > state) {
    // Going from D2 to D1 lands here, since 2 > 1, while D1 to D2 is allowed. PCI_UNKNOWN lies
    // above PCI_D3cold and so is not rejected.
    pci_err(dev, "invalid power transition (from state %d to %d)\n", dev->current_state, state);
    return -EINVAL;
  }
  if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
    return -EIO;

  u16 pmcsr;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  bool need_restore = false;
  switch (dev->current_state) {
    case PCI_D0:
    case PCI_D1:
    case PCI_D2:
      // Only the state field changes; the PME enable bit armed before the transition has to
      // survive the write. Going from D0 to D3hot turns field value 0 into 3.
      pmcsr &= ~PCI_PM_CTRL_STATE_MASK;
      pmcsr |= static_cast<u16>(state);
      break;
    case PCI_D3hot:
    case PCI_D3cold:
    case PCI_UNKNOWN:
      // Without the no-soft-reset bit, a device leaving D3hot resets its configuration and loses
      // its BARs. This has to be noted now, because after the write the register no longer shows
      // D3hot.
      if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
        need_restore = true;
      [[fallthrough]];
    default:
      pmcsr = 0;  // D0, PME# off, PME status left alone
      break;
  }
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

  // The device must settle before its next configuration access, the read-back below. Entering or
  // leaving D3hot takes the long sleep, D2 takes 200 us, and a change between D0 and D1 needs no
  // wait.
  if (state == PCI_D3hot || dev->current_state == PCI_D3hot)
    pci_dev_d3_sleep(dev);
  else if (state == PCI_D2 || dev->current_state == PCI_D2)
    udelay(200);

  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  // Records what the device reports, not what was asked for, so a refused transition leaves
  // current_state correct.
  dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  if (dev->current_state != state && printk_ratelimit())
    pci_info(dev, "Refused to change power state, currently in D%d\n", dev->current_state);

  // Comes after the settling delay and the read-back, when the device accepts configuration writes
  // again.
  if (need_restore)
    pci_restore_bars(dev);
  return 0;
}

int pci_wakeup(pci_dev *, void *) { return 0; }

void pci_platform_power_transition_d0(pci_dev *dev) {
  int error = platform_pci_set_power_state(dev, PCI_D0);
  // With neither platform control nor the capability, the device is taken to be in D0.
  // pci_raw_set_power_state then finds the states equal and returns 0 instead of -EIO.
  if (error && !dev->pm_cap)
    dev->current_state = PCI_D0;
}

void pci_power_up_prepare(pci_dev *dev) {
  pci_platform_power_transition_d0(dev);
  // Set by pci_finish_runtime_suspend when it aimed for D3cold. Power may have been cut, so the
  // device gets its full start-up delay before anything touches it.
  if (dev->runtime_d3cold) {
    if (dev->d3cold_delay)
      msleep(dev->d3cold_delay);
    if (dev->subordinate)
      pci_walk_bus(dev->subordinate, pci_wakeup, nullptr);
  }
}

int pci_set_d3cold_walk(pci_dev *dev, void *) {
  // Devices below a bridge lose power with it, so their recorded state is changed without
  // accessing them.
  dev->current_state = PCI_D3cold;
  return 0;
}

// The platform's part of a transition to a low-power state.
int pci_platform_power_transition(pci_dev *dev, int state) {
  // D0 is handled by pci_power_up_prepare before the register write. This error makes
  // pci_set_power_state keep the register write's own result.
  if (state == PCI_D0)
    return -EINVAL;
  int error = platform_pci_set_power_state(dev, state);
  if (error == -ENOSYS)
    error = -ENODEV;
  if (!error && state == PCI_D3cold && dev->subordinate)
    pci_walk_bus(dev->subordinate, pci_set_d3cold_walk, nullptr);
  return error;
}

// Picks the state to sleep in: D3hot by default, the platform's choice if there is one, or D0 for
// a device that has neither platform nor capability.
int pci_target_state(pci_dev *dev, bool wakeup) {
  int target_state = PCI_D3hot;
  if (pci_platform_pm) {
    int state = platform_pci_choose_state(dev);
    if (state == PCI_POWER_ERROR || state == PCI_UNKNOWN)
      return PCI_POWER_ERROR;
    if (state != PCI_D0)
      target_state = state;
  } else if (!dev->pm_cap) {
    target_state = PCI_D0;
  }
  // A device already in D3cold starts from there, since a shallower target would mean powering it
  // up first.
  if (dev->current_state == PCI_D3cold)
    target_state = PCI_D3cold;
  if (wakeup && dev->pme_support) {
    // The deepest state from which the device can still signal PME#.
    while (target_state && !(dev->pme_support & (1 << target_state)))
      target_state--;
  }
  return target_state;
}

// Arms or disarms wakeup for a sleep in the given state and records it in wakeup_prepared, which
// makes repeated calls harmless. PME# is preferred; the platform is asked only if the device
// cannot signal from that state.
int __pci_enable_wake(pci_dev *dev, int state, bool enable) {
  // Bridges are skipped and report success.
  if (dev->subordinate)
    return 0;
  if (enable == dev->wakeup_prepared)
    return 0;
  if (enable) {
    int ret;
    if (pci_pme_capable(dev, state)) {
      pci_pme_active(dev, true);
      ret = 0;
    } else {
      ret = platform_pci_set_wakeup(dev, true);
    }
    // Left false on failure, so a later call tries again instead of returning early.
    if (!ret)
      dev->wakeup_prepared = true;
    return ret;
  }
  (void)platform_pci_set_wakeup(dev, false);
  // Disarms both mechanisms, because wakeup_prepared does not record which of them was used.
  pci_pme_active(dev, false);
  dev->wakeup_prepared = false;
  return 0;
}

void pci_pme_list_scan(work_struct *) {
  mutex_guard guard(&pci_pme_list_mutex);
  pci_pme_device *pme_dev, *n;
  // The safe form of the walk is needed because entries whose polling has been switched off are
  // freed inside the loop.
  list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list) {
    if (pme_dev->dev->pme_poll) {
      pci_dev *bridge = pme_dev->dev->bus->self;
      // A bridge out of D0 does not forward the configuration reads.
      if (bridge && bridge->current_state != PCI_D0)
        continue;
      // A device in D3cold does not answer configuration reads. It stays on the list and is looked
      // at again in the next round.
      if (pme_dev->dev->current_state == PCI_D3cold)
        continue;
      pci_check_pme_status(pme_dev->dev);
    } else {
      list_del(&pme_dev->list);
      kfree(pme_dev);
    }
  }
  // The work keeps itself going only while devices remain; an empty list ends the polling until
  // pci_pme_active adds an entry.
  if (!list_empty(&pci_pme_list))
    queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
}

// Whether dev keeps its bridge out of D3 (true: it does).
bool pci_dev_blocks_d3(pci_dev *dev) {
  if (dev->no_d3cold || !dev->d3cold_allowed)
    return true;
  // A device that is meant to wake the system must be able to signal from D3cold, as a bridge in
  // D3 may leave it without power.
  if (device_may_wakeup(&dev->dev) && !pci_pme_capable(dev, PCI_D3cold))
    return true;
  // A bridge that must itself stay out of D3 holds the one above it out as well, which is how a
  // block travels up the tree.
  if (dev->subordinate && !dev->bridge_d3)
    return true;
  return false;
}

int pci_dev_check_d3cold(pci_dev *dev, void *data) {
  pci_dev *skip = static_cast<pci_dev *>(data);
  // The skipped device is the one being removed; it is still on the bus during the walk but must
  // no longer count.
  return dev != skip && pci_dev_blocks_d3(dev);
}

// Blocks on the walk's own callback type: the walk stops at the first non-zero result.
struct d3_walk {
  pci_dev *skip;
  bool blocked;
};
int d3_walk_cb(pci_dev *dev, void *data) {
  auto *w = static_cast<d3_walk *>(data);
  if (pci_dev_check_d3cold(dev, w->skip)) {
    w->blocked = true;
    return 1;
  }
  return 0;
}

// Recomputes bridge_d3 of the bridge above dev after a change to dev or its removal, and carries
// any change further up. Bridges that can never use D3 are left alone.
void bridge_d3_update(pci_dev *dev, bool remove) {
  pci_dev *bridge = pci_upstream_bridge(dev);
  if (!bridge || !pci_bridge_d3_possible(bridge))
    return;
  // A device leaving cannot make D3 impossible.
  if (remove && bridge->bridge_d3)
    return;
  bool d3cold_ok = true;
  // If dev itself blocks D3 the answer is settled and the bus need not be walked.
  if (!remove)
    d3cold_ok = !pci_dev_blocks_d3(dev);
  // dev no longer blocks, but a sibling still may, so allowing D3 again takes a look at everything
  // below the bridge. If bridge_d3 is already true, the siblings were found clear earlier.
  if (d3cold_ok && !bridge->bridge_d3 && bridge->subordinate) {
    d3_walk w = {remove ? dev : nullptr, false};
    pci_walk_bus(bridge->subordinate, d3_walk_cb, &w);
    d3cold_ok = !w.blocked;
  }
  if (bridge->bridge_d3 != d3cold_ok) {
    // Must be stored before the recursion, which reads it through pci_dev_blocks_d3(bridge). The
    // climb stops at the first bridge whose value does not change.
    bridge->bridge_d3 = d3cold_ok;
    bridge_d3_update(bridge, false);
  }
}

// The saved registers of the PCI Express capability, in buffer order.
constexpr int pcie_saved_regs[] = {PCI_EXP_DEVCTL,  PCI_EXP_LNKCTL,  PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
                                   PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};
constexpr unsigned PCI_EXP_SAVE_REGS = sizeof(pcie_saved_regs) / sizeof(pcie_saved_regs[0]);

int pci_save_pcie_state(pci_dev *dev) {
  if (!pci_is_pcie(dev))
    return 0;
  pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
  if (!save_state) {
    pci_err(dev, "buffer not found in %s\n", "pci_save_pcie_state");
    return -ENOMEM;
  }
  u16 cap[PCI_EXP_SAVE_REGS];
  for (unsigned i = 0; i < PCI_EXP_SAVE_REGS; i++)
    pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
  // Copies seven 16-bit values, 14 bytes, without looking at cap.size, so the buffer has to be
  // allocated at least that large.
  memcpy(save_state->cap.data, cap, sizeof(cap));
  return 0;
}

void pci_restore_pcie_state(pci_dev *dev) {
  pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
  // No buffer means nothing could have been saved, which includes devices that are not PCI
  // Express.
  if (!save_state)
    return;
  u16 cap[PCI_EXP_SAVE_REGS];
  memcpy(cap, save_state->cap.data, sizeof(cap));
  for (unsigned i = 0; i < PCI_EXP_SAVE_REGS; i++)
    pcie_capability_write_word(dev, pcie_saved_regs[i], cap[i]);
}

int pci_save_pcix_state(pci_dev *dev) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!pos)
    return 0;
  pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
  if (!save_state) {
    pci_err(dev, "buffer not found in %s\n", "pci_save_pcix_state");
    return -ENOMEM;
  }
  u16 cmd;
  pci_read_config_word(dev, pos + PCI_X_CMD, &cmd);
  memcpy(save_state->cap.data, &cmd, sizeof(cmd));
  return 0;
}

void pci_restore_pcix_state(pci_dev *dev) {
  pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
  int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!save_state || !pos)
    return;
  u16 cmd;
  memcpy(&cmd, save_state->cap.data, sizeof(cmd));
  pci_write_config_word(dev, pos + PCI_X_CMD, cmd);
}

// Writes a saved dword back when the device's differs; with retries, reads
// it back and writes again every 1 ms, at most 10 more times.
void pci_restore_config_dword(pci_dev *pdev, int offset, u32 saved_val, int retry, bool force) {
  u32 val;
  pci_read_config_dword(pdev, offset, &val);
  if (!force && val == saved_val)
    return;
  for (;;) {
    pci_dbg(pdev, "restore config %#04x: %#010x -> %#010x\n", offset, val, saved_val);
    pci_write_config_dword(pdev, offset, saved_val);
    // With retry 0 the value is written once and not checked. With 10 there are at most 11 writes,
    // and the wait on a stubborn register stays near 10 ms.
    if (retry-- <= 0)
      return;
    pci_read_config_dword(pdev, offset, &val);
    if (val == saved_val)
      return;
    mdelay(1);
  }
}

void pci_restore_config_space_range(pci_dev *pdev, int start, int end, int retry, bool force) {
  // Runs downwards, so in the range 0 to 3 the command register in dword 1 is written after dwords
  // 3 and 2. Indexes count dwords: index 4 is offset 0x10, the first BAR.
  for (int index = end; index >= start; index--)
    pci_restore_config_dword(pdev, 4 * index, pdev->saved_config_space[index], retry, force);
}

void pci_restore_config_space(pci_dev *pdev) {
  if (pdev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
    pci_restore_config_space_range(pdev, 10, 15, 0, false);
    // The BARs before the command register turns decoding back on.
    pci_restore_config_space_range(pdev, 4, 9, 10, false);
    pci_restore_config_space_range(pdev, 0, 3, 0, false);
  } else if (pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
    pci_restore_config_space_range(pdev, 12, 15, 0, false);
    // The windows may read back right yet not be in effect after a reset.
    pci_restore_config_space_range(pdev, 9, 11, 0, true);
    pci_restore_config_space_range(pdev, 0, 8, 0, false);
  } else {
    pci_restore_config_space_range(pdev, 0, 15, 0, false);
  }
}

int _pci_add_cap_save_buffer(pci_dev *dev, u16 cap, bool extended, unsigned int size) {
  // Header and data share one allocation, owned by the device's list until
  // pci_free_cap_save_buffers. It is zeroed, so a restore before any save would write zeros, not
  // stray memory.
  auto *save_state =
      static_cast<pci_cap_saved_state *>(kzalloc(sizeof(pci_cap_saved_state) + size, GFP_KERNEL));
  if (!save_state)
    return -ENOMEM;
  save_state->cap.cap_nr = cap;
  save_state->cap.cap_extended = extended;
  save_state->cap.size = size;
  hlist_add_head(&save_state->next, &dev->saved_cap_space);
  return 0;
}

pci_cap_saved_state *_pci_find_saved_cap(pci_dev *pdev, u16 cap, bool extended) {
  pci_cap_saved_state *tmp;
  hlist_for_each_entry(tmp, &pdev->saved_cap_space, next) {
    // Ordinary and extended capability numbers overlap, so both the number and the kind must
    // match.
    if (tmp->cap.cap_extended == extended && tmp->cap.cap_nr == cap)
      return tmp;
  }
  return nullptr;
}

// Each record of a saved-state copy starts on a 4-byte boundary (its header
// holds 32-bit fields), so a record's data is padded to whole words.
size_t record_size(u32 data_size) { return sizeof(pci_cap_saved_data) + round_up(data_size, 4u); }

size_t saved_state_size(pci_dev *dev) {
  // The additional pci_cap_saved_data is room for the empty record that ends the copy.
  size_t size = sizeof(pci_saved_state) + sizeof(pci_cap_saved_data);
  pci_cap_saved_state *tmp;
  hlist_for_each_entry(tmp, &dev->saved_cap_space, next) size += record_size(tmp->cap.size);
  return size;
}

pci_cap_saved_data *next_record(pci_cap_saved_data *cap) {
  // Depends on cap->size being filled in already. The 14 bytes of the PCI Express record advance
  // by the header plus 16, the 2 bytes of PCI-X by the header plus 4.
  return reinterpret_cast<pci_cap_saved_data *>(reinterpret_cast<u8 *>(cap) + record_size(cap->size));
}

}  // namespace

void pci_dev_d3_sleep(pci_dev *dev) {
  // The longer of the device's own delay and the system-wide minimum wins. pci_pm_init sets the
  // device's to 10 ms, so a global value of 0 changes nothing.
  unsigned int delay = dev->d3_delay > pci_pm_d3_delay ? dev->d3_delay : pci_pm_d3_delay;
  if (delay)
    msleep(delay);
}

int pci_set_platform_pm(const pci_platform_pm_ops *ops) {
  // A table missing any of these methods is rejected whole, because the wrappers call through it
  // without checking single entries.
  if (!ops->is_manageable || !ops->set_state || !ops->get_state || !ops->choose_state || !ops->set_wakeup ||
      !ops->need_resume)
    return -EINVAL;
  pci_platform_pm = ops;
  return 0;
}

void pci_pm_init(pci_dev *dev) {
  // Cleared before the capability is looked for, so a device without it, or with an unsupported
  // version, reads as having no power management and no PME#.
  dev->wakeup_prepared = false;
  dev->pm_cap = 0;
  dev->pme_support = 0;

  int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
  if (!pm)
    return;
  u16 pmc;
  pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
  if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
    pci_err(dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
    return;
  }
  // Set only after the version check; elsewhere a non-zero pm_cap is taken as leave to access the
  // control register.
  dev->pm_cap = static_cast<u8>(pm);
  dev->d3_delay = 10;
  dev->d3cold_delay = 100;
  dev->bridge_d3 = pci_bridge_d3_possible(dev);
  dev->d3cold_allowed = true;

  dev->d1_support = false;
  dev->d2_support = false;
  if (!no_d1d2(dev)) {
    if (pmc & PCI_PM_CAP_D1)
      dev->d1_support = true;
    if (pmc & PCI_PM_CAP_D2)
      dev->d2_support = true;
    if (dev->d1_support || dev->d2_support)
      pci_dbg(dev, "supports%s%s\n", dev->d1_support ? " D1" : "", dev->d2_support ? " D2" : "");
  }

  pmc &= PCI_PM_CAP_PME_MASK;
  if (pmc) {
    pci_dbg(dev, "PME# supported from%s%s%s%s%s\n", (pmc & 0x0800) ? " D0" : "", (pmc & 0x1000) ? " D1" : "",
            (pmc & 0x2000) ? " D2" : "", (pmc & 0x4000) ? " D3hot" : "", (pmc & 0x8000) ? " D3cold" : "");
    // Moves bits 11 to 15 down so that the bit number equals the state number. A masked value of
    // 0xC000 becomes 0x18, bits 3 and 4, meaning D3hot and D3cold.
    dev->pme_support = static_cast<u8>(pmc >> 11);
    dev->pme_poll = true;
    device_set_wakeup_capable(&dev->dev, true);
    // Starts from a known point, with PME# disarmed and any status left over from before cleared.
    pci_pme_active(dev, false);
  }
}

bool pci_bridge_d3_possible(pci_dev *bridge) {
  if (!pci_is_pcie(bridge))
    return false;
  switch (pci_pcie_type(bridge)) {
    case PCI_EXP_TYPE_ROOT_PORT:
    case PCI_EXP_TYPE_UPSTREAM:
    case PCI_EXP_TYPE_DOWNSTREAM:
      if (pcie_port_pm_off)
        return false;
      if (bridge->is_hotplug_bridge)
        return false;
      // A port that passes the earlier tests may still use D3 only when that has been forced on;
      // the default is no.
      return pcie_port_pm_force != 0;
  }
  return false;
}

void pci_bridge_d3_update(pci_dev *dev) { bridge_d3_update(dev, false); }
void pci_bridge_d3_device_removed(pci_dev *dev) { bridge_d3_update(dev, true); }

void pci_d3cold_enable(pci_dev *dev) {
  if (dev->no_d3cold) {
    dev->no_d3cold = false;
    // The flag is changed first because the update reads it. Calls that change nothing skip the
    // walk up the tree.
    pci_bridge_d3_update(dev);
  }
}

void pci_d3cold_disable(pci_dev *dev) {
  if (!dev->no_d3cold) {
    dev->no_d3cold = true;
    pci_bridge_d3_update(dev);
  }
}

// Main entry for a state change. Requests are clamped to D0 through D3cold, and a 0 return does
// not prove that the state was reached: unsupported D1 or D2, and D3 on a device flagged against
// it, also return 0.
int pci_set_power_state(pci_dev *dev, int state) {
  if (state > PCI_D3cold)
    state = PCI_D3cold;
  else if (state < PCI_D0)
    state = PCI_D0;
  else if ((state == PCI_D1 || state == PCI_D2) && no_d1d2(dev))
    return 0;  // not an error: the device simply stays where it is

  if (dev->current_state == state)
    return 0;
  // Power has to be back, and the D3cold delay over, before the register can be written.
  if (state == PCI_D0)
    pci_power_up_prepare(dev);
  if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3))
    return 0;

  // D3cold is reached through D3hot and the platform.
  int error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
  // Success from the platform overrides a register error, since some devices are managed by the
  // platform alone. Without a platform the register result stands, so a D3cold request leaves the
  // device in D3hot and returns 0.
  if (!pci_platform_power_transition(dev, state))
    error = 0;
  return error;
}

void pci_power_up(pci_dev *dev) {
  pci_power_up_prepare(dev);
  pci_raw_set_power_state(dev, PCI_D0);
  // Reads the state afresh, as the register write's result is ignored here; for a device without
  // the capability it stores D0.
  pci_update_current_state(dev, PCI_D0);
}

void pci_update_current_state(pci_dev *dev, int state) {
  // A device that no longer answers is recorded as D3cold, so its register is not read.
  if (platform_pci_get_power_state(dev) == PCI_D3cold || !pci_device_is_present(dev)) {
    dev->current_state = PCI_D3cold;
  } else if (dev->pm_cap) {
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  } else {
    dev->current_state = state;
  }
}

int pci_choose_state(pci_dev *dev, int event) {
  if (!dev->pm_cap)
    return PCI_D0;
  int ret = platform_pci_choose_state(dev);
  if (ret != PCI_POWER_ERROR)
    return ret;
  switch (event) {
    case PM_EVENT_ON:
      return PCI_D0;
    case PM_EVENT_FREEZE:
    case PM_EVENT_PRETHAW:
    case PM_EVENT_SUSPEND:
    case PM_EVENT_HIBERNATE:
      return PCI_D3hot;
    default:
      pci_info(dev, "unrecognized suspend event %d\n", event);
      // An unknown event is treated as a programming error, not as a reason to guess a state.
      BUG();
  }
  return PCI_D0;
}

int pci_prepare_to_sleep(pci_dev *dev) {
  bool wakeup = device_may_wakeup(&dev->dev);
  int target_state = pci_target_state(dev, wakeup);
  if (target_state == PCI_POWER_ERROR)
    return -EIO;
  // Wakeup is armed while the device is still reachable. Its result is ignored, so a device that
  // cannot be armed goes to sleep all the same; if the transition fails, the arming is undone.
  __pci_enable_wake(dev, target_state, wakeup);
  int error = pci_set_power_state(dev, target_state);
  if (error)
    __pci_enable_wake(dev, target_state, false);
  return error;
}

int pci_back_from_sleep(pci_dev *dev) {
  // Also resets wakeup_prepared. If it stayed true, the next pci_prepare_to_sleep would take the
  // device for armed and skip the work.
  __pci_enable_wake(dev, PCI_D0, false);
  return pci_set_power_state(dev, PCI_D0);
}

int pci_finish_runtime_suspend(pci_dev *dev) {
  int target_state = pci_target_state(dev, device_can_wakeup(&dev->dev));
  if (target_state == PCI_POWER_ERROR)
    return -EIO;
  // Has to be set before the transition and is taken back on failure, because pci_power_up_prepare
  // uses it to decide on the long delay at the next power-up.
  dev->runtime_d3cold = target_state == PCI_D3cold;
  __pci_enable_wake(dev, target_state, pci_dev_run_wake(dev));
  int error = pci_set_power_state(dev, target_state);
  if (error) {
    __pci_enable_wake(dev, target_state, false);
    dev->runtime_d3cold = false;
  }
  return error;
}

// True if the device can signal PME# from the state it would sleep in and something can act on it:
// the device itself, a bridge on the way up, or the host bridge.
bool pci_dev_run_wake(pci_dev *dev) {
  if (!dev->pme_support)
    return false;
  if (!pci_pme_capable(dev, pci_target_state(dev, true)))
    return false;
  if (device_can_wakeup(&dev->dev))
    return true;
  pci_bus *bus = dev->bus;
  // The root bus has no parent, so the climb ends there with bus pointing at it.
  while (bus->parent) {
    pci_dev *bridge = bus->self;
    if (device_can_wakeup(&bridge->dev))
      return true;
    bus = bus->parent;
  }
  // The host bridge above the root bus.
  if (bus->bridge)
    return device_can_wakeup(bus->bridge);
  return false;
}

bool pci_dev_keep_suspended(pci_dev *) { return false; }

void pci_dev_complete_resume(pci_dev *dev) {
  if (pci_dev_run_wake(dev)) {
    irq_save_guard guard;  // the device's power lock
  }
}

void pci_config_pm_runtime_get(pci_dev *) {}
void pci_config_pm_runtime_put(pci_dev *) {}

bool pci_pme_capable(pci_dev *dev, int state) {
  if (!dev->pm_cap || state < 0 || state > PCI_D3cold)
    return false;
  // With pme_support 0x18, state 3 gives 0x18 & 0x08 and is capable, while state 0 gives 0 and is
  // not.
  return (dev->pme_support & (1 << state)) != 0;
}

void pci_pme_active(pci_dev *dev, bool enable) {
  if (!dev->pme_support)
    return;
  u16 pmcsr;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  // Clears a stale PME status as it arms or disarms.
  pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
  if (!enable)
    pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

  // Devices that are not polled are finished once the register is written; the list is only for
  // those that are.
  if (!dev->pme_poll)
    return;
  if (enable) {
    auto *pme_dev = static_cast<pci_pme_device *>(kmalloc(sizeof(pci_pme_device), GFP_KERNEL));
    // The register is armed by now and stays so; only the polling is lost.
    if (!pme_dev) {
      pci_warn(dev, "can't enable PME#\n");
      return;
    }
    pme_dev->dev = dev;
    mutex_guard guard(&pci_pme_list_mutex);
    list_add(&pme_dev->list, &pci_pme_list);
    if (list_is_singular(&pci_pme_list)) {
      INIT_DELAYED_WORK(&pci_pme_work, pci_pme_list_scan);
      queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
    }
  } else {
    mutex_guard guard(&pci_pme_list_mutex);
    pci_pme_device *pme_dev;
    list_for_each_entry(pme_dev, &pci_pme_list, list) {
      if (pme_dev->dev == dev) {
        list_del(&pme_dev->list);
        kfree(pme_dev);
        break;
      }
    }
  }
}

int pci_enable_wake(pci_dev *dev, int state, bool enable) {
  // Only arming needs the user's permission. Disarming always goes through, so wakeup can be
  // undone after the permission is withdrawn.
  if (enable && !device_may_wakeup(&dev->dev))
    return -EINVAL;
  return __pci_enable_wake(dev, state, enable);
}

int pci_wake_from_d3(pci_dev *dev, bool enable) {
  // D3cold is the stricter case, so it is preferred whenever the device can signal from there.
  return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
                                          : pci_enable_wake(dev, PCI_D3hot, enable);
}

// Acknowledges a pending PME and returns true only if it was also enabled, that is, if this device
// really raised the signal. A status bit set while PME# was off is cleared but reported as false.
bool pci_check_pme_status(pci_dev *dev) {
  if (!dev->pm_cap)
    return false;
  int pmcsr_pos = dev->pm_cap + PCI_PM_CTRL;
  u16 pmcsr;
  pci_read_config_word(dev, pmcsr_pos, &pmcsr);
  if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
    return false;
  // Status is cleared by writing it back; PME# is disarmed against a flood.
  bool ret = false;
  if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
    pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
    ret = true;
  }
  pci_write_config_word(dev, pmcsr_pos, pmcsr);
  return ret;
}

namespace {
int pci_pme_wakeup(pci_dev *dev, void *) {
  // Turning polling off here makes the next scan drop the device's list entry.
  dev->pme_poll = false;
  pci_check_pme_status(dev);
  return 0;
}
}  // namespace

void pci_pme_wakeup_bus(pci_bus *bus) {
  if (bus)
    pci_walk_bus(bus, pci_pme_wakeup, nullptr);
}

void pci_pme_restore(pci_dev *dev) {
  if (!dev->pme_support)
    return;
  u16 pmcsr;
  pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
  if (dev->wakeup_prepared) {
    pmcsr |= PCI_PM_CTRL_PME_ENABLE;
    // Status is cleared by writing 1, so writing 0 here keeps an event that has already arrived.
    // The disarmed branch writes 1 and discards it.
    pmcsr &= ~PCI_PM_CTRL_PME_STATUS;
  } else {
    pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
    pmcsr |= PCI_PM_CTRL_PME_STATUS;
  }
  pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
}

int pci_save_state(pci_dev *dev) {
  for (int i = 0; i < 16; i++)
    pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
  // Set as soon as the header is stored. If a capability save fails afterwards, the caller gets
  // the error but pci_restore_state will still write the header back.
  dev->state_saved = true;
  int i = pci_save_pcie_state(dev);
  if (i != 0)
    return i;
  i = pci_save_pcix_state(dev);
  if (i != 0)
    return i;
  return pci_save_vc_state(dev);
}

void pci_restore_state(pci_dev *dev) {
  if (!dev->state_saved)
    return;
  // The PCI Express registers before anything that could start a transaction.
  pci_restore_pcie_state(dev);
  pci_restore_vc_state(dev);
  // Turns decoding back on by way of the command register, so the link and virtual channel
  // settings have to be in place by now.
  pci_restore_config_space(dev);
  pci_restore_pcix_state(dev);
  pci_enable_acs(dev);
  // A save serves for one restore; a second call without a new save returns at once.
  dev->state_saved = false;
}

// Returns a separate copy owned by the caller, or null when nothing is saved or memory runs out.
// The device's own saved state is left as it was.
pci_saved_state *pci_store_saved_state(pci_dev *dev) {
  if (!dev->state_saved)
    return nullptr;
  auto *state = static_cast<pci_saved_state *>(kzalloc(saved_state_size(dev), GFP_KERNEL));
  if (!state)
    return nullptr;
  memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
  pci_cap_saved_data *cap = state->cap;
  pci_cap_saved_state *tmp;
  hlist_for_each_entry(tmp, &dev->saved_cap_space, next) {
    // Copies only the real data length; the padding up to the next record stays zero from the
    // allocation.
    size_t len = sizeof(pci_cap_saved_data) + tmp->cap.size;
    memcpy(cap, &tmp->cap, len);
    cap = next_record(cap);
  }
  // The zeroed record after the last is the terminator.
  return state;
}

int pci_load_saved_state(pci_dev *dev, pci_saved_state *state) {
  // Stays false if a record does not match, so a half-loaded state cannot be restored. A null
  // state thus simply means that nothing is saved.
  dev->state_saved = false;
  if (!state)
    return 0;
  memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
  for (pci_cap_saved_data *cap = state->cap; cap->size; cap = next_record(cap)) {
    pci_cap_saved_state *tmp = _pci_find_saved_cap(dev, cap->cap_nr, cap->cap_extended);
    // Records are matched by number and kind, not by position. The sizes must be equal because the
    // copy fills the device's existing buffer.
    if (!tmp || tmp->cap.size != cap->size)
      return -EINVAL;
    memcpy(tmp->cap.data, cap->data, tmp->cap.size);
  }
  dev->state_saved = true;
  return 0;
}

int pci_load_and_free_saved_state(pci_dev *dev, pci_saved_state **state) {
  int ret = pci_load_saved_state(dev, *state);
  // The copy is released even when loading failed, and the caller's pointer is cleared so that it
  // cannot be used again.
  kfree(*state);
  *state = nullptr;
  return ret;
}

int pci_add_cap_save_buffer(pci_dev *dev, char cap, unsigned int size) {
  // The cast to u8 stops sign extension where char is signed: 0x80 would otherwise become 0xFF80
  // as a u16 and match no capability number.
  return _pci_add_cap_save_buffer(dev, static_cast<u8>(cap), false, size);
}

int pci_add_ext_cap_save_buffer(pci_dev *dev, u16 cap, unsigned int size) {
  return _pci_add_cap_save_buffer(dev, cap, true, size);
}

pci_cap_saved_state *pci_find_saved_cap(pci_dev *dev, char cap) {
  return _pci_find_saved_cap(dev, static_cast<u8>(cap), false);
}

pci_cap_saved_state *pci_find_saved_ext_cap(pci_dev *dev, u16 cap) { return _pci_find_saved_cap(dev, cap, true); }

u16 *pci_add_pcie_save_buffer(pci_dev *dev, unsigned size) {
  // An existing buffer is returned whatever its size; the size argument counts only for a new one.
  if (!pci_find_saved_cap(dev, PCI_CAP_ID_EXP) && pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, size))
    return nullptr;
  pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
  return save_state ? reinterpret_cast<u16 *>(save_state->cap.data) : nullptr;
}

void pci_allocate_cap_save_buffers(pci_dev *dev) {
  // Allocated ahead of time, because pci_save_state does not allocate these and reports -ENOMEM if
  // one is missing. A failure here is only logged, and the device stays usable.
  if (pci_is_pcie(dev) && pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, PCI_EXP_SAVE_REGS * sizeof(u16)))
    pci_err(dev, "unable to preallocate PCI Express save buffer\n");
  if (pci_find_capability(dev, PCI_CAP_ID_PCIX) && pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
    pci_err(dev, "unable to preallocate PCI-X save buffer\n");
  pci_allocate_vc_save_buffers(dev);
}

void pci_free_cap_save_buffers(pci_dev *dev) {
  pci_cap_saved_state *tmp;
  hlist_node *n;
  // The next node is fetched before the body runs, as tmp is freed in it. Pointers obtained from
  // pci_find_saved_cap are invalid afterwards.
  hlist_for_each_entry_safe(tmp, n, &dev->saved_cap_space, next) {
    hlist_del(&tmp->next);
    kfree(tmp);
  }
}

}  // namespace zavik
