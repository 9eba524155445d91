// Host half of interrupt masking: the simulated interrupt-enable bit.
#include <zavik/irqflags.h>

namespace zavik::host {

unsigned long irq_status = ARCH_IRQ_ENABLED;

}  // namespace zavik::host
