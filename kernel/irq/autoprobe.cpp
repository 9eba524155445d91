// Autoprobing: a driver that does not know its device's line enables every
// unclaimed line, makes the device interrupt, and asks which line fired.
#include <zavik/async.h>
#include <zavik/mutex.h>
#include <zavik/timer.h>

#include "internals.h"

namespace zavik {

namespace {
DEFINE_MUTEX(probing_active);

// Lines a probe may use: no handler and not excluded.
bool probe_candidate(irq_desc *desc) { return !desc->action && !irq_settings_has(desc, IRQ_NOPROBE); }
}  // namespace

unsigned long probe_irq_on() {
  async_synchronize_full();
  mutex_lock(&probing_active);

  // Old pending interrupts fire now.
  for (int i = static_cast<int>(nr_irqs) - 1; i >= 0; i--) {
    irq_desc *desc = irq_to_desc(static_cast<unsigned int>(i));
    irq_save_guard irqs;
    if (!probe_candidate(desc))
      continue;
    if (desc->irq_data.chip->irq_set_type)
      desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
    irq_startup(desc, false, true);
  }
  msleep(20);

  for (int i = static_cast<int>(nr_irqs) - 1; i >= 0; i--) {
    irq_desc *desc = irq_to_desc(static_cast<unsigned int>(i));
    irq_save_guard irqs;
    if (!probe_candidate(desc))
      continue;
    desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
    // A line may have masked itself; a startup result says an event is pending.
    if (irq_startup(desc, false, true))
      desc->istate |= IRQS_PENDING;
  }
  msleep(100);

  unsigned long mask = 0;
  for (unsigned int i = 0; i < nr_irqs; i++) {
    irq_desc *desc = irq_to_desc(i);
    irq_save_guard irqs;
    if (!(desc->istate & IRQS_AUTODETECT))
      continue;
    if (!(desc->istate & IRQS_WAITING)) {
      // It fired before the device was asked to: spurious.
      desc->istate &= ~IRQS_AUTODETECT;
      irq_shutdown(desc);
    } else if (i < 32) {
      mask |= 1ul << i;
    }
  }
  return mask;
}

unsigned int probe_irq_mask(unsigned long val) {
  unsigned int mask = 0;
  for (unsigned int i = 0; i < nr_irqs; i++) {
    irq_desc *desc = irq_to_desc(i);
    irq_save_guard irqs;
    if (!(desc->istate & IRQS_AUTODETECT))
      continue;
    if (i < 16 && !(desc->istate & IRQS_WAITING))
      mask |= 1u << i;
    desc->istate &= ~IRQS_AUTODETECT;
    irq_shutdown(desc);
  }
  mutex_unlock(&probing_active);
  return mask & static_cast<unsigned int>(val);
}

int probe_irq_off(unsigned long) {
  int irq_found = 0, nr_of_irqs = 0;
  for (unsigned int i = 0; i < nr_irqs; i++) {
    irq_desc *desc = irq_to_desc(i);
    irq_save_guard irqs;
    if (!(desc->istate & IRQS_AUTODETECT))
      continue;
    if (!(desc->istate & IRQS_WAITING)) {
      if (!nr_of_irqs)
        irq_found = static_cast<int>(i);
      nr_of_irqs++;
    }
    desc->istate &= ~IRQS_AUTODETECT;
    irq_shutdown(desc);
  }
  mutex_unlock(&probing_active);
  if (nr_of_irqs > 1)
    irq_found = -irq_found;
  return irq_found;
}

}  // namespace zavik
