// Completion through the block softirq: a driver that completes from its
// interrupt hands the request over, and the softirq calls the queue's
// completion function with interrupts enabled.
#include <zavik/cpuhotplug.h>
#include <zavik/interrupt.h>
#include <zavik/irqflags.h>

#include "blk.h"

namespace zavik {

namespace {

// The one processor's list of requests waiting for the softirq.
LIST_HEAD(blk_cpu_done);

void blk_done_softirq(softirq_action *) {
  LIST_HEAD(local_list);
  {
    irq_save_guard guard;  // the list is shared with interrupt handlers
    list_splice_init(&blk_cpu_done, &local_list);
  }
  while (!list_empty(&local_list)) {
    request *rq = list_entry(local_list.next, request, ipi_list);
    list_del_init(&rq->ipi_list);
    rq->q->softirq_done_fn(rq);
  }
}

int blk_softirq_cpu_dead(unsigned int) {
  // A removed processor's list would move to this one; with a single
  // processor there is only this list, so the softirq just takes it.
  irq_save_guard guard;
  if (!list_empty(&blk_cpu_done))
    raise_softirq_irqoff(BLOCK_SOFTIRQ);
  return 0;
}

}  // namespace

void __blk_complete_request(request *req) {
  BUG_ON(!req->q->softirq_done_fn);
  irq_save_guard guard;
  list_add_tail(&req->ipi_list, &blk_cpu_done);
  // Raised only when the list was empty: a pending softirq takes the rest.
  if (blk_cpu_done.next == &req->ipi_list)
    raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

void blk_complete_request(request *req) {
  // The time-out path may have claimed the request first.
  if (!blk_mark_rq_complete(req))
    __blk_complete_request(req);
}

int blk_softirq_init() {
  INIT_LIST_HEAD(&blk_cpu_done);
  open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
  cpuhp_setup_state_nocalls(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", nullptr, blk_softirq_cpu_dead);
  return 0;
}
blk_subsys_initcall(blk_softirq_init, "413");

}  // namespace zavik
