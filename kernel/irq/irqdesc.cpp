// The interrupt descriptors: a static array of 51, the allocation bitmap of
// line numbers, the lock used by every configuration call, the event counts
// and the text of /proc/interrupts.
#include <asm/irq_cpu.h>
#include <zavik/bitmap.h>
#include <zavik/cpumask.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqdomain.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>

#include "internals.h"

namespace zavik {

// Incoming events reach a line through __handle_domain_irq, which turns the controller's number
// into a line number and runs that line's flow handler. Descriptors exist for the whole run, so
// allocating a number sets a bitmap bit and the owner, and freeing it puts the descriptor back to
// defaults. early_irq_init has to come first, because it gives each descriptor the counter that
// desc_set_defaults and the event counting write through. Configuration calls bracket their work
// with __irq_get_desc_lock and __irq_put_desc_unlock.
unsigned int nr_irqs = NR_IRQS;
kernel_stat kstat;
const cpumask __cpu_possible_mask = {{1}};

irq_desc irq_descs[NR_IRQS];

namespace {

// One processor: a line's per-processor count is a plain counter.
u32 irq_counts[NR_IRQS];
// A set bit means the number is taken. Writers hold sparse_irq_lock; irq_get_next_irq reads
// without it.
unsigned long allocated_irqs[BITS_TO_LONGS(NR_IRQS)];
DEFINE_MUTEX(sparse_irq_lock);

}  // namespace

// kstat_irqs must already point at a counter, since the last statement writes through it. The
// handler chain and the per-CPU masks are not touched, and state bits are only added, so a trigger
// type left in the state flags survives.
void desc_set_defaults(unsigned int irq, irq_desc *desc, module *owner) {
  desc->irq_common_data.handler_data = nullptr;
  desc->irq_common_data.msi_desc = nullptr;
  desc->irq_data.common = &desc->irq_common_data;
  desc->irq_data.irq = irq;
  desc->irq_data.chip = &no_irq_chip;
  desc->irq_data.chip_data = nullptr;
  desc->status &= ~IRQF_MODIFY_MASK;
  irqd_set(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
  // Until a flow handler is set, an event on the line is printed, counted and acknowledged as a
  // bad one.
  desc->handle_irq = handle_bad_irq;
  desc->depth = 1;
  desc->irq_count = 0;
  desc->irqs_unhandled = 0;
  desc->tot_count = 0;
  desc->name = nullptr;
  desc->owner = owner;
  *desc->kstat_irqs = 0;
}


// Returns offset itself when that number is taken, and nr_irqs when no taken number follows, so a
// caller walks the lines by passing the last result plus one.
unsigned int irq_get_next_irq(unsigned int offset) {
  return static_cast<unsigned int>(find_next_bit(allocated_irqs, nr_irqs, offset));
}

void irq_mark_irq(unsigned int irq) {
  mutex_guard guard(&sparse_irq_lock);
  set_bit(irq, allocated_irqs);
}

// The lowest number dynamic allocation may hand out.
__weak unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, module *owner, const cpumask *) {
  if (!cnt)
    return -EINVAL;
  if (irq >= 0) {
    if (from > static_cast<unsigned int>(irq))
      return -EINVAL;
    from = static_cast<unsigned int>(irq);
  } else {
    from = arch_dynirq_lower_bound(from);
  }
  mutex_guard guard(&sparse_irq_lock);
  unsigned long start = bitmap_find_next_zero_area(allocated_irqs, NR_IRQS, from, cnt, 0);
  if (irq >= 0 && start != static_cast<unsigned long>(irq))
    return -EEXIST;
  if (start + cnt > nr_irqs)
    return -ENOMEM;
  for (unsigned int i = 0; i < cnt; i++) {
    irq_descs[start + i].owner = owner;
    set_bit(start + i, allocated_irqs);
  }
  return static_cast<int>(start);
}

void irq_free_descs(unsigned int from, unsigned int cnt) {
  if (from >= nr_irqs || from + cnt > nr_irqs)
    return;
  mutex_guard guard(&sparse_irq_lock);
  for (unsigned int i = 0; i < cnt; i++) {
    // Masks interrupts for one descriptor at a time, so no handler on this processor sees it half
    // reset.
    irq_save_guard irqs;
    desc_set_defaults(from + i, &irq_descs[from + i], nullptr);
  }
  // The numbers become free only after their descriptors hold defaults again.
  bitmap_clear(allocated_irqs, from, cnt);
}

// A check for global lines refuses per-CPU device-id lines, and a per-CPU check refuses all
// others; zero skips the test. On NULL nothing is locked and flags is not written, so the unlock
// must not be called.
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc)
    return nullptr;
  if (check & _IRQ_DESC_CHECK) {
    bool devid = irq_settings_has(desc, IRQ_PER_CPU_DEVID);
    if ((check & _IRQ_DESC_PERCPU) ? !devid : devid)
      return nullptr;
  }
  // The bus lock comes before masking because a chip behind a slow bus may sleep in it. The unlock
  // runs in reverse for the same reason.
  if (bus)
    chip_bus_lock(desc);
  local_irq_save(*flags);
  return desc;
}

void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus) {
  local_irq_restore(flags);
  if (bus)
    chip_bus_sync_unlock(desc);
}

// Works once per line: a non-NULL percpu_enabled marks it as done. The affinity pointer is stored,
// not copied, so the mask must outlive its use here.
int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || desc->percpu_enabled)
    return -EINVAL;
  desc->percpu_enabled = static_cast<cpumask *>(kzalloc(sizeof(cpumask), GFP_KERNEL));
  if (!desc->percpu_enabled)
    return -ENOMEM;
  desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
  irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
  return 0;
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->percpu_enabled)
    return -EINVAL;
  if (affinity)
    cpumask_copy(affinity, desc->percpu_affinity);
  return 0;
}

// The register frame of the interrupted context, kept by the processor code.
__weak pt_regs *set_irq_regs(pt_regs *new_regs) {
  static pt_regs *irq_regs;
  pt_regs *old_regs = irq_regs;
  irq_regs = new_regs;
  return old_regs;
}

int __handle_domain_irq(irq_domain *domain, unsigned int hwirq, bool lookup, pt_regs *regs) {
  pt_regs *old_regs = set_irq_regs(regs);
  int ret = 0;
  irq_enter();
  unsigned int irq = lookup ? irq_find_mapping(domain, hwirq) : hwirq;
  if (unlikely(!irq || irq >= nr_irqs)) {
    ack_bad_irq(irq);
    ret = -EINVAL;
  } else {
    generic_handle_irq(irq);
  }
  irq_exit();
  // Putting back the outer frame last lets a nested event return to the frame it interrupted.
  set_irq_regs(old_regs);
  return ret;
}

void kstat_incr_irq_this_cpu(unsigned int irq) { kstat_incr_irqs_this_cpu(irq_to_desc(irq)); }

unsigned int kstat_irqs_cpu(unsigned int irq, int) {
  irq_desc *desc = irq_to_desc(irq);
  return desc && desc->kstat_irqs ? *desc->kstat_irqs : 0;
}

unsigned int kstat_irqs(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->kstat_irqs)
    return 0;
  // The per-CPU flow does not advance tot_count, so such lines must answer from their own counter.
  if (!irq_settings_has(desc, IRQ_PER_CPU | IRQ_PER_CPU_DEVID))
    return desc->tot_count;
  return *desc->kstat_irqs;
}

unsigned int kstat_irqs_usr(unsigned int irq) { return kstat_irqs(irq); }

__weak int arch_probe_nr_irqs() { return 0; }
__weak int arch_early_irq_init() { return 0; }

int early_irq_init() {
  pr_info("NR_IRQS: %d\n", NR_IRQS);
  arch_probe_nr_irqs();
  for (unsigned int i = 0; i < NR_IRQS; i++) {
    irq_desc *desc = &irq_descs[i];
    // Must precede desc_set_defaults, which clears the counter through this pointer.
    desc->kstat_irqs = &irq_counts[i];
    static lock_class_key request_mutex_key;
    __mutex_init(&desc->request_mutex, "&desc[i].request_mutex", &request_mutex_key);
    desc_set_defaults(i, desc, nullptr);
  }
  return arch_early_irq_init();
}

void init_irq_proc() {}

int show_interrupts(seq_file *p, void *v) {
  // The column width is computed at position 0 and kept for the later lines.
  static int prec;
  unsigned int i = *static_cast<const loff_t *>(v);
  if (i > nr_irqs)
    return 0;
  if (i == nr_irqs)
    return arch_show_interrupts(p, prec);
  if (i == 0) {
    unsigned int j;
    // At least three digits: 51 lines give 3, 1000 lines give 4. With 3, the header's 11 blanks
    // plus "CPU0" end at column 15, just where the count ends.
    for (prec = 3, j = 1000; prec < 10 && j <= nr_irqs; ++prec)
      j *= 10;
    seq_printf(p, "%*s", prec + 8, "");
    seq_printf(p, "CPU%-8d", 0);
    seq_putc(p, '\n');
  }
  irq_desc *desc = irq_to_desc(i);
  if (!desc)
    return 0;
  irq_save_guard irqs;
  unsigned int any_count = kstat_irqs_cpu(i, 0);
  irq_action *action = desc->action;
  // Lines without a handler of their own are left out until they have counted an event.
  if ((!action || action == &chained_action) && !any_count)
    return 0;
  seq_printf(p, "%*d: ", prec, i);
  seq_printf(p, "%10u ", any_count);
  const irq_chip *chip = desc->irq_data.chip;
  if (chip && chip->irq_print_chip)
    chip->irq_print_chip(&desc->irq_data, p);
  else
    seq_printf(p, " %8s", chip && chip->name ? chip->name : "-");
  if (desc->irq_data.domain)
    seq_printf(p, " %*d", prec, static_cast<int>(desc->irq_data.hwirq));
  else
    seq_printf(p, " %*s", prec, "");
  if (desc->name)
    seq_printf(p, "-%-8s", desc->name);
  if (action) {
    seq_printf(p, "  %s", action->name);
    while ((action = action->next) != nullptr)
      seq_printf(p, ", %s", action->name);
  }
  seq_putc(p, '\n');
  return 0;
}

}  // namespace zavik
