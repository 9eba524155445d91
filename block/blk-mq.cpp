// The multi-queue request path: tag sets and their request pools, the
// software and hardware contexts of a queue, freezing and quiescing, turning
// bios into requests, plugging, direct issue, running hardware queues and
// the dispatch loop, then completion, requeueing, time-outs and polling.
#include <zavik/bug.h>
#include <zavik/cpuhotplug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/interrupt.h>
#include <zavik/jiffies.h>
#include <zavik/list_sort.h>
#include <zavik/mm_types.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/rculist.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/srcu.h>
#include <zavik/string.h>

#include "blk.h"

namespace zavik {

// ---- Freezing and quiescing -----------------------------------------------------

void blk_freeze_queue_start(request_queue *q) {
  // Freezes nest through mq_freeze_depth: only the step from 0 to 1 kills the usage counter, so a
  // second freezer just adds to the depth. Once killed, the counter can fall to zero, which is the
  // state the waiters below look for.
  if (atomic_inc_return(&q->mq_freeze_depth) == 1) {
    percpu_ref_kill(&q->q_usage_counter);
    // Work already waiting in the contexts holds references on the queue, so it is pushed along
    // here; left idle, it could keep the counter above zero.
    if (q->mq_ops)
      blk_mq_run_hw_queues(q, false);
  }
}

// Needs blk_freeze_queue_start first. While the counter is live its initial reference keeps it
// above zero, and this wait would not end.
void blk_mq_freeze_queue_wait(request_queue *q) {
  wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}

// The result is the number of jiffies left, at least 1 if the counter reached zero, and 0 if the
// time ran out with requests still holding references. A time-out does not undo the freeze: the
// caller still owes an unfreeze.
int blk_mq_freeze_queue_wait_timeout(request_queue *q, unsigned long timeout) {
  const long left = wait_event_timeout(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter),
                                       static_cast<long>(timeout));
  return static_cast<int>(left);
}

// On return the usage counter is zero, so no request holds the queue and its contexts, flags and
// maps may be changed. Each call must be matched by one blk_mq_unfreeze_queue.
void blk_freeze_queue(request_queue *q) {
  blk_freeze_queue_start(q);
  if (!q->mq_ops)
    blk_drain_queue(q);
  blk_mq_freeze_queue_wait(q);
}

void blk_mq_freeze_queue(request_queue *q) { blk_freeze_queue(q); }

// Only the last unfreeze revives the counter. With two freezers the depth goes 2, 1, 0: the first
// call leaves the queue frozen and the second reopens it. The counter is made live before the
// wake-up, so that woken tasks find a queue they can enter.
void blk_mq_unfreeze_queue(request_queue *q) {
  const int depth = atomic_dec_return(&q->mq_freeze_depth);
  WARN_ON_ONCE(depth < 0);
  if (!depth) {
    percpu_ref_reinit(&q->q_usage_counter);
    wake_up_all(&q->mq_freeze_wq);
  }
}

// Sets the flag without waiting, so a dispatch that passed its check earlier may still be running
// on return. Use blk_mq_quiesce_queue when that matters.
void blk_mq_quiesce_queue_nowait(request_queue *q) {
  irq_save_guard guard;
  queue_flag_set(QUEUE_FLAG_QUIESCED, q);
}

// Unlike a freeze, this does not wait for requests to finish; it waits for dispatch sections that
// may have missed the flag. The flag has to be set before the waiting starts, or a section
// beginning in between would be neither stopped nor waited for.
void blk_mq_quiesce_queue(request_queue *q) {
  blk_mq_quiesce_queue_nowait(q);
  bool rcu = false;
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) {
    // A blocking context dispatches under its own SRCU domain, so each needs its own wait. The
    // other contexts use plain RCU, and one grace period after the loop covers them together.
    if (hctx->flags & BLK_MQ_F_BLOCKING)
      synchronize_srcu(hctx->srcu);
    else
      rcu = true;
  }
  if (rcu)
    synchronize_sched();
}

// The flag is cleared before the queues are run, since requests put aside during the quiesce have
// nobody else to start them. The run is asynchronous, so the caller does not dispatch in its own
// context.
void blk_mq_unquiesce_queue(request_queue *q) {
  {
    irq_save_guard guard;
    queue_flag_clear(QUEUE_FLAG_QUIESCED, q);
  }
  blk_mq_run_hw_queues(q, true);
}

// Wakes tasks sleeping for a tag and those waiting on the freeze queue, so that they look at the
// queue's state again. It changes no state itself: the caller must have set whatever the sleepers
// are meant to notice.
void blk_mq_wake_waiters(request_queue *q) {
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (blk_mq_hw_queue_mapped(hctx))
      blk_mq_tag_wakeup_all(hctx->tags, true);
  }
  wake_up_all(&q->mq_freeze_wq);
}

// ---- Request pools ----------------------------------------------------------------

blk_mq_tags *blk_mq_alloc_rq_map(blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int nr_tags,
                                 unsigned int reserved_tags) {
  // Memory is placed near the processors served by this hardware queue; -1 means no processor maps
  // to it, and the set's own node is used.
  int node = blk_mq_hw_queue_to_node(set->mq_map, hctx_idx);
  if (node == -1)
    node = set->numa_node;
  blk_mq_tags *tags =
      blk_mq_init_tags(nr_tags, reserved_tags, node, static_cast<int>(BLK_MQ_FLAG_TO_ALLOC_POLICY(set->flags)));
  if (!tags)
    return nullptr;
  constexpr gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
  // The two arrays differ in role. static_rqs[tag] is the request built into this pool for that
  // tag, while rqs[tag] is the request now using the driver tag, which may come from a scheduler's
  // pool instead.
  tags->rqs = static_cast<request **>(kcalloc(nr_tags, sizeof(request *), gfp));
  tags->static_rqs = static_cast<request **>(kcalloc(nr_tags, sizeof(request *), gfp));
  // Either array may be the one that failed. Both can be passed to kfree, because freeing a null
  // pointer does nothing.
  if (!tags->rqs || !tags->static_rqs) {
    kfree(tags->rqs);
    kfree(tags->static_rqs);
    blk_mq_free_tags(tags);
    return nullptr;
  }
  return tags;
}

// Frees the arrays and the tags but not the requests themselves. blk_mq_free_rqs must run first,
// since it needs static_rqs and the page list kept in tags.
void blk_mq_free_rq_map(blk_mq_tags *tags) {
  kfree(tags->rqs);
  tags->rqs = nullptr;
  kfree(tags->static_rqs);
  tags->static_rqs = nullptr;
  blk_mq_free_tags(tags);
}

void blk_mq_free_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned int hctx_idx) {
  if (tags->rqs && set->ops->exit_request) {
    for (unsigned int i = 0; i < tags->nr_tags; i++) {
      // A null slot was never initialised, or its init_request failed, so exit_request is called
      // only for requests whose set-up succeeded. This lets blk_mq_alloc_rqs use this function to
      // clean up a half-built pool.
      if (!tags->static_rqs[i])
        continue;
      set->ops->exit_request(set, tags->static_rqs[i], hctx_idx);
      tags->static_rqs[i] = nullptr;
    }
  }
  while (!list_empty(&tags->page_list)) {
    page *p = list_first_entry(&tags->page_list, page, lru);
    list_del_init(&p->lru);
    // The order was stored in private_data when the block was allocated. Blocks of one pool can
    // differ in size, so it has to be read back for each of them.
    __free_pages(p, static_cast<unsigned int>(p->private_data));
  }
}

namespace {

inline size_t order_to_size(unsigned int order) { return size_t{PAGE_SIZE} << order; }

}  // namespace

int blk_mq_alloc_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned int hctx_idx, unsigned int depth) {
  constexpr unsigned int max_order = 4;
  // Each request is followed by cmd_size bytes for the driver, and the sum is rounded up to a
  // multiple of 32. A sum of 300 gives (300 + 31) & ~31 = 320, and a sum of 320 stays 320.
  const size_t rq_size = (sizeof(request) + set->cmd_size + 31) & ~size_t{31};
  size_t left = rq_size * depth;
  int node = blk_mq_hw_queue_to_node(set->mq_map, hctx_idx);
  if (node == -1)
    node = set->numa_node;

  for (unsigned int i = 0; i < depth;) {
    // Picks the smallest block that holds all that is left, up to order 4. With 4096-byte pages,
    // 64 requests of 320 bytes need 20480 bytes: order 4 drops to 3, as 32768 is enough, and stops
    // there because 16384 is not.
    unsigned int this_order = max_order;
    while (this_order && left < order_to_size(this_order - 1))
      this_order--;
    page *p;
    do {
      p = __alloc_pages_nodemask(GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO, this_order, node, nullptr);
      if (p)
        break;
      // When a large block is not to be had, the next smaller one is tried. Trying ends after
      // order 0, or once a block could not hold even one request; p is then null and the pool
      // fails.
      if (!this_order--)
        break;
      if (order_to_size(this_order) < rq_size)
        break;
    } while (true);
    if (!p)
      goto fail;

    // Recorded and linked before any request is carved out, so that a failing init_request below
    // still leaves the block where blk_mq_free_rqs finds it.
    p->private_data = this_order;
    list_add_tail(&p->lru, &tags->page_list);
    {
      char *addr = static_cast<char *>(page_address(p));
      // The block may be larger than what is left: carve only what is needed.
      const size_t entries = min(order_to_size(this_order) / rq_size, static_cast<size_t>(depth - i));
      // The whole block is taken off, not just the part used, and the subtraction stops at zero
      // because left is unsigned and would otherwise wrap when the last block is larger than the
      // need.
      left -= min(left, order_to_size(this_order));
      for (size_t j = 0; j < entries; j++) {
        auto *rq = reinterpret_cast<request *>(addr);
        tags->static_rqs[i] = rq;
        if (set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, static_cast<unsigned int>(node))) {
          // The slot is cleared so that the clean-up does not call exit_request for a request
          // whose init_request failed.
          tags->static_rqs[i] = nullptr;
          goto fail;
        }
        addr += rq_size;
        i++;
      }
    }
  }
  return 0;

fail:
  blk_mq_free_rqs(set, tags, hctx_idx);
  return -ENOMEM;
}

namespace {

// Returns true when the map and its requests both exist. On failure the slot is null again, which
// blk_mq_map_swqueue and blk_mq_free_map_and_requests rely on to tell an empty queue from a filled
// one.
bool __blk_mq_alloc_rq_map(blk_mq_tag_set *set, unsigned int hctx_idx) {
  set->tags[hctx_idx] = blk_mq_alloc_rq_map(set, hctx_idx, set->queue_depth, set->reserved_tags);
  if (!set->tags[hctx_idx])
    return false;
  if (!blk_mq_alloc_rqs(set, set->tags[hctx_idx], hctx_idx, set->queue_depth))
    return true;
  blk_mq_free_rq_map(set->tags[hctx_idx]);
  set->tags[hctx_idx] = nullptr;
  return false;
}

void blk_mq_free_map_and_requests(blk_mq_tag_set *set, unsigned int hctx_idx) {
  if (set->tags[hctx_idx]) {
    blk_mq_free_rqs(set, set->tags[hctx_idx], hctx_idx);
    blk_mq_free_rq_map(set->tags[hctx_idx]);
    set->tags[hctx_idx] = nullptr;
  }
}

int __blk_mq_alloc_rq_maps(blk_mq_tag_set *set) {
  for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
    if (!__blk_mq_alloc_rq_map(set, i)) {
      // The failing index cleaned up after itself, so only the lower ones are undone. If index 2
      // fails, i-- yields 1 and then 0.
      while (i--)
        blk_mq_free_map_and_requests(set, i);
      return -ENOMEM;
    }
  }
  return 0;
}

// Halves the depth until every hardware queue gets its map and pool.
int blk_mq_alloc_rq_maps(blk_mq_tag_set *set) {
  const unsigned int depth = set->queue_depth;
  int err;
  do {
    err = __blk_mq_alloc_rq_maps(set);
    if (!err)
      break;
    // A depth of 256 is tried next as 128, then 64, and so on. All maps were released by the
    // failed attempt, so every hardware queue ends up with the same depth. The search ends when
    // the depth no longer covers the reserved tags plus BLK_MQ_TAG_MIN.
    set->queue_depth >>= 1;
    if (set->queue_depth < set->reserved_tags + BLK_MQ_TAG_MIN) {
      err = -ENOMEM;
      break;
    }
  } while (set->queue_depth);
  if (!set->queue_depth || err) {
    printk(KERN_ERR "blk-mq: failed to allocate request map\n");
    return -ENOMEM;
  }
  if (depth != set->queue_depth)
    printk(KERN_INFO "blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
  return 0;
}

int blk_mq_update_queue_map(blk_mq_tag_set *set) {
  if (set->ops->map_queues) {
    // The map is cleared first, so a processor that the driver's map_queues leaves out is served
    // by queue 0 rather than by a value from an earlier map.
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      set->mq_map[cpu] = 0;
    return set->ops->map_queues(set);
  }
  return blk_mq_map_queues(set);
}

}  // namespace

// Checks the set, trims its limits, then builds the processor map before the tag maps, because the
// map decides on which memory node each pool is placed. The set's fields may be changed:
// queue_depth and nr_hw_queues can both come back smaller than the caller asked.
int blk_mq_alloc_tag_set(blk_mq_tag_set *set) {
  if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + BLK_MQ_TAG_MIN ||
      !set->ops || !set->ops->queue_rq)
    return -EINVAL;
  if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
    printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
    set->queue_depth = BLK_MQ_MAX_DEPTH;
  }
  if (set->nr_hw_queues > nr_cpu_ids)
    set->nr_hw_queues = nr_cpu_ids;

  // Sized by the number of processors and not by nr_hw_queues, so that blk_mq_update_nr_hw_queues
  // can raise the queue count later without moving the array.
  set->tags = static_cast<blk_mq_tags **>(kcalloc(nr_cpu_ids, sizeof(blk_mq_tags *), GFP_KERNEL));
  if (!set->tags)
    return -ENOMEM;
  set->mq_map = static_cast<unsigned int *>(kcalloc(nr_cpu_ids, sizeof(unsigned int), GFP_KERNEL));
  if (!set->mq_map)
    goto free_tags;
  {
    const int ret = blk_mq_update_queue_map(set);
    if (ret) {
      kfree(set->mq_map);
      set->mq_map = nullptr;
      kfree(set->tags);
      set->tags = nullptr;
      return ret;
    }
  }
  if (blk_mq_alloc_rq_maps(set)) {
    kfree(set->mq_map);
    set->mq_map = nullptr;
    goto free_tags;
  }
  mutex_init(&set->tag_list_lock);
  INIT_LIST_HEAD(&set->tag_list);
  return 0;

free_tags:
  kfree(set->tags);
  set->tags = nullptr;
  return -ENOMEM;
}

// Goes through all nr_cpu_ids slots, since the array has that size whatever nr_hw_queues is now.
// Empty slots are skipped, and a set whose tags are already null only has its map freed.
void blk_mq_free_tag_set(blk_mq_tag_set *set) {
  for (unsigned int i = 0; set->tags && i < nr_cpu_ids; i++)
    blk_mq_free_map_and_requests(set, i);
  kfree(set->mq_map);
  set->mq_map = nullptr;
  kfree(set->tags);
  set->tags = nullptr;
}

// ---- Contexts -------------------------------------------------------------------

namespace {

void blk_mq_run_work_fn(work_struct *work);

// Keeps shared_hctx_restart equal to the number of contexts that are both shared and marked for
// restart. It must run once for each change of state: a second call with the same value would
// count the marked contexts twice.
void queue_set_hctx_shared(request_queue *q, bool shared) {
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (shared) {
      if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        atomic_inc(&q->shared_hctx_restart);
      hctx->flags |= BLK_MQ_F_TAG_SHARED;
    } else {
      if (test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state))
        atomic_dec(&q->shared_hctx_restart);
      hctx->flags &= ~BLK_MQ_F_TAG_SHARED;
    }
  }
}

void blk_mq_update_tag_set_depth(blk_mq_tag_set *set, bool shared) {
  request_queue *q;
  list_for_each_entry(q, &set->tag_list, tag_set_list) {
    // Each queue is frozen while its flags change, so no request is in flight that was counted
    // under the old setting and would be released under the new one.
    blk_mq_freeze_queue(q);
    queue_set_hctx_shared(q, shared);
    blk_mq_unfreeze_queue(q);
  }
}

void blk_mq_del_queue_tag_set(request_queue *q) {
  blk_mq_tag_set *set = q->tag_set;
  mutex_lock(&set->tag_list_lock);
  list_del_rcu(&q->tag_set_list);
  if (list_is_singular(&set->tag_list)) {
    // Only one queue is left: it has the tags to itself again.
    set->flags &= ~BLK_MQ_F_TAG_SHARED;
    blk_mq_update_tag_set_depth(set, false);
  }
  mutex_unlock(&set->tag_list_lock);
  // A reader walking tag_set_list under RCU may still be standing on this entry and needs its next
  // pointer. Only after the grace period may the entry be made to point to itself.
  synchronize_rcu();
  INIT_LIST_HEAD(&q->tag_set_list);
}

// The second queue to join turns sharing on. The queue already listed is switched under a freeze
// by blk_mq_update_tag_set_depth; the new one is not on the list yet, so its contexts are marked
// directly below before it is added.
void blk_mq_add_queue_tag_set(blk_mq_tag_set *set, request_queue *q) {
  q->tag_set = set;
  mutex_lock(&set->tag_list_lock);
  if (!list_empty(&set->tag_list) && !(set->flags & BLK_MQ_F_TAG_SHARED)) {
    set->flags |= BLK_MQ_F_TAG_SHARED;
    blk_mq_update_tag_set_depth(set, true);
  }
  if (set->flags & BLK_MQ_F_TAG_SHARED)
    queue_set_hctx_shared(q, true);
  list_add_tail_rcu(&q->tag_set_list, &set->tag_list);
  mutex_unlock(&set->tag_list_lock);
}

// Takes down what blk_mq_init_hctx set up. The driver's exit_request and exit_hctx run first,
// while the flush request and the context they receive are still whole; fq is freed only after
// that.
void blk_mq_exit_hctx(request_queue *q, blk_mq_tag_set *set, blk_mq_hw_ctx *hctx, unsigned int hctx_idx) {
  if (blk_mq_hw_queue_mapped(hctx))
    blk_mq_tag_idle(hctx);
  if (set->ops->exit_request)
    set->ops->exit_request(set, hctx->fq->flush_rq, hctx_idx);
  if (set->ops->exit_hctx)
    set->ops->exit_hctx(hctx, hctx_idx);
  if (hctx->flags & BLK_MQ_F_BLOCKING) {
    cleanup_srcu_struct(hctx->srcu);
    kfree(hctx->srcu);
    hctx->srcu = nullptr;
  }
  __cpuhp_state_remove_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead, false);
  blk_free_flush_queue(hctx->fq);
  hctx->fq = nullptr;
  sbitmap_free(&hctx->ctx_map);
  (void)q;
}

void blk_mq_exit_hw_queues(request_queue *q, blk_mq_tag_set *set, unsigned int nr_queue) {
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (i == nr_queue)
      break;
    blk_mq_exit_hctx(q, set, hctx, i);
  }
}

// Returns 0 or -1. On failure the labels at the end undo the finished steps in reverse order, so a
// new step needs its undo placed at the matching label. The caller frees hctx itself.
int blk_mq_init_hctx(request_queue *q, blk_mq_tag_set *set, blk_mq_hw_ctx *hctx, unsigned int hctx_idx) {
  const int node = static_cast<int>(hctx->numa_node);
  INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
  spin_lock_init(&hctx->lock);
  INIT_LIST_HEAD(&hctx->dispatch);
  hctx->queue = q;
  // A new context starts as unshared even if the set is shared. The flag is turned on by
  // queue_set_hctx_shared, which also keeps the restart count in step with it.
  hctx->flags = set->flags & ~BLK_MQ_F_TAG_SHARED;
  if (__cpuhp_state_add_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead, false))
    return -1;
  hctx->tags = set->tags[hctx_idx];

  hctx->ctxs = static_cast<blk_mq_ctx **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
  if (!hctx->ctxs)
    goto leave_cpuhp;
  // The bitmap is made large enough for every processor; blk_mq_map_swqueue later shrinks it to
  // the number of software contexts really mapped here.
  if (sbitmap_init_node(&hctx->ctx_map, nr_cpu_ids, 3, GFP_KERNEL, node))
    goto free_ctxs;
  hctx->nr_ctx = 0;

  if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, hctx_idx))
    goto free_bitmap;
  hctx->fq = blk_alloc_flush_queue(q, node, set->cmd_size);
  if (!hctx->fq)
    goto exit_hctx;
  if (set->ops->init_request && set->ops->init_request(set, hctx->fq->flush_rq, hctx_idx, static_cast<unsigned int>(node)))
    goto free_fq;
  if (hctx->flags & BLK_MQ_F_BLOCKING) {
    hctx->srcu = static_cast<srcu_struct *>(kzalloc(sizeof(srcu_struct), GFP_KERNEL));
    if (!hctx->srcu || init_srcu_struct(hctx->srcu)) {
      kfree(hctx->srcu);
      hctx->srcu = nullptr;
      // This step comes after init_request on the flush request and no label undoes that call, so
      // exit_request is called here before jumping.
      if (set->ops->exit_request)
        set->ops->exit_request(set, hctx->fq->flush_rq, hctx_idx);
      goto free_fq;
    }
  }
  return 0;

free_fq:
  blk_free_flush_queue(hctx->fq);
  hctx->fq = nullptr;
exit_hctx:
  if (set->ops->exit_hctx)
    set->ops->exit_hctx(hctx, hctx_idx);
free_bitmap:
  sbitmap_free(&hctx->ctx_map);
free_ctxs:
  kfree(hctx->ctxs);
  hctx->ctxs = nullptr;
leave_cpuhp:
  __cpuhp_state_remove_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead, false);
  return -1;
}

// Brings the contexts of q in line with set->nr_hw_queues, keeping those that exist. Going from 4
// to 2, the first loop changes nothing and ends with i at 2, and the second releases 2 and 3. If
// building context 3 of 4 fails, i stops at 3 and the queue goes on with three.
void blk_mq_realloc_hw_ctxs(blk_mq_tag_set *set, request_queue *q) {
  blk_mq_hw_ctx **hctxs = q->queue_hw_ctx;
  blk_mq_sysfs_unregister(q);
  mutex_lock(&q->sysfs_lock);
  unsigned int i;
  for (i = 0; i < set->nr_hw_queues; i++) {
    if (hctxs[i])
      continue;
    int node = blk_mq_hw_queue_to_node(q->mq_map, i);
    auto *hctx = static_cast<blk_mq_hw_ctx *>(kzalloc(sizeof(blk_mq_hw_ctx), GFP_KERNEL));
    if (!hctx)
      break;
    atomic_set(&hctx->nr_active, 0);
    if (node == -1)
      node = set->numa_node;
    hctx->numa_node = static_cast<unsigned int>(node);
    hctx->queue_num = i;
    if (blk_mq_init_hctx(q, set, hctx, i)) {
      kfree(hctx);
      break;
    }
    blk_mq_hctx_kobj_init(hctx);
    hctxs[i] = hctx;
  }
  for (unsigned int j = i; j < q->nr_hw_queues; j++) {
    blk_mq_hw_ctx *hctx = hctxs[j];
    if (hctx) {
      if (hctx->tags)
        blk_mq_free_map_and_requests(set, j);
      blk_mq_exit_hctx(q, set, hctx, j);
      // The context is a reference-counted object, so it is not freed directly: dropping this
      // reference leaves the memory in place for as long as somebody else holds one.
      kobject_put(&hctx->kobj);
      hctxs[j] = nullptr;
    }
  }
  // May be less than the set asked for, and 0 if not even the first context could be made.
  // blk_mq_init_allocated_queue takes 0 as failure.
  q->nr_hw_queues = i;
  mutex_unlock(&q->sysfs_lock);
  blk_mq_sysfs_register(q);
}

void blk_mq_init_cpu_queues(request_queue *q, unsigned int nr_hw_queues) {
  for (unsigned int i = 0; i < nr_cpu_ids; i++) {
    blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, i);
    ctx->cpu = i;
    spin_lock_init(&ctx->lock);
    INIT_LIST_HEAD(&ctx->rq_list);
    ctx->queue = q;
    blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, i);
    if (nr_hw_queues > 1 && static_cast<int>(hctx->numa_node) == -1)
      hctx->numa_node = 0;
  }
}

// Rebuilds the links between software and hardware contexts from mq_map. With four processors and
// the map 0, 1, 0, 1, context 0 gets processor 0 at index 0 and processor 2 at index 1. No request
// may be queued meanwhile, because index_hw names a bit in ctx_map and its meaning changes here.
void blk_mq_map_swqueue(request_queue *q) {
  blk_mq_tag_set *set = q->tag_set;
  unsigned int i;
  blk_mq_hw_ctx *hctx;

  mutex_lock(&q->sysfs_lock);
  queue_for_each_hw_ctx(q, hctx, i) {
    hctx->cpumask_ = cpumask{};
    hctx->nr_ctx = 0;
  }
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    unsigned int hctx_idx = q->mq_map[cpu];
    if (!set->tags[hctx_idx] && !__blk_mq_alloc_rq_map(set, hctx_idx))
      q->mq_map[cpu] = 0;  // no tags for its queue: queue 0 serves it
    blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);
    // Looked up after the possible change to mq_map above, so a processor moved to queue 0 is also
    // entered in the lists of queue 0.
    hctx = blk_mq_map_queue(q, cpu);
    cpumask_set_cpu(cpu, &hctx->cpumask_);
    ctx->index_hw = hctx->nr_ctx;
    hctx->ctxs[hctx->nr_ctx++] = ctx;
  }
  mutex_unlock(&q->sysfs_lock);

  queue_for_each_hw_ctx(q, hctx, i) {
    // A context that no processor maps to gives back its pool and gets null tags. A later call of
    // this function allocates the pool again if the map comes to use the context.
    if (!hctx->nr_ctx) {
      // Queue 0 keeps its tags as the fallback of every processor.
      if (i && set->tags[i])
        blk_mq_free_map_and_requests(set, i);
      hctx->tags = nullptr;
      continue;
    }
    hctx->tags = set->tags[i];
    WARN_ON(!hctx->tags);
    sbitmap_resize(&hctx->ctx_map, hctx->nr_ctx);
    hctx->next_cpu = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      if (cpumask_test_cpu(cpu, &hctx->cpumask_)) {
        hctx->next_cpu = static_cast<int>(cpu);
        break;
      }
    hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
  }
}

void blk_mq_requeue_work(work_struct *work);

}  // namespace

request_queue *blk_mq_init_allocated_queue(blk_mq_tag_set *set, request_queue *q) {
  q->mq_ops = set->ops;
  q->poll_cb = blk_stat_alloc_callback(blk_mq_poll_stats_fn, blk_mq_poll_stats_bkt, BLK_MQ_POLL_STATS_BKTS, q);
  if (!q->poll_cb)
    goto err_exit;
  q->queue_ctx = alloc_percpu_gfp<blk_mq_ctx>(GFP_KERNEL);
  if (!q->queue_ctx)
    goto err_exit;
  blk_mq_sysfs_init(q);
  // Has a slot for every processor, the upper limit of nr_hw_queues, so that contexts can be added
  // later without replacing the array.
  q->queue_hw_ctx = static_cast<blk_mq_hw_ctx **>(kcalloc(nr_cpu_ids, sizeof(blk_mq_hw_ctx *), GFP_KERNEL));
  if (!q->queue_hw_ctx)
    goto err_percpu;
  // The map belongs to the set and is shared by all its queues; blk_mq_release therefore only
  // clears the pointer. It must be in place before the contexts are built, which look up their
  // memory node in it.
  q->mq_map = set->mq_map;
  blk_mq_realloc_hw_ctxs(set, q);
  if (!q->nr_hw_queues)
    goto err_hctxs;

  INIT_WORK(&q->timeout_work, blk_mq_timeout_work);
  blk_queue_rq_timeout(q, set->timeout ? set->timeout : 30 * HZ);

  q->nr_queues = nr_cpu_ids;
  q->queue_flags |= (1ul << QUEUE_FLAG_IO_STAT) | (1ul << QUEUE_FLAG_STACKABLE) | (1ul << QUEUE_FLAG_SAME_COMP) |
                    (1ul << QUEUE_FLAG_POLL);
  if (!(set->flags & BLK_MQ_F_SG_MERGE))
    q->queue_flags |= 1ul << QUEUE_FLAG_NO_SG_MERGE;
  q->sg_reserved_size = 0x7fffffff;  // the largest int

  INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
  INIT_LIST_HEAD(&q->requeue_list);
  spin_lock_init(&q->requeue_lock);

  blk_queue_make_request(q, blk_mq_make_request);
  q->nr_requests = set->queue_depth;
  q->poll_nsec = -1;
  if (set->ops->complete)
    blk_queue_softirq_done(q, set->ops->complete);

  blk_mq_init_cpu_queues(q, set->nr_hw_queues);
  INIT_LIST_HEAD(&q->tag_set_list);
  // Sets q->tag_set, which blk_mq_map_swqueue reads, so the two calls cannot be swapped.
  blk_mq_add_queue_tag_set(set, q);
  blk_mq_map_swqueue(q);

  if (!(set->flags & BLK_MQ_F_NO_SCHED)) {
    const int ret = blk_mq_sched_init(q);
    // By now the queue is built and listed in the set, so nothing is undone here. The caller has
    // to clean up the queue, as blk_mq_init_queue does.
    if (ret)
      return static_cast<request_queue *>(ERR_PTR(ret));
  }
  return q;

err_hctxs:
  kfree(q->queue_hw_ctx);
  q->queue_hw_ctx = nullptr;
err_percpu:
  free_percpu(q->queue_ctx);
  q->queue_ctx = nullptr;
err_exit:
  // With mq_ops null, code that tests it, such as blk_freeze_queue, does not take the multi-queue
  // path on a queue without contexts.
  q->mq_ops = nullptr;
  return static_cast<request_queue *>(ERR_PTR(-ENOMEM));
}

request_queue *blk_mq_init_queue(blk_mq_tag_set *set) {
  request_queue *uninit_q = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);
  if (!uninit_q)
    return static_cast<request_queue *>(ERR_PTR(-ENOMEM));
  request_queue *q = blk_mq_init_allocated_queue(set, uninit_q);
  if (IS_ERR(q))
    blk_cleanup_queue(uninit_q);
  return q;
}

// Leaves the tag set before the contexts go away, so that a change of sharing in the set no longer
// walks over contexts being taken down. The memory of the contexts stays until blk_mq_release
// drops their references.
void blk_mq_free_queue(request_queue *q) {
  blk_mq_tag_set *set = q->tag_set;
  blk_mq_del_queue_tag_set(q);
  blk_mq_exit_hw_queues(q, set, set->nr_hw_queues);
}

void blk_mq_release(request_queue *q) {
  if (q->queue_hw_ctx) {
    for (unsigned int i = 0; i < nr_cpu_ids; i++) {
      blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
      if (hctx)
        kobject_put(&hctx->kobj);
    }
  }
  q->mq_map = nullptr;
  kfree(q->queue_hw_ctx);
  q->queue_hw_ctx = nullptr;
  if (q->queue_ctx)
    blk_mq_sysfs_deinit(q);
  free_percpu(q->queue_ctx);
  q->queue_ctx = nullptr;
}

// Requests above the processor count are trimmed; a count below 1 or equal to the present one
// changes nothing. tag_list_lock is held throughout, so no queue can join or leave the set
// halfway.
void blk_mq_update_nr_hw_queues(blk_mq_tag_set *set, int nr_hw_queues) {
  mutex_lock(&set->tag_list_lock);
  if (nr_hw_queues > static_cast<int>(nr_cpu_ids))
    nr_hw_queues = static_cast<int>(nr_cpu_ids);
  if (nr_hw_queues < 1 || static_cast<unsigned int>(nr_hw_queues) == set->nr_hw_queues) {
    mutex_unlock(&set->tag_list_lock);
    return;
  }
  request_queue *q;
  // All queues are frozen before anything changes, because they share one map and one tags array:
  // a single queue still running would follow the new map into contexts it has not built yet.
  list_for_each_entry(q, &set->tag_list, tag_set_list) blk_mq_freeze_queue(q);
  synchronize_rcu();
  set->nr_hw_queues = static_cast<unsigned int>(nr_hw_queues);
  blk_mq_update_queue_map(set);
  list_for_each_entry(q, &set->tag_list, tag_set_list) {
    blk_mq_realloc_hw_ctxs(set, q);
    WARN_ON_ONCE(!atomic_read(&q->mq_freeze_depth));
    blk_mq_sysfs_unregister(q);
    blk_mq_map_swqueue(q);
    blk_mq_sysfs_register(q);
  }
  list_for_each_entry(q, &set->tag_list, tag_set_list) blk_mq_unfreeze_queue(q);
  mutex_unlock(&set->tag_list_lock);
}

// ---- Requests -------------------------------------------------------------------

namespace {

// Prepares a request for a new use. With a scheduler the tag goes to internal_tag and the driver
// tag stays -1 until dispatch. Without one the tag is the driver tag at once, so it is also
// counted and entered in rqs for lookups by tag.
void blk_mq_rq_ctx_init(blk_mq_alloc_data *data, unsigned int tag, unsigned int op, request *rq) {
  blk_mq_tags *tags = (data->flags & BLK_MQ_REQ_INTERNAL) ? data->hctx->sched_tags : data->hctx->tags;
  rq->rq_flags = 0;
  if (data->flags & BLK_MQ_REQ_INTERNAL) {
    rq->tag = -1;
    rq->internal_tag = static_cast<int>(tag);
  } else {
    if (blk_mq_tag_busy(data->hctx)) {
      // The flag remembers that this request was counted in nr_active. The count is lowered only
      // for requests that carry it, so it stays balanced even if sharing is switched in between.
      rq->rq_flags = RQF_MQ_INFLIGHT;
      atomic_inc(&data->hctx->nr_active);
    }
    rq->tag = static_cast<int>(tag);
    rq->internal_tag = -1;
    data->hctx->tags->rqs[rq->tag] = rq;
  }
  (void)tags;

  INIT_LIST_HEAD(&rq->queuelist);
  rq->q = data->q;
  rq->mq_ctx = data->ctx;
  rq->cmd_flags = op;
  if (blk_queue_io_stat(data->q))
    rq->rq_flags |= RQF_IO_STAT;
  // The time-out scan may still look at atomic_flags: they are left alone.
  rq->cpu = -1;
  INIT_HLIST_NODE(&rq->hash);
  RB_CLEAR_NODE(&rq->rb_node);
  rq->rq_disk = nullptr;
  rq->part = nullptr;
  rq->start_time = jiffies;
  rq->nr_phys_segments = 0;
  rq->special = nullptr;
  rq->extra_len = 0;
  INIT_LIST_HEAD(&rq->timeout_list);
  rq->timeout = 0;
  rq->end_io = nullptr;
  rq->end_io_data = nullptr;
  rq->next_rq = nullptr;
  rq->__data_len = 0;
  rq->__sector = ~u64{0};
  rq->bio = rq->biotail = nullptr;
  rq->ioprio = 0;
  rq->write_hint = 0;
  rq->elv.icq = nullptr;
  data->ctx->rq_dispatched[op_is_sync(op) ? 1 : 0]++;
}

}  // namespace

request *blk_mq_get_request(request_queue *q, bio *b, unsigned int op, blk_mq_alloc_data *data) {
  bool put_ctx_on_error = false;
  // This reference belongs to the request and is dropped in blk_mq_free_request, or below if no
  // tag is found. Taking it unconditionally requires that the caller already holds the queue, as
  // blk_mq_alloc_request does through blk_queue_enter.
  percpu_ref_get(&q->q_usage_counter);
  data->q = q;
  if (likely(!data->ctx)) {
    data->ctx = blk_mq_get_ctx(q);
    put_ctx_on_error = true;
  }
  if (likely(!data->hctx))
    data->hctx = blk_mq_map_queue(q, data->ctx->cpu);
  if (op & REQ_NOWAIT)
    data->flags |= BLK_MQ_REQ_NOWAIT;

  const unsigned int tag = blk_mq_get_tag(data);
  if (tag == BLK_MQ_TAG_FAIL) {
    // A context picked here is withdrawn on failure, so data does not keep a choice the caller
    // never made.
    if (put_ctx_on_error)
      data->ctx = nullptr;
    blk_queue_exit(q);
    return nullptr;
  }
  blk_mq_tags *tags = (data->flags & BLK_MQ_REQ_INTERNAL) ? data->hctx->sched_tags : data->hctx->tags;
  request *rq = tags->static_rqs[tag];
  blk_mq_rq_ctx_init(data, tag, op, rq);
  (void)b;
  data->hctx->queued++;
  return rq;
}

request *blk_mq_alloc_request(request_queue *q, unsigned int op, unsigned int flags) {
  blk_mq_alloc_data alloc_data = {.q = nullptr, .flags = flags, .shallow_depth = 0, .ctx = nullptr, .hctx = nullptr};
  const int ret = blk_queue_enter(q, flags & BLK_MQ_REQ_NOWAIT);
  if (ret)
    return static_cast<request *>(ERR_PTR(ret));
  request *rq = blk_mq_get_request(q, nullptr, op, &alloc_data);
  // Drops only the reference from blk_queue_enter. The request has its own from
  // blk_mq_get_request, so the queue stays in use until the request is freed.
  blk_queue_exit(q);
  if (!rq)
    return static_cast<request *>(ERR_PTR(-EWOULDBLOCK));
  return rq;
}

// Errors tell the caller what went wrong: -EINVAL for a call that may sleep, -EIO for an index out
// of range, -EXDEV for a queue no processor maps to, and -EWOULDBLOCK when no tag is free.
request *blk_mq_alloc_request_hctx(request_queue *q, unsigned int op, unsigned int flags, unsigned int hctx_idx) {
  blk_mq_alloc_data alloc_data = {.q = nullptr, .flags = flags, .shallow_depth = 0, .ctx = nullptr, .hctx = nullptr};
  // Only a caller that cannot sleep may pick the hardware queue.
  if (WARN_ON_ONCE(!(flags & BLK_MQ_REQ_NOWAIT)))
    return static_cast<request *>(ERR_PTR(-EINVAL));
  if (hctx_idx >= q->nr_hw_queues)
    return static_cast<request *>(ERR_PTR(-EIO));
  const int ret = blk_queue_enter(q, true);
  if (ret)
    return static_cast<request *>(ERR_PTR(ret));
  alloc_data.hctx = q->queue_hw_ctx[hctx_idx];
  if (!blk_mq_hw_queue_mapped(alloc_data.hctx)) {
    blk_queue_exit(q);
    return static_cast<request *>(ERR_PTR(-EXDEV));
  }
  // The request needs a software context that belongs to the chosen hardware queue, so the lowest
  // processor in its mask is taken, whatever processor the caller runs on.
  unsigned int cpu = 0;
  for (unsigned int c = 0; c < nr_cpu_ids; c++)
    if (cpumask_test_cpu(c, &alloc_data.hctx->cpumask_)) {
      cpu = c;
      break;
    }
  alloc_data.ctx = __blk_mq_get_ctx(q, cpu);
  request *rq = blk_mq_get_request(q, nullptr, op, &alloc_data);
  blk_queue_exit(q);
  if (!rq)
    return static_cast<request *>(ERR_PTR(-EWOULDBLOCK));
  return rq;
}

namespace {

void __blk_mq_put_driver_tag(blk_mq_hw_ctx *hctx, request *rq) {
  blk_mq_put_tag(hctx, hctx->tags, rq->mq_ctx, static_cast<unsigned int>(rq->tag));
  rq->tag = -1;
  if (rq->rq_flags & RQF_MQ_INFLIGHT) {
    rq->rq_flags &= ~RQF_MQ_INFLIGHT;
    atomic_dec(&hctx->nr_active);
  }
}

void blk_mq_put_driver_tag_hctx(blk_mq_hw_ctx *hctx, request *rq) {
  // Only a request with both tags can give the driver tag back early. Without a scheduler the
  // driver tag is what owns the request's memory, and releasing it would let the request be handed
  // out again while still in use.
  if (rq->tag == -1 || rq->internal_tag == -1)
    return;
  __blk_mq_put_driver_tag(hctx, rq);
}

void blk_mq_put_driver_tag(request *rq) {
  if (rq->tag == -1 || rq->internal_tag == -1)
    return;
  __blk_mq_put_driver_tag(blk_mq_map_queue(rq->q, rq->mq_ctx->cpu), rq);
}

}  // namespace

// Everything needed later is read into locals or used before the last tag is put back. From then
// on the same request may be given to someone else, so rq must not be touched.
void blk_mq_free_request(request *rq) {
  request_queue *q = rq->q;
  blk_mq_ctx *ctx = rq->mq_ctx;
  blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, ctx->cpu);
  const int sched_tag = rq->internal_tag;

  if (rq->rq_flags & RQF_ELVPRIV) {
    if (rq->elv.icq) {
      put_io_context(io_context_of_icq(rq->elv.icq));
      rq->elv.icq = nullptr;
    }
  }
  ctx->rq_completed[rq_is_sync(rq) ? 1 : 0]++;
  if (rq->rq_flags & RQF_MQ_INFLIGHT)
    atomic_dec(&hctx->nr_active);
  rq->rq_flags &= ~RQF_MQ_INFLIGHT;

  // Set-up of a new request leaves atomic_flags alone, so these bits have to be cleared here,
  // before the tag is released. REQ_ATOM_COMPLETE is not cleared here; blk_mq_start_request does
  // that.
  clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
  clear_bit(REQ_ATOM_POLL_SLEPT, &rq->atomic_flags);
  if (rq->tag != -1)
    blk_mq_put_tag(hctx, hctx->tags, ctx, static_cast<unsigned int>(rq->tag));
  if (sched_tag != -1)
    blk_mq_put_tag(hctx, hctx->sched_tags, ctx, static_cast<unsigned int>(sched_tag));
  blk_mq_sched_restart(hctx);
  // Drops the reference taken in blk_mq_get_request. It comes last, since a waiting freeze may go
  // on as soon as it is gone and change the contexts used above.
  blk_queue_exit(q);
}

void __blk_mq_end_request(request *rq, blk_status_t error) {
  blk_account_io_done(rq);
  // With an end_io handler the request passes to that handler, which then has to free it.
  // Otherwise it is freed here, together with a paired next_rq.
  if (rq->end_io) {
    rq->end_io(rq, error);
  } else {
    if (unlikely(rq->next_rq))
      blk_mq_free_request(rq->next_rq);
    blk_mq_free_request(rq);
  }
}

void blk_mq_end_request(request *rq, blk_status_t error) {
  // blk_update_request returns true while bytes remain. All bytes of the request are passed in, so
  // a true result means its accounting is broken.
  if (blk_update_request(rq, error, blk_rq_bytes(rq)))
    BUG();
  __blk_mq_end_request(rq, error);
}

void __blk_mq_complete_request(request *rq) {
  request_queue *q = rq->q;
  if (rq->rq_flags & RQF_STATS) {
    // Starts a 100 ms statistics window only if none is running, so that completions during the
    // window add to it rather than restart it.
    if (queue_flag_test(QUEUE_FLAG_POLL_STATS, q) && !blk_stat_is_active(q->poll_cb))
      blk_stat_activate_msecs(q->poll_cb, 100);
    blk_stat_add(rq);
  }
  // One processor: the completion runs here, in the completing context.
  if (q->softirq_done_fn)
    q->softirq_done_fn(rq);
}

void blk_mq_complete_request(request *rq) {
  // A time-out that claimed the request first owns its completion.
  if (!blk_mark_rq_complete(rq))
    __blk_mq_complete_request(rq);
}

bool blk_mq_request_started(request *rq) { return test_bit(REQ_ATOM_STARTED, &rq->atomic_flags); }

void blk_mq_start_request(request *rq) {
  request_queue *q = rq->q;
  if (queue_flag_test(QUEUE_FLAG_STATS, q)) {
    blk_stat_set_issue(&rq->issue_stat, blk_rq_sectors(rq));
    rq->rq_flags |= RQF_STATS;
  }
  // The deadline is set before REQ_ATOM_STARTED. The time-out scan skips requests without that
  // bit, so it does not judge a request by a deadline left from its previous use.
  blk_add_timer(rq);
  if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags))
    set_bit(REQ_ATOM_STARTED, &rq->atomic_flags);
  // A request requeued after a time-out race must be completable again.
  if (test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
    clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
  // Adds a segment for the drain buffer. __blk_mq_requeue_request takes it away again under the
  // same test; otherwise every restart would add one more.
  if (q->dma_drain_size && blk_rq_bytes(rq))
    rq->nr_phys_segments++;
}

request *blk_mq_tag_to_rq(blk_mq_tags *tags, unsigned int tag) {
  // Tags run from 0 to nr_tags - 1; a higher one gives null. The result is also null for a tag
  // that has not been given to a request yet.
  if (tag < tags->nr_tags)
    return tags->rqs[tag];
  return nullptr;
}

// ---- Requeueing -------------------------------------------------------------------

void __blk_mq_requeue_request(request *rq) {
  request_queue *q = rq->q;
  // The segment is taken back only if the request had been started, so calling this for a request
  // the driver refused before starting it does not lower the count too far.
  if (test_and_clear_bit(REQ_ATOM_STARTED, &rq->atomic_flags)) {
    if (q->dma_drain_size && blk_rq_bytes(rq))
      rq->nr_phys_segments--;
  }
  // A requeued request gets its time-out armed afresh when it starts again.
  list_del_init(&rq->timeout_list);
}

void blk_mq_requeue_request(request *rq, bool kick_requeue_list) {
  __blk_mq_requeue_request(rq);
  BUG_ON(!list_empty(&rq->queuelist));
  blk_mq_add_to_requeue_list(rq, true, kick_requeue_list);
}

void blk_mq_add_to_requeue_list(request *rq, bool at_head, bool kick_requeue_list) {
  request_queue *q = rq->q;
  // The flag marks entries added at the head of this list and is cleared by blk_mq_requeue_work,
  // so a request arriving with it set would be mistaken for one.
  BUG_ON(rq->rq_flags & RQF_SOFTBARRIER);
  {
    irq_save_guard guard;
    if (at_head) {
      rq->rq_flags |= RQF_SOFTBARRIER;
      // Each new entry goes in front: requeueing A and then B leaves the list as B, A.
      list_add(&rq->queuelist, &q->requeue_list);
    } else {
      list_add_tail(&rq->queuelist, &q->requeue_list);
    }
  }
  if (kick_requeue_list)
    blk_mq_kick_requeue_list(q);
}

void blk_mq_kick_requeue_list(request_queue *q) { kblockd_mod_delayed_work_on(0, &q->requeue_work, 0); }

void blk_mq_delay_kick_requeue_list(request_queue *q, unsigned long msecs) {
  kblockd_mod_delayed_work_on(0, &q->requeue_work, msecs_to_jiffies(static_cast<unsigned int>(msecs)));
}

namespace {

void blk_mq_requeue_work(work_struct *work) {
  request_queue *q = container_of(work, request_queue, requeue_work.work);
  // The whole list is moved to a private one in a single step. Requests requeued while this work
  // runs collect on the queue's list and are left for the next run.
  LIST_HEAD(rq_list);
  {
    irq_save_guard guard;
    list_splice_init(&q->requeue_list, &rq_list);
  }
  request *rq, *next;
  // Two passes: first the requests marked as put at the head, then the rest in list order. The
  // mark is removed on the way, since blk_mq_add_to_requeue_list does not accept a request that
  // still has it.
  list_for_each_entry_safe(rq, next, &rq_list, queuelist) {
    if (!(rq->rq_flags & RQF_SOFTBARRIER))
      continue;
    rq->rq_flags &= ~RQF_SOFTBARRIER;
    list_del_init(&rq->queuelist);
    blk_mq_sched_insert_request(rq, true, false, false, true);
  }
  while (!list_empty(&rq_list)) {
    rq = list_entry_rq(rq_list.next);
    list_del_init(&rq->queuelist);
    blk_mq_sched_insert_request(rq, false, false, false, true);
  }
  blk_mq_run_hw_queues(q, false);
}

}  // namespace

// ---- Time-outs ----------------------------------------------------------------------

void blk_mq_rq_timed_out(request *req, bool reserved) {
  // The caller has already claimed the request through blk_mark_rq_complete, so a normal
  // completion cannot finish it at the same time.
  const blk_mq_ops *ops = req->q->mq_ops;
  int ret = BLK_EH_RESET_TIMER;
  if (!test_bit(REQ_ATOM_STARTED, &req->atomic_flags))
    return;
  if (ops->timeout)
    ret = ops->timeout(req, reserved);
  switch (ret) {
    case BLK_EH_HANDLED:
      // Calls the inner function directly. blk_mq_complete_request would find the claim already
      // taken and do nothing.
      __blk_mq_complete_request(req);
      break;
    case BLK_EH_RESET_TIMER:
      list_del_init(&req->timeout_list);
      blk_add_timer(req);
      // Gives up the claim only once the new deadline is set. If the claim were dropped first, a
      // scan could still see the old deadline and time the request out again.
      blk_clear_rq_complete(req);
      break;
    case BLK_EH_NOT_HANDLED:
      break;
    default:
      printk(KERN_ERR "block: bad eh return: %d\n", ret);
      break;
  }
}

namespace {

// Carries the earliest deadline found through the tag walk. next_set is needed because 0 is a
// valid jiffies value and cannot stand for "none".
struct blk_mq_timeout_data {
  unsigned long next;
  unsigned int next_set;
};

void blk_mq_check_expired(blk_mq_hw_ctx *, request *rq, void *priv, bool reserved) {
  auto *data = static_cast<blk_mq_timeout_data *>(priv);
  if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_flags))
    return;
  if (time_after_eq(jiffies, rq->deadline)) {
    // An expired request is handled only if this scan wins the claim; one that is just completing
    // is left to its completion.
    if (!blk_mark_rq_complete(rq))
      blk_mq_rq_timed_out(rq, reserved);
  } else if (!data->next_set || time_after(data->next, rq->deadline)) {
    // Keeps the nearest deadline. If requests due at 500 and then 300 are visited, next becomes
    // 500 and then 300. time_after also orders the values correctly when jiffies wraps round.
    data->next = rq->deadline;
    data->next_set = 1;
  }
}

}  // namespace

void blk_mq_timeout_work(work_struct *work) {
  request_queue *q = container_of(work, request_queue, timeout_work);
  blk_mq_timeout_data data = {0, 0};
  // A queue whose users have all gone (frozen or dying) is left alone.
  if (!percpu_ref_tryget(&q->q_usage_counter))
    return;
  // The tryget above fails only at zero, so while a freeze is still waiting for requests this scan
  // goes on. A stuck request can therefore time out and let the freeze finish.
  blk_mq_queue_tag_busy_iter(q, blk_mq_check_expired, &data);
  if (data.next_set) {
    data.next = blk_rq_timeout(round_jiffies_up(data.next));
    // Armed again only if a started request is still pending. With none left the timer rests, and
    // blk_add_timer sets it when the next request starts.
    mod_timer(&q->timeout, data.next);
  } else {
    unsigned int i;
    blk_mq_hw_ctx *hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
      if (blk_mq_hw_queue_mapped(hctx))
        blk_mq_tag_idle(hctx);
    }
  }
  blk_queue_exit(q);
}

// ---- Insertion and running ------------------------------------------------------------

namespace {

void blk_mq_hctx_mark_pending(blk_mq_hw_ctx *hctx, blk_mq_ctx *ctx) {
  if (!sbitmap_test_bit(&hctx->ctx_map, ctx->index_hw))
    sbitmap_set_bit(&hctx->ctx_map, ctx->index_hw);
}

// Picks the processor for the delayed work and moves on after BLK_MQ_CPU_WORK_BATCH uses. With
// four processors online, a mask of 1 and 3 and next_cpu at 1, it tries 2, then takes 3. The last
// step comes back to the starting processor, so if no other fits the choice is unchanged.
int blk_mq_hctx_next_cpu(blk_mq_hw_ctx *hctx) {
  if (hctx->queue->nr_hw_queues == 1)
    return WORK_CPU_UNBOUND;
  if (--hctx->next_cpu_batch <= 0) {
    int next = hctx->next_cpu;
    for (unsigned int step = 1; step <= nr_cpu_ids; step++) {
      const unsigned int cpu = (static_cast<unsigned int>(next) + step) % nr_cpu_ids;
      if (cpumask_test_cpu(cpu, &hctx->cpumask_) && cpu_online(cpu)) {
        next = static_cast<int>(cpu);
        break;
      }
    }
    hctx->next_cpu = next;
    hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
  }
  return hctx->next_cpu;
}

void __blk_mq_delay_run_hw_queue(blk_mq_hw_ctx *hctx, bool async, unsigned long msecs) {
  if (WARN_ON_ONCE(!blk_mq_hw_queue_mapped(hctx)))
    return;
  if (unlikely(blk_mq_hctx_stopped(hctx)))
    return;
  // Dispatches in the caller's context only if that context belongs to this hardware queue and the
  // driver cannot sleep. The delay is ignored on this path, which is fine because the synchronous
  // caller passes 0.
  if (!async && !(hctx->flags & BLK_MQ_F_BLOCKING) && cpumask_test_cpu(smp_processor_id(), &hctx->cpumask_)) {
    __blk_mq_run_hw_queue(hctx);
    return;
  }
  kblockd_schedule_delayed_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->run_work,
                                   msecs_to_jiffies(static_cast<unsigned int>(msecs)));
}

void blk_mq_run_work_fn(work_struct *work) {
  blk_mq_hw_ctx *hctx = container_of(work, blk_mq_hw_ctx, run_work.work);
  // A context stopped by blk_mq_delay_queue restarts itself here.
  if (blk_mq_hctx_stopped(hctx)) {
    // Stopped without this bit means stopped by blk_mq_stop_hw_queue, and only an explicit start
    // may end that. The work then returns and leaves the requests where they are.
    if (!test_bit(BLK_MQ_S_START_ON_RUN, &hctx->state))
      return;
    clear_bit(BLK_MQ_S_START_ON_RUN, &hctx->state);
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
  }
  __blk_mq_run_hw_queue(hctx);
}

}  // namespace

// Only queues the request and marks its software context; it starts nothing. The caller must run
// the hardware queue afterwards, and blk_mq_make_request also holds ctx->lock around the call.
void __blk_mq_insert_request(blk_mq_hw_ctx *hctx, request *rq, bool at_head) {
  blk_mq_ctx *ctx = rq->mq_ctx;
  if (at_head)
    list_add(&rq->queuelist, &ctx->rq_list);
  else
    list_add_tail(&rq->queuelist, &ctx->rq_list);
  blk_mq_hctx_mark_pending(hctx, ctx);
}

void blk_mq_request_bypass_insert(request *rq) {
  blk_mq_ctx *ctx = rq->mq_ctx;
  blk_mq_hw_ctx *hctx = blk_mq_map_queue(rq->q, ctx->cpu);
  list_add_tail(&rq->queuelist, &hctx->dispatch);
  blk_mq_run_hw_queue(hctx, false);
}

// Moves a batch to the software queue in its given order. Every request must belong to ctx,
// because only the bit of ctx is set and one of another context would sit on the wrong list.
void blk_mq_insert_requests(blk_mq_hw_ctx *hctx, blk_mq_ctx *ctx, list_head *list) {
  while (!list_empty(list)) {
    request *rq = list_first_entry(list, request, queuelist);
    BUG_ON(rq->mq_ctx != ctx);
    list_del_init(&rq->queuelist);
    list_add_tail(&rq->queuelist, &ctx->rq_list);
  }
  blk_mq_hctx_mark_pending(hctx, ctx);
}

void blk_mq_run_hw_queue(blk_mq_hw_ctx *hctx, bool async) { __blk_mq_delay_run_hw_queue(hctx, async, 0); }

void blk_mq_delay_run_hw_queue(blk_mq_hw_ctx *hctx, unsigned long msecs) {
  __blk_mq_delay_run_hw_queue(hctx, true, msecs);
}

bool blk_mq_hctx_has_pending(blk_mq_hw_ctx *hctx) {
  return sbitmap_any_bit_set(&hctx->ctx_map) || !list_empty(&hctx->dispatch);
}

void blk_mq_run_hw_queues(request_queue *q, bool async) {
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (!blk_mq_hctx_has_pending(hctx) || blk_mq_hctx_stopped(hctx))
      continue;
    blk_mq_run_hw_queue(hctx, async);
  }
}

bool blk_mq_queue_stopped(request_queue *q) {
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) {
    if (blk_mq_hctx_stopped(hctx))
      return true;
  }
  return false;
}

// Cancels work not yet started and blocks later runs, but does not wait for a dispatch already in
// progress.
void blk_mq_stop_hw_queue(blk_mq_hw_ctx *hctx) {
  cancel_delayed_work(&hctx->run_work);
  set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}

void blk_mq_stop_hw_queues(request_queue *q) {
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) blk_mq_stop_hw_queue(hctx);
}

void blk_mq_start_hw_queue(blk_mq_hw_ctx *hctx) {
  clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
  blk_mq_run_hw_queue(hctx, false);
}

void blk_mq_start_hw_queues(request_queue *q) {
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) blk_mq_start_hw_queue(hctx);
}

// Unlike blk_mq_start_hw_queue, this leaves a context that is not stopped alone and does not run
// it.
void blk_mq_start_stopped_hw_queue(blk_mq_hw_ctx *hctx, bool async) {
  if (!blk_mq_hctx_stopped(hctx))
    return;
  clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
  blk_mq_run_hw_queue(hctx, async);
}

void blk_mq_start_stopped_hw_queues(request_queue *q, bool async) {
  unsigned int i;
  blk_mq_hw_ctx *hctx;
  queue_for_each_hw_ctx(q, hctx, i) blk_mq_start_stopped_hw_queue(hctx, async);
}

void blk_mq_delay_queue(blk_mq_hw_ctx *hctx, unsigned long msecs) {
  if (WARN_ON_ONCE(!blk_mq_hw_queue_mapped(hctx)))
    return;
  // Stopping also cancels pending work, so the work has to be scheduled after it.
  // BLK_MQ_S_START_ON_RUN then tells blk_mq_run_work_fn that this stop ends by itself once the
  // delay is over.
  blk_mq_stop_hw_queue(hctx);
  set_bit(BLK_MQ_S_START_ON_RUN, &hctx->state);
  kblockd_mod_delayed_work_on(0, &hctx->run_work, msecs_to_jiffies(static_cast<unsigned int>(msecs)));
}

bool blk_mq_can_queue(blk_mq_hw_ctx *hctx) { return blk_mq_has_free_tags(hctx->tags); }

void blk_mq_flush_busy_ctxs(blk_mq_hw_ctx *hctx, list_head *list) {
  sbitmap *sb = &hctx->ctx_map;
  for (unsigned int bitnr = 0; bitnr < sb->depth; bitnr++) {
    if (!sbitmap_test_bit(sb, bitnr))
      continue;
    // Bit n stands for ctxs[n], as numbered in blk_mq_map_swqueue. Requests of one context keep
    // their order, and the contexts follow one another by index.
    blk_mq_ctx *ctx = hctx->ctxs[bitnr];
    list_splice_tail_init(&ctx->rq_list, list);
    sbitmap_clear_bit(sb, bitnr);
  }
}

// ---- Dispatch -------------------------------------------------------------------

bool blk_mq_get_driver_tag(request *rq, blk_mq_hw_ctx **hctx, bool wait) {
  // Makes sure the request has a driver tag, and returns whether it has one. A request already
  // holding one passes straight through, so calling this twice is harmless. hctx may be null if
  // the caller does not need the context.
  blk_mq_alloc_data data = {
      .q = rq->q, .flags = wait ? 0u : BLK_MQ_REQ_NOWAIT, .shallow_depth = 0, .ctx = rq->mq_ctx, .hctx = nullptr};
  data.hctx = blk_mq_map_queue(rq->q, rq->mq_ctx->cpu);
  if (rq->tag != -1)
    goto done;
  // A request that took a reserved scheduler tag also draws its driver tag from the reserved ones,
  // so it does not compete with ordinary requests at this second stage.
  if (rq->internal_tag != -1 && data.hctx->sched_tags &&
      blk_mq_tag_is_reserved(data.hctx->sched_tags, static_cast<unsigned int>(rq->internal_tag)))
    data.flags |= BLK_MQ_REQ_RESERVED;
  {
    const unsigned int tag = blk_mq_get_tag(&data);
    if (tag != BLK_MQ_TAG_FAIL) {
      rq->tag = static_cast<int>(tag);
      if (blk_mq_tag_busy(data.hctx)) {
        rq->rq_flags |= RQF_MQ_INFLIGHT;
        atomic_inc(&data.hctx->nr_active);
      }
      data.hctx->tags->rqs[rq->tag] = rq;
    }
  }
done:
  if (hctx)
    *hctx = data.hctx;
  return rq->tag != -1;
}

namespace {

int blk_mq_dispatch_wake(wait_queue_entry *wait, unsigned, int, void *) {
  blk_mq_hw_ctx *hctx = container_of(wait, blk_mq_hw_ctx, dispatch_wait);
  // The entry is unlinked before the bit is cleared. Once the bit is clear another dispatch may
  // initialise and queue the same entry, which must not still be on a list.
  list_del_init(&wait->entry);
  clear_bit_unlock(BLK_MQ_S_TAG_WAITING, &hctx->state);
  // Asynchronous because this runs inside a wake-up, called by whoever freed the tag, which is no
  // place to enter the driver.
  blk_mq_run_hw_queue(hctx, true);
  return 1;
}

// Registers the context for a wake-up when a driver tag frees; then tries
// once more, since one may have been freed meanwhile.
bool blk_mq_dispatch_wait_add(blk_mq_hw_ctx **hctx, request *rq) {
  blk_mq_hw_ctx *this_hctx = *hctx;
  // Whoever sets the bit owns dispatch_wait until it is cleared. The plain test comes first and
  // avoids the atomic operation when another dispatch is already waiting.
  if (test_bit(BLK_MQ_S_TAG_WAITING, &this_hctx->state) ||
      test_and_set_bit_lock(BLK_MQ_S_TAG_WAITING, &this_hctx->state))
    return false;
  wait_queue_entry *wait = &this_hctx->dispatch_wait;
  wait->flags = 0;
  wait->priv = nullptr;
  wait->func = blk_mq_dispatch_wake;
  INIT_LIST_HEAD(&wait->entry);
  sbq_wait_state *ws = sbq_wait_ptr(&this_hctx->tags->bitmap_tags, &this_hctx->wait_index);
  add_wait_queue(&ws->wait, wait);
  if (!blk_mq_get_driver_tag(rq, hctx, false))
    return false;
  // A tag came after all: this context need not wait.
  remove_wait_queue(&ws->wait, wait);
  clear_bit_unlock(BLK_MQ_S_TAG_WAITING, &this_hctx->state);
  return true;
}

// Moves the requests that already hold a driver tag to the front.
bool reorder_tags_to_front(list_head *list) {
  request *rq, *tmp;
  bool first = true;
  list_for_each_entry_safe_reverse(rq, tmp, list, queuelist) {
    if (rq == list_first_entry(list, request, queuelist))
      break;
    if (rq->tag != -1) {
      list_move(&rq->queuelist, list);
      first = false;
    }
  }
  return !first;
}

}  // namespace

// Sends requests to the driver until the list is empty, tags run out or the driver has no
// resources. What is left goes to hctx->dispatch. Returns true if at least one request left the
// list, whether it was queued or ended in error.
bool blk_mq_dispatch_rq_list(request_queue *q, list_head *list) {
  if (list_empty(list))
    return false;
  blk_mq_hw_ctx *hctx = nullptr;
  int errors = 0, queued = 0;
  blk_status_t ret = BLK_STS_OK;
  request *rq;

  do {
    rq = list_first_entry(list, request, queuelist);
    if (!blk_mq_get_driver_tag(rq, &hctx, false)) {
      if (!queued && reorder_tags_to_front(list))
        continue;
      if (!blk_mq_dispatch_wait_add(&hctx, rq))
        break;
    }
    list_del_init(&rq->queuelist);

    blk_mq_queue_data bd = {rq, false};
    if (list_empty(list)) {
      bd.last = true;
    } else {
      request *nxt = list_first_entry(list, request, queuelist);
      // last tells the driver that no further request follows at once. Looking ahead takes the tag
      // for the next request, which keeps it for its own turn; if that fails, this request is the
      // last for now, even though the list is not empty.
      bd.last = !blk_mq_get_driver_tag(nxt, nullptr, false);
    }
    ret = q->mq_ops->queue_rq(hctx, &bd);
    // The driver is full for the moment: the request gives up its driver tag if it has a scheduler
    // tag, returns to the head to keep its place, and has its start undone. The loop stops, since
    // further requests would probably be refused too.
    if (ret == BLK_STS_RESOURCE) {
      blk_mq_put_driver_tag_hctx(hctx, rq);
      list_add(&rq->queuelist, list);
      __blk_mq_requeue_request(rq);
      break;
    }
    if (unlikely(ret != BLK_STS_OK)) {
      errors++;
      blk_mq_end_request(rq, BLK_STS_IOERR);
      continue;
    }
    queued++;
  } while (!list_empty(list));

  if (hctx) {
    // A histogram by powers of two: slot 0 counts rounds that queued nothing, 1 request goes to
    // slot 1, and 5 go to slot 3 because fls(5) is 3. Large rounds share the last slot.
    if (!queued)
      hctx->dispatched[0]++;
    else
      hctx->dispatched[min(static_cast<unsigned int>(BLK_MQ_MAX_DISPATCH_ORDER - 1),
                           static_cast<unsigned int>(fls(static_cast<unsigned int>(queued))))]++;
  }

  if (!list_empty(list)) {
    if (!hctx)
      hctx = blk_mq_map_queue(q, list_first_entry(list, request, queuelist)->mq_ctx->cpu);
    rq = list_first_entry(list, request, queuelist);
    blk_mq_put_driver_tag(rq);
    spin_lock(&hctx->lock);
    list_splice_init(list, &hctx->dispatch);
    spin_unlock(&hctx->lock);
    // Without a restart pending or a tag wait, nothing else would rerun it.
    if (!test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state) && !test_bit(BLK_MQ_S_TAG_WAITING, &hctx->state))
      blk_mq_run_hw_queue(hctx, true);
  }
  return (queued + errors) != 0;
}

void __blk_mq_run_hw_queue(blk_mq_hw_ctx *hctx) {
  WARN_ON_ONCE(in_interrupt());
  if (!(hctx->flags & BLK_MQ_F_BLOCKING)) {
    rcu_read_lock();
    blk_mq_sched_dispatch_requests(hctx);
    rcu_read_unlock();
  } else {
    // A driver that may sleep cannot run under plain RCU, so SRCU is used. blk_mq_quiesce_queue
    // chooses its way of waiting by the same flag, and the two must agree.
    const int srcu_idx = srcu_read_lock(hctx->srcu);
    blk_mq_sched_dispatch_requests(hctx);
    srcu_read_unlock(hctx->srcu, srcu_idx);
  }
}

// ---- Submission -----------------------------------------------------------------

namespace {

// Builds the cookie that blk_mq_poll decodes. The last argument says which kind of tag it holds:
// false for a driver tag, true for a scheduler tag when no driver tag has been assigned yet.
u32 request_to_qc_t(blk_mq_hw_ctx *hctx, request *rq) {
  if (rq->tag != -1)
    return blk_tag_to_qc_t(static_cast<unsigned int>(rq->tag), hctx->queue_num, false);
  return blk_tag_to_qc_t(static_cast<unsigned int>(rq->internal_tag), hctx->queue_num, true);
}

void __blk_mq_try_issue_directly(blk_mq_hw_ctx *hctx, request *rq, u32 *cookie, bool may_sleep) {
  request_queue *q = rq->q;
  // Checked inside the RCU or SRCU section opened by the caller, so blk_mq_quiesce_queue can wait
  // for an issue that read the flag before it was set.
  if (blk_mq_hctx_stopped(hctx) || blk_queue_quiesced(q)) {
    blk_mq_sched_insert_request(rq, false, false, false, may_sleep);
    return;
  }
  // The elevator is tested first, so with a scheduler no driver tag is taken here and the request
  // goes through the scheduler like any other.
  if (q->elevator || !blk_mq_get_driver_tag(rq, nullptr, false)) {
    blk_mq_sched_insert_request(rq, false, true, false, may_sleep);
    return;
  }
  // Worked out before queue_rq, because the driver may complete the request at once, and its tag
  // could then already be in use by another.
  const u32 new_cookie = request_to_qc_t(hctx, rq);
  blk_mq_queue_data bd = {rq, true};
  const blk_status_t ret = q->mq_ops->queue_rq(hctx, &bd);
  switch (ret) {
    case BLK_STS_OK:
      *cookie = new_cookie;
      return;
    case BLK_STS_RESOURCE:
      __blk_mq_requeue_request(rq);
      blk_mq_sched_insert_request(rq, false, true, false, may_sleep);
      return;
    default:
      *cookie = BLK_QC_T_NONE;
      blk_mq_end_request(rq, ret);
      return;
  }
}

void blk_mq_try_issue_directly(blk_mq_hw_ctx *hctx, request *rq, u32 *cookie) {
  if (!(hctx->flags & BLK_MQ_F_BLOCKING)) {
    rcu_read_lock();
    __blk_mq_try_issue_directly(hctx, rq, cookie, false);
    rcu_read_unlock();
  } else {
    const int srcu_idx = srcu_read_lock(hctx->srcu);
    __blk_mq_try_issue_directly(hctx, rq, cookie, true);
    srcu_read_unlock(hctx->srcu, srcu_idx);
  }
}

void blk_mq_bio_to_request(request *rq, bio *b) {
  blk_init_request_from_bio(rq, b);
  blk_account_io_start(rq, true);
}

// Sorts by software context first and by start sector within it. Requests of one context at
// sectors 800 and 100 come out as 100, 800, while the order between contexts is just that of their
// addresses.
int plug_ctx_cmp(void *, list_head *a, list_head *b) {
  request *rqa = container_of(a, request, queuelist);
  request *rqb = container_of(b, request, queuelist);
  if (rqa->mq_ctx != rqb->mq_ctx)
    return rqa->mq_ctx < rqb->mq_ctx ? -1 : 1;
  if (blk_rq_pos(rqa) == blk_rq_pos(rqb))
    return 0;
  return blk_rq_pos(rqa) < blk_rq_pos(rqb) ? -1 : 1;
}

}  // namespace

void blk_mq_flush_plug_list(blk_plug *plug, bool from_schedule) {
  LIST_HEAD(list);
  LIST_HEAD(ctx_list);
  list_splice_init(&plug->mq_list, &list);
  list_sort(nullptr, &list, plug_ctx_cmp);

  request_queue *this_q = nullptr;
  blk_mq_ctx *this_ctx = nullptr;
  while (!list_empty(&list)) {
    request *rq = list_entry_rq(list.next);
    list_del_init(&rq->queuelist);
    BUG_ON(!rq->q);
    // After sorting, requests of one context stand together, so a change of context ends a group.
    // A software context belongs to a single queue, which means the groups also separate queues.
    // ctx_list is used again for the next group and must have been emptied by the insert.
    if (rq->mq_ctx != this_ctx) {
      if (this_ctx)
        blk_mq_sched_insert_requests(this_q, this_ctx, &ctx_list, from_schedule);
      this_ctx = rq->mq_ctx;
      this_q = rq->q;
    }
    list_add_tail(&rq->queuelist, &ctx_list);
  }
  if (this_ctx)
    blk_mq_sched_insert_requests(this_q, this_ctx, &ctx_list, from_schedule);
}

u32 blk_mq_make_request(request_queue *q, bio *b) {
  const bool is_sync = op_is_sync(b->bi_opf);
  const bool is_flush_fua = op_is_flush(b->bi_opf);
  unsigned int request_count = 0;
  request *same_queue_rq = nullptr;
  u32 cookie;

  // May put another bio in place of b, so everything from here on has to use b as it is after the
  // call.
  blk_queue_split(q, &b);

  if (!is_flush_fua && !blk_queue_nomerges(q) && blk_attempt_plug_merge(q, b, &request_count, &same_queue_rq))
    return BLK_QC_T_NONE;
  if (!blk_queue_nomerges(q) && !(b->bi_opf & (REQ_NOMERGE | REQ_PREFLUSH | REQ_FUA)) &&
      __blk_mq_sched_bio_merge(q, b))
    return BLK_QC_T_NONE;

  blk_mq_alloc_data data = {.q = nullptr, .flags = 0, .shallow_depth = 0, .ctx = nullptr, .hctx = nullptr};
  request *rq = blk_mq_get_request(q, b, b->bi_opf, &data);
  if (unlikely(!rq)) {
    if (b->bi_opf & REQ_NOWAIT) {
      b->bi_status = BLK_STS_AGAIN;
      bio_endio(b);
    }
    return BLK_QC_T_NONE;
  }

  // Taken before the request is handed on. After any of the branches below it may already be
  // completed and reused.
  cookie = request_to_qc_t(data.hctx, rq);
  blk_plug *plug = current->plug;

  // The branches are tried in order: flushes, plugging on a single hardware queue, the one-request
  // plug on several queues, direct issue of synchronous requests, and last the software queue with
  // an asynchronous run.
  if (unlikely(is_flush_fua)) {
    blk_mq_bio_to_request(rq, b);
    if (q->elevator) {
      blk_mq_sched_insert_request(rq, false, true, true, true);
    } else {
      blk_insert_flush(rq);
      blk_mq_run_hw_queue(data.hctx, true);
    }
  } else if (plug && q->nr_hw_queues == 1) {
    request *last = nullptr;
    blk_mq_bio_to_request(rq, b);
    // The plug holds a bounded batch: a full one goes out first.
    if (list_empty(&plug->mq_list))
      request_count = 0;
    else if (blk_queue_nomerges(q))
      request_count = blk_plug_queued_count(q);
    if (!request_count)
      ;
    else
      last = list_entry_rq(plug->mq_list.prev);
    if (request_count >= static_cast<unsigned int>(BLK_MAX_REQUEST_COUNT) ||
        (last && blk_rq_bytes(last) >= BLK_PLUG_FLUSH_SIZE)) {
      blk_flush_plug_list(plug, false);
    }
    // Nothing is run here: the request waits until the plug is flushed, which
    // blk_mq_flush_plug_list does sorted and in groups.
    list_add_tail(&rq->queuelist, &plug->mq_list);
  } else if (plug && !blk_queue_nomerges(q)) {
    blk_mq_bio_to_request(rq, b);
    // The plug keeps at most one request of this queue: the older one is
    // issued now and the new one waits.
    if (list_empty(&plug->mq_list))
      same_queue_rq = nullptr;
    if (same_queue_rq)
      list_del_init(&same_queue_rq->queuelist);
    list_add_tail(&rq->queuelist, &plug->mq_list);
    if (same_queue_rq) {
      // The older request may have been prepared on another processor, so its hardware context is
      // looked up from its own software context and not taken from data.
      blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, same_queue_rq->mq_ctx->cpu);
      blk_mq_try_issue_directly(hctx, same_queue_rq, &cookie);
    }
  } else if (q->nr_hw_queues > 1 && is_sync) {
    blk_mq_bio_to_request(rq, b);
    blk_mq_try_issue_directly(data.hctx, rq, &cookie);
  } else {
    blk_mq_bio_to_request(rq, b);
    blk_mq_ctx *ctx = data.ctx;
    spin_lock(&ctx->lock);
    __blk_mq_insert_request(data.hctx, rq, false);
    spin_unlock(&ctx->lock);
    blk_mq_run_hw_queue(data.hctx, true);
  }
  return cookie;
}

// ---- Polling --------------------------------------------------------------------

namespace {

unsigned long blk_mq_poll_nsecs(request_queue *q, request *rq) {
  // Adaptive sleeping first switches the statistics on; the next polls use
  // half the mean completion time of requests like this one.
  if (!queue_flag_test(QUEUE_FLAG_POLL_STATS, q)) {
    queue_flag_set_unlocked(QUEUE_FLAG_POLL_STATS, q);
    blk_stat_add_callback(q, q->poll_cb);
    return 0;
  }
  const int bucket = blk_mq_poll_stats_bkt(rq);
  if (bucket < 0)
    return 0;
  // Half the mean, rounded up: 9001 ns gives 4501. No samples, like a bucket below zero, gives 0,
  // which the caller reads as "do not sleep".
  if (q->poll_stat[bucket].nr_samples)
    return static_cast<unsigned long>((q->poll_stat[bucket].mean + 1) / 2);
  return 0;
}

// Sleeps for part of the expected time before the busy polling starts, once per request. A
// positive poll_nsec is used as the fixed sleep in nanoseconds; 0 means the adaptive value.
// Returns true if it slept.
bool blk_mq_poll_hybrid_sleep(request_queue *q, request *rq) {
  if (test_bit(REQ_ATOM_POLL_SLEPT, &rq->atomic_flags))
    return false;
  unsigned long nsecs;
  if (q->poll_nsec > 0)
    nsecs = static_cast<unsigned long>(q->poll_nsec);
  else
    nsecs = blk_mq_poll_nsecs(q, rq);
  if (!nsecs)
    return false;
  set_bit(REQ_ATOM_POLL_SLEPT, &rq->atomic_flags);

  hrtimer_sleeper hs;
  hrtimer_mode mode = HRTIMER_MODE_REL;
  hrtimer_init(&hs.timer, CLOCK_MONOTONIC, mode);
  hrtimer_set_expires(&hs.timer, static_cast<ktime_t>(nsecs));
  hrtimer_init_sleeper(&hs, current);
  do {
    if (test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags))
      break;
    // The task state is set before the timer starts. If the timer fired first, its wake-up would
    // be overwritten and the task could sleep on.
    set_current_state(TASK_UNINTERRUPTIBLE);
    hrtimer_start_expires(&hs.timer, mode);
    if (hs.task)
      io_schedule();
    hrtimer_cancel(&hs.timer);
    // Once started, the timer holds an absolute expiry time. After an early wake-up it must be
    // restarted as absolute, so that the remaining time is slept and not the full time added to
    // the clock again. hs.task turns null when the timer fires.
    mode = HRTIMER_MODE_ABS;
  } while (hs.task && !signal_pending(current));
  __set_current_state(TASK_RUNNING);
  return true;
}

bool __blk_mq_poll(blk_mq_hw_ctx *hctx, request *rq) {
  request_queue *q = hctx->queue;
  // -1 switches the sleep off. After a sleep true is returned without polling, so the caller
  // checks its own condition first and may call again.
  if (q->poll_nsec != -1 && blk_mq_poll_hybrid_sleep(q, rq))
    return true;
  hctx->poll_considered++;
  const long state = current->state;
  while (!need_resched()) {
    hctx->poll_invoked++;
    const int ret = q->mq_ops->poll(hctx, static_cast<unsigned int>(rq->tag));
    // Above zero the driver found completions, at zero the loop goes on, and below zero polling is
    // given up.
    if (ret > 0) {
      hctx->poll_success++;
      set_current_state(TASK_RUNNING);
      return true;
    }
    if (signal_pending_state(state, current))
      set_current_state(TASK_RUNNING);
    // The caller may have set a sleeping state before polling. If the state is running now, a
    // completion or signal has woken the task, so there is no reason to go on spinning.
    if (current->state == TASK_RUNNING)
      return true;
    if (ret < 0)
      break;
    barrier();
  }
  return false;
}

}  // namespace

bool blk_mq_poll(request_queue *q, u32 cookie) {
  if (!q->mq_ops || !q->mq_ops->poll || !blk_qc_t_valid(cookie) || !queue_flag_test(QUEUE_FLAG_POLL, q))
    return false;
  // The request being waited for may still sit in this task's own plug, where no driver has seen
  // it; polling would then wait for nothing.
  if (current->plug)
    blk_flush_plug_list(current->plug, false);

  const unsigned int queue_num = blk_qc_t_to_queue_num(cookie);
  // A cookie can outlive a reduction of the hardware queues, so its queue number is checked before
  // it is used as an index.
  if (queue_num >= q->nr_hw_queues)
    return false;
  blk_mq_hw_ctx *hctx = q->queue_hw_ctx[queue_num];
  request *rq;
  if (!blk_qc_t_is_internal(cookie)) {
    if (!hctx->tags)
      return false;
    rq = blk_mq_tag_to_rq(hctx->tags, blk_qc_t_to_tag(cookie));
  } else {
    if (!hctx->sched_tags)
      return false;
    rq = blk_mq_tag_to_rq(hctx->sched_tags, blk_qc_t_to_tag(cookie));
  }
  // A cookie naming no request (a stale or made-up one) finds nothing.
  if (!rq)
    return false;
  return __blk_mq_poll(hctx, rq);
}

}  // namespace zavik
