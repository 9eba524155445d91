// Interrupt descriptors: one per line, in a static array indexed by the line
// number. The descriptor holds the line's flow handler, its chip, the handlers
// installed on it, its state and counts; dispatch is an index into the array.
#pragma once

#include <zavik/atomic.h>
#include <zavik/errno.h>
#include <zavik/irq.h>
#include <zavik/mutex.h>
#include <zavik/wait.h>

namespace zavik {

struct irq_action;
struct proc_dir_entry;

// Core-internal line state (irq_desc::istate).
inline constexpr u32 IRQS_AUTODETECT = 0x1;          // being autoprobed
inline constexpr u32 IRQS_SPURIOUS_DISABLED = 0x2;   // disabled as spurious
inline constexpr u32 IRQS_POLL_INPROGRESS = 0x8;     // the spurious poller runs the line
inline constexpr u32 IRQS_ONESHOT = 0x20;            // masked until oneshot threads finish
inline constexpr u32 IRQS_REPLAY = 0x40;             // a lost event is being replayed
inline constexpr u32 IRQS_WAITING = 0x80;            // autoprobe waits for the first event
inline constexpr u32 IRQS_PENDING = 0x200;           // an event came while the line could not run

struct irq_desc {
  zavik::irq_common_data irq_common_data;
  zavik::irq_data irq_data;
  u32 *kstat_irqs;  // events on CPU 0
  irq_flow_handler_t handle_irq;
  irq_action *action;  // first handler; NULL when none
  u32 status;          // IRQ_ settings and trigger type
  u32 istate;          // IRQS_ bits
  u32 depth;           // nested disables; 0 means enabled
  u32 wake_depth;      // nested wake enables
  u32 tot_count;       // events of a line that is not per-CPU
  u32 irq_count;       // events in the current spurious window
  unsigned long last_unhandled;  // jiffies of the last unhandled event
  u32 irqs_unhandled;            // unhandled events in the window
  atomic_t threads_handled;      // events a handler thread reported handled
  int threads_handled_last;      // previous snapshot; bit 31 marks a deferred verdict
  cpumask *percpu_enabled;
  const cpumask *percpu_affinity;
  unsigned long threads_oneshot;  // thread_mask bits of threads still running
  atomic_t threads_active;        // woken handler threads not finished
  wait_queue_head wait_for_threads;
  proc_dir_entry *dir;  // always NULL: there is no /proc/irq tree
  mutex request_mutex;  // serialises request and free of the line
  int parent_irq;
  module *owner;
  const char *name;  // flow-handler name for /proc/interrupts
};

// Kernel statistics: all counted interrupt events, then one run count per
// softirq vector.
inline constexpr unsigned int NR_SOFTIRQS = 10;
struct kernel_stat {
  unsigned long irqs_sum;
  unsigned int softirqs[NR_SOFTIRQS];
};
extern kernel_stat kstat;

extern unsigned int nr_irqs;

// The descriptors, indexed by line number; dispatch is an index into them.
extern irq_desc irq_descs[NR_IRQS];

// The descriptor of a line, or NULL for a number of nr_irqs or more.
inline irq_desc *irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &irq_descs[irq] : nullptr; }
// The first allocated number at or after offset, or nr_irqs.
unsigned int irq_get_next_irq(unsigned int offset);
void irq_mark_irq(unsigned int irq);
// The first number of a run of cnt free numbers (exactly irq when irq >= 0),
// or -EINVAL, -EEXIST or -ENOMEM. node and affinity are ignored.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                      const cpumask *affinity);
inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node) {
  return __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr);
}
void irq_free_descs(unsigned int irq, unsigned int cnt);
inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity);
int irq_set_percpu_devid(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, cpumask *affinity);

// Runs the line's flow handler; -EINVAL for a number without descriptor.
inline int generic_handle_irq(unsigned int irq) {
  irq_desc *desc = irq_to_desc(irq);
  if (!desc)
    return -EINVAL;
  desc->handle_irq(desc);
  return 0;
}
struct pt_regs;
int __handle_domain_irq(irq_domain *domain, unsigned int hwirq, bool lookup, pt_regs *regs);

// Runs a line's handlers: clears IRQS_PENDING and marks the line in
// progress around handle_irq_event_percpu. Interrupts masked.
irqreturn_t handle_irq_event(irq_desc *desc);
irqreturn_t handle_irq_event_percpu(irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(irq_desc *desc, unsigned int *flags);
irqreturn_t no_action(int irq, void *dev_id);

void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);

// Boot: the descriptors' defaults (before any controller is set up).
int early_irq_init();
int arch_probe_nr_irqs();
int arch_early_irq_init();
// One line of /proc/interrupts; positions 0 to nr_irqs.
int show_interrupts(seq_file *p, void *v);
void init_irq_proc();

inline irq_data *irq_desc_get_irq_data(irq_desc *desc) { return &desc->irq_data; }
inline const irq_chip *irq_desc_get_chip(irq_desc *desc) { return desc->irq_data.chip; }
inline void *irq_desc_get_chip_data(irq_desc *desc) { return desc->irq_data.chip_data; }
inline void *irq_desc_get_handler_data(irq_desc *desc) { return desc->irq_common_data.handler_data; }
inline unsigned int irq_desc_get_irq(irq_desc *desc) { return desc->irq_data.irq; }
inline irq_desc *irq_data_to_desc(irq_data *data) { return container_of(data->common, irq_desc, irq_common_data); }

// A chained flow handler brackets its demultiplexing with these on the
// parent's chip: entry masks and acknowledges unless the chip ends
// interrupts with eoi; exit sends eoi or unmasks.
inline void chained_irq_enter(const irq_chip *chip, irq_desc *desc) {
  if (chip->irq_eoi)
    return;
  if (chip->irq_mask_ack) {
    chip->irq_mask_ack(&desc->irq_data);
  } else {
    chip->irq_mask(&desc->irq_data);
    if (chip->irq_ack)
      chip->irq_ack(&desc->irq_data);
  }
}

inline void chained_irq_exit(const irq_chip *chip, irq_desc *desc) {
  if (chip->irq_eoi)
    chip->irq_eoi(&desc->irq_data);
  else
    chip->irq_unmask(&desc->irq_data);
}

}  // namespace zavik
