// Flush and FUA sequencing: a request that asks for a cache flush before
// its data, or for its data to be stable when it completes, is run as up to
// three steps (pre-flush, data, post-flush); all requests waiting for a
// flush at the same time share one flush request. A single-queue queue has
// one flush queue, a multi-queue queue one per hardware context.
#include <zavik/bug.h>
#include <zavik/fs.h>
#include <zavik/elevator.h>
#include <zavik/jiffies.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"

namespace zavik {

namespace {

constexpr unsigned int REQ_FSEQ_PREFLUSH = 1u << 0;
constexpr unsigned int REQ_FSEQ_DATA = 1u << 1;
constexpr unsigned int REQ_FSEQ_POSTFLUSH = 1u << 2;
constexpr unsigned int REQ_FSEQ_DONE = 1u << 3;
constexpr unsigned int REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH;

bool blk_kick_flush(request_queue *q, blk_flush_queue *fq);

unsigned int blk_flush_policy(unsigned long fflags, request *rq) {
  unsigned int policy = 0;
  if (blk_rq_sectors(rq))
    policy |= REQ_FSEQ_DATA;
  if (fflags & (1ul << QUEUE_FLAG_WC)) {
    if (rq->cmd_flags & REQ_PREFLUSH)
      policy |= REQ_FSEQ_PREFLUSH;
    if (!(fflags & (1ul << QUEUE_FLAG_FUA)) && (rq->cmd_flags & REQ_FUA))
      policy |= REQ_FSEQ_POSTFLUSH;
  }
  return policy;
}

unsigned int blk_flush_cur_seq(request *rq) { return 1u << ffz(rq->flush.seq); }

blk_flush_queue *blk_get_flush_queue(request_queue *q, blk_mq_ctx *ctx) {
  if (!q->mq_ops)
    return q->fq;
  return blk_mq_map_queue(q, ctx->cpu)->fq;
}

void blk_flush_restore_request(request *rq) {
  // The sequence may have advanced bio: the data step's bios are gone.
  rq->bio = rq->biotail;
  rq->rq_flags &= ~RQF_FLUSH_SEQ;
  rq->end_io = rq->flush.saved_end_io;
}

// Issues a step again: single-queue on the dispatch list (the queue must
// run), multi-queue through the requeue list, which runs it.
bool blk_flush_queue_rq(request *rq, bool add_front) {
  if (rq->q->mq_ops) {
    blk_mq_add_to_requeue_list(rq, add_front, true);
    return false;
  }
  if (add_front)
    list_add(&rq->queuelist, &rq->q->queue_head);
  else
    list_add_tail(&rq->queuelist, &rq->q->queue_head);
  return true;
}

// Records the steps done and moves the request on; whether the queue must run.
bool blk_flush_complete_seq(request *rq, blk_flush_queue *fq, unsigned int seq, blk_status_t error) {
  request_queue *q = rq->q;
  list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
  bool queued = false;

  BUG_ON(rq->flush.seq & seq);
  rq->flush.seq |= seq;
  if (likely(!error))
    seq = blk_flush_cur_seq(rq);
  else
    seq = REQ_FSEQ_DONE;

  switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
      if (list_empty(pending))
        fq->flush_pending_since = jiffies;
      list_move_tail(&rq->flush.list, pending);
      break;
    case REQ_FSEQ_DATA:
      list_move_tail(&rq->flush.list, &fq->flush_data_in_flight);
      queued = blk_flush_queue_rq(rq, true);
      break;
    case REQ_FSEQ_DONE:
      BUG_ON(!list_empty(&rq->queuelist));
      list_del_init(&rq->flush.list);
      blk_flush_restore_request(rq);
      if (q->mq_ops)
        blk_mq_end_request(rq, error);
      else
        __blk_end_request_all(rq, error);
      break;
    default:
      BUG();
  }
  return blk_kick_flush(q, fq) | queued;
}

void flush_end_io(request *flush_rq, blk_status_t error) {
  request_queue *q = flush_rq->q;
  blk_flush_queue *fq = blk_get_flush_queue(q, flush_rq->mq_ctx);
  bool queued = false;
  unsigned long flags = 0;

  if (q->mq_ops) {
    spin_lock_irqsave(&fq->mq_flush_lock, flags);
    // The borrowed tag's slot goes back to its owner.
    blk_mq_tag_set_rq(blk_mq_map_queue(q, flush_rq->mq_ctx->cpu), flush_rq->tag, fq->orig_rq);
    flush_rq->tag = -1;
  }
  BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
  list_head *running = &fq->flush_queue[fq->flush_running_idx];
  fq->flush_running_idx ^= 1;
  if (!q->mq_ops)
    elv_completed_request(q, flush_rq);

  request *rq, *n;
  list_for_each_entry_safe(rq, n, running, flush.list) {
    const unsigned int seq = blk_flush_cur_seq(rq);
    BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
    queued |= blk_flush_complete_seq(rq, fq, seq, error);
  }
  if (queued || fq->flush_queue_delayed) {
    WARN_ON(q->mq_ops);
    blk_run_queue_async(q);
  }
  fq->flush_queue_delayed = 0;
  if (q->mq_ops)
    spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
}

// Issues one flush for every request waiting on the pending list, unless a
// flush is in flight or data steps are and the wait is still short.
bool blk_kick_flush(request_queue *q, blk_flush_queue *fq) {
  list_head *pending = &fq->flush_queue[fq->flush_pending_idx];
  if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending))
    return false;
  if (!list_empty(&fq->flush_data_in_flight) && !(q->mq_ops && q->elevator) &&
      time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT))
    return false;

  request *first_rq = list_first_entry(pending, request, flush.list);
  request *flush_rq = fq->flush_rq;
  fq->flush_pending_idx ^= 1;
  blk_rq_init(q, flush_rq);
  // On a multi-queue queue the flush runs on the first waiter's tag, which
  // that request holds until its sequence ends.
  if (q->mq_ops) {
    flush_rq->mq_ctx = first_rq->mq_ctx;
    flush_rq->tag = first_rq->tag;
    fq->orig_rq = first_rq;
    blk_mq_tag_set_rq(blk_mq_map_queue(q, first_rq->mq_ctx->cpu), first_rq->tag, flush_rq);
  }
  flush_rq->cmd_flags = REQ_OP_FLUSH | REQ_PREFLUSH;
  flush_rq->rq_flags |= RQF_FLUSH_SEQ;
  flush_rq->rq_disk = first_rq->rq_disk;
  flush_rq->end_io = flush_end_io;
  return blk_flush_queue_rq(flush_rq, false);
}

void flush_data_end_io(request *rq, blk_status_t error) {
  request_queue *q = rq->q;
  blk_flush_queue *fq = q->fq;
  // The data step completed like a normal request: count it out here.
  elv_completed_request(q, rq);
  rq->rq_flags &= ~RQF_STARTED;
  if (blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error))
    blk_run_queue_async(q);
}

void mq_flush_data_end_io(request *rq, blk_status_t error) {
  request_queue *q = rq->q;
  blk_mq_ctx *ctx = rq->mq_ctx;
  blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, ctx->cpu);
  blk_flush_queue *fq = blk_get_flush_queue(q, ctx);
  unsigned long flags;
  spin_lock_irqsave(&fq->mq_flush_lock, flags);
  blk_flush_complete_seq(rq, fq, REQ_FSEQ_DATA, error);
  spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
  blk_mq_sched_restart(hctx);
}

}  // namespace

void blk_insert_flush(request *rq) {
  request_queue *q = rq->q;
  const unsigned long fflags = q->queue_flags;
  const unsigned int policy = blk_flush_policy(fflags, rq);
  blk_flush_queue *fq = blk_get_flush_queue(q, rq->mq_ctx);

  rq->cmd_flags &= ~REQ_PREFLUSH;
  if (!(fflags & (1ul << QUEUE_FLAG_FUA)))
    rq->cmd_flags &= ~REQ_FUA;
  rq->cmd_flags |= REQ_SYNC;

  if (!policy) {
    if (q->mq_ops)
      blk_mq_end_request(rq, BLK_STS_OK);
    else
      __blk_end_request(rq, BLK_STS_OK, 0);
    return;
  }
  BUG_ON(rq->bio != rq->biotail);

  if ((policy & REQ_FSEQ_DATA) && !(policy & (REQ_FSEQ_PREFLUSH | REQ_FSEQ_POSTFLUSH))) {
    if (q->mq_ops)
      blk_mq_sched_insert_request(rq, false, true, false, false);
    else
      list_add_tail(&rq->queuelist, &q->queue_head);
    return;
  }
  memset(&rq->flush, 0, sizeof(rq->flush));
  INIT_LIST_HEAD(&rq->flush.list);
  rq->rq_flags |= RQF_FLUSH_SEQ;
  rq->flush.saved_end_io = rq->end_io;
  if (q->mq_ops) {
    rq->end_io = mq_flush_data_end_io;
    unsigned long flags;
    spin_lock_irqsave(&fq->mq_flush_lock, flags);
    blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, BLK_STS_OK);
    spin_unlock_irqrestore(&fq->mq_flush_lock, flags);
    return;
  }
  rq->end_io = flush_data_end_io;
  blk_flush_complete_seq(rq, fq, REQ_FSEQ_ACTIONS & ~policy, BLK_STS_OK);
}

blk_flush_queue *blk_alloc_flush_queue(request_queue *, int, unsigned int cmd_size) {
  auto *fq = static_cast<blk_flush_queue *>(kzalloc(sizeof(blk_flush_queue), GFP_KERNEL));
  if (!fq)
    return nullptr;
  const size_t rq_sz = (sizeof(request) + cmd_size + 31) & ~size_t{31};
  fq->flush_rq = static_cast<request *>(kzalloc(rq_sz, GFP_KERNEL));
  if (!fq->flush_rq) {
    kfree(fq);
    return nullptr;
  }
  INIT_LIST_HEAD(&fq->flush_queue[0]);
  INIT_LIST_HEAD(&fq->flush_queue[1]);
  INIT_LIST_HEAD(&fq->flush_data_in_flight);
  spin_lock_init(&fq->mq_flush_lock);
  return fq;
}

void blk_free_flush_queue(blk_flush_queue *fq) {
  if (!fq)
    return;
  kfree(fq->flush_rq);
  kfree(fq);
}

// Flushes the device's volatile cache: an empty pre-flush write, waited for.
int blkdev_issue_flush(block_device *bdev, gfp_t gfp_mask, u64 *error_sector) {
  request_queue *q = bdev->bd_disk ? bdev_get_queue(bdev) : nullptr;
  if (!q || !q->make_request_fn)
    return -ENXIO;
  bio *b = bio_alloc(gfp_mask, 0);
  b->bi_disk = bdev->bd_disk;
  b->bi_partno = bdev->bd_partno;
  b->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
  const int ret = submit_bio_wait(b);
  // A driver reports the failing sector here.
  if (error_sector)
    *error_sector = b->bi_iter.bi_sector;
  bio_put(b);
  return ret;
}

}  // namespace zavik
