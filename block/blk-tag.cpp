// Tags of single-queue requests: each request a driver starts gets a small
// integer indexing a table of requests in flight, so that a completion the
// hardware reports by tag finds its request. A map may be shared by queues.
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"

namespace zavik {

namespace {

// The map's words: depth bits rounded up to whole words (32-bit on the target).
size_t tag_map_bytes(int depth) { return BITS_TO_LONGS(depth) * sizeof(unsigned long); }

// Gives the map zeroed arrays of depth entries, capped at twice the queue's
// request count when a queue is given. Leaves the map as it was on failure.
int init_tag_map(request_queue *q, blk_queue_tag *tags, int depth) {
  if (q && depth > static_cast<int>(q->nr_requests) * 2) {
    depth = static_cast<int>(q->nr_requests) * 2;
    printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
  }
  auto *tag_index = static_cast<request **>(kcalloc(depth, sizeof(request *), GFP_ATOMIC));
  if (!tag_index)
    return -ENOMEM;
  auto *tag_map = static_cast<unsigned long *>(kzalloc(tag_map_bytes(depth), GFP_ATOMIC));
  if (!tag_map) {
    kfree(tag_index);
    return -ENOMEM;
  }
  tags->real_max_depth = depth;
  tags->max_depth = depth;
  tags->tag_index = tag_index;
  tags->tag_map = tag_map;
  return 0;
}

blk_queue_tag *__blk_queue_init_tags(request_queue *q, int depth, int alloc_policy) {
  auto *tags = static_cast<blk_queue_tag *>(kmalloc(sizeof(blk_queue_tag), GFP_ATOMIC));
  if (!tags)
    return nullptr;
  if (init_tag_map(q, tags, depth)) {
    kfree(tags);
    return nullptr;
  }
  atomic_set(&tags->refcnt, 1);
  tags->alloc_policy = alloc_policy;
  tags->next_tag = 0;
  return tags;
}

// A clear tag within the limit of this request, or -1. Round-robin searches
// from the tag after the last one given and wraps around to 0.
int find_free_tag(blk_queue_tag *bqt, int limit) {
  if (bqt->alloc_policy == BLK_TAG_ALLOC_FIFO) {
    const int tag = static_cast<int>(find_first_zero_bit(bqt->tag_map, limit));
    return tag < limit ? tag : -1;
  }
  // A lowered depth may leave the rotation start above it; it starts over.
  const int start = bqt->next_tag < bqt->max_depth ? bqt->next_tag : 0;
  int size = min(bqt->max_depth, limit + start);
  int tag = static_cast<int>(find_next_zero_bit(bqt->tag_map, size, start));
  if (tag >= size && start + size > bqt->max_depth) {
    size = start + size - bqt->max_depth;
    tag = static_cast<int>(find_first_zero_bit(bqt->tag_map, size));
  }
  return tag < size ? tag : -1;
}

}  // namespace

blk_queue_tag *blk_init_tags(int depth, int alloc_policy) { return __blk_queue_init_tags(nullptr, depth, alloc_policy); }

void blk_free_tags(blk_queue_tag *bqt) {
  if (!atomic_dec_and_test(&bqt->refcnt))
    return;
  BUG_ON(static_cast<int>(find_first_bit(bqt->tag_map, bqt->max_depth)) < bqt->max_depth);
  kfree(bqt->tag_index);
  kfree(bqt->tag_map);
  kfree(bqt);
}

void __blk_queue_free_tags(request_queue *q) {
  blk_queue_tag *bqt = q->queue_tags;
  if (!bqt)
    return;
  blk_free_tags(bqt);
  q->queue_tags = nullptr;
  queue_flag_clear(QUEUE_FLAG_QUEUED, q);
}

void blk_queue_free_tags(request_queue *q) { queue_flag_clear(QUEUE_FLAG_QUEUED, q); }

int blk_queue_init_tags(request_queue *q, int depth, blk_queue_tag *tags, int alloc_policy) {
  BUG_ON(tags && q->queue_tags && tags != q->queue_tags);
  if (q->queue_tags) {
    const int rc = blk_queue_resize_tags(q, depth);
    if (rc)
      return rc;
    queue_flag_set(QUEUE_FLAG_QUEUED, q);
    return 0;
  }
  if (!tags) {
    tags = __blk_queue_init_tags(q, depth, alloc_policy);
    if (!tags)
      return -ENOMEM;
  } else {
    atomic_inc(&tags->refcnt);
  }
  q->queue_tags = tags;
  queue_flag_set_unlocked(QUEUE_FLAG_QUEUED, q);
  INIT_LIST_HEAD(&q->tag_busy_list);
  return 0;
}

int blk_queue_resize_tags(request_queue *q, int new_depth) {
  blk_queue_tag *bqt = q->queue_tags;
  if (!bqt)
    return -ENXIO;
  // Lowering only stops handing out the top tags: those may be in flight.
  if (new_depth <= bqt->real_max_depth) {
    bqt->max_depth = new_depth;
    return 0;
  }
  if (atomic_read(&bqt->refcnt) != 1)
    return -EBUSY;
  blk_queue_tag fresh{};
  if (init_tag_map(q, &fresh, new_depth))
    return -ENOMEM;
  // The request count may have fallen since the arrays were made, so the
  // capped depth can be below them: they are kept, as for a lower depth.
  if (fresh.real_max_depth <= bqt->real_max_depth) {
    kfree(fresh.tag_index);
    kfree(fresh.tag_map);
    bqt->max_depth = fresh.max_depth;
    return 0;
  }
  memcpy(fresh.tag_index, bqt->tag_index, bqt->real_max_depth * sizeof(request *));
  memcpy(fresh.tag_map, bqt->tag_map, tag_map_bytes(bqt->real_max_depth));
  kfree(bqt->tag_index);
  kfree(bqt->tag_map);
  bqt->tag_index = fresh.tag_index;
  bqt->tag_map = fresh.tag_map;
  bqt->real_max_depth = fresh.real_max_depth;
  bqt->max_depth = fresh.max_depth;
  return 0;
}

int blk_queue_start_tag(request_queue *q, request *rq) {
  blk_queue_tag *bqt = q->queue_tags;
  if (unlikely(rq->rq_flags & RQF_QUEUED)) {
    printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag", rq,
           rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
    BUG();
  }

  // Asynchronous requests leave the top tags to synchronous ones.
  int limit = bqt->max_depth;
  if (!rq_is_sync(rq) && limit > 1) {
    limit = limit == 2 ? 1 : limit == 3 ? 2 : limit - 2;
    if (q->in_flight[0] > static_cast<unsigned int>(limit))  // the asynchronous ones
      return 1;
  }

  int tag;
  do {
    tag = find_free_tag(bqt, limit);
    if (tag < 0)
      return 1;
  } while (test_and_set_bit_lock(tag, bqt->tag_map));

  bqt->next_tag = (tag + 1) % bqt->max_depth;
  rq->rq_flags |= RQF_QUEUED;
  rq->tag = tag;
  bqt->tag_index[tag] = rq;
  blk_start_request(rq);
  list_add(&rq->queuelist, &q->tag_busy_list);
  return 0;
}

void blk_queue_end_tag(request_queue *q, request *rq) {
  blk_queue_tag *bqt = q->queue_tags;
  const int tag = rq->tag;
  BUG_ON(tag < 0 || tag >= bqt->real_max_depth);

  list_del_init(&rq->queuelist);
  rq->rq_flags &= ~RQF_QUEUED;
  rq->tag = -1;
  rq->internal_tag = -1;

  if (unlikely(!bqt->tag_index[tag]))
    printk(KERN_ERR "%s: tag %d is missing\n", "blk_queue_end_tag", tag);
  bqt->tag_index[tag] = nullptr;

  if (unlikely(!test_bit(tag, bqt->tag_map))) {
    printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
    return;
  }
  clear_bit_unlock(tag, bqt->tag_map);
}

request *blk_queue_find_tag(request_queue *q, int tag) {
  blk_queue_tag *bqt = q->queue_tags;
  // A tag the hardware reported may be anything: a negative one finds nothing.
  if (unlikely(!bqt || tag < 0 || tag >= bqt->real_max_depth))
    return nullptr;
  return bqt->tag_index[tag];
}

void blk_queue_invalidate_tags(request_queue *q) {
  list_head *pos, *n;
  list_for_each_safe(pos, n, &q->tag_busy_list) blk_requeue_request(q, list_entry_rq(pos));
}

}  // namespace zavik
