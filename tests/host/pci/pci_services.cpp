// Host halves of the services the PCI device services reach beyond the
// device model: delayed work (queued at once, with its delay recorded, and
// run when the test calls run_work) and interrupt requests (recorded).
#include <zavik/errno.h>
#include <zavik/interrupt.h>
#include <zavik/workqueue.h>
#include "pci_services.h"

namespace zavik {

unsigned long host_pci::last_delay;
unsigned host_pci::irq_requested;
unsigned long host_pci::irq_flags;

__weak bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  host_pci::last_delay = delay;
  return queue_work_on(cpu, wq, &dwork->work);
}
__weak void delayed_work_timer_fn(unsigned long) {}

__weak int request_threaded_irq(unsigned int irq, irq_handler_t, irq_handler_t, unsigned long flags, const char *,
                                void *) {
  if (static_cast<int>(irq) < 0)
    return -EINVAL;
  host_pci::irq_requested = irq;
  host_pci::irq_flags = flags;
  return 0;
}
__weak const char *free_irq(unsigned int, void *) { return nullptr; }

}  // namespace zavik
