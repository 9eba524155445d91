// Managed interrupt requests and descriptor allocations: released when the
// driver detaches from the device.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>

#include "internals.h"

namespace zavik {

namespace {

// Ties interrupt lines and descriptor ranges to a device by storing what is needed to free them in
// a device resource record. Each allocating function obtains the record first, then the interrupt
// resource, and adds the record to the device last. A failure therefore leaves nothing to undo but
// the bare record.
struct irq_devres {
  unsigned int irq;
  void *dev_id;
};

struct irq_desc_devres {
  unsigned int from;
  unsigned int cnt;
};

void devm_irq_release(device *, void *res) {
  auto *this_res = static_cast<irq_devres *>(res);
  free_irq(this_res->irq, this_res->dev_id);
}

int devm_irq_match(device *, void *res, void *data) {
  auto *this_res = static_cast<irq_devres *>(res);
  auto *match_data = static_cast<irq_devres *>(data);
  // Both must agree, because several devices can share a line and differ only in dev_id.
  return this_res->irq == match_data->irq && this_res->dev_id == match_data->dev_id;
}

void devm_irq_desc_release(device *, void *res) {
  auto *this_res = static_cast<irq_desc_devres *>(res);
  irq_free_descs(this_res->from, this_res->cnt);
}

}  // namespace

int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id) {
  auto *dr = static_cast<irq_devres *>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
  if (!dr)
    return -ENOMEM;
  if (!devname)
    devname = dev_name(dev);
  int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  // Filled in before devres_add, since the release callback reads these fields once the device
  // owns the record.
  dr->irq = irq;
  dr->dev_id = dev_id;
  devres_add(dev, dr);
  return 0;
}

int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id) {
  auto *dr = static_cast<irq_devres *>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
  if (!dr)
    return -ENOMEM;
  if (!devname)
    devname = dev_name(dev);
  int rc = request_any_context_irq(irq, handler, irqflags, devname, dev_id);
  // Zero and positive results are successes here and are passed on, so only negative ones drop the
  // record.
  if (rc < 0) {
    devres_free(dr);
    return rc;
  }
  dr->irq = irq;
  dr->dev_id = dev_id;
  devres_add(dev, dr);
  return rc;
}

void devm_free_irq(device *dev, unsigned int irq, void *dev_id) {
  irq_devres match_data = {irq, dev_id};
  // The record goes first, without its release callback running; otherwise detaching would free
  // the line a second time. The warning reports a line that had no matching record.
  WARN_ON_AT("kernel/irq/devres", 145, devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
  free_irq(irq, dev_id);
}

int __devm_irq_alloc_descs(device *dev, int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                           const cpumask *affinity) {
  auto *dr =
      static_cast<irq_desc_devres *>(devres_alloc(devm_irq_desc_release, sizeof(irq_desc_devres), GFP_KERNEL));
  if (!dr)
    return -ENOMEM;
  int base = __irq_alloc_descs(irq, from, cnt, node, owner, affinity);
  if (base < 0) {
    devres_free(dr);
    return base;
  }
  // Stores the base actually granted, not the one asked for: a search from 16 that yields 40 with
  // cnt 4 later frees 40 to 43.
  dr->from = static_cast<unsigned int>(base);
  dr->cnt = cnt;
  devres_add(dev, dr);
  return base;
}

}  // namespace zavik
