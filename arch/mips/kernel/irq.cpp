// The architecture's interrupt helpers: the count of spurious interrupts
// with its "ERR" line in /proc/interrupts, and the report of a stray line
// (do_IRQ itself is inline in asm/irq_cpu.h).
#include <asm/irq_cpu.h>
#include <asm/traps.h>
#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>

namespace zavik {

u32 irq_err_count;

void spurious_interrupt() { __atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED); }

void ack_bad_irq(unsigned int irq) { printk("unexpected IRQ # %d\n", irq); }

int arch_show_interrupts(seq_file *p, int prec) {
  seq_printf(p, "%*s: %10u\n", prec, "ERR", irq_err_count);
  return 0;
}

}  // namespace zavik
