// init_IRQ: the SoC's interrupt set-up and the interrupt stack the interrupt
// entry switches to.
#include <asm/irq_cpu.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zavik/init.h>
#include <zavik/irq.h>

namespace zavik {

unsigned long irq_stack[1];

namespace {

// FIXME: the stack comes from __get_free_pages(GFP_KERNEL, 1) once the page
// allocator is built; until then start-up gives this aligned static area.
__aligned(THREAD_SIZE) thread_union boot_irq_stack;

}  // namespace

__init void init_IRQ() {
  for (unsigned int i = 0; i < NR_IRQS; i++)
    irq_set_noprobe(i);
  arch_init_irq();
  irq_stack[0] = reinterpret_cast<unsigned long>(&boot_irq_stack);
}

}  // namespace zavik
