// The processor side of interrupts: the interrupt stack, the count of
// spurious interrupts and its line in /proc/interrupts.
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zavik/atomic.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>

namespace zavik {

unsigned long irq_stack[1];
u32 irq_err_count;

namespace {

// FIXME: the stack comes from __get_free_pages(GFP_KERNEL, 1) once the page
// allocator is built; until then start-up gives this aligned static area.
__aligned(THREAD_SIZE) thread_union boot_irq_stack;

}  // namespace

__init void init_IRQ() {
  // FIXME: irq_modify_status(0..50, IRQ_NOPROBE) and the SoC's arch_init_irq
  // join here once the generic interrupt layer is built.
  irq_stack[0] = reinterpret_cast<unsigned long>(&boot_irq_stack);
}

void spurious_interrupt() {
  __atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);
}

void ack_bad_irq(unsigned int irq) { printk("unexpected IRQ # %d\n", irq); }

int arch_show_interrupts(seq_file *p, int prec) {
  seq_printf(p, "%*s: %10u\n", prec, "ERR", irq_err_count);
  return 0;
}

}  // namespace zavik
