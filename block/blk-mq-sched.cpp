// The multi-queue scheduler glue. No multi-queue I/O scheduler exists, so
// every multi-queue queue runs without one: bios merge into the newest
// requests of the software context, requests go onto the software
// contexts, a dispatch run takes the dispatch list or the pending software
// contexts, and a freed request restarts a context that waits for one.
#include <zavik/bug.h>
#include <zavik/elevator.h>
#include <zavik/errno.h>

#include "blk.h"

namespace zavik {

int blk_mq_sched_init(request_queue *q) {
  mutex_lock(&q->sysfs_lock);
  const int ret = elevator_init(q, nullptr);
  mutex_unlock(&q->sysfs_lock);
  return ret;
}

namespace {

// Tries the newest requests of the software context, at most eight; the
// first that accepts the bio's position decides.
bool blk_mq_attempt_merge(request_queue *q, blk_mq_ctx *ctx, bio *b) {
  unsigned int checked = BLK_MQ_MERGE_WINDOW;
  request *rq;
  list_for_each_entry_reverse(rq, &ctx->rq_list, queuelist) {
    if (!checked--)
      break;
    if (!blk_rq_merge_ok(rq, b))
      continue;
    bool merged;
    switch (blk_try_merge(rq, b)) {
      case ELEVATOR_BACK_MERGE:
        merged = bio_attempt_back_merge(q, rq, b);
        break;
      case ELEVATOR_FRONT_MERGE:
        merged = bio_attempt_front_merge(q, rq, b);
        break;
      case ELEVATOR_DISCARD_MERGE:
        merged = bio_attempt_discard_merge(q, rq, b);
        break;
      default:
        continue;
    }
    if (merged)
      ctx->rq_merged++;
    return merged;
  }
  return false;
}

}  // namespace

bool __blk_mq_sched_bio_merge(request_queue *q, bio *b) {
  blk_mq_ctx *ctx = blk_mq_get_ctx(q);
  blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, ctx->cpu);
  if (!(hctx->flags & BLK_MQ_F_SHOULD_MERGE))
    return false;
  spin_lock(&ctx->lock);
  const bool ret = blk_mq_attempt_merge(q, ctx, b);
  spin_unlock(&ctx->lock);
  return ret;
}

namespace {

// A flush or FUA request without a driver tag enters the flush sequence
// once it has one; without one it waits on the requeue list.
void blk_mq_sched_insert_flush(blk_mq_hw_ctx *hctx, request *rq, bool can_block) {
  if (!blk_mq_get_driver_tag(rq, &hctx, can_block)) {
    blk_mq_add_to_requeue_list(rq, false, true);
    return;
  }
  blk_insert_flush(rq);
  blk_mq_run_hw_queue(hctx, true);
}

}  // namespace

void blk_mq_sched_insert_request(request *rq, bool at_head, bool run_queue, bool async, bool can_block) {
  request_queue *q = rq->q;
  blk_mq_ctx *ctx = rq->mq_ctx;
  blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, ctx->cpu);

  if (rq->tag == -1 && op_is_flush(rq->cmd_flags)) {
    blk_mq_sched_insert_flush(hctx, rq, can_block);
    return;
  }
  spin_lock(&ctx->lock);
  __blk_mq_insert_request(hctx, rq, at_head);
  spin_unlock(&ctx->lock);
  if (run_queue)
    blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_sched_insert_requests(request_queue *q, blk_mq_ctx *ctx, list_head *list, bool run_queue_async) {
  blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, ctx->cpu);
  spin_lock(&ctx->lock);
  blk_mq_insert_requests(hctx, ctx, list);
  spin_unlock(&ctx->lock);
  blk_mq_run_hw_queue(hctx, run_queue_async);
}

void blk_mq_sched_mark_restart_hctx(blk_mq_hw_ctx *hctx) {
  if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
    return;
  if (hctx->flags & BLK_MQ_F_TAG_SHARED) {
    if (!test_and_set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
      atomic_inc(&hctx->queue->shared_hctx_restart);
  } else {
    set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
  }
}

void blk_mq_sched_dispatch_requests(blk_mq_hw_ctx *hctx) {
  request_queue *q = hctx->queue;
  LIST_HEAD(rq_list);
  if (unlikely(blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(q)))
    return;
  hctx->run++;

  // Requests the driver could not take last time go before any new one.
  if (!list_empty(&hctx->dispatch)) {
    spin_lock(&hctx->lock);
    if (!list_empty(&hctx->dispatch))
      list_splice_init(&hctx->dispatch, &rq_list);
    spin_unlock(&hctx->lock);
  }
  if (!list_empty(&rq_list)) {
    blk_mq_sched_mark_restart_hctx(hctx);
    blk_mq_dispatch_rq_list(q, &rq_list);
  } else {
    blk_mq_flush_busy_ctxs(hctx, &rq_list);
    blk_mq_dispatch_rq_list(q, &rq_list);
  }
}

namespace {

bool blk_mq_sched_restart_hctx(blk_mq_hw_ctx *hctx) {
  if (!test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
    return false;
  if (hctx->flags & BLK_MQ_F_TAG_SHARED) {
    if (test_and_clear_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
      atomic_dec(&hctx->queue->shared_hctx_restart);
  } else {
    clear_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
  }
  if (blk_mq_hctx_has_pending(hctx)) {
    blk_mq_run_hw_queue(hctx, true);
    return true;
  }
  return false;
}

}  // namespace

void blk_mq_sched_restart(blk_mq_hw_ctx *const hctx) {
  blk_mq_tags *const tags = hctx->tags;
  blk_mq_tag_set *const set = hctx->queue->tag_set;
  request_queue *const queue = hctx->queue;

  if (!(set->flags & BLK_MQ_F_TAG_SHARED)) {
    blk_mq_sched_restart_hctx(hctx);
    return;
  }
  if (!atomic_read(&queue->shared_hctx_restart))
    return;

  // Shared tags: the first waiting context after this one, in the other
  // queues of the set and then in this queue, gets the freed tag.
  rcu_read_lock();
  request_queue *q = queue;
  do {
    list_head *next = q->tag_set_list.next;
    if (next == &set->tag_list)
      next = next->next;
    q = container_of(next, request_queue, tag_set_list);
    if (q == queue)
      break;
    unsigned int i;
    blk_mq_hw_ctx *hctx2;
    queue_for_each_hw_ctx(q, hctx2, i) {
      if (hctx2->tags == tags && blk_mq_sched_restart_hctx(hctx2)) {
        rcu_read_unlock();
        return;
      }
    }
  } while (true);
  for (unsigned int j = 1; j <= queue->nr_hw_queues; j++) {
    const unsigned int i = (hctx->queue_num + j) % queue->nr_hw_queues;
    blk_mq_hw_ctx *hctx2 = queue->queue_hw_ctx[i];
    if (hctx2->tags == tags && blk_mq_sched_restart_hctx(hctx2))
      break;
  }
  rcu_read_unlock();
}

}  // namespace zavik
