// Flow handlers and chip helpers: how each kind of line is masked,
// acknowledged and ended around its handlers, the state changes that start,
// stop, enable and disable a line, the setters controller drivers use, the
// trigger-type change and the replay of a lost edge. Every chip call is
// guarded by the state bit it changes, so a line is never masked twice.
#include <zavik/bug.h>
#include <zavik/cpumask.h>
#include <zavik/errno.h>
#include <zavik/kallsyms.h>
#include <zavik/printk.h>

#include "internals.h"

namespace zavik {

namespace {

// Carries an interrupt from the controller to its handlers and keeps the software state of the
// line in step with the hardware. Drivers first set a chip, then a flow handler; a chained handler
// starts the line at once, other lines wait for irq_startup. On an interrupt the flow handler
// clears the replay and waiting bits, runs the actions or records the event as pending, and does
// the masking and acknowledging its kind of line needs. The disabled, masked, started and
// in-progress bits, together with istate and depth, are shared by these paths, so they change next
// to the chip call they describe.
irqreturn_t bad_chained_irq(int irq, void *) {
  WARN_ONCE_AT("kernel/irq/chip", 26, true, "Chained irq %d should not call an action\n", irq);
  return IRQ_NONE;
}

inline bool irq_may_run(irq_desc *desc) {
  // A line that is idle and not armed for wakeup may run. If a poller is at work on it, the
  // outcome of waiting for that poller decides; otherwise the flow handler has to back out.
  if (!irqd_has(desc, IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED))
    return true;
  if (desc->istate & IRQS_POLL_INPROGRESS)
    return irq_wait_for_poll(desc);
  return false;
}

inline bool line_disabled(irq_desc *desc) { return irqd_has(desc, IRQD_IRQ_DISABLED); }
inline bool line_masked(irq_desc *desc) { return irqd_has(desc, IRQD_IRQ_MASKED); }

// The chip calls of the dispatch path, inlined into the flow handlers.
__always_inline void mask_line(irq_desc *desc) {
  if (line_masked(desc))
    return;
  // Without the hook the masked bit stays clear, so the state does not claim a masking that never
  // reached the hardware.
  if (desc->irq_data.chip->irq_mask) {
    desc->irq_data.chip->irq_mask(&desc->irq_data);
    irqd_set(desc, IRQD_IRQ_MASKED);
  }
}

__always_inline void unmask_line(irq_desc *desc) {
  if (!line_masked(desc))
    return;
  if (desc->irq_data.chip->irq_unmask) {
    desc->irq_data.chip->irq_unmask(&desc->irq_data);
    irqd_clear(desc, IRQD_IRQ_MASKED);
  }
}

__always_inline void mask_ack_irq(irq_desc *desc) {
  const irq_chip *chip = desc->irq_data.chip;
  // The combined hook is called even on a line already masked, because the acknowledgement is
  // still due.
  if (chip->irq_mask_ack) {
    chip->irq_mask_ack(&desc->irq_data);
    irqd_set(desc, IRQD_IRQ_MASKED);
  } else {
    mask_line(desc);
    if (chip->irq_ack)
      chip->irq_ack(&desc->irq_data);
  }
}

void __irq_disable(irq_desc *desc, bool mask) {
  // A line disabled earlier without masking can still be open at the chip, so a second call with
  // mask set closes it.
  if (line_disabled(desc)) {
    if (mask)
      mask_irq(desc);
    return;
  }
  // With no irq_disable hook and mask false, this bit is the whole effect. The hardware line stays
  // open, and the next interrupt finds the bit in its flow handler, which records the event as
  // pending instead of running the actions.
  irqd_set(desc, IRQD_IRQ_DISABLED);
  if (desc->irq_data.chip->irq_disable) {
    desc->irq_data.chip->irq_disable(&desc->irq_data);
    irqd_set(desc, IRQD_IRQ_MASKED);
  } else if (mask) {
    mask_irq(desc);
  }
}

// A oneshot line stays masked until its threads have finished.
inline bool may_unmask_after_oneshot(irq_desc *desc) {
  return !line_disabled(desc) && line_masked(desc) && !desc->threads_oneshot;
}

void __irq_do_set_handler(irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name) {
  // A null handler means uninstall and becomes handle_bad_irq. A real handler is refused while the
  // line still has the placeholder chip, so the chip must be set first.
  if (!handle) {
    handle = handle_bad_irq;
  } else if (WARN_ON_AT("kernel/irq/chip", 928, desc->irq_data.chip == &no_irq_chip)) {
    return;
  }
  // The line is masked before its old handler goes away, and depth 1 matches the disabled bit set
  // here.
  if (handle == handle_bad_irq) {
    if (desc->irq_data.chip != &no_irq_chip)
      mask_ack_irq(desc);
    irqd_set(desc, IRQD_IRQ_DISABLED);
    if (is_chained)
      desc->action = nullptr;
    desc->depth = 1;
  }
  desc->handle_irq = handle;
  desc->name = name;
  if (handle != handle_bad_irq && is_chained) {
    u32 type = irqd_get_trigger_type(&desc->irq_data);
    if (type != IRQ_TYPE_NONE) {
      __irq_set_trigger(desc, type);
      // The chip's irq_set_type may have swapped the flow handler, as irq_setup_alt_chip does, so
      // the requested one is stored again.
      desc->handle_irq = handle;
    }
    // A chained line belongs to its flow handler, so probing, requesting and threading are ruled
    // out. The placeholder action makes the line count as having a handler; without it the flow
    // handlers and probe_irq_on would see the line as unclaimed.
    desc->status |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
    desc->action = &chained_action;
    irq_startup(desc, true, true);
  }
}

}  // namespace

irq_action chained_action = {.handler = bad_chained_irq};

// ---- Primitive helpers --------------------------------------------------------------

void mask_irq(irq_desc *desc) { mask_line(desc); }
void unmask_irq(irq_desc *desc) { unmask_line(desc); }

void unmask_threaded_irq(irq_desc *desc) {
  const irq_chip *chip = desc->irq_data.chip;
  // Chips with this flag had their end of interrupt held back by handle_fasteoi_irq; it is sent
  // here, before the line opens again.
  if (chip->flags & IRQCHIP_EOI_THREADED)
    chip->irq_eoi(&desc->irq_data);
  unmask_irq(desc);
}

// Unless the line asks for unlazy disabling, a chip without irq_disable is left unmasked until an
// interrupt actually arrives.
void irq_disable(irq_desc *desc) { __irq_disable(desc, irq_settings_has(desc, IRQ_DISABLE_UNLAZY)); }

void irq_enable(irq_desc *desc) {
  // An enabled line can still be masked, so only the mask is undone here.
  if (!line_disabled(desc)) {
    unmask_irq(desc);
    return;
  }
  irqd_clear(desc, IRQD_IRQ_DISABLED);
  if (desc->irq_data.chip->irq_enable) {
    desc->irq_data.chip->irq_enable(&desc->irq_data);
    // The chip's enable hook is taken to open the line too, so the masked bit is cleared without
    // calling irq_unmask.
    irqd_clear(desc, IRQD_IRQ_MASKED);
  } else {
    unmask_irq(desc);
  }
}

// Starts the line on the first call and merely enables it on later ones. The result is nonzero
// only when the chip's own startup hook reports something; probe_irq_on reads that as a pending
// event.
int irq_startup(irq_desc *desc, bool resend, bool) {
  int ret = 0;
  desc->depth = 0;
  if (irqd_has(desc, IRQD_IRQ_STARTED)) {
    irq_enable(desc);
  } else {
    if (desc->irq_data.chip->irq_startup) {
      ret = static_cast<int>(desc->irq_data.chip->irq_startup(&desc->irq_data));
      irqd_clear(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
    } else {
      irq_enable(desc);
    }
    irqd_set(desc, IRQD_IRQ_STARTED);
  }
  // Done last, since a replayed edge needs a line that is already open.
  if (resend)
    check_irq_resend(desc);
  return ret;
}

void irq_shutdown(irq_desc *desc) {
  // A second shutdown does nothing, so depth and the chip are left alone.
  if (!irqd_has(desc, IRQD_IRQ_STARTED))
    return;
  desc->depth = 1;
  if (desc->irq_data.chip->irq_shutdown) {
    desc->irq_data.chip->irq_shutdown(&desc->irq_data);
    irqd_set(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
  } else {
    // Masking is forced here, because nothing would be left to handle an interrupt on a lazily
    // disabled line.
    __irq_disable(desc, true);
  }
  irqd_clear(desc, IRQD_IRQ_STARTED);
}

// Per-CPU lines keep their enable state in percpu_enabled, one bit for each CPU, and leave the
// line-wide disabled and masked bits untouched.
void irq_percpu_enable(irq_desc *desc, unsigned int cpu) {
  if (desc->irq_data.chip->irq_enable)
    desc->irq_data.chip->irq_enable(&desc->irq_data);
  else
    desc->irq_data.chip->irq_unmask(&desc->irq_data);
  cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(irq_desc *desc, unsigned int cpu) {
  if (desc->irq_data.chip->irq_disable)
    desc->irq_data.chip->irq_disable(&desc->irq_data);
  else
    desc->irq_data.chip->irq_mask(&desc->irq_data);
  cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void check_irq_resend(irq_desc *desc) {
  // A level is still asserted and raises the line again by itself.
  if (irq_settings_has(desc, IRQ_LEVEL)) {
    desc->istate &= ~IRQS_PENDING;
    return;
  }
  // A replay is already under way. The flow handlers clear this bit when the interrupt arrives,
  // which permits the next one.
  if (desc->istate & IRQS_REPLAY)
    return;
  if (desc->istate & IRQS_PENDING) {
    desc->istate &= ~IRQS_PENDING;
    desc->istate |= IRQS_REPLAY;
    // Without a hardware retrigger the edge is lost: there is no software replay.
    if (desc->irq_data.chip->irq_retrigger)
      desc->irq_data.chip->irq_retrigger(&desc->irq_data);
  }
}

// ---- Setters --------------------------------------------------------------------------

namespace {
// Runs set(desc) on the line under its descriptor lock; -EINVAL without one.
template <typename F>
int set_locked(unsigned int irq, unsigned int check, F set) {
  irq_desc_lock_guard lock(irq, false, check);
  if (!lock.desc())
    return -EINVAL;
  set(lock.desc());
  return 0;
}
}  // namespace

int irq_set_chip(unsigned int irq, const irq_chip *chip) {
  // A null chip becomes the placeholder, so code that follows desc->irq_data.chip without a check
  // still finds a chip.
  int ret = set_locked(irq, 0, [chip](irq_desc *desc) { desc->irq_data.chip = chip ? chip : &no_irq_chip; });
  if (!ret)
    irq_mark_irq(irq);
  return ret;
}

int irq_set_handler_data(unsigned int irq, void *data) {
  return set_locked(irq, 0, [data](irq_desc *desc) { desc->irq_common_data.handler_data = data; });
}

int irq_set_chip_data(unsigned int irq, void *data) {
  return set_locked(irq, 0, [data](irq_desc *desc) { desc->irq_data.chip_data = data; });
}

// The entry keeps no irq_base: no controller of these SoCs delivers
// message-signalled interrupts, so no domain allocates a range for them.
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, msi_desc *entry) {
  return set_locked(irq_base + irq_offset, IRQ_GET_DESC_CHECK_GLOBAL,
                    [entry](irq_desc *desc) { desc->irq_common_data.msi_desc = entry; });
}

int irq_set_msi_desc(unsigned int irq, msi_desc *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

int irq_set_irq_type(unsigned int irq, unsigned int type) {
  irq_desc_lock_guard lock(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!lock.desc())
    return -EINVAL;
  return __irq_set_trigger(lock.desc(), type);
}

irq_data *irq_get_irq_data(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  return desc ? &desc->irq_data : nullptr;
}

void *irq_get_chip_data(unsigned int irq) {
  irq_data *d = irq_get_irq_data(irq);
  return d ? d->chip_data : nullptr;
}

const irq_chip *irq_get_chip(unsigned int irq) {
  irq_data *d = irq_get_irq_data(irq);
  return d ? d->chip : nullptr;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set) {
  irq_desc_lock_guard lock(irq, false, 0);
  irq_desc *desc = lock.desc();
  if (!desc)
    return;
  // Depth 0 means the line is already enabled, too late to ask that it not be enabled
  // automatically.
  WARN_ON_ONCE_AT("kernel/irq/chip", 1021, !desc->depth && (set & IRQ_NOAUTOEN));
  // A bit present in both clr and set ends up set, because the clearing comes first. Bits outside
  // IRQF_MODIFY_MASK are ignored.
  desc->status = static_cast<u32>((desc->status & ~(clr & IRQF_MODIFY_MASK)) | (set & IRQF_MODIFY_MASK));
  // Saved before the trigger bits are cleared below, so the old type can be restored when the new
  // status names none.
  u32 trigger = irqd_get_trigger_type(&desc->irq_data);
  irqd_clear(desc, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_LEVEL | IRQD_MOVE_PCNTXT | IRQD_TRIGGER_MASK);
  if (desc->status & IRQ_NO_BALANCING)
    irqd_set(desc, IRQD_NO_BALANCING);
  if (desc->status & IRQ_PER_CPU)
    irqd_set(desc, IRQD_PER_CPU);
  if (desc->status & IRQ_MOVE_PCNTXT)
    irqd_set(desc, IRQD_MOVE_PCNTXT);
  if (desc->status & IRQ_LEVEL)
    irqd_set(desc, IRQD_LEVEL);
  u32 tmp = desc->status & IRQ_TYPE_SENSE_MASK;
  irqd_set(desc, tmp != IRQ_TYPE_NONE ? tmp : trigger);
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name) {
  irq_desc_lock_guard lock(irq, true, 0);
  if (lock.desc())
    __irq_do_set_handler(lock.desc(), handle, is_chained, name);
}

void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name) {
  // The order matters: __irq_do_set_handler refuses a handler on a line that still has the
  // placeholder chip.
  irq_set_chip(irq, chip);
  __irq_set_handler(irq, handle, 0, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data) {
  irq_desc_lock_guard lock(irq, true, 0);
  if (!lock.desc())
    return;
  // Stored before the handler under the same lock, as installing a chained handler starts the line
  // and an interrupt may need the data at once.
  lock.desc()->irq_common_data.handler_data = data;
  __irq_do_set_handler(lock.desc(), handle, 1, nullptr);
}

int __irq_set_trigger(irq_desc *desc, unsigned long flags) {
  const irq_chip *chip = desc->irq_data.chip;
  // A chip that cannot change its trigger counts as success, and the recorded type stays as it
  // was.
  if (!chip || !chip->irq_set_type)
    return 0;
  bool unmask = false;
  // Some chips must not be reprogrammed with the line open. It is masked around the call and
  // opened again afterwards unless it is disabled.
  if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
    if (!line_masked(desc))
      mask_irq(desc);
    if (!line_disabled(desc))
      unmask = true;
  }
  flags &= IRQ_TYPE_SENSE_MASK;
  int ret = chip->irq_set_type(&desc->irq_data, static_cast<unsigned int>(flags));
  switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
      irqd_clear(desc, IRQD_TRIGGER_MASK);
      irqd_set(desc, static_cast<u32>(flags));
      [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
      // With the NOCOPY result the chip has recorded the type itself, so it is read back rather
      // than taken from the argument. Status and level bits then follow what was really set.
      flags = irqd_get_trigger_type(&desc->irq_data);
      desc->status = static_cast<u32>((desc->status & ~IRQ_TYPE_SENSE_MASK) | flags);
      irqd_clear(desc, IRQD_LEVEL);
      desc->status &= ~IRQ_LEVEL;
      if (flags & IRQ_TYPE_LEVEL_MASK) {
        desc->status |= IRQ_LEVEL;
        irqd_set(desc, IRQD_LEVEL);
      }
      ret = 0;
      break;
    // On failure the recorded type is kept, and the chip's error is returned after any temporary
    // masking has been undone.
    default:
      printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags,
             irq_desc_get_irq(desc), reinterpret_cast<void *>(chip->irq_set_type));
  }
  if (unmask)
    unmask_irq(desc);
  return ret;
}

int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg) {
  if (!data->chip->irq_compose_msi_msg)
    return -ENOSYS;
  data->chip->irq_compose_msi_msg(data, msg);
  return 0;
}

int irq_chip_pm_get(irq_data *) { return 0; }
int irq_chip_pm_put(irq_data *) { return 0; }

namespace {
void irq_cpu_hotplug(bool online) {
  for (unsigned int irq = irq_get_next_irq(0); irq < nr_irqs; irq = irq_get_next_irq(irq + 1)) {
    irq_desc *desc = irq_to_desc(irq);
    irq_save_guard irqs;
    const irq_chip *chip = desc->irq_data.chip;
    void (*hook)(irq_data *) = online ? chip->irq_cpu_online : chip->irq_cpu_offline;
    // Chips with IRQCHIP_ONOFFLINE_ENABLED get the call only for lines that are not disabled.
    if (hook && (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) || !line_disabled(desc)))
      hook(&desc->irq_data);
  }
}
}  // namespace

void irq_cpu_online() { irq_cpu_hotplug(true); }
void irq_cpu_offline() { irq_cpu_hotplug(false); }

// ---- Flow handlers ---------------------------------------------------------------------

void handle_simple_irq(irq_desc *desc) {
  if (!irq_may_run(desc))
    return;
  // Cleared before the action check on purpose: a probed line has no action, and the missing
  // waiting bit is how autoprobing learns that it fired.
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (unlikely(!desc->action || line_disabled(desc))) {
    desc->istate |= IRQS_PENDING;
    return;
  }
  kstat_incr_irqs_this_cpu(desc);
  handle_irq_event(desc);
}

void handle_untracked_irq(irq_desc *desc) {
  if (!irq_may_run(desc))
    return;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (unlikely(!desc->action || line_disabled(desc))) {
    desc->istate |= IRQS_PENDING;
    return;
  }
  desc->istate &= ~IRQS_PENDING;
  // The handlers are called directly here, so the in-progress bit has to be kept by hand, and the
  // interrupt is not counted by this function.
  irqd_set(desc, IRQD_IRQ_INPROGRESS);
  unsigned int flags = 0;
  __handle_irq_event_percpu(desc, &flags);
  irqd_clear(desc, IRQD_IRQ_INPROGRESS);
}

void handle_level_irq(irq_desc *desc) {
  // Comes before any check, since a level stays asserted and would interrupt again at once. The
  // early returns below therefore leave the line masked.
  mask_ack_irq(desc);
  if (!irq_may_run(desc))
    return;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (unlikely(!desc->action || line_disabled(desc))) {
    desc->istate |= IRQS_PENDING;
    return;
  }
  kstat_incr_irqs_this_cpu(desc);
  irq_handle_event_inline(desc);  // the MISC and cascade lines' flow: one call level less
  // The line stays masked if a handler disabled it or oneshot threads still have work to do.
  if (may_unmask_after_oneshot(desc))
    unmask_line(desc);
}

void handle_edge_irq(irq_desc *desc) {
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!irq_may_run(desc) || line_disabled(desc) || !desc->action) {
    // The event is remembered and the line closed. If the handlers are already running, their loop
    // below sees the bit and goes round again.
    desc->istate |= IRQS_PENDING;
    mask_ack_irq(desc);
    return;
  }
  kstat_incr_irqs_this_cpu(desc);
  // Acknowledged before the handlers run, so an edge arriving meanwhile is latched as new and not
  // wiped out afterwards.
  desc->irq_data.chip->irq_ack(&desc->irq_data);
  do {
    // The last action may have been removed during the previous round.
    if (unlikely(!desc->action)) {
      mask_irq(desc);
      return;
    }
    // An edge that came while the handlers ran was masked: let new ones in.
    if (unlikely(desc->istate & IRQS_PENDING) && !line_disabled(desc) && line_masked(desc))
      unmask_irq(desc);
    handle_irq_event(desc);
  } while ((desc->istate & IRQS_PENDING) && !line_disabled(desc));
}

void handle_fasteoi_irq(irq_desc *desc) {
  const irq_chip *chip = desc->irq_data.chip;
  if (!irq_may_run(desc))
    goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (unlikely(!desc->action || line_disabled(desc))) {
    desc->istate |= IRQS_PENDING;
    mask_irq(desc);
    goto out;
  }
  kstat_incr_irqs_this_cpu(desc);
  // A oneshot line is closed before its handlers run, so it cannot fire again ahead of its
  // threads.
  if (desc->istate & IRQS_ONESHOT)
    mask_irq(desc);
  handle_irq_event(desc);
  if (!(desc->istate & IRQS_ONESHOT)) {
    chip->irq_eoi(&desc->irq_data);
    return;
  }
  // With no thread work left, the interrupt is ended and the line opened. Otherwise the line stays
  // masked, and chips with IRQCHIP_EOI_THREADED get their end of interrupt later from
  // unmask_threaded_irq.
  if (may_unmask_after_oneshot(desc)) {
    chip->irq_eoi(&desc->irq_data);
    unmask_irq(desc);
  } else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
    chip->irq_eoi(&desc->irq_data);
  }
  return;
out:
  // An interrupt that was not handled is still ended here, except on chips that want this only for
  // handled ones.
  if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
    chip->irq_eoi(&desc->irq_data);
}

// handle_percpu_irq is in handle.cpp, with the handler walk inline in it.

void handle_percpu_devid_irq(irq_desc *desc) {
  const irq_chip *chip = desc->irq_data.chip;
  irq_action *action = desc->action;
  unsigned int irq = irq_desc_get_irq(desc);
  (*desc->kstat_irqs)++;
  kstat.irqs_sum++;
  if (chip->irq_ack)
    chip->irq_ack(&desc->irq_data);
  if (likely(action)) {
    action->handler(static_cast<int>(irq), action->percpu_dev_id);
  } else {
    // With no action the line is disabled for CPU 0 if it was enabled there, so it cannot keep
    // firing. The message appears once for all lines together, as the flag is static.
    bool enabled = cpumask_test_cpu(0, desc->percpu_enabled);
    if (enabled)
      irq_percpu_disable(desc, 0);
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_ERR "Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, 0u);
    }
  }
  if (chip->irq_eoi)
    chip->irq_eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  irqreturn_t action_ret = IRQ_NONE;
  // Interrupts are off just around the state changes; the thread functions run with them enabled.
  // The in-progress bit covers that gap.
  local_irq_disable();
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (unlikely(!desc->action || line_disabled(desc))) {
    desc->istate |= IRQS_PENDING;
    local_irq_enable();
    return;
  }
  kstat_incr_irqs_this_cpu(desc);
  irqd_set(desc, IRQD_IRQ_INPROGRESS);
  local_irq_enable();
  for (irq_action *action = desc->action; action; action = action->next)
    action_ret |= action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  if (!noirqdebug)
    note_interrupt(desc, action_ret);
  local_irq_disable();
  irqd_clear(desc, IRQD_IRQ_INPROGRESS);
  local_irq_enable();
}

}  // namespace zavik
