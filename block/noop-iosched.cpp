// The "noop" scheduler: one FIFO; the dispatch list's sorting does the rest.
#include <zavik/bug.h>
#include <zavik/elevator.h>
#include <zavik/errno.h>
#include <zavik/slab.h>

#include "blk.h"

namespace zavik {

namespace {

// Requests are linked through their own queuelist, so queueing allocates nothing. noop_init_queue
// creates this state and noop_exit_queue frees it.
struct noop_state {
  list_head queue;
};

// next has been absorbed by another request and must leave the FIFO, or it would be dispatched a
// second time.
void noop_merged_requests(request_queue *, request *, request *next) { list_del_init(&next->queuelist); }

// Moves at most one request per call, the oldest, and returns how many it moved. The second
// argument is ignored.
int noop_dispatch(request_queue *q, int) {
  auto *nd = static_cast<noop_state *>(q->elevator->elevator_data);
  if (list_empty(&nd->queue))
    return 0;
  request *rq = list_first_entry(&nd->queue, request, queuelist);
  // Unlinked first, because the dispatch list uses the same queuelist links.
  list_del_init(&rq->queuelist);
  elv_dispatch_sort(q, rq);
  return 1;
}

void noop_add_request(request_queue *q, request *rq) {
  auto *nd = static_cast<noop_state *>(q->elevator->elevator_data);
  list_add_tail(&rq->queuelist, &nd->queue);
}

request *noop_former_request(request_queue *q, request *rq) {
  auto *nd = static_cast<noop_state *>(q->elevator->elevator_data);
  // The list is circular, so the first request's predecessor is the bare list head, which is not
  // part of any request. noop_latter_request makes the same test at the tail.
  if (rq->queuelist.prev == &nd->queue)
    return nullptr;
  return list_prev_entry(rq, queuelist);
}

request *noop_latter_request(request_queue *q, request *rq) {
  auto *nd = static_cast<noop_state *>(q->elevator->elevator_data);
  if (rq->queuelist.next == &nd->queue)
    return nullptr;
  return list_next_entry(rq, queuelist);
}

int noop_init_queue(request_queue *q, elevator_type *e) {
  elevator_queue *eq = elevator_alloc(q, e);
  if (!eq)
    return -ENOMEM;
  auto *nd = static_cast<noop_state *>(kmalloc(sizeof(noop_state), GFP_KERNEL));
  if (!nd) {
    kfree(eq);  // never added: the caller still holds the type
    return -ENOMEM;
  }
  eq->elevator_data = nd;
  INIT_LIST_HEAD(&nd->queue);
  // The queue sees the new elevator only once its state and list are ready, and the switch happens
  // under the queue lock.
  queue_lock_irq(q);
  q->elevator = eq;
  queue_unlock_irq(q);
  return 0;
}

void noop_exit_queue(elevator_queue *e) {
  auto *nd = static_cast<noop_state *>(e->elevator_data);
  // Requests must have been drained before this point; freeing the head under them would leave
  // them linked to released memory.
  BUG_ON(!list_empty(&nd->queue));
  kfree(nd);
}

}  // namespace

elevator_type elevator_noop = {
    .ops =
        {
            .elevator_merge_req_fn = noop_merged_requests,
            .elevator_dispatch_fn = noop_dispatch,
            .elevator_add_req_fn = noop_add_request,
            .elevator_former_req_fn = noop_former_request,
            .elevator_latter_req_fn = noop_latter_request,
            .elevator_init_fn = noop_init_queue,
            .elevator_exit_fn = noop_exit_queue,
        },
    .elevator_name = "noop",
};

int noop_init() { return elv_register(&elevator_noop); }
blk_device_initcall(noop_init, "420");

}  // namespace zavik
