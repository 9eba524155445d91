// Request time-outs: one timer per queue, rounded to whole seconds and never
// set more than BLK_MAX_TIMEOUT ahead, and the scan that handles expired
// requests through the driver's verdict.
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/timer.h>

#include "blk.h"

namespace zavik {

unsigned long blk_rq_timeout(unsigned long timeout) {
  const unsigned long maxt = round_jiffies_up(jiffies + BLK_MAX_TIMEOUT);
  if (time_after(timeout, maxt))
    timeout = maxt;
  return timeout;
}

void blk_add_timer(request *req) {
  request_queue *q = req->q;
  if (!q->mq_ops && !q->rq_timed_out_fn)
    return;
  BUG_ON(!list_empty(&req->timeout_list));
  if (!req->timeout)
    req->timeout = q->rq_timeout;
  req->deadline = jiffies + req->timeout;
  if (!q->mq_ops)
    list_add_tail(&req->timeout_list, &req->q->timeout_list);

  // Requests started in the same second share one expiry, and the timer
  // moves only for an expiry at least half a second earlier.
  const unsigned long expiry = blk_rq_timeout(round_jiffies_up(req->deadline));
  if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires)) {
    const unsigned long diff = q->timeout.expires - expiry;
    if (!timer_pending(&q->timeout) || diff >= HZ / 2)
      mod_timer(&q->timeout, expiry);
  }
}

void blk_delete_timer(request *req) { list_del_init(&req->timeout_list); }

void blk_rq_timed_out_timer(unsigned long data) {
  auto *q = reinterpret_cast<request_queue *>(data);
  kblockd_schedule_work(&q->timeout_work);
}

void blk_rq_timed_out(request *req) {
  request_queue *q = req->q;
  int ret = BLK_EH_RESET_TIMER;
  if (q->rq_timed_out_fn)
    ret = q->rq_timed_out_fn(req);
  switch (ret) {
    case BLK_EH_HANDLED:
      __blk_complete_request(req);
      break;
    case BLK_EH_RESET_TIMER:
      blk_add_timer(req);
      blk_clear_rq_complete(req);
      break;
    case BLK_EH_NOT_HANDLED:
      // The driver finishes the request itself.
      break;
    default:
      printk(KERN_ERR "block: bad eh return: %d\n", ret);
      break;
  }
}

void blk_timeout_work(work_struct *work) {
  request_queue *q = container_of(work, request_queue, timeout_work);
  unsigned long next = 0;
  bool next_set = false;
  request *rq, *tmp;

  queue_lock_irq(q);
  list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list) {
    if (time_after_eq(jiffies, rq->deadline)) {
      list_del_init(&rq->timeout_list);
      // A request the driver has completed meanwhile is left to it.
      if (!blk_mark_rq_complete(rq))
        blk_rq_timed_out(rq);
    } else if (!next_set || time_after(next, rq->deadline)) {
      next = rq->deadline;
      next_set = true;
    }
  }
  if (next_set)
    mod_timer(&q->timeout, round_jiffies_up(next));
  queue_unlock_irq(q);
}

void blk_abort_request(request *req) {
  if (blk_mark_rq_complete(req))
    return;
  if (req->q->mq_ops) {
    blk_mq_rq_timed_out(req, false);
  } else {
    blk_delete_timer(req);
    blk_rq_timed_out(req);
  }
}

}  // namespace zavik
