// Pass-through requests: user and kernel buffers attached to a request a
// caller allocated, released after completion, and the request executed
// directly, past the scheduler's sorting.
#include <zavik/bio.h>
#include <zavik/blk-mq.h>
#include <zavik/blkdev.h>
#include <zavik/bug.h>
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/sched.h>
#include <zavik/uio.h>

#include "blk.h"

namespace zavik {

namespace {

// Builds a request's chain of bios from a buffer and runs the request. A buffer is mapped in place
// when its address and length suit the queue's DMA masks, and is otherwise copied through kernel
// pages; blk_rq_append_bio then links the bio to the chain. For user data the caller maps,
// executes and finally hands the first bio to blk_rq_unmap_user, which drops the extra reference
// taken at mapping. blk_execute_rq is blk_execute_rq_nowait plus a wait on a completion.
int __blk_rq_unmap_user(bio *b) {
  int ret = 0;
  if (b) {
    if (bio_flagged(b, BIO_USER_MAPPED))
      bio_unmap_user(b);
    else
      ret = bio_uncopy_user(b);
  }
  return ret;
}

// One bio of the iterator's next bytes, copied or mapped, attached to the
// request; the iterator moves past it.
int __blk_rq_map_user_iov(request *rq, rq_map_data *map_data, iov_iter *iter, gfp_t gfp_mask, bool copy) {
  request_queue *q = rq->q;
  bio *b = copy ? bio_copy_user_iov(q, map_data, iter, gfp_mask) : bio_map_user_iov(q, iter, gfp_mask);
  if (IS_ERR(b))
    return PTR_ERR<int>(b);
  b->bi_opf &= ~REQ_OP_MASK;
  b->bi_opf |= req_op(rq);
  if (map_data && map_data->null_mapped)
    bio_set_flag(b, BIO_NULL_MAPPED);
  iov_iter_advance(iter, b->bi_iter.bi_size);
  if (map_data)
    map_data->offset += b->bi_iter.bi_size;

  bio *orig = b;
  const int ret = blk_rq_append_bio(rq, &b);
  // The refused bio isn't on the request, so the caller's cleanup over rq->bio would miss it.
  if (ret) {
    __blk_rq_unmap_user(orig);
    return ret;
  }
  // The extra reference keeps the bio for blk_rq_unmap_user after the
  // request completed.
  bio_get(b);
  return 0;
}

// Completion of blk_execute_rq: wakes the waiter.
void blk_end_sync_rq(request *rq, blk_status_t) {
  auto *waiting = static_cast<completion *>(rq->end_io_data);
  // Cleared before the wake-up: the completion lives on the waiter's stack and may be gone once
  // complete has run.
  rq->end_io_data = nullptr;
  complete(waiting);
}

// The buffer lies on the current task's kernel stack, which may not be
// handed to a device.
bool object_is_on_stack(const void *obj) {
  const char *stack = static_cast<const char *>(current->stack);
  const char *p = static_cast<const char *>(obj);
  return stack && p >= stack && p < stack + THREAD_SIZE;
}

}  // namespace

// The first bio sets up the request; a later one must pass ll_back_merge_fn, which also adds its
// segments to the request's count. On -EINVAL the bio isn't linked and stays the caller's to
// release.
int blk_rq_append_bio(request *rq, bio **b) {
  if (!rq->bio) {
    blk_rq_bio_prep(rq->q, rq, *b);
  } else {
    if (!ll_back_merge_fn(rq->q, rq, *b))
      return -EINVAL;
    rq->biotail->bi_next = *b;
    rq->biotail = *b;
    rq->__data_len += (*b)->bi_iter.bi_size;
  }
  return 0;
}

int blk_rq_map_user_iov(request_queue *q, request *rq, rq_map_data *map_data, const iov_iter *iter,
                        gfp_t gfp_mask) {
  if (!iter_is_iovec(iter))
    return -EINVAL;
  bool copy = false;
  // Low bits that must be zero in address and length. If the two masks combine to 511, a length of
  // 512 passes, while 100 has bits under the mask and forces a copy.
  const unsigned long align = q->dma_pad_mask | queue_dma_alignment(q);
  if (map_data)
    copy = true;
  else if (iov_iter_alignment(iter) & align)
    copy = true;
  else if (q->limits.virt_boundary_mask && (iov_iter_gap_alignment(iter) & q->limits.virt_boundary_mask))
    copy = true;

  // Works on a copy, so the caller's iterator doesn't move.
  iov_iter i = *iter;
  bio *first = nullptr;
  int ret = 0;
  do {
    ret = __blk_rq_map_user_iov(rq, map_data, &i, gfp_mask, copy);
    if (ret)
      goto unmap_rq;
    if (!first)
      first = rq->bio;
  } while (iov_iter_count(&i));

  // blk_rq_map_sg pads the last table entry just for requests with this flag.
  if (!bio_flagged(first, BIO_USER_MAPPED))
    rq->rq_flags |= RQF_COPY_USER;
  return 0;

unmap_rq:
  if (rq->bio)
    (void)blk_rq_unmap_user(rq->bio);
  // The bios are released, so the request mustn't point at them any more.
  rq->bio = nullptr;
  return ret;
}

int blk_rq_map_user(request_queue *q, request *rq, rq_map_data *map_data, void __user *ubuf, unsigned long len,
                    gfp_t gfp_mask) {
  iovec iov;
  iov_iter i;
  const int ret = import_single_range(rq_data_dir(rq), ubuf, len, &iov, &i);
  if (unlikely(ret < 0))
    return ret;
  return blk_rq_map_user_iov(q, rq, map_data, &i, gfp_mask);
}

int blk_rq_unmap_user(bio *b) {
  int ret = 0;
  while (b) {
    bio *mapped = b;
    // For a bounced bio, the one that was mapped is found in bi_private.
    if (unlikely(bio_flagged(b, BIO_BOUNCED)))
      mapped = static_cast<bio *>(b->bi_private);
    const int ret2 = __blk_rq_unmap_user(mapped);
    // The first error is kept, but the walk goes on so that the rest is released too.
    if (ret2 && !ret)
      ret = ret2;
    // Read before bio_put, which may free b.
    bio *next = b->bi_next;
    bio_put(b);
    b = next;
  }
  return ret;
}

int blk_rq_map_kern(request_queue *q, request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask) {
  const int reading = rq_data_dir(rq) == READ;
  const unsigned long addr = reinterpret_cast<unsigned long>(kbuf);
  if (len > (queue_max_hw_sectors(q) << 9))
    return -EINVAL;
  if (!len || !kbuf)
    return -EINVAL;
  const bool do_copy = ((addr | len) & (queue_dma_alignment(q) | q->dma_pad_mask)) || object_is_on_stack(kbuf);
  bio *b = do_copy ? bio_copy_kern(q, kbuf, len, gfp_mask, reading) : bio_map_kern(q, kbuf, len, gfp_mask);
  if (IS_ERR(b))
    return PTR_ERR<int>(b);
  b->bi_opf &= ~REQ_OP_MASK;
  b->bi_opf |= req_op(rq);
  if (do_copy)
    rq->rq_flags |= RQF_COPY_USER;
  const int ret = blk_rq_append_bio(rq, &b);
  if (unlikely(ret)) {
    bio_put(b);
    return ret;
  }
  return 0;
}

void blk_execute_rq_nowait(request_queue *q, gendisk *bd_disk, request *rq, int at_head, rq_end_io_fn_t done) {
  WARN_ON(irqs_disabled());
  WARN_ON(!blk_rq_is_passthrough(rq));
  rq->rq_disk = bd_disk;
  // Set before the request is queued, since it may complete at once.
  rq->end_io = done;
  if (q->mq_ops) {
    blk_mq_sched_insert_request(rq, at_head, true, false, false);
    return;
  }
  spin_lock_irq(q->queue_lock);
  // On a dying queue the request is ended here with an error, so done is still called and a waiter
  // in blk_execute_rq wakes.
  if (unlikely(blk_queue_dying(q))) {
    rq->rq_flags |= RQF_QUIET;
    __blk_end_request_all(rq, BLK_STS_IOERR);
    spin_unlock_irq(q->queue_lock);
    return;
  }
  __elv_add_request(q, rq, at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK);
  __blk_run_queue(q);
  spin_unlock_irq(q->queue_lock);
}

void blk_execute_rq(request_queue *q, gendisk *bd_disk, request *rq, int at_head) {
  completion wait;
  init_completion(&wait);
  rq->end_io_data = &wait;
  blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);
  wait_for_completion_io(&wait);
}

}  // namespace zavik
