// Single-queue dispatch: running the queue's request function (directly,
// through kblockd, after a delay), stopping and restarting it, handing the
// driver its next request with the optional preparation step, putting a
// request back, and cloning a request onto a lower queue.
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/elevator.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/timekeeping.h>

#include "blk.h"

namespace zavik {

namespace {

// Runs a single-queue driver's request function, feeds it requests and puts clones on lower
// queues. A run, direct or through delay_work, enters request_fn; there the driver peeks at the
// head of queue_head, which the scheduler refills when empty, and starting that request unlinks it
// and arms its timer. Requeueing undoes the start and hands the request back to the elevator. For
// stacking, a clone is filled from its source first, then checked against the lower queue's limits
// and inserted. blk_run_queue, blk_delay_work and blk_insert_cloned_request take queue_lock
// themselves.
inline bool queue_flush_queueable(const request_queue *q) { return !queue_flag_test(QUEUE_FLAG_FLUSH_NQ, q); }

// The first request of the dispatch list, asking the scheduler for one when
// the list is empty; NULL when there is none to give.
request *__elv_next_request(request_queue *q) {
  blk_flush_queue *fq = q->fq;
  // A nonzero return from the scheduler's dispatch hook brings the loop back to look at queue_head
  // again; each exit without a request returns NULL.
  for (;;) {
    if (!list_empty(&q->queue_head))
      return list_entry_rq(q->queue_head.next);
    // A flush in flight with another waiting: a queue that cannot queue
    // flushes waits for the running one.
    if (fq && fq->flush_pending_idx != fq->flush_running_idx &&
        !list_empty(&fq->flush_queue[fq->flush_pending_idx]) && !queue_flush_queueable(q)) {
      // flush_end_io reads this flag and runs the queue again, so the requests held back here are
      // not left waiting once the running flush ends.
      fq->flush_queue_delayed = 1;
      return nullptr;
    }
    // Nothing sorted: the scheduler has nothing to move.
    if (unlikely(blk_queue_bypass(q)) || !q->elevator || !q->nr_sorted ||
        !q->elevator->type->ops.elevator_dispatch_fn(q, 0))
      return nullptr;
  }
}

}  // namespace

// Tests only the dead flag, so unlike __blk_run_queue it enters request_fn on a stopped queue too.
void __blk_run_queue_uncond(request_queue *q) {
  if (unlikely(blk_queue_dead(q)))
    return;
  // Draining waits for calls that released the lock inside the function.
  q->request_fn_active++;
  q->request_fn(q);
  q->request_fn_active--;
}

void __blk_run_queue(request_queue *q) {
  WARN_ON_ONCE(q->mq_ops);
  // One mask tests both flags: a stopped queue skips the run until a start call clears the flag, a
  // dead one never enters the driver.
  if (unlikely(q->queue_flags & ((1ul << QUEUE_FLAG_STOPPED) | (1ul << QUEUE_FLAG_DEAD))))
    return;
  q->request_fn_active++;
  q->request_fn(q);
  q->request_fn_active--;
}

void blk_run_queue(request_queue *q) {
  unsigned long flags;
  WARN_ON_ONCE(q->mq_ops);
  spin_lock_irqsave(q->queue_lock, flags);
  __blk_run_queue(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_run_queue_async(request_queue *q) {
  WARN_ON_ONCE(q->mq_ops);
  // A delay of 0 also pulls forward a run that blk_delay_queue had set for later, because the work
  // item is the same.
  if (likely(!blk_queue_stopped(q) && !blk_queue_dead(q)))
    kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->delay_work, 0);
}

void blk_delay_work(work_struct *work) {
  request_queue *q = container_of(to_delayed_work(work), request_queue, delay_work);
  queue_lock_irq(q);
  __blk_run_queue(q);
  queue_unlock_irq(q);
}

void blk_delay_queue(request_queue *q, unsigned long msecs) {
  WARN_ON_ONCE(q->mq_ops);
  // A pending run keeps its time.
  if (likely(!blk_queue_dead(q)))
    kblockd_schedule_delayed_work(&q->delay_work, msecs_to_jiffies(static_cast<unsigned int>(msecs)));
}

void blk_stop_queue(request_queue *q) {
  WARN_ON_ONCE(q->mq_ops);
  // The cancel does not wait for work that is already executing; such a run meets the stopped flag
  // in __blk_run_queue if it gets there after the flag is set.
  cancel_delayed_work(&q->delay_work);
  queue_flag_set(QUEUE_FLAG_STOPPED, q);
}

void blk_start_queue(request_queue *q) {
  WARN_ON_ONCE(q->mq_ops);
  WARN_ON(!in_interrupt() && !irqs_disabled());
  // The flag has to go first, since __blk_run_queue returns early while it is set.
  queue_flag_clear(QUEUE_FLAG_STOPPED, q);
  __blk_run_queue(q);
}

void blk_start_queue_async(request_queue *q) {
  WARN_ON_ONCE(q->mq_ops);
  queue_flag_clear(QUEUE_FLAG_STOPPED, q);
  blk_run_queue_async(q);
}

// Returns the next request still linked on the dispatch list, so a second peek before
// blk_start_request finds the same one. NULL means there is nothing to issue now, either because
// the list is empty or because preparation was deferred.
request *blk_peek_request(request_queue *q) {
  request *rq;
  WARN_ON_ONCE(q->mq_ops);
  while ((rq = __elv_next_request(q)) != nullptr) {
    if (!(rq->rq_flags & RQF_STARTED)) {
      // First sight of it: a started request is never passed by new ones.
      if (rq->rq_flags & RQF_SORTED)
        elv_activate_rq(q, rq);
      rq->rq_flags |= RQF_STARTED;
    }
    // With no boundary request set, end_sector follows each request peeked; with one set, it stays
    // put until that request reaches the head.
    if (!q->boundary_rq || q->boundary_rq == rq) {
      q->end_sector = rq_end_sector(rq);
      q->boundary_rq = nullptr;
    }
    // An already prepared request leaves here, before the drain segment is added, so it is not
    // counted twice.
    if (rq->rq_flags & RQF_DONTPREP)
      break;
    if (q->dma_drain_size && blk_rq_bytes(rq))
      rq->nr_phys_segments++;  // room for the drain buffer
    if (!q->prep_rq_fn)
      break;

    const int ret = q->prep_rq_fn(q, rq);
    if (ret == BLKPREP_OK)
      break;
    // Takes back the drain segment added above: a request with 3 segments went to 4 and returns to
    // 3, so the next peek starts from the same count.
    if (ret == BLKPREP_DEFER) {
      // The request stays first and is retried before any other.
      if (q->dma_drain_size && blk_rq_bytes(rq) && !(rq->rq_flags & RQF_DONTPREP))
        rq->nr_phys_segments--;
      rq = nullptr;
      break;
    }
    if (ret == BLKPREP_KILL || ret == BLKPREP_INVALID) {
      rq->rq_flags |= RQF_QUIET;
      // Starting the request takes it off the dispatch list before it is ended, so the next pass
      // of the loop sees a different head.
      blk_start_request(rq);
      __blk_end_request_all(rq, ret == BLKPREP_INVALID ? BLK_STS_TARGET : BLK_STS_IOERR);
      continue;
    }
    printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
    break;
  }
  return rq;
}

void blk_start_request(request *req) {
  request_queue *q = req->q;
  BUG_ON(list_empty(&req->queuelist));
  BUG_ON(req->rq_flags & RQF_HASHED);
  // Leaves the node self-linked, which is what the list_empty check in blk_requeue_request relies
  // on.
  list_del_init(&req->queuelist);
  // Counted per direction of sync and async. Passthrough requests, and those that never went
  // through blk_peek_request and so lack RQF_STARTED, are left out.
  if ((req->rq_flags & RQF_STARTED) && !blk_rq_is_passthrough(req))
    q->in_flight[rq_is_sync(req)]++;
  if (queue_flag_test(QUEUE_FLAG_STATS, q)) {
    blk_stat_set_issue(&req->issue_stat, blk_rq_sectors(req));
    req->rq_flags |= RQF_STATS;
  }
  BUG_ON(test_bit(REQ_ATOM_COMPLETE, &req->atomic_flags));
  blk_add_timer(req);
}

request *blk_fetch_request(request_queue *q) {
  request *rq = blk_peek_request(q);
  if (rq)
    blk_start_request(rq);
  return rq;
}

void blk_requeue_request(request_queue *q, request *rq) {
  WARN_ON_ONCE(q->mq_ops);
  // The timer goes first, so it is no longer armed when the completion mark is cleared and the tag
  // is given up.
  blk_delete_timer(rq);
  blk_clear_rq_complete(rq);
  if (rq->rq_flags & RQF_QUEUED)
    blk_queue_end_tag(q, rq);
  BUG_ON(!list_empty(&rq->queuelist));
  elv_requeue_request(q, rq);
}

void blk_unprep_request(request *rq) {
  request_queue *q = rq->q;
  // With the flag cleared, the next peek calls prep_rq_fn again instead of leaving early.
  rq->rq_flags &= ~RQF_DONTPREP;
  if (q->unprep_rq_fn)
    q->unprep_rq_fn(q, rq);
}

int blk_lld_busy(request_queue *q) { return q->lld_busy_fn ? q->lld_busy_fn(q) : 0; }

void rq_flush_dcache_pages(request *rq) {
  for (bio *b = rq->bio; b; b = b->bi_next) {
    bio_vec bvec;
    bvec_iter iter;
    bio_for_each_segment(bvec, b, iter) flush_dcache_page(bvec.bv_page);
  }
}

// ---- Request stacking ---------------------------------------------------------

void blk_rq_unprep_clone(request *rq) {
  bio *b;
  while ((b = rq->bio) != nullptr) {
    // The head moves on before the put, because bi_next must not be read after the reference is
    // dropped.
    rq->bio = b->bi_next;
    bio_put(b);
  }
}

// Clones each source bio onto rq and copies the size, position and segment fields. rq must arrive
// with no bios of its own: new ones are appended to whatever is there, and the failure path
// releases the whole chain. A nonzero result from bio_ctr is reported as -ENOMEM, whatever its
// value.
int blk_rq_prep_clone(request *rq, request *rq_src, bio_set *bs, gfp_t gfp_mask,
                      int (*bio_ctr)(bio *, bio *, void *), void *data) {
  if (!bs)
    bs = fs_bio_set;
  for (bio *bio_src = rq_src->bio; bio_src; bio_src = bio_src->bi_next) {
    bio *b = bio_clone_fast(bio_src, gfp_mask, bs);
    if (!b)
      goto free_and_out;
    if (bio_ctr && bio_ctr(b, bio_src, data)) {
      // This clone is not linked to rq yet, so the cleanup at the end would miss it.
      bio_put(b);
      goto free_and_out;
    }
    if (rq->bio) {
      rq->biotail->bi_next = b;
      rq->biotail = b;
    } else {
      rq->bio = rq->biotail = b;
    }
  }
  rq->cpu = rq_src->cpu;
  rq->__sector = blk_rq_pos(rq_src);
  rq->__data_len = blk_rq_bytes(rq_src);
  if (rq_src->rq_flags & RQF_SPECIAL_PAYLOAD) {
    rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
    rq->special_vec = rq_src->special_vec;
  }
  rq->nr_phys_segments = rq_src->nr_phys_segments;
  rq->ioprio = rq_src->ioprio;
  rq->extra_len = rq_src->extra_len;
  return 0;

free_and_out:
  blk_rq_unprep_clone(rq);
  return -ENOMEM;
}

namespace {

unsigned int blk_queue_get_max_sectors(request_queue *q, u32 op) {
  // The cap keeps the byte count within 32 bits: 0x7fffff sectors of 512 bytes are 4294966784
  // bytes, just under 4 GiB.
  if (unlikely(op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE))
    return min(q->limits.max_discard_sectors, 0x7fffffu);
  if (unlikely(op == REQ_OP_WRITE_SAME))
    return q->limits.max_write_same_sectors;
  if (unlikely(op == REQ_OP_WRITE_ZEROES))
    return q->limits.max_write_zeroes_sectors;
  return q->limits.max_sectors;
}

int blk_cloned_rq_check_limits(request_queue *q, request *rq) {
  if (blk_rq_sectors(rq) > blk_queue_get_max_sectors(q, req_op(rq))) {
    printk(KERN_ERR "%s: over max size limit.\n", "blk_cloned_rq_check_limits");
    return -EIO;
  }
  // The segment count may differ on this queue: recount before checking.
  blk_recalc_rq_segments(rq);
  if (rq->nr_phys_segments > queue_max_segments(q)) {
    printk(KERN_ERR "%s: over max segments limit.\n", "blk_cloned_rq_check_limits");
    return -EIO;
  }
  return 0;
}

}  // namespace

blk_status_t blk_insert_cloned_request(request_queue *q, request *rq) {
  // Runs before the lock is taken and before any accounting, so a clone too large for this queue
  // is refused with nothing to undo.
  if (blk_cloned_rq_check_limits(q, rq))
    return BLK_STS_IOERR;
  if (q->mq_ops)
    return BLK_STS_NOTSUPP;  // no multi-queue stacking target exists here

  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  // Tested under the lock that also covers the insertion, so both act on the same queue state.
  if (unlikely(blk_queue_dying(q))) {
    spin_unlock_irqrestore(q->queue_lock, flags);
    return BLK_STS_IOERR;
  }
  BUG_ON(!list_empty(&rq->queuelist));
  blk_account_io_start(rq, true);
  const int where = op_is_flush(rq->cmd_flags) ? ELEVATOR_INSERT_FLUSH : ELEVATOR_INSERT_BACK;
  __elv_add_request(q, rq, where);
  if (where == ELEVATOR_INSERT_FLUSH)
    __blk_run_queue(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
  return BLK_STS_OK;
}

}  // namespace zavik
