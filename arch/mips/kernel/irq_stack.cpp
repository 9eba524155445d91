// init_IRQ: the SoC's interrupt set-up and the interrupt stack the interrupt
// entry switches to.
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zavik/init.h>

namespace zavik {

unsigned long irq_stack[1];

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

}  // namespace zavik
