// The placeholder chips: no_irq_chip on every line nobody set up, whose
// acknowledge reports the stray event, and dummy_irq_chip for lines whose
// controller needs no programming.
#include <asm/irq_cpu.h>
#include "internals.h"

namespace zavik {

namespace {

void ack_bad(irq_data *data) {
  irq_desc *desc = irq_data_to_desc(data);
  print_irq_desc(data->irq, desc);
  ack_bad_irq(data->irq);
}

void noop(irq_data *) {}
unsigned int noop_ret(irq_data *) { return 0; }

}  // namespace

const irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

const irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

}  // namespace zavik
