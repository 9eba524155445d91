// init_IRQ: the SoC's interrupt set-up and the interrupt stack the interrupt
// entry switches to.
#include <asm/irq_cpu.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zavik/gfp.h>
#include <zavik/init.h>
#include <zavik/irq.h>
#include <zavik/mm_types.h>

namespace zavik {

unsigned long irq_stack[1];

__init void init_IRQ() {
  for (unsigned int i = 0; i < NR_IRQS; i++)
    irq_set_noprobe(i);
  arch_init_irq();
  // Two pages, aligned to their size by the buddy allocator, so the entry can
  // tell it is on this stack by clearing the low 13 bits. Without them the
  // entry keeps dispatching on the interrupted stack.
  irq_stack[0] = __get_free_pages(GFP_KERNEL, 1);
  static_assert(THREAD_SIZE == 2 * 4096, "the interrupt stack is two pages");
}

}  // namespace zavik
