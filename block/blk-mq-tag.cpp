// Tags of multi-queue queues: a map per hardware queue with a bitmap of
// normal tags and one of reserved tags (numbered first), allocation that
// sleeps and shares a tag set fairly between the queues that use it,
// release with batched wake-ups, iteration over the tags in use and depth
// changes.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/genhd.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

#include "blk.h"

namespace zavik {

bool blk_mq_has_free_tags(blk_mq_tags *tags) {
  if (!tags)
    return true;
  return sbitmap_any_bit_clear(&tags->bitmap_tags.sb);
}

bool __blk_mq_tag_busy(blk_mq_hw_ctx *hctx) {
  if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) && !test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
    atomic_inc(&hctx->tags->active_queues);
  return true;
}

void blk_mq_tag_wakeup_all(blk_mq_tags *tags, bool include_reserve) {
  sbitmap_queue_wake_all(&tags->bitmap_tags);
  if (include_reserve)
    sbitmap_queue_wake_all(&tags->breserved_tags);
}

void __blk_mq_tag_idle(blk_mq_hw_ctx *hctx) {
  blk_mq_tags *tags = hctx->tags;
  if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
    return;
  atomic_dec(&tags->active_queues);
  // The others may take the share this context gave up.
  blk_mq_tag_wakeup_all(tags, false);
}

namespace {

// Whether a context sharing its tags may take one more: each busy context
// gets an equal share of the depth, at least 4 tags.
bool hctx_may_queue(blk_mq_hw_ctx *hctx, sbitmap_queue *bt) {
  if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_SHARED))
    return true;
  if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
    return true;
  const unsigned int depth = bt->sb.depth;
  if (depth == 1)
    return true;
  const unsigned int users = static_cast<unsigned int>(atomic_read(&hctx->tags->active_queues));
  if (!users)
    return true;
  const unsigned int share = max((depth + users - 1) / users, 4u);
  return static_cast<unsigned int>(atomic_read(&hctx->nr_active)) < share;
}

int __blk_mq_get_tag(blk_mq_alloc_data *data, sbitmap_queue *bt) {
  if (!(data->flags & BLK_MQ_REQ_INTERNAL) && !hctx_may_queue(data->hctx, bt))
    return -1;
  if (data->shallow_depth)
    return __sbitmap_queue_get_shallow(bt, data->shallow_depth);
  return __sbitmap_queue_get(bt);
}

blk_mq_tags *tags_from_data(blk_mq_alloc_data *data) {
  if (data->flags & BLK_MQ_REQ_INTERNAL)
    return data->hctx->sched_tags;
  return data->hctx->tags;
}

// The bitmap and tag offset the allocation draws from, or NULL.
sbitmap_queue *pick_bitmap(blk_mq_alloc_data *data, blk_mq_tags *tags, unsigned int *tag_offset) {
  if (data->flags & BLK_MQ_REQ_RESERVED) {
    if (unlikely(!tags->nr_reserved_tags)) {
      WARN_ON_ONCE(1);
      return nullptr;
    }
    *tag_offset = 0;
    return &tags->breserved_tags;
  }
  *tag_offset = tags->nr_reserved_tags;
  return &tags->bitmap_tags;
}

}  // namespace

unsigned int blk_mq_get_tag(blk_mq_alloc_data *data) {
  blk_mq_tags *tags = tags_from_data(data);
  unsigned int tag_offset;
  sbitmap_queue *bt = pick_bitmap(data, tags, &tag_offset);
  if (!bt)
    return BLK_MQ_TAG_FAIL;

  int tag = __blk_mq_get_tag(data, bt);
  if (tag != -1)
    return static_cast<unsigned int>(tag) + tag_offset;
  if (data->flags & BLK_MQ_REQ_NOWAIT)
    return BLK_MQ_TAG_FAIL;

  sbq_wait_state *ws = sbq_wait_ptr(bt, &data->hctx->wait_index);
  DEFINE_WAIT(wait);
  do {
    prepare_to_wait(&ws->wait, &wait, TASK_UNINTERRUPTIBLE);
    tag = __blk_mq_get_tag(data, bt);
    if (tag != -1)
      break;
    // Pending requests of this context may free a tag once they run.
    blk_mq_run_hw_queue(data->hctx, false);
    tag = __blk_mq_get_tag(data, bt);
    if (tag != -1)
      break;
    io_schedule();

    // A sleeper may wake on another processor: use that one's contexts.
    data->ctx = blk_mq_get_ctx(data->q);
    data->hctx = blk_mq_map_queue(data->q, data->ctx->cpu);
    tags = tags_from_data(data);
    bt = pick_bitmap(data, tags, &tag_offset);
    finish_wait(&ws->wait, &wait);
    ws = sbq_wait_ptr(bt, &data->hctx->wait_index);
  } while (true);
  finish_wait(&ws->wait, &wait);
  return static_cast<unsigned int>(tag) + tag_offset;
}

void blk_mq_put_tag(blk_mq_hw_ctx *, blk_mq_tags *tags, blk_mq_ctx *ctx, unsigned int tag) {
  if (!blk_mq_tag_is_reserved(tags, tag)) {
    const unsigned int real_tag = tag - tags->nr_reserved_tags;
    BUG_ON(real_tag >= tags->nr_tags);
    sbitmap_queue_clear(&tags->bitmap_tags, real_tag, ctx->cpu);
  } else {
    sbitmap_queue_clear(&tags->breserved_tags, tag, ctx->cpu);
  }
}

namespace {

// Calls fn for every set bit of the bitmap, in ascending order.
template <typename Fn>
void for_each_set_bit_of(sbitmap *sb, Fn fn) {
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    const u32 word = sb->map[i].word;
    for (unsigned int bit = 0; bit < sb->map[i].depth; bit++)
      if (word & (1u << bit))
        fn((i << sb->shift) + bit);
  }
}

void queue_walk(blk_mq_hw_ctx *hctx, blk_mq_tags *tags, busy_iter_fn fn, void *priv) {
  auto visit = [&](sbitmap *sb, unsigned int offset, bool reserved) {
    for_each_set_bit_of(sb, [&](unsigned int bitnr) {
      // A bit is set before its owner is recorded, and tags are shared
      // between queues: only this queue's requests are passed on.
      request *rq = tags->rqs[bitnr + offset];
      if (rq && rq->q == hctx->queue)
        fn(hctx, rq, priv, reserved);
    });
  };
  if (tags->nr_reserved_tags)
    visit(&tags->breserved_tags.sb, 0, true);
  visit(&tags->bitmap_tags.sb, tags->nr_reserved_tags, false);
}

void tagset_walk(blk_mq_tags *tags, busy_tag_iter_fn fn, void *priv) {
  auto visit = [&](sbitmap *sb, unsigned int offset, bool reserved) {
    for_each_set_bit_of(sb, [&](unsigned int bitnr) {
      request *rq = tags->rqs[bitnr + offset];
      if (rq)
        fn(rq, priv, reserved);
    });
  };
  if (tags->nr_reserved_tags)
    visit(&tags->breserved_tags.sb, 0, true);
  visit(&tags->bitmap_tags.sb, tags->nr_reserved_tags, false);
}

}  // namespace

void blk_mq_queue_tag_busy_iter(request_queue *q, busy_iter_fn fn, void *priv) {
  if (!percpu_ref_tryget(&q->q_usage_counter))
    return;
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (!blk_mq_hw_queue_mapped(hctx))
      continue;
    queue_walk(hctx, hctx->tags, fn, priv);
  }
  blk_queue_exit(q);
}

void blk_mq_tagset_busy_iter(blk_mq_tag_set *set, busy_tag_iter_fn fn, void *priv) {
  for (unsigned int i = 0; i < set->nr_hw_queues; i++)
    if (set->tags && set->tags[i] && set->tags[i]->rqs)
      tagset_walk(set->tags[i], fn, priv);
}

int blk_mq_reinit_tagset(blk_mq_tag_set *set, int (*reinit_request)(void *data, request *rq)) {
  if (WARN_ON_ONCE(!reinit_request))
    return 0;
  for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
    blk_mq_tags *tags = set->tags[i];
    if (!tags)
      continue;
    for (unsigned int j = 0; j < tags->nr_tags; j++) {
      if (!tags->static_rqs[j])
        continue;
      const int ret = reinit_request(set->driver_data, tags->static_rqs[j]);
      if (ret)
        return ret;
    }
  }
  return 0;
}

blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node, int alloc_policy) {
  if (total_tags > BLK_MQ_TAG_MAX) {
    printk(KERN_ERR "blk-mq: tag depth too large\n");
    return nullptr;
  }
  auto *tags = static_cast<blk_mq_tags *>(kzalloc(sizeof(blk_mq_tags), GFP_KERNEL));
  if (!tags)
    return nullptr;
  tags->nr_tags = total_tags;
  tags->nr_reserved_tags = reserved_tags;
  INIT_LIST_HEAD(&tags->page_list);

  const bool round_robin = alloc_policy == static_cast<int>(BLK_TAG_ALLOC_RR);
  if (sbitmap_queue_init_node(&tags->bitmap_tags, total_tags - reserved_tags, -1, round_robin, GFP_KERNEL, node))
    goto free_tags;
  if (sbitmap_queue_init_node(&tags->breserved_tags, reserved_tags, -1, round_robin, GFP_KERNEL, node))
    goto free_bitmap;
  return tags;

free_bitmap:
  sbitmap_queue_free(&tags->bitmap_tags);
free_tags:
  kfree(tags);
  return nullptr;
}

void blk_mq_free_tags(blk_mq_tags *tags) {
  sbitmap_queue_free(&tags->bitmap_tags);
  sbitmap_queue_free(&tags->breserved_tags);
  kfree(tags);
}

int blk_mq_tag_update_depth(blk_mq_hw_ctx *hctx, blk_mq_tags **tagsptr, unsigned int tdepth, bool can_grow) {
  blk_mq_tags *tags = *tagsptr;
  if (tdepth <= tags->nr_reserved_tags)
    return -EINVAL;

  if (tdepth > tags->nr_tags) {
    // A deeper map needs a new pool; the largest a scheduler may ask for.
    constexpr unsigned int max_depth = 16 * BLKDEV_MAX_RQ;
    if (!can_grow || tdepth > max_depth)
      return -EINVAL;
    blk_mq_tag_set *set = hctx->queue->tag_set;
    blk_mq_tags *new_tags = blk_mq_alloc_rq_map(set, hctx->queue_num, tdepth, tags->nr_reserved_tags);
    if (!new_tags)
      return -ENOMEM;
    if (blk_mq_alloc_rqs(set, new_tags, hctx->queue_num, tdepth)) {
      blk_mq_free_rq_map(new_tags);
      return -ENOMEM;
    }
    blk_mq_free_rqs(set, *tagsptr, hctx->queue_num);
    blk_mq_free_rq_map(*tagsptr);
    *tagsptr = new_tags;
  } else {
    // Shrinking, or growing back within the pool: only the bitmap changes.
    sbitmap_queue_resize(&tags->bitmap_tags, tdepth - tags->nr_reserved_tags);
  }
  return 0;
}

u32 blk_mq_unique_tag(request *rq) {
  auto *ctx = rq->mq_ctx;
  blk_mq_hw_ctx *hctx = blk_mq_map_queue(rq->q, ctx->cpu);
  return (hctx->queue_num << 16) | (static_cast<u32>(rq->tag) & 0xffffu);
}

int blk_mq_update_nr_requests(request_queue *q, unsigned int nr) {
  blk_mq_tag_set *set = q->tag_set;
  if (!set)
    return -EINVAL;
  int ret = 0;
  blk_mq_freeze_queue(q);
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (!hctx->tags)
      continue;
    // Without scheduler tags the driver's depth is the ceiling.
    if (!hctx->sched_tags)
      ret = blk_mq_tag_update_depth(hctx, &hctx->tags, min(nr, set->queue_depth), false);
    else
      ret = blk_mq_tag_update_depth(hctx, &hctx->sched_tags, nr, true);
    if (ret)
      break;
  }
  if (!ret)
    q->nr_requests = nr;
  blk_mq_unfreeze_queue(q);
  return ret;
}

namespace {

struct mq_inflight {
  hd_struct *part;
  unsigned int *inflight;
};

void check_inflight(blk_mq_hw_ctx *, request *rq, void *priv, bool) {
  auto *mi = static_cast<mq_inflight *>(priv);
  if (test_bit(REQ_ATOM_STARTED, &rq->atomic_flags) && !test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags)) {
    // The first counter is the partition's; the second the whole disk's,
    // counted only when a real partition was asked for.
    if (rq->part == mi->part)
      mi->inflight[0]++;
    if (mi->part->partno)
      mi->inflight[1]++;
  }
}

void check_inflight_rw(blk_mq_hw_ctx *, request *rq, void *priv, bool) {
  auto *mi = static_cast<mq_inflight *>(priv);
  if (rq->part == mi->part)
    mi->inflight[rq_data_dir(rq)]++;
}

}  // namespace

void blk_mq_in_flight(request_queue *q, hd_struct *part, unsigned int inflight[2]) {
  mq_inflight mi = {part, inflight};
  inflight[0] = inflight[1] = 0;
  blk_mq_queue_tag_busy_iter(q, check_inflight, &mi);
}

void blk_mq_in_flight_rw(request_queue *q, hd_struct *part, unsigned int inflight[2]) {
  mq_inflight mi = {part, inflight};
  inflight[0] = inflight[1] = 0;
  blk_mq_queue_tag_busy_iter(q, check_inflight_rw, &mi);
}

}  // namespace zavik
